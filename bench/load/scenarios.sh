#!/usr/bin/env bash
# The standard load scenarios, one after the other, each ending in its
# "load-bench" summary line:
#   a   19,000 miners, 20,000 SUBMIT/s of qualifying shares the node accepts
#       (every SUBMIT costs the server a chain round trip)
#   a2  the same with proofs above the share target: no chain round trips,
#       only the miner side
#   b   1,000 miners, 100,000 SUBMIT/s of proofs above the share target
#       (the server rejects them itself)
# In a2 and b each miner also sends one share every 50 s (its first SUBMIT
# included): the server cuts a connection whose proofs it refuses more than
# 12 times a minute with none meeting the share target, and a miner that
# sends shares is a miner at work. That is 380 and 20 chain round trips a
# second beside 20,000 and 100,000 refused proofs.
#   c1  JOB fan-out of a 512-byte block, a new job every 2 s, 100 miners
#   c2  the same for 19,000 miners
#   d   one miner streaming HASH_PROGRESS without pause, 100 normal miners
#       at 1,000 SUBMIT/s together, telemetry probed twice a second
#   u1  3,000 miners at 2,000 SUBMIT/s of shares the node accepts, the
#       server upgraded in place 10 times 5 s apart (SIGUSR2, a fresh copy
#       of its program at its path before each)
#   u2  the same with 19,000 miners at 2,000 SUBMIT/s: the pause at full size
#
#   bench/load/scenarios.sh [run.sh options...] [-- scenario...]
#
# Options go to every run (e.g. --server-bin, --build, --nice, --duration);
# after "--" the scenarios to run (all by default).
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
common=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  common+=("$1")
  shift
done
[ "${1:-}" != -- ] || shift
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(a a2 b c1 c2 d u1 u2)

status=0
for s in "${scenarios[@]}"; do
  case $s in
    a) args=(--miners 19000 --rate 20000 --duration 30 --mode qualifying --share-status 0) ;;
    a2) args=(--miners 19000 --rate 20000 --duration 30 --mode above --good-every 50) ;;
    b) args=(--miners 1000 --rate 100000 --duration 30 --mode above --good-every 50) ;;
    c1) args=(--miners 100 --rate 0 --duration 30 --job-interval 2 --block-bytes 512) ;;
    c2) args=(--miners 19000 --rate 0 --duration 30 --job-interval 2 --block-bytes 512) ;;
    d) args=(--miners 100 --rate 1000 --duration 30 --flood) ;;
    u1) args=(--miners 3000 --rate 2000 --duration 55 --upgrades 10 --upgrade-every 5) ;;
    u2) args=(--miners 19000 --rate 2000 --duration 55 --upgrades 10 --upgrade-every 5) ;;
    *) echo "scenarios: unknown scenario $s (a a2 b c1 c2 d u1 u2)" >&2; exit 2 ;;
  esac
  echo "=== scenario $s"
  bash "$here/run.sh" "${args[@]}" "${common[@]}" || status=1
done
exit "$status"
