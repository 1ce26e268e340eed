#!/usr/bin/env bash
# snippet_test.sh BUILD_DIR SOURCE_DIR
#
# The program docs/session.md shows under "Order of calls" (the fenced
# block after "<!-- compiled: session_snippet.c -->") is built and run as
# the page says:
#   - the session library is installed from BUILD_DIR into a scratch root
#     (the dev component, as its package installs it), so the snippet sees
#     only the installed headers: it must name every one it needs;
#   - it is built with the page's own command line (the `cc ... pkg-config`
#     line of "Building against the library"), and once more with
#     -std=c11 -Wall -Wextra -Werror;
#   - it runs, in a network namespace of its own, against BUILD_DIR's
#     vek-devnode with a chain target every block id meets: every step must
#     answer 0, and the node must log the block it took from the snippet's
#     identity.
# Exit status 77 (skipped) where no network namespace can be made, 1 on any
# failure.
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
page=$source/docs/session.md
identity=vek0_session-doc

if [ "${VEK_SNIPPET_INSIDE:-}" = 1 ]; then
  # -------------------------------------------------------------------------
  # Inside the network namespace: the snippet against vek-devnode.
  # -------------------------------------------------------------------------
  scratch=$3
  ip link set lo up
  node_pid=
  cleanup() {
    if [ -n "$node_pid" ]; then kill "$node_pid" 2>/dev/null || true; wait "$node_pid" 2>/dev/null || true; fi
  }
  trap cleanup EXIT
  # Every block id meets this target, so the snippet's one nonce is a block.
  : >"$scratch/node.log"
  "$build/vek-devnode" --listen 127.0.0.1:0 --target-hex "$(printf 'f%.0s' $(seq 64))" \
    >"$scratch/node.log" 2>&1 &
  node_pid=$!
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/.*LISTEN devnode on .* port=\([0-9]*\)\.$/\1/p' "$scratch/node.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "FAIL: vek-devnode did not start:"; cat "$scratch/node.log"; exit 1; }
  status=0
  (cd "$scratch" && timeout 60 ./example 127.0.0.1 "$port") >"$scratch/out" 2>&1 || status=$?
  cat "$scratch/out"
  [ "$status" -eq 0 ] || { echo "FAIL: the snippet exited $status"; cat "$scratch/node.log"; exit 1; }
  [ "$(cat "$scratch/out")" = "$(printf 'subscribe 0\nregister 0\nrefresh 0\nsubmit 0')" ] ||
    { echo "FAIL: the snippet's steps did not all answer 0"; exit 1; }
  for _ in $(seq 100); do
    grep -q "BLOCK found height=1 .* address=$identity\.\$" "$scratch/node.log" && break
    sleep 0.1
  done
  grep -q "BLOCK found height=1 .* address=$identity\.\$" "$scratch/node.log" ||
    { echo "FAIL: vek-devnode took no block from $identity:"; cat "$scratch/node.log"; exit 1; }
  echo "ok: the snippet ran against vek-devnode, which took its block"
  exit 0
fi

scratch=$(mktemp -d /tmp/vek-session-snippet-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

awk '/^<!-- compiled: session_snippet.c -->$/ { mark = 1; next }
     mark == 1 && /^```c$/ { mark = 2; next }
     mark == 2 && /^```$/ { exit }
     mark == 2 { print }' "$page" >"$scratch/example.c"
[ -s "$scratch/example.c" ] || { echo "FAIL: docs/session.md has no compiled snippet"; exit 1; }
grep -q "vek_stratum_job_refresh" "$scratch/example.c"
identity_in_page=$(grep -c "\"$identity\"" "$scratch/example.c" || true)
[ "$identity_in_page" -ge 1 ] || { echo "FAIL: the snippet no longer registers $identity"; exit 1; }

# The dev component alone, as libvek-stratum-dev installs it.
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$scratch/root" cmake --install "$build" --component dev >/dev/null
pc_dir=$(dirname "$(find "$scratch/root$prefix" -name vek-stratum.pc)")
export PKG_CONFIG_PATH="$pc_dir" PKG_CONFIG_SYSROOT_DIR="$scratch/root"

line=$(awk '/^```sh$/ { inside = 1; next } /^```$/ { inside = 0 }
            inside && /^cc .*pkg-config/ { print; exit }' "$page")
[ -n "$line" ] || { echo "FAIL: docs/session.md gives no cc line with pkg-config"; exit 1; }
echo "the page's line: $line"
(cd "$scratch" && bash -c "$line") || { echo "FAIL: the snippet does not build as the page says"; exit 1; }
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror -o "$scratch/strict" "$scratch/example.c" \
  $(pkg-config --cflags --libs vek-stratum) || { echo "FAIL: the snippet has warnings"; exit 1; }
echo "ok: the snippet builds against the installed headers alone"

inside=(env VEK_SNIPPET_INSIDE=1 bash "$0" "$build" "$source" "$scratch")
if [ "$(id -u)" -eq 0 ]; then
  unshare --net "${inside[@]}"
elif unshare --user --map-root-user --net true 2>/dev/null; then
  unshare --user --map-root-user --net "${inside[@]}"
else
  echo "skipped: no network namespace for an unprivileged user here"
  exit 77
fi
