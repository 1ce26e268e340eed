#!/usr/bin/env bash
# tick_bound.sh SOURCE_DIR
#
# The figures that follow from the tick's bound are the ones the code holds.
# The bound (VEK_TICK_BOUND_SECONDS) and a chain exchange's bound
# (VEK_EXCHANGE_BOUND_SECONDS) are written once, in src/vek_timing.h; every
# other place that states a time derived from them is checked here against
# that arithmetic:
#   - the balancer's check waits one tick and a second: `timeout check` in
#     the HAProxy example and in the operations guide, and the time a hung
#     server is out after (inter 2 s, two failed checks 500 ms apart);
#   - the exporter's default time-out is the same tick and a second;
#   - a stop is one tick, one exchange for a held block and 8 s to close:
#     the unit's TimeoutStopSec comes from the same numbers at install time;
#   - the pages that state the bound say the same number.
# Exit status 1 on any disagreement.
set -euo pipefail
source=$(realpath "$1")
cd "$source"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

define() { sed -n "s/^#define $1 \([0-9][0-9]*\)\$/\1/p" src/vek_timing.h; }
bound=$(define VEK_TICK_BOUND_SECONDS)
exchange=$(define VEK_EXCHANGE_BOUND_SECONDS)
[ -n "$bound" ] && [ -n "$exchange" ] || { echo "FAIL: no bounds in src/vek_timing.h"; exit 1; }
check=$((bound + 1))
stop=$((bound + exchange + 8))
hung=$((2 * check + 2)).5 # inter 2 s + check + fastinter 0.5 s + check
echo "tick bound ${bound} s, exchange ${exchange} s: check ${check} s, stop ${stop} s, hung server out in ${hung} s"

# FILE TEXT: the file holds TEXT, literally.
quotes() {
  if grep -qF -- "$2" "$1"; then
    echo "ok: $1: $2"
  else
    fail "$1 does not say: $2"
  fi
}

quotes docs/examples/haproxy.cfg "    timeout check ${check}s"
quotes docs/examples/haproxy.cfg "2 + ${check} + 0.5 + ${check} = ${hung} s"
quotes docs/examples/haproxy.cfg "a tick lasts at most ${bound} s whatever the chain node does"
quotes docs/operations.md "timeout check ${check}s"
quotes docs/operations.md "A server that hangs is out within ${hung} s"
quotes docs/operations.md "A tick lasts at most ${bound} s"
quotes docs/operations.md "(default $((check * 1000)): the server answers once a tick"
quotes docs/architecture.md "**A tick takes at most ${bound} s, whatever the chain node does.**"
quotes docs/architecture.md "\`timeout check ${check}s\`"
quotes docs/architecture.md "\`TimeoutStopSec=${stop}s\` is ${bound} + ${exchange} s"
quotes docs/man/vek-stratum-exporter.1 "(default $((check * 1000)), 10 to"
quotes docs/running.md "at most ${bound} s"
quotes docs/protocol.md "a tick lasts at most ${bound} s"
quotes docs/node.md "A tick lasts at most ${bound} s"
quotes docs/man/vek-stratum.8 "never more than ${bound} seconds, however slow the node"
quotes packaging/vek-stratum-reload.in "within @VEK_TICK_BOUND_SECONDS@ s"
quotes packaging/vek-stratum.service.in "TimeoutStopSec=@VEK_STOP_TIMEOUT_SECONDS@s"
quotes packaging/CMakeLists.txt \
  'VEK_STOP_TIMEOUT_SECONDS "${VEK_TICK_BOUND_SECONDS} + ${VEK_EXCHANGE_BOUND_SECONDS} + 8"'
exit "$failed"
