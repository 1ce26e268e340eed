#!/usr/bin/env bash
# Health-check drills: the shipped HAProxy configuration in front of one
# server and a few registered vek-miner processes, in private network and
# mount namespaces as bench/load/run.sh sets them up, through faults a
# server should ride out and faults it should be taken out for. No test: it
# prints one line per drill, what HAProxy's health check made of the fault
# and what the miners went through.
#
#   bench/drills/drills.sh [--build DIR] [--config FILE] [--seconds S]
#                          [--miners N] [--only DRILL] [--keep-logs DIR]
#
# --config is the HAProxy configuration to drill (default the example,
# docs/examples/haproxy.cfg); only its process settings and addresses are
# changed: its own global section, HAProxy on 127.0.0.1:28475, the one
# server at 127.0.0.1:18475 and the stats socket on 127.0.0.1:28404. Each
# drill runs S seconds (default 45) from a fresh start; the fault begins 5 s
# in and, for the faults that end, lasts S - 15 seconds.
#
# Drills:
#   nothing         no fault
#   telemetry-flood 20 idle connections a second to the telemetry port 18476
#   slow-node       the chain node holds every answer back 9 s
#   slow-submits    the chain node answers shares and blocks after 4.5 s (templates
#                   at once) while the miners keep finding shares, several a
#                   second
#   idle-closing    the chain node closes each connection 100 ms after its last
#                   answer, as a node, proxy, NAT or firewall with a short idle
#                   time-out does
#   node-stopped    the chain node is stopped, then started again
#   server-hung     the server is stopped with SIGSTOP, then SIGCONT
#   server-exits    the server stops on SIGTERM
#
# Each line: the server's state in HAProxy at the end, its health-check
# downs (chkdown), when the server was first seen down after the fault and
# for how long (HAProxy's view sampled about twice a second), how many
# miners lost their connection and how often, the time from the fault to
# the first loss, the miners connected through HAProxy at the end, and the
# shares and blocks the server forwarded during the drill against those
# whose exchange failed (lost=, "Chain result=11").
set -euo pipefail

load_tag=drills
# shellcheck source=bench/load/sandbox.sh
source "$(dirname "${BASH_SOURCE[0]}")/../load/sandbox.sh"

[ "${1:-}" = "--inside" ] || sandbox_enter "${BASH_SOURCE[0]}" "$@"
shift

config=$project/docs/examples/haproxy.cfg
seconds=45
miners=4
only=
keep_logs_dir=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case $1 in
    --build) build=$(cd "$2" && pwd) ;;
    --config) config=$(realpath "$2") ;;
    --seconds) seconds=$2 ;;
    --miners) miners=$2 ;;
    --only) only=$2 ;;
    --keep-logs) keep_logs_dir=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[ "$seconds" -ge 20 ] || fail "--seconds must be 20 or more (5 s before the fault, 10 s after it ends)"
sandbox_require "$build/vek-stratum" "$build/vek-devnode" "$build/vek-miner"
haproxy=$(command -v haproxy || true)
[ -n "$haproxy" ] || fail "needs haproxy (Debian package haproxy)"
[ -f "$config" ] || fail "no configuration $config"

sandbox_setup vek-drills
trap stop_drill EXIT
work=/var/log/stratum/drills
mkdir -p "$work"

readonly fault_at=5
fault_seconds=$((seconds - 15))
stats_port=28404

