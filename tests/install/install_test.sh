#!/usr/bin/env bash
# install_test.sh DEB_DIR [SOURCE_DIR]
#
# Installs the Debian packages of DEB_DIR (made by `make deb`) with dpkg into
# a private mount and network namespace whose /usr, /etc and /var are
# in-memory overlays (/lib and /sbin are links into /usr here), so the host
# is untouched, and checks the installation the way an operator meets it:
#
#   - the files are where the unit and the man page say, and every
#     installed path the docs name is in the packages; every link of the
#     installed manual names an installed file; the configuration is a
#     conffile; `systemd-analyze verify` accepts the unit and
#     `systemd-analyze security --offline=true` rates it at most 2.0;
#   - the installed server, started the way the unit starts it (a dynamic
#     user's uid, no capabilities, no new privileges, its descriptor limit,
#     umask, the log folder that LogsDirectory=
#     makes), serves the installed vek-miner against the installed
#     vek-devnode: shares and a block;
#   - the installed logrotate file rotates the log (create mode) three times
#     while the server runs under a miner: the server's next tick starts the
#     fresh file, and the rotated files and the live one together hold every
#     line the server wrote (its standard output, kept here for the count),
#     each once; the hourly timer is enabled, and its service and the mtail
#     unit pass `systemd-analyze verify`;
#   - SIGTERM stops the server with exit status 0 and "STOP complete.";
#   - tools/session-example builds against the installed library with
#     pkg-config and runs against the node;
#   - reinstalling keeps an edited configuration (a conffile);
#   - purge removes everything but what dpkg and man-db keep for
#     themselves.
#
# Needs root and no running systemd. Every wait has a time-out; every
# process it starts is stopped before it ends.
set -euo pipefail

