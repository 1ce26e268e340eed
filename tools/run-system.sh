#!/usr/bin/env bash
# Runs the whole system in one terminal: a development chain node, the
# stratum server and one CPU miner, each line of their output labelled
# [node], [server] or [miner], with the server's telemetry status line
# printed as [status] every few seconds.
#
#   vek-devnode   127.0.0.1:18444, a block about every few seconds for one
#                 miner thread, a new job every 30 s
#   vek-stratum   miners on 18475, telemetry on 18476, on the host's own
#                 network: curl or a second miner can reach it from another
#                 terminal
#   vek-miner     MINER_THREADS threads (default 1) against 127.0.0.1:18475
#
# The server's fixed paths come from the project's run/ folder, and only
# inside a private mount namespace, so the host's /etc and /var/log stay as
# they are:
#
#   /etc              overlay over the host's /etc; writes stay in memory
#   /etc/vek-stratum/config.json   run/config.json (written on first use,
#                     naming the node at 127.0.0.1:18444; edit it to point
#                     the server elsewhere)
#   /var/log          tmpfs
#   /var/log/stratum  run/, so the log is run/stratum.log
#
# Ctrl-C (SIGINT), SIGTERM or SIGHUP stops the three in order: the miner,
# then the server (its exit status must be 0), then the node. The script
# exits 0 after an orderly stop and 1 when a program failed to start, ended
# by itself or stopped with another status.
#
# Environment: MINER_THREADS (1), NODE_DIFFICULTY (40000000 expected hashes
# per block), STATUS_SECONDS (5).
#
# Usage: bash tools/run-system.sh [BUILD_DIR]
set -euo pipefail

readonly node_port=18444
readonly miner_port=18475
readonly telemetry_port=18476

say() { printf '[run] %s\n' "$*"; }
fail() {
  printf '[run] %s\n' "$*" >&2
  exit 1
}

