#!/usr/bin/env bash
# Runs BUILD_DIR/vek-stratum in the foreground inside private network and
# mount namespaces, so its fixed ports and paths touch nothing on the host:
#
#   network           its own, with only the loopback interface (up)
#   /etc              overlay over the host's /etc; writes stay in memory
#   /etc/vek-stratum  tmpfs with config.json (run/config.json if it exists,
#                     else an example pointing at 127.0.0.1:18444)
#   /var/log          tmpfs; /var/log/stratum is the project's run/ folder,
#                     so run/stratum.log can be read from outside
#
# Ctrl-C (SIGINT) or SIGTERM to this script is passed on to the server, which
# stops at the end of its current tick; the script exits with its status.
#
# Usage: bash tools/run-sandbox.sh BUILD_DIR
set -euo pipefail

if [ "${1:-}" != "--inside" ]; then
  build_dir=${1:-build}
  project=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  binary=$(realpath -e "$build_dir/vek-stratum" 2>/dev/null) || {
    echo "run-sandbox: no server at $build_dir/vek-stratum; build it first (make build)" >&2
    exit 1
  }
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "run-sandbox: creating namespaces needs root" >&2
      exit 1
    fi
    exec sudo -- bash "${BASH_SOURCE[0]}" "$build_dir"
  fi
  run_dir="$project/run"
  mkdir -p "$run_dir"
  # unshare execs the shell in place: the server ends up a child of this
  # very process, which is what the caller waits for and signals.
  exec unshare --net --mount --propagation private -- bash "${BASH_SOURCE[0]}" --inside "$binary" "$run_dir"
fi

binary=$2
run_dir=$3

ip link set lo up

# The overlay's writable layer lives in a tmpfs on a scratch directory, which
# is detached and removed once the overlay holds it: nothing is left in /tmp.
scratch=$(mktemp -d /tmp/vek-run.XXXXXX)
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir "$scratch/upper" "$scratch/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
umount -l "$scratch"
rmdir "$scratch"

mkdir -p /etc/vek-stratum
mount -t tmpfs -o mode=0755 tmpfs /etc/vek-stratum
if [ -f "$run_dir/config.json" ]; then
  cp "$run_dir/config.json" /etc/vek-stratum/config.json
  config_from="$run_dir/config.json"
else
  cat >/etc/vek-stratum/config.json <<'JSON'
{
  "chain_servers": [
    {"host": "127.0.0.1", "port": 18444}
  ]
}
JSON
  config_from="the built-in example (127.0.0.1:18444); put your own in $run_dir/config.json"
fi

mount -t tmpfs -o mode=0755 tmpfs /var/log
mkdir /var/log/stratum
mount --bind "$run_dir" /var/log/stratum

cat >&2 <<INFO
run-sandbox: configuration: $config_from
run-sandbox: log: $run_dir/stratum.log (appended)
INFO

"$binary" &
server=$!
trap 'kill -INT "$server" 2>/dev/null || true' INT TERM
echo "run-sandbox: vek-stratum pid $server in its own network namespace; Ctrl-C stops it" >&2
echo "run-sandbox: reach its ports with: nsenter --target $server --net --mount COMMAND" >&2

# A trapped signal interrupts wait; keep waiting until the server is gone.
while :; do
  status=0
  wait "$server" || status=$?
  kill -0 "$server" 2>/dev/null || break
done
exit "$status"