# Each line read prefixed with the time it was read (seconds since the
# epoch), so a miner's messages can be set against the fault's time.
stamp() {
  local line
  while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

# The configuration to drill, its process settings and addresses replaced.
haproxy_config() {
  printf 'global\n    log stdout format raw local0 info\n    maxconn 1000\n'
  printf '    stats socket ipv4@127.0.0.1:%s level admin\n\n' "$stats_port"
  sed -n '/^defaults$/,$p' "$config" |
    sed -e 's/^\(    bind \):18475$/\1127.0.0.1:28475/' -e '/^    server /d'
  printf '    server stratum-a 127.0.0.1:18475\n'
}

# The server's row of HAProxy's statistics: "STATUS CHKDOWN SESSIONS", or
# nothing when the stats socket does not answer.
backend_row() {
  local answer
  answer=$(
    exec 2>/dev/null
    exec 3<>"/dev/tcp/127.0.0.1/$stats_port" || exit 0
    printf 'show stat\n' >&3
    timeout 2 cat <&3
  ) || true
  awk -F, '
    /^# / { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    col["svname"] && $col["pxname"] == "stratum_servers" && $col["svname"] == "stratum-a" {
      print $col["status"], $col["chkdown"], $col["scur"]
    }' <<<"$answer"
}

node_pid=
server_pid=
haproxy_pid=
flood_pid=
miner_pids=()

start_devnode() {
  "$build/vek-devnode" --listen 127.0.0.1:18444 "$@" >>"$work/node.log" 2>&1 &
  node_pid=$!
}