if [ "${VEK_INSTALL_TEST_INSIDE:-}" != 1 ]; then
  [ $# -ge 1 ] || { echo "usage: $0 DEB_DIR [SOURCE_DIR]" >&2; exit 2; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "install_test: needs root (dpkg, namespaces, a second uid)" >&2
    exit 1
  fi
  debs=$(realpath "$1")
  source_dir=$(realpath "${2:-$(dirname "$0")/../..}")
  scratch=$(mktemp -d /tmp/vek-install-XXXXXX)
  status=0
  VEK_INSTALL_TEST_INSIDE=1 VEK_DEBS="$debs" VEK_SOURCE="$source_dir" VEK_SCRATCH="$scratch" \
    unshare --mount --net --pid --fork --mount-proc bash "$0" || status=$?
  rmdir "$scratch" 2>/dev/null || true
  exit "$status"
fi

# ---------------------------------------------------------------------------
# Inside the namespaces.
# ---------------------------------------------------------------------------
scratch=$VEK_SCRATCH
mount --make-rprivate /
mount -t tmpfs -o mode=0755 tmpfs "$scratch"
mkdir "$scratch/debs" "$scratch/out"
cp "$VEK_DEBS"/*.deb "$scratch/debs/"
ip link set lo up

for dir in usr etc var; do
  # The host's own tree stays visible here, to tell afterwards what the
  # packages left behind.
  mkdir -p "$scratch/host/$dir"
  mount --bind "/$dir" "$scratch/host/$dir"
  mkdir "$scratch/$dir.upper" "$scratch/$dir.work"
  mount -t overlay overlay \
    -o "lowerdir=/$dir,upperdir=$scratch/$dir.upper,workdir=$scratch/$dir.work" "/$dir"
done
for dir in lib sbin bin; do
  if [ ! -L "/$dir" ]; then
    echo "install_test: /$dir is not a link into /usr; this test expects a merged /usr" >&2
    exit 1
  fi
done

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# wait_for FILE PATTERN SECONDS: until a line of FILE matches PATTERN.
wait_for() {
  local file=$1 pattern=$2 deadline=$((SECONDS + $3))
  while [ $SECONDS -lt "$deadline" ]; do
    if [ -f "$file" ] && grep -qE -- "$pattern" "$file"; then return 0; fi
    sleep 0.2
  done
  echo "time-out waiting for /$pattern/ in $file; it holds:"
  tail -n 20 "$file" 2>/dev/null || true
  return 1
}

# stop_process PID NAME: SIGTERM, then its exit status within 30 s.
stop_process() {
  local pid=$1 name=$2 status=0 deadline=$((SECONDS + 30))
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt "$deadline" ]; do sleep 0.2; done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid"
    fail "$name did not stop within 30 s of SIGTERM"
  fi
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name exited with status $status after SIGTERM"
  ok "$name stopped by SIGTERM with exit status 0"
}

pids=()
cleanup() { for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# The server package's postinst applies its sysctl.d file at once. Most of
# net.core is not per network namespace, so here a stand-in records the
# call instead of changing the host.
mv /usr/lib/systemd/systemd-sysctl /usr/lib/systemd/systemd-sysctl.host 2>/dev/null || true
printf '#!/bin/sh\necho "$@" >>%s/out/sysctl-calls\n' "$scratch" >/usr/lib/systemd/systemd-sysctl
chmod 755 /usr/lib/systemd/systemd-sysctl

step "dpkg -i"
export DEBIAN_FRONTEND=noninteractive
dpkg -i "$scratch"/debs/*.deb
version=$(dpkg-query -W -f='${Version}' vek-stratum)
upstream=${version%-*}
echo "vek-stratum $version"

step "installed files"
for path in /usr/sbin/vek-stratum /usr/bin/vek-devnode /usr/bin/vek-miner \
            /usr/sbin/vek-stratum-balancer-restart /usr/share/man/man8/vek-stratum-balancer-restart.8.gz \
            /lib/systemd/system/vek-stratum.service /etc/vek-stratum/config.json \
            /etc/logrotate.d/vek-stratum /usr/lib/sysctl.d/60-vek-stratum.conf \
            /lib/systemd/system/vek-stratum-logrotate.service \
            /lib/systemd/system/vek-stratum-logrotate.timer \
            /lib/systemd/system/vek-stratum-mtail.service /usr/share/vek-stratum/mtail/vek-stratum.mtail \
            /usr/share/doc/vek-stratum-tools/copyright \
            /usr/share/man/man8/vek-stratum.8.gz /usr/share/man/man1/vek-devnode.1.gz \
            /usr/share/man/man1/vek-miner.1.gz /usr/share/doc/vek-stratum/copyright \
            /usr/include/vek-stratum/vek_stratum.h /usr/include/vek-stratum/vek_version.h; do
  [ -e "$path" ] || fail "$path missing"
done
ok "programs, unit, configuration, logrotate, sysctl.d, man pages, headers in place"
dpkg-query -W -f='${Conffiles}\n' vek-stratum | grep -q '^ /etc/vek-stratum/config.json ' ||
  fail "/etc/vek-stratum/config.json is not a conffile"
ok "/etc/vek-stratum/config.json is a conffile"
for deb in "$scratch"/debs/*.deb; do dpkg-deb -c "$deb"; done | awk '{ print $6 }' >"$scratch/out/listing"
bash "$VEK_SOURCE/tests/install/doc_paths.sh" "$scratch/out/listing" "$VEK_SOURCE" ||
  fail "the documentation names paths the packages do not install"
ok "every installed path the documentation names is in the packages"
links=$(bash "$VEK_SOURCE/tests/docs/links.sh" --installed /usr/share/doc/vek-stratum) ||
  { echo "$links"; fail "the installed manual has links to files that are not installed"; }
ok "the installed manual's links name installed files: ${links##*links: }"
grep -q '^/usr/lib/sysctl.d/60-vek-stratum.conf' "$scratch/out/sysctl-calls" ||
  fail "postinst did not apply the sysctl.d file"
ok "postinst applied /usr/lib/sysctl.d/60-vek-stratum.conf"
for tool in vek-devnode vek-miner vek-stratum-balancer-restart; do
  [ "$($tool --version)" = "$tool $upstream" ] || fail "$tool --version: $($tool --version)"
done
ok "vek-devnode, vek-miner and vek-stratum-balancer-restart --version print $upstream"
man -l /usr/share/man/man8/vek-stratum.8.gz 2>&1 >/dev/null | grep . && fail "man page warnings"
ok "man pages format"

step "systemd-analyze"
unit=/lib/systemd/system/vek-stratum.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify"
ok "systemd-analyze verify $unit"
systemd-analyze security --offline=true "$unit" >"$scratch/out/security" 2>&1 || true
tail -n 1 "$scratch/out/security"
exposure=$(sed -n 's/.*Overall exposure level for vek-stratum.service: \([0-9.]*\).*/\1/p' "$scratch/out/security")
[ -n "$exposure" ] || { cat "$scratch/out/security"; fail "no exposure figure"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { cat "$scratch/out/security"; fail "exposure $exposure > 2.0"; }
ok "exposure $exposure (at most 2.0)"
for other in vek-stratum-logrotate.service vek-stratum-logrotate.timer vek-stratum-mtail.service; do
  systemd-analyze verify "/lib/systemd/system/$other" || fail "systemd-analyze verify $other"
  ok "systemd-analyze verify $other"
done
# mtail reads a file of another dynamic user with CAP_DAC_READ_SEARCH and
# nothing more.
systemd-analyze security --offline=true /lib/systemd/system/vek-stratum-mtail.service \
  >"$scratch/out/security-mtail" 2>&1 || true
tail -n 1 "$scratch/out/security-mtail"
exposure=$(sed -n 's/.*Overall exposure level for vek-stratum-mtail.service: \([0-9.]*\).*/\1/p' \
  "$scratch/out/security-mtail")
[ -n "$exposure" ] || { cat "$scratch/out/security-mtail"; fail "no exposure figure for mtail"; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }' ||
  { cat "$scratch/out/security-mtail"; fail "mtail unit exposure $exposure > 2.5"; }
ok "vek-stratum-mtail.service exposure $exposure (at most 2.5)"
[ -L /etc/systemd/system/timers.target.wants/vek-stratum-logrotate.timer ] ||
  fail "postinst did not enable vek-stratum-logrotate.timer"
ok "vek-stratum-logrotate.timer enabled"
grep -qE '^[[:space:]]*create$' /etc/logrotate.d/vek-stratum || fail "logrotate file without create"
! grep -q copytruncate /etc/logrotate.d/vek-stratum || fail "logrotate file still copies and truncates"
grep -qE '^[[:space:]]*maxsize [0-9]+[kMG]?$' /etc/logrotate.d/vek-stratum || fail "logrotate file without a size bound"
ok "logrotate file: create, a size bound, no copytruncate"

# ---------------------------------------------------------------------------
# The server as the unit runs it.
# ---------------------------------------------------------------------------
step "the installed system: vek-devnode, vek-stratum as the unit runs it, vek-miner"
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
nofile=$(unit_value LimitNOFILE)
umask_value=$(unit_value UMask)
logs=$(unit_value LogsDirectory)
[ "$(unit_value DynamicUser)" = yes ] || fail "unit without DynamicUser=yes"
[ "$(unit_value StandardOutput)" = null ] || fail "unit standard output is not null"
exec_start=$(unit_value ExecStart)
[ "$exec_start" = /usr/sbin/vek-stratum ] || fail "ExecStart=$exec_start"
# A uid from systemd's range for dynamic users, in no group and no passwd
# entry, as DynamicUser= gives.
uid=61184
# LogsDirectory= with DynamicUser=: /var/log/private/NAME owned by the user,
# /var/log/private itself closed to everyone else, /var/log/NAME a link. In
# the service's own mount namespace private/ is opened to the service.
mkdir -p -m 0700 /var/log/private
mkdir -m "$(unit_value LogsDirectoryMode)" "/var/log/private/$logs"
chown "$uid:$uid" "/var/log/private/$logs"
ln -s "private/$logs" "/var/log/$logs"
log=/var/log/stratum/stratum.log
[ "/var/log/$logs/stratum.log" = "$log" ] || fail "LogsDirectory=$logs is not the server's log folder"

# Where this machine withholds CAP_SYS_RESOURCE (a container), the hard
# descriptor limit cannot be raised to the unit's; the server then gets the
# highest limit there is, and the test says so.
if ! (ulimit -Hn "$nofile") 2>/dev/null; then
  echo "note: cannot raise the descriptor limit to LimitNOFILE=$nofile here (no CAP_SYS_RESOURCE);" \
       "the server runs with the hard limit $(ulimit -Hn)"
  nofile=$(ulimit -Hn)
fi

nobody=65534
setpriv --reuid=$nobody --regid=$nobody --clear-groups --no-new-privs \
  vek-devnode --listen 127.0.0.1:18444 --difficulty 300000 --job-interval 0 \
  >"$scratch/out/devnode.log" 2>&1 &
pids+=($!); devnode_pid=$!
wait_for "$scratch/out/devnode.log" 'LISTEN devnode on 127.0.0.1:18444' 60
grep -q '"127.0.0.1", "port": 18444' /etc/vek-stratum/config.json ||
  fail "the example configuration does not name the development node"

unshare --mount bash -c '
  set -e
  mkdir "$0/logs"
  mount --bind /var/log/private/stratum "$0/logs"
  mount -t tmpfs -o mode=0755 tmpfs /var/log/private
  mkdir /var/log/private/stratum
  mount --bind "$0/logs" /var/log/private/stratum
  ulimit -Hn "$1"; ulimit -Sn "$1"
  umask "$2"
  exec setpriv --reuid="$3" --regid="$3" --clear-groups --no-new-privs --inh-caps=-all \
    --bounding-set=-all /usr/sbin/vek-stratum >"$0/out/server.out" 2>"$0/out/server.err"
' "$scratch" "$nofile" "$umask_value" "$uid" &
pids+=($!); server_pid=$!
wait_for "$log" 'TELEMETRY 0.0.0.0:18476 ready\.' 60
grep -q "^Uid:[[:space:]]*$uid[[:space:]]" "/proc/$server_pid/status" || fail "server not running as uid $uid"
grep -q '^CapEff:[[:space:]]*0*$' "/proc/$server_pid/status" || fail "server has capabilities"
grep -qE "^Max open files +$nofile +$nofile " "/proc/$server_pid/limits" || fail "descriptor limit not $nofile"
ok "server up as uid $uid, no capabilities, LimitNOFILE=$nofile, log in /var/log/private/$logs"
[ "$(stat -c %u "$(readlink -f "$log")")" = "$uid" ] || fail "log file not owned by the server's user"

setpriv --reuid=$nobody --regid=$nobody --clear-groups --no-new-privs \
  vek-miner --server 127.0.0.1:18475 --threads 1 --progress-seconds 1 \
  >"$scratch/out/miner.log" 2>&1 &
pids+=($!); miner_pid=$!
wait_for "$log" 'CLIENT qualifying share .*Chain verified' 120
ok "a share went from the miner through the server to the node"
wait_for "$scratch/out/devnode.log" 'BLOCK found height=' 300
wait_for "$log" 'WORK new base=' 120
ok "the miner found a block, the node took it and the server has new work"

status_line() {
  exec 3<>/dev/tcp/127.0.0.1/18476
  printf 'GET /status HTTP/1.0\r\n\r\n' >&3
  timeout 10 cat <&3 | tail -n 1
  exec 3<&-
}
line=$(status_line)
echo "status: $line"
case "$line" in
  *'"chain_connected":true'*'"miners":1,'*) ok "telemetry: chain connected, one miner" ;;
  *) fail "telemetry status line: $line" ;;
