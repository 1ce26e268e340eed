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

fail() {
  echo "load-churn: $*" >&2
  exit 1
}

if [ "${1:-}" != "--inside" ]; then
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || fail "the private namespaces need root, and there is no sudo"
    exec sudo -- bash "${BASH_SOURCE[0]}" "$@"
  fi
  exec unshare --net --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$@"
fi
shift

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$project/build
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
for program in "$server_bin" "$build/vek-load-churn" "$build/vek-load-node"; do
  [ -x "$program" ] || fail "$program is missing: build first (cmake --build $build)"
done

# shellcheck source=tools/sandbox-lib.sh
source "$project/tools/sandbox-lib.sh"
ip link set lo up
sandbox_overlay_etc vek-churn
mount -t tmpfs -o mode=0755 tmpfs /etc/vek-stratum
echo '{"chain_servers": [{"host": "127.0.0.1", "port": 18444}]}' >/etc/vek-stratum/config.json
sandbox_var_log
log=/var/log/stratum/stratum.log
# Each miner's socket lingers in TIME_WAIT on the generator's side; a few
# hundred a second for ten minutes need the whole local port range.
sysctl -qw net.ipv4.ip_local_port_range="1024 65535" || true
sysctl -qw net.ipv4.tcp_tw_reuse=1 || true
[ "$nice_value" = 0 ] || renice -n "$nice_value" -p $$ >/dev/null

node_pid=
server_pid=
stop_all() {
  [ -z "$server_pid" ] || kill -TERM "$server_pid" 2>/dev/null || true
  [ -z "$server_pid" ] || wait "$server_pid" 2>/dev/null || true
  [ -z "$node_pid" ] || kill -TERM "$node_pid" 2>/dev/null || true
  [ -z "$node_pid" ] || wait "$node_pid" 2>/dev/null || true
  server_pid=
  node_pid=
}
trap stop_all EXIT

echo "load-churn: $server_bin; rate=$rate duration=$duration submits=$submits nice=$nice_value"
echo "load-churn: before: $(uptime)"
"$build/vek-load-node" --listen 127.0.0.1:18444 --block-bytes 512 --job-interval 0 \
  --share-status 0 2>/var/log/stratum/node.log &
node_pid=$!
"$server_bin" >/dev/null 2>/var/log/stratum/server.stderr &
server_pid=$!
for _ in $(seq 200); do
  grep -q "WORK new" "$log" 2>/dev/null && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat /var/log/stratum/server.stderr)"
  sleep 0.1
done
grep -q "WORK new" "$log" 2>/dev/null || fail "the server has no work after 20 s"

status=0
"$build/vek-load-churn" --server 127.0.0.1:18475 --rate "$rate" --duration "$duration" \
  --submits "$submits" --sample-seconds "$sample_seconds" --server-pid "$server_pid" \
  --label "$server_bin" || status=$?
echo "load-churn: after: $(uptime)"
stop_all
echo "load-churn: server log $(wc -l <"$log") lines; $(grep -c 'CLIENT disconnected: refused proofs' "$log") cut for refused proofs; $(grep -c 'no ADDRESS within' "$log") closed at the registration deadline; $(tail -n 1 /var/log/stratum/node.log)"
if [ -n "$keep_log" ]; then
  mkdir -p "$keep_log"
  cp "$log" /var/log/stratum/node.log /var/log/stratum/server.stderr "$keep_log"/
fi
exit "$status"
