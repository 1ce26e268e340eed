#!/usr/bin/env bash
# haproxy_log.sh SOURCE_DIR
#
# Where docs/operations.md ("From an alert to the source address") says
# HAProxy's lines are on a Debian host, checked against the installed
# haproxy package and the example configuration:
#   - the example logs to /dev/log, and Debian's haproxy.service binds
#     /dev/log into HAProxy's chroot, so the lines reach the journal;
#   - the package's /etc/rsyslog.d/49-haproxy.conf sends the lines whose
#     program name starts with "haproxy" to /var/log/haproxy.log and to no
#     other rsyslog file, and /etc/logrotate.d/haproxy rotates that file
#     daily and keeps seven;
#   - a line HAProxy writes with the example's log format carries the tag
#     "haproxy[PID]:" (what `journalctl -t haproxy` and the rsyslog rule
#     select) and, after the server's name, the %bi:%bp the server sees as
#     its peer, as the page's grep expects. HAProxy runs in a network
#     namespace of its own, writing its syslog lines (RFC 3164, as to
#     /dev/log) to standard error; a second frontend stands in for the
#     server.
# Needs root (the namespace) and HAProxy; exit status 77 (skipped) without
# either, 1 on any disagreement.
set -euo pipefail
source_dir=$(realpath "$1")
example=$source_dir/docs/examples/haproxy.cfg
failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok: $*"; }

if [ "$(id -u)" -ne 0 ] || ! command -v haproxy >/dev/null || ! dpkg-query -W haproxy >/dev/null 2>&1; then
  echo "skipped: needs root and Debian's haproxy package"
  exit 77
fi

if [ "${VEK_HAPROXY_LOG_INSIDE:-}" != 1 ]; then
  # The static facts first, on the host's files (read only).
  grep -qE '^[[:space:]]*log /dev/log local0$' "$example" &&
    ok "the example logs to /dev/log, facility local0" ||
    fail "docs/examples/haproxy.cfg does not log to /dev/log local0"
  unit=$(dpkg-query -L haproxy | grep -E '/systemd/system/haproxy\.service$' | head -n 1)
  grep -qxF 'BindReadOnlyPaths=/dev/log:/var/lib/haproxy/dev/log' "$unit" &&
    ok "$unit binds /dev/log into the chroot" || fail "$unit does not bind /dev/log into the chroot"
  rsyslog=/etc/rsyslog.d/49-haproxy.conf
  if dpkg-query -L haproxy | grep -qxF "$rsyslog"; then
    rule=$(grep -v '^[[:space:]]*#' "$rsyslog" | tr -s ' \t\n' ' ')
    [[ $rule == *':programname, startswith, "haproxy" { /var/log/haproxy.log stop }'* ]] &&
      ok "$rsyslog: haproxy's lines to /var/log/haproxy.log, then stop" ||
      fail "$rsyslog no longer reads as the page says: $rule"
  else
    fail "the haproxy package does not ship $rsyslog"
  fi
  rotate=$(tr -s ' \t\n' ' ' </etc/logrotate.d/haproxy)
  [[ $rotate == *'/var/log/haproxy.log {'*' daily '*'rotate 7 '* ]] &&
    ok "/etc/logrotate.d/haproxy rotates /var/log/haproxy.log daily, keeping 7" ||
    fail "/etc/logrotate.d/haproxy no longer reads as the page says: $rotate"
  status=0
  VEK_HAPROXY_LOG_INSIDE=1 timeout 60 unshare --net bash "$0" "$source_dir" || status=$?
  [ "$status" -eq 0 ] || failed=1
  exit "$failed"
fi

# ---------------------------------------------------------------------------
# Inside the network namespace: one logged session.
# ---------------------------------------------------------------------------
ip link set lo up
scratch=$(mktemp -d /tmp/vek-haproxy-log-XXXXXX)
haproxy_pid=
cleanup() {
  if [ -n "$haproxy_pid" ]; then kill "$haproxy_pid" 2>/dev/null || true; wait "$haproxy_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
log_format=$(grep -E '^[[:space:]]*log-format ' "$example")
[ -n "$log_format" ] || { echo "FAIL: no log-format in $example"; exit 1; }
cat >"$scratch/haproxy.cfg" <<EOF
global
    log stderr format rfc3164 local0
defaults
    mode tcp
    log global
$log_format
    timeout connect 5s
    timeout client 5s
    timeout server 5s
frontend stratum
    bind 127.0.0.1:28475
    default_backend stratum_servers
backend stratum_servers
    server stratum-a 127.0.0.1:28476
# Stands in for the server: accepts the connection, so HAProxy's own
# address and port towards it are known.
frontend server
    bind 127.0.0.1:28476
EOF
haproxy -db -f "$scratch/haproxy.cfg" 2>"$scratch/log" &
haproxy_pid=$!

# connect_once: one session through the frontend; fails while it does not listen.
connect_once() { (exec 3<>/dev/tcp/127.0.0.1/28475 && printf x >&3) 2>/dev/null; }
deadline=$((SECONDS + 20))
until connect_once; do
  [ $SECONDS -lt "$deadline" ] || { echo "FAIL: HAProxy did not listen within 20 s"; cat "$scratch/log"; exit 1; }
  sleep 0.1
done
pattern='^<134>.* haproxy\[[0-9]+\]: 127\.0\.0\.1:[0-9]+ \[[^]]*\] stratum stratum_servers/stratum-a 127\.0\.0\.1:[0-9]+ '
until grep -qE "$pattern" "$scratch/log"; do
  [ $SECONDS -lt "$deadline" ] || { echo "FAIL: no session line within 20 s; HAProxy wrote:"; cat "$scratch/log"; exit 1; }
  sleep 0.1
done
line=$(grep -E "$pattern" "$scratch/log" | head -n 1)
echo "$line"
# The server's side of the session: its client address is the %bi:%bp above.
peer=$(sed -E 's/.* stratum_servers\/stratum-a ([0-9.]+:[0-9]+) .*/\1/' <<<"$line")
grep -qE " haproxy\[[0-9]+\]: $peer \[[^]]*\] server " "$scratch/log" ||
  { echo "FAIL: the server's side did not see $peer as its peer:"; cat "$scratch/log"; exit 1; }
ok "tag haproxy[PID], facility local0; the server's peer $peer stands after stratum_servers/stratum-a"