stop_pid() {
  [ -n "$1" ] || return 0
  kill -CONT "$1" 2>/dev/null || true
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

stop_drill() {
  local pid
  for pid in "${miner_pids[@]}"; do stop_pid "$pid"; done
  miner_pids=()
  stop_pid "$flood_pid"
  stop_pid "$haproxy_pid"
  stop_pid "$server_pid"
  stop_pid "$node_pid"
  flood_pid=
  haproxy_pid=
  server_pid=
  node_pid=
}

# Opens 20 connections a second to the telemetry port and holds them,
# idle, for the given seconds. Run in a subshell of its own, which holds
# the descriptors.
flood_telemetry() {
  local end=$((SECONDS + $1)) fd
  ulimit -n 4096
  while [ "$SECONDS" -lt "$end" ]; do
    # shellcheck disable=SC2034 # held open, never used
    exec {fd}<>/dev/tcp/127.0.0.1/18476 || true
    sleep 0.05
  done
  sleep infinity
}

# Waits up to LIMIT seconds for COMMAND to succeed.
# Usage: await LIMIT WHAT COMMAND...
await() {
  local limit=$1 what=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "$what: not within $limit s; HAProxy: $(tail -n 5 "$work/haproxy.log" 2>/dev/null)"
    sleep 0.2
  done
}

haproxy_up() { [ "$(backend_row | cut -d' ' -f1)" = UP ]; }
miners_registered() {
  [ "$(grep -c '] CLIENT address registered: vek0_0*d1d' "$log" 2>/dev/null)" -ge "$miners" ]
}

# Runs one drill and prints its line.
# Usage: drill NAME
drill() {
  local name=$1
  rm -rf "$work" /var/log/stratum/stratum.log
  mkdir -p "$work"
  start_devnode
  start_server "$build/vek-stratum"
  haproxy_config >"$work/haproxy.cfg"
  "$haproxy" -q -c -f "$work/haproxy.cfg" || fail "HAProxy refuses $work/haproxy.cfg"
  "$haproxy" -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
  haproxy_pid=$!
  await 30 "HAProxy marking the server up" haproxy_up
  local m
  for m in $(seq "$miners"); do
    nice -n 19 "$build/vek-miner" --server 127.0.0.1:28475 --threads 1 --quiet \
      --address "$(printf 'vek0_%064x' $((0xd1d0 + m)))" > >(stamp >"$work/miner-$m.log") 2>&1 &
    miner_pids+=($!)
  done
  await 30 "$miners miners registering" miners_registered

  # The server's state in HAProxy, sampled about twice a second into
  # $work/states as "TIME STATUS"; the fault begins and ends on the way.
  local start=$EPOCHREALTIME fault_time='' fault_ended='' elapsed=0 row
  : >"$work/states"
  while [ "$elapsed" -lt "$seconds" ]; do
    if [ -z "$fault_time" ] && [ "$elapsed" -ge "$fault_at" ]; then
      fault_time=$EPOCHREALTIME
      begin_fault "$name"
    fi
    if [ -n "$fault_time" ] && [ -z "$fault_ended" ] && [ "$elapsed" -ge $((fault_at + fault_seconds)) ]; then
      fault_ended=1
      end_fault "$name"
    fi
    row=$(backend_row)
    echo "$EPOCHREALTIME ${row%% *}" >>"$work/states"
    sleep 0.5
    elapsed=$(awk -v now="$EPOCHREALTIME" -v s="$start" 'BEGIN { printf "%d", now - s }')
  done
  row=$(backend_row)
  echo "$EPOCHREALTIME ${row%% *}" >>"$work/states"
  [ -n "$row" ] || row="none - -"
  # Down: from a sample that is not UP to the next sample.
  local downs
  downs=$(awk -v f="$fault_time" '
    NR > 1 && last != "UP" { down += $1 - at }
    $2 != "UP" && !seen && $1 >= f { first = $1 - f; seen = 1 }
    { at = $1; last = $2 }
    END { printf "%s %d", seen ? sprintf("%.1fs", first) : "-", down + 0.5 }' "$work/states")
  local cuts
  cuts=$(cat "$work"/miner-*.log | awk -v f="$fault_time" '
    / vek-miner: connection / { n++; t = $1 - f; if (!seen || t < first) first = t; seen = 1 }
    END { printf "%d %s", n, seen ? sprintf("%.1fs", first) : "-" }')
  local cut_miners=0 file
  for file in "$work"/miner-*.log; do
    grep -q ' vek-miner: connection ' "$file" && cut_miners=$((cut_miners + 1))
  done
  local forwarded lost
  forwarded=$(grep -c '] CLIENT \(qualifying share\|submit\) nonce=' "$log" || true)
  lost=$(grep -c '] CLIENT \(qualifying share\|submit\) nonce=.* Chain result=11' "$log" || true)
  local status chkdown scur
  read -r status chkdown scur <<<"$row"
  printf 'drill %-15s status=%-5s chkdown=%-2s first_down=%-6s down=%2d/%ds miners_cut=%d/%d cuts=%-3s first_cut=%-6s sessions_end=%s lost=%s/%s\n' \
    "$name" "$status" "$chkdown" "${downs% *}" "${downs#* }" "$seconds" \
    "$cut_miners" "$miners" "${cuts% *}" "${cuts#* }" "$scur" "$lost" "$forwarded"
  stop_drill
  if [ -n "$keep_logs_dir" ]; then
    mkdir -p "$keep_logs_dir/$name"
    cp "$work"/* "$log" "$keep_logs_dir/$name/"
  fi
}

begin_fault() {
  case $1 in
    nothing) ;;
    telemetry-flood)
      flood_telemetry "$fault_seconds" &
      flood_pid=$!
      ;;
    slow-node)
      stop_pid "$node_pid"
      start_devnode --stall-ms 9000
      ;;
    # Both with easier work, so that shares (and, idle-closing, blocks)
    # keep coming throughout.
    slow-submits)
      stop_pid "$node_pid"
      start_devnode --submit-delay-ms 4500 --difficulty 5000000
      ;;
    idle-closing)
      stop_pid "$node_pid"
      start_devnode --idle-close-ms 100 --difficulty 20000000
      ;;
    node-stopped) stop_pid "$node_pid" && node_pid= ;;
    server-hung) kill -STOP "$server_pid" ;;
    server-exits) kill -TERM "$server_pid" ;;
  esac
}

end_fault() {
  case $1 in
    telemetry-flood) stop_pid "$flood_pid" && flood_pid= ;;
    slow-node | slow-submits | idle-closing)
      stop_pid "$node_pid"
      start_devnode
      ;;
    node-stopped) start_devnode ;;
    server-hung) kill -CONT "$server_pid" ;;
  esac
}

echo "drills: $config; $seconds s each, fault at ${fault_at} s for ${fault_seconds} s; $miners miners"
for name in nothing telemetry-flood slow-node slow-submits idle-closing node-stopped server-hung server-exits; do
  [ -z "$only" ] || [ "$only" = "$name" ] || continue
  drill "$name"
done
