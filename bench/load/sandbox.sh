#!/usr/bin/env bash
# What bench/load/run.sh and bench/load/churn.sh share: entering root and
# the private network and mount namespaces, the project's paths, the
# loopback and in-memory /etc and /var/log inside them, and starting,
# awaiting and stopping the chain node and the server. Sourced, never run.
# The script sets load_tag (the first word of its messages) before sourcing.
: "${load_tag:?set by the script that sources bench/load/sandbox.sh}"

# Usage: fail MESSAGE...   (on standard error, exit status 1)
fail() {
  echo "$load_tag: $*" >&2
  exit 1
}

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$project/build

# Runs SCRIPT again as root, inside new network and mount namespaces, with
# --inside before the arguments; never returns.
# Usage: sandbox_enter SCRIPT ARGS...
sandbox_enter() {
  local script=$1
  shift
  if [ "$(id -u)" != 0 ]; then
    command -v sudo >/dev/null || fail "the private namespaces need root, and there is no sudo"
    exec sudo -- bash "$script" "$@"
  fi
  exec unshare --net --mount --propagation private -- bash "$script" --inside "$@"
}

# Fails unless every PROGRAM is there to run.
# Usage: sandbox_require PROGRAM...
sandbox_require() {
  local program
  for program in "$@"; do
    [ -x "$program" ] || fail "$program is missing: build first (cmake --build $build)"
  done
}

# Inside the namespaces: lo up; /etc an overlay with the config naming the
# node at 127.0.0.1:18444 in a tmpfs /etc/vek-stratum; /var/log a tmpfs. The
# server's log is $log. The node and the server are stopped on exit.
# Usage: sandbox_setup NAME   (NAME: the overlay's scratch directory prefix)
sandbox_setup() {
  # shellcheck source=tools/sandbox-lib.sh
  source "$project/tools/sandbox-lib.sh"
  ip link set lo up
  sandbox_overlay_etc "$1"
  mount -t tmpfs -o mode=0755 tmpfs /etc/vek-stratum
  echo '{"chain_servers": [{"host": "127.0.0.1", "port": 18444}]}' >/etc/vek-stratum/config.json
  sandbox_var_log
  log=/var/log/stratum/stratum.log
  trap stop_all EXIT
}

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

# Starts vek-load-node on 127.0.0.1:18444, its standard error in node.log.
# Usage: start_node BLOCK_BYTES JOB_INTERVAL SHARE_STATUS
start_node() {
  "$build/vek-load-node" --listen 127.0.0.1:18444 --block-bytes "$1" \
    --job-interval "$2" --share-status "$3" 2>/var/log/stratum/node.log &
  node_pid=$!
}

# Starts the server by COMMAND (the server, or a prlimit that runs it); its
# standard output to /dev/null, its standard error in server.stderr. Then
# waits, 20 s at most, until the server has work: its first WORK line.
# Usage: start_server COMMAND...
start_server() {
  "$@" >/dev/null 2>/var/log/stratum/server.stderr &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "WORK new" "$log" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat /var/log/stratum/server.stderr)"
    sleep 0.1
  done
  grep -q "WORK new" "$log" 2>/dev/null || fail "the server has no work after 20 s"
}

# Copies the server's and the node's logs to DIR; nothing when DIR is empty.
# Usage: keep_logs DIR
keep_logs() {
  [ -n "$1" ] || return 0
  mkdir -p "$1"
  cp "$log" /var/log/stratum/node.log /var/log/stratum/server.stderr "$1"/
}
