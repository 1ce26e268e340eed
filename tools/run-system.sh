#!/usr/bin/env bash
# Runs the whole system in one terminal: a development chain node, the
# stratum server and one CPU miner. The terminal shows what a newcomer wants
# to follow, each line labelled [node], [server] or [miner]: new jobs,
# blocks found (the node's and the server's view), chain failover, and every
# warning or error; plus a [summary] line every few seconds built from the
# server's telemetry status line and its log. Routine lines (each share, each
# template poll, the miner's progress) are not shown; the full logs are
# run/stratum.log (the server's own log file) and run/devnode.log.
#
#   vek-devnode   127.0.0.1:18444, its default difficulty (a block about
#                 every 20 s for one miner thread at ~10 M hashes/s)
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
# then the server (its exit status must be 0), then the node. If any of them
# ends by itself, at start-up or later, the script names it, shows its last
# lines, stops the others at once and exits 1. The script exits 0 after an
# orderly stop and 1 otherwise. On a terminal it runs in a process group of
# its own that holds the terminal, so Ctrl-C reaches this script and not a
# `make` that started it.
#
# CHAIN=HOST:PORT uses a chain node that already runs (the host's own
# network reaches it) instead of starting vek-devnode: the server's
# configuration for the run is then run/chain-config.json, written afresh
# and naming that node alone, and port 18444 may be taken.
#
# Environment: MINER_THREADS (1), NODE_DIFFICULTY (expected hashes per block;
# the node's own default when unset), STATUS_SECONDS (10, between [summary]
# lines), RUN_DIR (the project's run/, for the configuration and the logs),
# CHAIN (unset: start vek-devnode).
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

# Runs the next stage of this script and exits with its status. On a
# terminal, Ctrl-C goes to the whole foreground process group, a `make`
# that started this script included, and make then ends with status 130
# whatever its recipe does. With job control on, the stage runs as a
# foreground job in a process group of its own: the terminal's Ctrl-C
# reaches that stage alone, and this shell hands its status on. Off a
# terminal the stage simply replaces this shell.
run_stage() {
  if [ -t 0 ] && [ -t 1 ]; then
    local code=0
    set -m
    "$@" || code=$?
    exit "$code"
  fi
  exec "$@"
}