esac

step "log rotation with the installed logrotate file"
# Three rotations while the miner keeps the server writing. logrotate
# renames the file and creates the new one; the server's next tick opens
# it, so "LOG reopened" is the fresh file's first line.
for round in 1 2 3; do
  lines=$(wc -l <"$log")
  deadline=$((SECONDS + 120))
  while [ "$(wc -l <"$log")" -le "$lines" ]; do
    [ $SECONDS -lt "$deadline" ] || fail "no new log line before rotation $round"
    sleep 0.2
  done
  logrotate --state "$scratch/out/logrotate.state" --force /etc/logrotate.d/vek-stratum ||
    fail "logrotate"
  [ -s "$log.1" ] || fail "no $log.1 after rotation $round"
  wait_for "$log" 'LOG reopened /var/log/stratum/stratum\.log\.$' 10
  first=$(head -n 1 "$log" | sed 's/^\[[^]]*\] //')
  [ "$first" = "LOG reopened /var/log/stratum/stratum.log." ] || fail "the fresh log starts with: $first"
  [ "$(stat -c %u:%a "$(readlink -f "$log")")" = "$uid:600" ] ||
    fail "the fresh log is $(stat -c %u:%a "$(readlink -f "$log")"), not the server's $uid:600"
done
ok "rotated three times; each fresh file begins with the server's reopen line, owned by uid $uid"

