#!/usr/bin/env bash
# Load benchmark: the real server between vek-load-node (a minimal fast
# chain node) and vek-load-miners (many miners from a few processes), all in
# private network and mount namespaces, and one summary line at the end.
#
#   bench/load/run.sh [options]        (root; see --help)
#
# Inside the namespaces only:
#   lo                 up; every byte stays on this private loopback
#   /etc               overlay over the host's /etc; writes stay in memory
#   /etc/vek-stratum   tmpfs with the config naming the node at 127.0.0.1:18444
#   /var/log           tmpfs; the server's log is /var/log/stratum/stratum.log
#   /usr/local/sbin    with --upgrades only: tmpfs holding the copy of the
#                      server it runs from, replaced before each upgrade
# The server's standard output goes to /dev/null: it repeats every log line,
# and a terminal or a pipe behind it would slow the server down and be
# measured with it. The log file (one line per SUBMIT) is in memory.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: bench/load/run.sh [options]
  --build DIR           build folder with vek-load-miners and vek-load-node (build)
  --server-bin PATH     the server to measure (BUILD/vek-stratum)
  --miners N            miner connections (1000)
  --rate R              SUBMITs per second, all miners together (1000)
  --duration S          seconds of SUBMITs (30)
  --block-bytes N       block length of the template, header included (512)
  --job-interval S      the node changes the job every S seconds; 0: never (0)
  --mode M              qualifying | above | stale: what the SUBMITs carry (qualifying)
  --share-status S      the node's answer to every share: 0 accepts, 7 refuses (0)
  --good-every S        above/stale modes: each miner's first SUBMIT and one at least
                        every S seconds meet the share target, as a miner at work
                        does; the server cuts a connection whose proofs it refuses
                        more than 12 times a minute with none meeting the target (0)
  --flood               one more miner streams HASH_PROGRESS without pause
  --progress-seconds S  HASH_PROGRESS interval per normal miner; 0: none (5)
  --processes P         load generator worker processes (2)
  --connect-rate R      new miner connections per second (4000)
  --server-nofile N     the server's soft descriptor limit; "hard": the hard limit (hard)
  --nice N              run the server, the node and the generator at nice N, e.g. -10
                        on a machine busy with other work (0)
  --keep-log DIR        copy the server's and the node's logs there afterwards
  --label TEXT          first field of the summary (the server binary's path)
  --raw FILE            also write each job's fan-out and the RESULT latency
                        buckets to FILE (what bench/load/plot.sh draws); with
                        --upgrades their moments and the longest RESULT latency
                        of every 100 ms
  --upgrades N          upgrade the server in place N times while the miners work:
                        it runs from its own copy, /usr/local/sbin/vek-stratum, and
                        before each upgrade a fresh copy is renamed over that path,
                        as a package upgrade does, then it gets SIGUSR2 (0)
  --upgrade-every S     the first upgrade S seconds after the SUBMITs start, then
                        every S seconds; --duration must reach S past the last (5)
  --upgrade-to PATH     the program installed before each upgrade, e.g. another
                        build (--server-bin)
  --perf-trace FILE     with --upgrades: record the server's system calls that mark
                        an upgrade's steps to FILE (perf trace, package linux-perf);
                        bench/load/upgrade_phases.sh FILE prints each upgrade's steps
The summary line starts with "load-bench". Example, 19,000 miners:
  bench/load/run.sh --miners 19000 --rate 20000 --duration 60
Ten upgrades in place, 5 s apart, under 3,000 miners:
  bench/load/run.sh --miners 3000 --rate 2000 --duration 55 --upgrades 10 --upgrade-every 5
EOF
}

load_tag=load-bench
# shellcheck source=bench/load/sandbox.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox.sh"

if [ "${1:-}" != "--inside" ]; then
  for a in "$@"; do
    if [ "$a" = "--help" ] || [ "$a" = "-h" ]; then
      usage
      exit 0
    fi
  done
  sandbox_enter "${BASH_SOURCE[0]}" "$@"
fi
shift