if [ "${1:-}" != "--inside" ]; then
  build_dir=${1:-build}
  project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  threads=${MINER_THREADS:-1}
  difficulty=${NODE_DIFFICULTY:-default}
  status_seconds=${STATUS_SECONDS:-10}
  check_number MINER_THREADS "$threads"
  [ "$difficulty" = default ] || check_number NODE_DIFFICULTY "$difficulty"
  check_number STATUS_SECONDS "$status_seconds"
  chain=${CHAIN:-}
  if [ -n "$chain" ]; then
    # A host name or IPv4 address and a port; an IPv6 node is listed in
    # run/config.json instead, since HOST:PORT cannot tell its colons apart.
    [[ $chain =~ ^([A-Za-z0-9._-]+):([1-9][0-9]{0,4})$ ]] && [ "${BASH_REMATCH[2]}" -le 65535 ] ||
      fail "CHAIN must be HOST:PORT (a host name or IPv4 address, a port from 1 to 65535), not '$chain'"
  fi
  for program in vek-devnode vek-stratum vek-miner; do
    [ -x "$build_dir/$program" ] || fail "no $build_dir/$program; build first (make build)"
  done
  build_dir=$(realpath -e "$build_dir")

  taken=()
  [ -n "$chain" ] || ! port_taken $node_port || taken+=("$node_port (chain node; CHAIN=HOST:PORT uses a node that already runs)")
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
    run_stage sudo -- env MINER_THREADS="$threads" NODE_DIFFICULTY="${NODE_DIFFICULTY:-}" \
      STATUS_SECONDS="$status_seconds" RUN_DIR="${RUN_DIR:-}" CHAIN="$chain" \
      bash "${BASH_SOURCE[0]}" "$build_dir"
  fi

  run_dir=${RUN_DIR:-$project/run}
  mkdir -p "$run_dir"
  run_dir=$(realpath -e "$run_dir")
  config=$run_dir/config.json
  if [ -n "$chain" ]; then
    config=$run_dir/chain-config.json
    cat >"$config" <<JSON
{
  "chain_servers": [
    {"host": "${chain%:*}", "port": ${chain##*:}}
  ]
}
JSON
  elif [ ! -f "$config" ]; then
    cat >"$config" <<JSON
{
  "chain_servers": [
    {"host": "127.0.0.1", "port": $node_port}
  ]
}
JSON
  fi
  # Under sudo, leave run/ to the user who asked for it.
  if [ -n "${SUDO_UID:-}" ]; then
    chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "$run_dir" "$config"
  fi
  run_stage unshare --mount --propagation private -- \
    bash "${BASH_SOURCE[0]}" --inside "$build_dir" "$run_dir" "$threads" "$difficulty" "$status_seconds" \
    "$config" "$chain"
fi

build_dir=$2
run_dir=$3
threads=$4
difficulty=$5
status_seconds=$6
config=$7
chain=$8

# --- The server's paths, in this mount namespace only ---------------------

# shellcheck source=tools/sandbox-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox-lib.sh"
sandbox_overlay_etc vek-run
: >/etc/vek-stratum/config.json
mount --bind "$config" /etc/vek-stratum/config.json

sandbox_var_log
mount --bind "$run_dir" /var/log/stratum

# --- What the terminal shows -------------------------------------------------

# Lines that go to the full logs only: each share and its answer (counted in
# the [summary] line instead), each JOB sent and the heartbeat (the server's
# WORK line already says a job is new), each template poll and share on the
# node, and the miner's per-second progress and job notes.
readonly server_hide='CLIENT (qualifying share|job sent|stale job submission|submit rejected: proof exceeds)|HEARTBEAT '
readonly node_hide='^\[[^]]*\] (TEMPLATE served|SHARE accepted|REQUEST method) '
readonly miner_hide='^[0-9.]+ [kMGT]?H/s  accepted |^vek-miner: job '

# A few words after the lines a newcomer may not read at a glance.
gloss() {
  case $1:$2 in
    server:*"CLIENT submit nonce="*" Chain result=0 "*)
      printf '   <- block accepted; no work until the next poll' ;;
    server:*"CLIENT submit nonce="*" Chain result="*)
      printf '   <- block refused by the node' ;;
    server:*"CHAIN RPC connection unavailable code=11"*)
      printf '   <- the node does not answer' ;;
    server:*"selecting next configured server"*)
      printf '   <- failover to the next configured node' ;;
    node:*"BLOCK found "*)
      printf '   <- the node adds the block to its chain' ;;
  esac
}

# The pipes between the programs and their labels, and a copy of each
# program's whole output for this run, in this namespace's private /var/log,
# so they vanish with it.
pipes=/var/log/run-system
mkdir "$pipes"

# Prefixes each line of standard input that does not match the pattern $3
# with [$1]; every line, shown or not, also goes to $pipes/$1.out and, with
# a file $2, is appended there. It ignores the stop signals and ends when
# its program closes the pipe, so a program's last lines are shown too.
label() {
  trap '' INT TERM HUP
  local name=$1 file=$2 hide=$3 line copy="" all target="" shown_target=""
  exec {all}>>"$pipes/$name.out"
  [ -z "$file" ] || exec {copy}>>"$file"
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >&"$all"
    [ -z "$copy" ] || printf '%s\n' "$line" >&"$copy"
    [ -n "$hide" ] && [[ $line =~ $hide ]] && continue
    # While no node answers, the server selects the next one every second;
    # the same "CHAIN target" again says nothing new.
    if [[ $line =~ \]\ CHAIN\ target\ (.*)$ ]]; then
      target=${BASH_REMATCH[1]}
      [ "$target" != "$shown_target" ] || continue
      shown_target=$target
    fi
    printf '[%s] %s%s\n' "$name" "$line" "$(gloss "$name" "$line")"
  done
}

# --- Starting and watching the programs -------------------------------------