step "an upgrade of the package over the running server, as its postinst does it"
# The package installed again over itself puts a new /usr/sbin/vek-stratum
# in place (dpkg writes a new file), as an upgrade does; its postinst then
# reloads a running server (systemd is not here, so the reload helper is
# run as the unit's ExecReload would run it). The server upgrades in place:
# the same process, the miner on the connection it had.
connects=$(grep -c 'vek-miner: connected to' "$scratch/out/miner.log")
dpkg -i "$scratch"/debs/vek-stratum_*.deb >"$scratch/out/dpkg-again.log" 2>&1 ||
  fail "dpkg -i again: $(tail -n 5 "$scratch/out/dpkg-again.log")"
reload=$(sed -n 's/^ExecReload=\([^ ]*\) .*/\1/p' "$unit")
[ -x "$reload" ] || fail "ExecReload helper $reload is not installed"
answer=$("$reload" "$server_pid") || fail "reload: $answer"
echo "reload: $answer"
case $answer in
  *"START upgraded in place to vek-stratum $upstream: 1 miners taken over.") ;;
  *) fail "reload answered: $answer" ;;
esac
kill -0 "$server_pid" || fail "the server's process is gone"
grep -q "^Uid:[[:space:]]*$uid[[:space:]]" "/proc/$server_pid/status" || fail "the process is no longer the server's"
shares=$(grep -c 'Chain verified' "$log" || true)
deadline=$((SECONDS + 120))
while [ "$(grep -c 'Chain verified' "$log" || true)" -le "$shares" ]; do
  [ $SECONDS -lt "$deadline" ] || fail "no share after the upgrade"
  sleep 0.2