server_bin=
miners=1000
rate=1000
duration=30
block_bytes=512
job_interval=0
mode=qualifying
share_status=0
good_every=0
flood=
progress=5
processes=2
connect_rate=4000
server_nofile=hard
keep_log=
label=
raw=()
nice_value=0
upgrades=0
upgrade_every=5
perf_trace=
upgrade_to=
while [ $# -gt 0 ]; do
  option=$1
  [ "$option" = --flood ] && { flood=--flood; shift; continue; }
  [ $# -ge 2 ] || fail "$option needs a value"
  value=$2
  shift 2
  case $option in
    --build) build=$(cd "$value" && pwd) ;;
    --server-bin) server_bin=$(realpath "$value") ;;
    --miners) miners=$value ;;
    --rate) rate=$value ;;
    --duration) duration=$value ;;
    --block-bytes) block_bytes=$value ;;
    --job-interval) job_interval=$value ;;
    --mode) mode=$value ;;
    --share-status) share_status=$value ;;
    --good-every) good_every=$value ;;
    --progress-seconds) progress=$value ;;
    --processes) processes=$value ;;
    --connect-rate) connect_rate=$value ;;
    --server-nofile) server_nofile=$value ;;
    --keep-log) keep_log=$value ;;
    --nice) nice_value=$value ;;
    --label) label=$value ;;
    --raw) raw=(--raw "$(realpath -m "$value")") ;;
    --upgrades) upgrades=$value ;;
    --upgrade-every) upgrade_every=$value ;;
    --perf-trace) perf_trace=$(realpath -m "$value") ;;
    --upgrade-to) upgrade_to=$(realpath "$value") ;;
    *) fail "unknown option $option (see --help)" ;;
  esac
done
[ -n "$server_bin" ] || server_bin=$build/vek-stratum
[ -n "$label" ] || label=$server_bin
[ -n "$upgrade_to" ] || upgrade_to=$server_bin
sandbox_require "$server_bin" "$build/vek-load-miners" "$build/vek-load-node" "$build/vek-load-floor"

# --- The namespaces' loopback and the server's paths -------------------------
sandbox_setup vek-load

# Everything started from here on inherits the priority.
[ "$nice_value" = 0 ] || renice -n "$nice_value" -p $$ >/dev/null

# Every miner is a descriptor in the generator and one in the server.
hard=$(ulimit -Hn)
ulimit -n "$hard"
[ "$server_nofile" = hard ] && server_nofile=$hard
if [ $((miners + 16)) -gt "$hard" ]; then
  echo "load-bench: warning: $miners miners need more descriptors than the hard limit $hard" >&2
fi

# Without SUBMITs the kind of proof they would carry means nothing; the
# priority is the one everything runs at, --nice or inherited (nice -n 10).
shown_mode=$mode
[ "$rate" != 0 ] || shown_mode=none
upgrade_note=
[ "$upgrades" = 0 ] || upgrade_note=" upgrades=$upgrades every=$upgrade_every"
[ "$upgrades" = 0 ] || [ "$upgrade_to" = "$server_bin" ] || upgrade_note+=" upgrade-to=$upgrade_to"
echo "load-bench: $label; miners=$miners rate=$rate duration=$duration block=$block_bytes" \
  "job-interval=$job_interval mode=$shown_mode good-every=$good_every share-status=$share_status ${flood:+flood }server-nofile=$server_nofile" \
  "nice=$(nice)${upgrade_note}"
echo "load-bench: before: $(uptime)"

# --- The machine's floor, with this scenario's sizes ---------------------------
# vek-load-floor does the least work the server's two hot paths need, per
# socket, over as many loopback connections as there are miners (or as the
# descriptor limit allows): one send of the whole JOB and its log line on
# both streams; one SUBMIT received, its RESULT sent and its log line. Their
# other ends are read by as many processes as the generator has workers,
# waiting in epoll as the miners do. The summary states the fan-out and the
# server's CPU time per frame as ratios to it. The log lines have the
# server's lengths: "[timestamp] " and the message and a line feed.
job_line_bytes=$((23 + 54 + ${#block_bytes}))    # CLIENT job sent job=...
case $mode in
  above) frame_line_bytes=$((23 + 51 + 1)) ;;    # CLIENT submit rejected: ...
  stale) frame_line_bytes=$((23 + 28 + 1)) ;;    # CLIENT stale job submission.
  *) frame_line_bytes=$((23 + 64 + 1)) ;;        # CLIENT qualifying share nonce=...