# True when something on this host listens on TCP port $1, IPv4 or IPv6.
port_taken() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { found = 1 }
                       END { exit found ? 0 : 1 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

check_number() {
  [[ $2 =~ ^[1-9][0-9]*$ ]] || fail "$1 must be a positive whole number, not '$2'"
}

if [ "${1:-}" != "--inside" ]; then
  build_dir=${1:-build}
  project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  threads=${MINER_THREADS:-1}
  difficulty=${NODE_DIFFICULTY:-40000000}
  status_seconds=${STATUS_SECONDS:-5}
  check_number MINER_THREADS "$threads"
  check_number NODE_DIFFICULTY "$difficulty"
  check_number STATUS_SECONDS "$status_seconds"
  for program in vek-devnode vek-stratum vek-miner; do
    [ -x "$build_dir/$program" ] || fail "no $build_dir/$program; build first (make build)"
  done
  build_dir=$(realpath -e "$build_dir")

  taken=()
  port_taken $node_port && taken+=("$node_port (chain node)")
  port_taken $miner_port && taken+=("$miner_port (server, miners)")
  port_taken $telemetry_port && taken+=("$telemetry_port (server, telemetry)")
  if [ ${#taken[@]} -ne 0 ]; then
    for port in "${taken[@]}"; do
      printf '[run] port %s is already in use on this host\n' "$port" >&2
    done
    fail "stop whatever listens there (ss -ltnp shows it) and run again"
  fi

  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || fail "the private mount namespace needs root, and there is no sudo"
    say "the private mount namespace needs root: running again through sudo"
    exec sudo -- env MINER_THREADS="$threads" NODE_DIFFICULTY="$difficulty" \
      STATUS_SECONDS="$status_seconds" bash "${BASH_SOURCE[0]}" "$build_dir"
  fi

  run_dir="$project/run"
  mkdir -p "$run_dir"
  if [ ! -f "$run_dir/config.json" ]; then
    cat >"$run_dir/config.json" <<JSON
{
  "chain_servers": [
    {"host": "127.0.0.1", "port": $node_port}
  ]
}
JSON
  fi
  # Under sudo, leave run/ to the user who asked for it.
  if [ -n "${SUDO_UID:-}" ]; then
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$run_dir" "$run_dir/config.json"
  fi
  # unshare execs the shell in place: the caller (make, a terminal) waits
  # for and signals this very process.
  exec unshare --mount --propagation private -- \
    bash "${BASH_SOURCE[0]}" --inside "$build_dir" "$run_dir" "$threads" "$difficulty" "$status_seconds"
fi

build_dir=$2
run_dir=$3
threads=$4
difficulty=$5
status_seconds=$6

# --- The server's paths, in this mount namespace only ---------------------

# The overlay's writable layer lives in a tmpfs on a scratch directory that
# is detached and removed once the overlay holds it: nothing is left in /tmp.
scratch=$(mktemp -d /tmp/vek-run.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
umount -l "$scratch"
rmdir "$scratch"
mkdir -p /etc/vek-stratum
: >/etc/vek-stratum/config.json
mount --bind "$run_dir/config.json" /etc/vek-stratum/config.json

mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir /var/log/stratum
mount --bind "$run_dir" /var/log/stratum

# --- Starting the programs -------------------------------------------------

# Prefixes every line of standard input with [$1]. With a file $2, every
# line is also appended there as it came, and lines that match the pattern
# $3 go only there. It ignores the stop signals and ends when its program
# closes the pipe, so a program's last lines are shown too.
label() {
  trap '' INT TERM HUP
  local name=$1 file=$2 hide=$3 line copy=""
  [ -z "$file" ] || exec {copy}>>"$file"
  while IFS= read -r line || [ -n "$line" ]; do
    [ -z "$copy" ] || printf '%s\n' "$line" >&"$copy"
    [ -n "$hide" ] && [[ $line =~ $hide ]] && continue
    printf '[%s] %s\n' "$name" "$line"
  done
}

# The pipes between the programs and their labels, in this namespace's
# private /var/log, so they vanish with it.
pipes=/var/log/run-system
mkdir "$pipes"

# Starts a program in a session of its own, so that Ctrl-C on the terminal
# reaches this script alone and the stop order stays this script's; its
# death signal stops the program should this script be killed outright.
# Sets started_pid and label_pid.
# Usage: start NAME COPY_FILE HIDE_PATTERN PROGRAM ARGS... (see label)
start() {
  local name=$1 file=$2 hide=$3
  shift 3
  mkfifo "$pipes/$name"
  label "$name" "$file" "$hide" <"$pipes/$name" &
  label_pid=$!
  setsid setpriv --pdeathsig TERM -- "$@" >"$pipes/$name" 2>&1 &
  started_pid=$!
}

# True once PID has ended (gone, or a zombie waiting to be collected).
ended() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  stat=${stat##*) }
  [ "${stat%% *}" = Z ]
}

# Waits up to $2 tenths of a second for PID $1 to end.
await_end() {
  local left=$2
  while ! ended "$1"; do
    [ "$left" -gt 0 ] || return 1
    sleep 0.1
    left=$((left - 1))
  done
}

# Waits up to 10 s for port $2 to listen while program $1 (a PID) runs.
await_port() {
  local left=100
  until port_taken "$2"; do
    ended "$1" && return 1
    [ "$left" -gt 0 ] || return 1
    sleep 0.1
    left=$((left - 1))
  done
}

stop_requested=0
trap 'stop_requested=1' INT TERM HUP

node_pid="" node_label=""
server_pid="" server_label=""
miner_pid="" miner_label=""
status=0

# Stops one program with SIGINT and collects its exit status and its label;
# SIGKILL after 10 s. A program that ended by itself is only collected.
stop_one() {
  local name=$1 pid=$2 label=$3 code=0
  [ -n "$pid" ] || return 0
  if ! ended "$pid"; then
    kill -INT "$pid" 2>/dev/null || true
    if ! await_end "$pid" 100; then
      say "$name did not stop within 10 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" || code=$?
  wait "$label" || true
  say "$name exited with status $code"
  [ "$code" -eq 0 ] || status=1
}

stop_all() {
  stop_one vek-miner "$miner_pid" "$miner_label"
  stop_one vek-stratum "$server_pid" "$server_label"
  stop_one vek-devnode "$node_pid" "$node_label"
}

# The node's answer to every template poll and every share would drown the
# rest; those lines go to run/devnode.log only, with everything else.
start node "$run_dir/devnode.log" '^\[[^]]*\] (TEMPLATE served|SHARE accepted) ' \
  "$build_dir/vek-devnode" --listen "127.0.0.1:$node_port" \
  --difficulty "$difficulty" --job-interval 30
node_pid=$started_pid
node_label=$label_pid
if ! await_port "$node_pid" $node_port; then
  say "vek-devnode did not come up on 127.0.0.1:$node_port"
  status=1
  stop_all
  exit 1
fi

say "vek-devnode: full output in $run_dir/devnode.log"
say "vek-stratum: configuration $run_dir/config.json, log $run_dir/stratum.log"
start server "" "" "$build_dir/vek-stratum"
server_pid=$started_pid
server_label=$label_pid
if ! await_port "$server_pid" $telemetry_port; then
  say "vek-stratum did not open its ports (see its lines above)"
  status=1
  stop_all
  exit 1
fi

start miner "" "" "$build_dir/vek-miner" --server "127.0.0.1:$miner_port" --threads "$threads" \
  --progress-seconds 1
miner_pid=$started_pid
miner_label=$label_pid

say "running: node pid $node_pid, server pid $server_pid, miner pid $miner_pid ($threads thread(s))"
say "from another terminal: curl http://127.0.0.1:$telemetry_port/status, or" \
  "$build_dir/vek-miner --server 127.0.0.1:$miner_port"
say "Ctrl-C stops all three"

# One GET /status, printed as [status] and the JSON line.
show_status() {
  local fd line body=""
  { exec {fd}<>"/dev/tcp/127.0.0.1/$telemetry_port"; } 2>/dev/null || {
    say "telemetry did not answer"
    return 0
  }
  printf 'GET /status HTTP/1.0\r\n\r\n' >&"$fd" 2>/dev/null || true
  # Skip the header up to its empty line; the body is the one JSON line.
  while IFS= read -r -t 5 -u "$fd" line; do
    [ "${line%$'\r'}" = "" ] && break
  done
  IFS= read -r -t 5 -u "$fd" body || true
  exec {fd}<&-
  if [ -n "$body" ]; then printf '[status] %s\n' "$body"; else say "telemetry gave no status line"; fi
}

next_status=$((SECONDS + status_seconds))
while [ "$stop_requested" -eq 0 ]; do
  for program in "vek-devnode $node_pid" "vek-stratum $server_pid" "vek-miner $miner_pid"; do
    if ended "${program#* }"; then
      say "${program% *} ended by itself; stopping the others"
      status=1
      stop_requested=1
    fi
  done
  [ "$stop_requested" -eq 0 ] || break
  if [ "$SECONDS" -ge "$next_status" ]; then
    show_status
    next_status=$((SECONDS + status_seconds))
  fi
  sleep 0.5 || true
done

say "stopping: miner, server, node"
stop_all
if [ "$status" -eq 0 ]; then say "stopped in order"; fi
exit "$status"