done
[ "$(grep -c 'vek-miner: connected to' "$scratch/out/miner.log")" = "$connects" ] ||
  fail "the miner reconnected: $(tail -n 3 "$scratch/out/miner.log")"
ok "upgraded in place: process $server_pid kept, the miner kept its connection and its shares reach the node"

step "the session library from C, built with pkg-config against the installed files"
flags=$(pkg-config --cflags --libs vek-stratum)
echo "pkg-config --cflags --libs vek-stratum: $flags"
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -o "$scratch/session-example" \
  "$VEK_SOURCE/tools/session-example/session_example.c" $flags
setpriv --reuid=$nobody --regid=$nobody --clear-groups --no-new-privs \
  vek-devnode --listen 127.0.0.1:18445 --target-hex "$(printf 'f%.0s' $(seq 64))" \
  >"$scratch/out/devnode-easy.log" 2>&1 &
pids+=($!); easy_pid=$!
wait_for "$scratch/out/devnode-easy.log" 'LISTEN devnode on 127.0.0.1:18445' 60
timeout 60 "$scratch/session-example" 127.0.0.1 18445 7 || fail "session-example against the node"
ok "session-example (pkg-config build) served a nonce to the node"

step "stop"
stop_process "$miner_pid" vek-miner
stop_process "$server_pid" vek-stratum
[ "$(tail -n 1 "$log" | sed 's/^\[[^]]*\] //')" = "STOP complete." ] || fail "last log line: $(tail -n 1 "$log")"
[ ! -s "$scratch/out/server.err" ] || fail "server wrote to standard error: $(cat "$scratch/out/server.err")"
ok "the log ends with STOP complete.; nothing on standard error"
# Every line written (standard output) is in the files, once and in order:
# the compressed older ones, the newest rotated one, the live one.
{
  for n in 3 2; do zcat "$log.$n.gz"; done
  cat "$log.1" "$log"
} >"$scratch/out/all-files.log" || fail "a rotated file is missing: $(ls /var/log/stratum/)"
written=$(wc -l <"$scratch/out/server.out")
found=$(wc -l <"$scratch/out/all-files.log")
cmp -s "$scratch/out/server.out" "$scratch/out/all-files.log" ||
  fail "the log files differ from what the server wrote ($written lines written, $found found)"