esac
floor_line=$(prlimit --nofile="$hard:$hard" -- "$build/vek-load-floor" --sockets "$miners" \
  --job-bytes $((116 + block_bytes)) --job-line-bytes "$job_line_bytes" \
  --frame-line-bytes "$frame_line_bytes" --readers "$processes" --log /var/log/stratum/floor.log \
  --out /dev/null) ||
  fail "the floor probe failed"
rm -f /var/log/stratum/floor.log
echo "load-bench: $floor_line"
fanout_floor_us=$(sed -n 's/.*fanout_us_per_socket=\([0-9.]*\).*/\1/p' <<<"$floor_line")
frame_floor_us=$(sed -n 's/.*frame_us=\([0-9.]*\).*/\1/p' <<<"$floor_line")
fanout_slowest_us=$(sed -n 's/.*fanout_slowest_us_per_socket=\([0-9.]*\).*/\1/p' <<<"$floor_line")

# An upgrade in place runs what is installed at the server's own path: the
# server runs from a copy of its own, in memory, that the generator replaces
# (a new file renamed over it) before each SIGUSR2.
upgrade_args=()
run_bin=$server_bin
if [ "$upgrades" != 0 ]; then
  run_bin=/usr/local/sbin/vek-stratum
  [ -d /usr/local/sbin ] || fail "/usr/local/sbin is missing: the server's copy goes there"
  mount -t tmpfs -o mode=0755 tmpfs /usr/local/sbin
  install -m 0755 "$server_bin" "$run_bin"
  upgrade_args=(--upgrades "$upgrades" --upgrade-every "$upgrade_every"
    --upgrade-image "$upgrade_to" --upgrade-path "$run_bin" --server-log "$log")
fi

start_node "$block_bytes" "$job_interval" "$share_status"
start_server prlimit --nofile="$server_nofile:$hard" -- "$run_bin"

# The few system calls that mark an upgrade's steps, by tracepoints: the
# server's thousands of sends and receives a second are not traced.
tracer_pid=
if [ -n "$perf_trace" ]; then
  [ "$upgrades" != 0 ] || fail "--perf-trace records upgrades: give --upgrades too"
  command -v perf >/dev/null || fail "--perf-trace needs perf (apt-get install linux-perf)"
  perf trace -p "$server_pid" -e "$(
    printf '%s,' clock_nanosleep nanosleep pipe2 clone clone3 vfork wait4 memfd_create \
      execve openat getdents64 pread64
  )epoll_create1" -o "$perf_trace" &
  tracer_pid=$!
fi

status=0
"$build/vek-load-miners" --server 127.0.0.1:18475 --telemetry-port 18476 --miners "$miners" \
  --processes "$processes" --rate "$rate" --duration "$duration" --mode "$mode" $flood \
  --good-every "$good_every" \
  --progress-seconds "$progress" --connect-rate "$connect_rate" --server-pid "$server_pid" \
  --label "$label" --fanout-floor-us "$fanout_floor_us" --frame-floor-us "$frame_floor_us" \
  --fanout-floor-slowest-us "$fanout_slowest_us" "${raw[@]}" "${upgrade_args[@]}" ||
  status=$?

echo "load-bench: after: $(uptime)"
if [ -n "$tracer_pid" ]; then
  kill -INT "$tracer_pid" 2>/dev/null || true
  wait "$tracer_pid" 2>/dev/null || true
fi
stop_all
echo "load-bench: server log $(wc -l <"$log") lines; $(tail -n 1 /var/log/stratum/node.log)"
keep_logs "$keep_log"
exit "$status"
