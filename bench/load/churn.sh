#!/usr/bin/env bash
# Churn soak: the real server between vek-load-node and vek-load-churn, in
# private network and mount namespaces as bench/load/run.sh sets them up.
# Miners connect, register, take their JOB, send a few SUBMITs, wait for
# the RESULTs and leave, at a steady rate for a long time; the server's RSS
# and open descriptors are sampled all along and compared at the end. No
# test: it prints figures, ending in one "load-churn" summary line.
#
#   bench/load/churn.sh [--build DIR] [--server-bin PATH] [--rate R]
#                       [--duration S] [--submits N] [--sample-seconds S]
#                       [--nice N] [--keep-log DIR]
# Defaults: 300 miners a second for 600 s, 3 SUBMITs each, a sample every 30 s.
set -euo pipefail

load_tag=load-churn
# shellcheck source=bench/load/sandbox.sh
source "$(dirname "${BASH_SOURCE[0]}")/sandbox.sh"

[ "${1:-}" = "--inside" ] || sandbox_enter "${BASH_SOURCE[0]}" "$@"
shift

server_bin=
rate=300
duration=600
submits=3
sample_seconds=30
nice_value=0
keep_log=
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || fail "$1 needs a value"
  case $1 in
    --build) build=$(cd "$2" && pwd) ;;
    --server-bin) server_bin=$(realpath "$2") ;;
    --rate) rate=$2 ;;
    --duration) duration=$2 ;;
    --submits) submits=$2 ;;
    --sample-seconds) sample_seconds=$2 ;;
    --nice) nice_value=$2 ;;
    --keep-log) keep_log=$2 ;;
    *) fail "unknown option $1" ;;
  esac
  shift 2
done
[ -n "$server_bin" ] || server_bin=$build/vek-stratum
sandbox_require "$server_bin" "$build/vek-load-churn" "$build/vek-load-node"

sandbox_setup vek-churn
# Each miner's socket lingers in TIME_WAIT on the generator's side; a few
# hundred a second for ten minutes need the whole local port range.
sysctl -qw net.ipv4.ip_local_port_range="1024 65535" || true
sysctl -qw net.ipv4.tcp_tw_reuse=1 || true
[ "$nice_value" = 0 ] || renice -n "$nice_value" -p $$ >/dev/null

echo "load-churn: $server_bin; rate=$rate duration=$duration submits=$submits nice=$nice_value"
echo "load-churn: before: $(uptime)"
start_node 512 0 0
start_server "$server_bin"

status=0
"$build/vek-load-churn" --server 127.0.0.1:18475 --rate "$rate" --duration "$duration" \
  --submits "$submits" --sample-seconds "$sample_seconds" --server-pid "$server_pid" \
  --label "$server_bin" || status=$?
echo "load-churn: after: $(uptime)"
stop_all
echo "load-churn: server log $(wc -l <"$log") lines; $(grep -c 'CLIENT disconnected: refused proofs' "$log") cut for refused proofs; $(grep -c 'no ADDRESS within' "$log") closed at the registration deadline; $(tail -n 1 /var/log/stratum/node.log)"
keep_logs "$keep_log"
exit "$status"