ok "no line lost or doubled by rotation: $written lines written, $found found in 4 files"
stop_process "$devnode_pid" vek-devnode
stop_process "$easy_pid" "vek-devnode (easy)"
pids=()

step "upgrade keeps an edited configuration"
printf '{"chain_servers": [{"host": "node.example", "port": 18444}]}\n' >/etc/vek-stratum/config.json
edited=$(cat /etc/vek-stratum/config.json)
dpkg -i "$scratch"/debs/vek-stratum_*.deb
[ "$(cat /etc/vek-stratum/config.json)" = "$edited" ] || fail "reinstalling overwrote the edited configuration"
ok "reinstalling the server package kept the edited /etc/vek-stratum/config.json"

step "dpkg --purge"
dpkg --purge libvek-stratum-dev vek-stratum-tools vek-stratum
for path in /etc/vek-stratum /etc/logrotate.d/vek-stratum /var/log/stratum /var/log/private/stratum \
            /usr/include/vek-stratum /lib/systemd/system/vek-stratum.service; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path left after purge"
done
# Everything the installation wrote went into the overlays' upper layers.
# What may stay: dpkg's own records, man-db's cache, the systemd-sysctl
# stand-in of this test, /var/log/private (systemd's, made above) and
# directories copied up on the way to files that are gone again.
mv /usr/lib/systemd/systemd-sysctl.host /usr/lib/systemd/systemd-sysctl 2>/dev/null ||
  rm -f /usr/lib/systemd/systemd-sysctl
left=$(cd "$scratch" && find usr.upper etc.upper var.upper -mindepth 1 ! -type d \
  | sed -e 's/^\([a-z]*\)\.upper/\/\1/' \
  | grep -vE '^/var/lib/dpkg/|^/var/log/dpkg\.log$|^/var/cache/man/|^/usr/lib/systemd/systemd-sysctl$' || true)
if [ -n "$left" ]; then
  echo "$left"
  fail "purge left the files above"
fi
left_dirs=$(cd "$scratch" && find usr.upper etc.upper var.upper -mindepth 1 -type d \
  | sed -e 's/^\([a-z]*\)\.upper/\/\1/' | grep -vE '^/var/log/private$|^/var/(lib/dpkg|cache/man)/' || true)
for dir in $left_dirs; do
  [ -d "$scratch/host$dir" ] || fail "purge left the directory $dir"
done
ok "purge left only dpkg's records and man-db's cache"

echo
echo "install test: $passed passed, 0 failed"