# Starts a program in a session of its own, so that Ctrl-C on the terminal
# reaches this script alone and the stop order stays this script's; its
# death signal stops the program should this script be killed outright.
# A background job of a shell without job control starts with SIGINT and
# SIGQUIT ignored, and an ignored signal stays ignored across exec; the
# programs are given them back at their defaults (their own handlers then
# take over), so SIGINT stops each of them as it would from a terminal.
# Sets started_pid and label_pid.
# Usage: start NAME COPY_FILE HIDE_PATTERN PROGRAM ARGS... (see label)
start() {
  local name=$1 file=$2 hide=$3
  shift 3
  mkfifo "$pipes/$name"
  : >"$pipes/$name.out"
  label "$name" "$file" "$hide" <"$pipes/$name" &
  label_pid=$!
  (
    trap - INT QUIT
    exec setsid setpriv --pdeathsig TERM -- "$@"
  ) >"$pipes/$name" 2>&1 &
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

# Waits up to 20 s for program NAME (pid $2) to write a line matching the
# pattern $3; fails at once when it ends first.
await_line() {
  local name=$1 pid=$2 pattern=$3 left=200
  until grep -Eq -- "$pattern" "$pipes/$name.out" 2>/dev/null; do
    ended "$pid" && return 1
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

# Program NAME (short label $2, pid $3, label pid $4) ended without being
# asked: says so with its exit status and its last lines, stops the others
# and exits 1.
ended_by_itself() {
  local name=$1 short=$2 pid=$3 label=$4 code=0 when=$5
  wait "$pid" || code=$?
  wait "$label" || true
  local how="exit status $code"
  [ "$code" -le 128 ] || how="killed by signal $((code - 128)) (SIG$(kill -l $((code - 128))))"
  say "$name ended by itself $when, $how; its last lines:"
  tail -n 6 "$pipes/$short.out" | sed 's/^/[run]   /'
  case $short in
    node) node_pid="" ;;
    server)
      server_pid=""
      say "docs/running.md, \"When something is wrong\", explains the server's start-up failures"
      ;;
    miner) miner_pid="" ;;
  esac
  say "stopping the others"
  status=1
  stop_all
  exit 1
}

if [ -n "$chain" ]; then
  say "chain node: $chain (CHAIN), already running; no vek-devnode started"
else
  node_args=(--listen "127.0.0.1:$node_port")
  [ "$difficulty" = default ] || node_args+=(--difficulty "$difficulty")
  start node "$run_dir/devnode.log" "$node_hide" "$build_dir/vek-devnode" "${node_args[@]}"
  node_pid=$started_pid
  node_label=$label_pid
  await_line node "$node_pid" '\] LISTEN devnode on ' ||
    ended_by_itself vek-devnode node "$node_pid" "$node_label" "during start-up"
fi

say "vek-stratum: configuration $config"
if [ -n "$chain" ]; then
  say "full log: $run_dir/stratum.log (the server's own log file);"
else
  say "full logs: $run_dir/stratum.log (the server's own log file) and $run_dir/devnode.log;"
fi
say "  here only jobs, blocks, failover, warnings and errors, and a [summary] every ${status_seconds} s"
log_offset=0
[ ! -f "$run_dir/stratum.log" ] || log_offset=$(stat -c %s "$run_dir/stratum.log")
start server "" "$server_hide" "$build_dir/vek-stratum"
server_pid=$started_pid
server_label=$label_pid
# The server's own line, not the port: another program may hold the port.
await_line server "$server_pid" '\] TELEMETRY 0\.0\.0\.0:[0-9]+ ready\.' ||
  ended_by_itself vek-stratum server "$server_pid" "$server_label" "during start-up"

start miner "" "$miner_hide" "$build_dir/vek-miner" --server "127.0.0.1:$miner_port" --threads "$threads" \
  --progress-seconds 2
miner_pid=$started_pid
miner_label=$label_pid

if [ -n "$chain" ]; then
  say "running: server pid $server_pid, miner pid $miner_pid ($threads thread(s)), chain node $chain"
  say "from another terminal: curl http://127.0.0.1:$telemetry_port/status, or" \
    "$build_dir/vek-miner --server 127.0.0.1:$miner_port"
  say "Ctrl-C stops both (the chain node is yours and keeps running)"
else
  say "running: node pid $node_pid, server pid $server_pid, miner pid $miner_pid ($threads thread(s))"
  say "from another terminal: curl http://127.0.0.1:$telemetry_port/status, or" \
    "$build_dir/vek-miner --server 127.0.0.1:$miner_port"
  say "Ctrl-C stops all three"
fi

# Formats a hash rate in H/s with a unit.
rate_text() {
  awk -v r="$1" 'BEGIN { split("H/s kH/s MH/s GH/s TH/s PH/s EH/s", u, " "); i = 1
                         while (r >= 1000 && i < 7) { r /= 1000; i++ }
                         printf "%.2f %s", r, u[i] }'
}

# Share and block counts of this run, from the server's log since it started.
count_results() {
  tail -c +$((log_offset + 1)) "$run_dir/stratum.log" 2>/dev/null | awk '
    /CLIENT qualifying share nonce=[0-9]+ Chain verified share=/ { accepted++ }
    /CLIENT qualifying share nonce=[0-9]+ Chain result=/ { refused++ }
    /CLIENT stale job submission\./ { stale++ }
    /CLIENT submit rejected: proof exceeds Share Target\./ { above++ }
    /CLIENT submit nonce=[0-9]+ Chain result=0 / { blocks++ }
    /CLIENT submit nonce=[0-9]+ Chain result=[1-9]/ { refused++ }
    END { printf "%d %d %d %d %d\n", accepted, stale, above, refused, blocks }'
}

# One GET /status, condensed into one [summary] line with this run's counts.
show_summary() {
  local fd line body="" connected host port work miners rate uptime
  { exec {fd}<>"/dev/tcp/127.0.0.1/$telemetry_port"; } 2>/dev/null || {
    say "telemetry did not answer"
    return 0
  }
  # The server waits only a few milliseconds for a request before it closes
  # the connection unanswered, so on a busy machine this write can meet a
  # closed socket: in a subshell, the SIGPIPE ends that and not the script,
  # and the summary comes with the next one.
  (printf 'GET /status HTTP/1.0\r\n\r\n' >&"$fd") 2>/dev/null || true
  # Skip the header up to its empty line; the body is the one JSON line.
  while IFS= read -r -t 5 -u "$fd" line; do
    [ "${line%$'\r'}" = "" ] && break
  done
  IFS= read -r -t 5 -u "$fd" body || true
  exec {fd}<&-
  local re='"chain_connected":(true|false),"chain_host":"(.*)","chain_port":([0-9]+),"work_available":(true|false),"miners":([0-9]+),"hashrate":([0-9]+),.*"uptime_seconds":([0-9]+)'
  if ! [[ $body =~ $re ]]; then
    say "telemetry gave no status line"
    return 0
  fi
  connected=${BASH_REMATCH[1]} host=${BASH_REMATCH[2]} port=${BASH_REMATCH[3]}
  work=${BASH_REMATCH[4]} miners=${BASH_REMATCH[5]} rate=${BASH_REMATCH[6]}
  uptime=${BASH_REMATCH[7]}
  local accepted stale above refused blocks submitted stale_pct
  read -r accepted stale above refused blocks < <(count_results)
  submitted=$((accepted + stale + above + refused + blocks))
  stale_pct=$(awk -v s="$stale" -v n="$submitted" 'BEGIN { printf "%.0f", n ? 100 * s / n : 0 }')
  [ "$connected" = true ] && connected=up || connected=DOWN
  [ "$work" = true ] && work=yes || work="none yet (new block or job: next poll brings it)"
  printf '[summary] up %dm%02ds | node %s:%s %s | work %s | miners %s, %s | shares %s accepted, %s stale (%s%%)' \
    $((uptime / 60)) $((uptime % 60)) "$host" "$port" "$connected" "$work" "$miners" "$(rate_text "$rate")" \
    "$accepted" "$stale" "$stale_pct"
  [ "$above" -eq 0 ] || printf ', %s above target' "$above"
  [ "$refused" -eq 0 ] || printf ', %s refused by the node' "$refused"
  printf ' | blocks %s\n' "$blocks"
}

next_status=$((SECONDS + status_seconds))
while [ "$stop_requested" -eq 0 ]; do
  [ -z "$node_pid" ] || ! ended "$node_pid" || ended_by_itself vek-devnode node "$node_pid" "$node_label" "while running"
  ended "$server_pid" && ended_by_itself vek-stratum server "$server_pid" "$server_label" "while running"
  ended "$miner_pid" && ended_by_itself vek-miner miner "$miner_pid" "$miner_label" "while running"
  if [ "$SECONDS" -ge "$next_status" ]; then
    show_summary
    next_status=$((SECONDS + status_seconds))
  fi
  sleep 0.5 || true
done

if [ -n "$chain" ]; then say "stopping: miner, server"; else say "stopping: miner, server, node"; fi
stop_all
if [ "$status" -eq 0 ]; then say "stopped in order"; fi
exit "$status"
