#!/usr/bin/env bash
# mtail_test.sh PROGRAM_DIR
#
# The mtail program that turns the server's log into counters: it compiles,
# and each log line of the table below, read by mtail from a log of its own,
# moves exactly the series the table names and no other (beside the START
# line every log begins with). The lines are the server's own, byte for
# byte; the lines of the last group move nothing.
set -euo pipefail
programs=$(realpath "$1")
command -v mtail >/dev/null || { echo "mtail missing (Debian package mtail); skipped"; exit 77; }
scratch=$(mktemp -d /tmp/vek-mtail-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

mtail --compile_only --progs "$programs" --logtostderr >"$scratch/compile.out" 2>&1 ||
  { cat "$scratch/compile.out"; echo "FAIL: the program does not compile"; exit 1; }
echo "ok: compiles"

stamp='[2026-12-16T18:00:00Z] '
start="${stamp}START VEK-Stratum development server."
p='prog="vek-stratum.mtail"'

# series;series...|line ("-" for a line that moves nothing)
cases=$(cat <<TABLE
vek_stratum_submits_total{outcome="accepted",$p}|CLIENT qualifying share nonce=17 Chain verified share=00112233445566ff....
vek_stratum_submits_total{outcome="invalid",$p}|CLIENT qualifying share nonce=17 Chain result=1.
vek_stratum_submits_total{outcome="invalid",$p}|CLIENT qualifying share nonce=17 Chain result=2.
vek_stratum_submits_total{outcome="error",$p}|CLIENT qualifying share nonce=17 Chain result=5.
vek_stratum_submits_total{outcome="above_target",$p}|CLIENT qualifying share nonce=17 Chain result=7.
vek_stratum_submits_total{outcome="error",$p}|CLIENT qualifying share nonce=17 Chain result=9.
vek_stratum_submits_total{outcome="stale",$p}|CLIENT qualifying share nonce=17 Chain result=10.
vek_stratum_submits_total{outcome="error",$p}|CLIENT qualifying share nonce=17 Chain result=11.
vek_stratum_submits_total{outcome="error",$p}|CLIENT qualifying share nonce=17 Chain result=200.
vek_stratum_submits_total{outcome="above_target",$p}|CLIENT submit rejected: proof exceeds Share Target.
vek_stratum_submits_total{outcome="stale",$p}|CLIENT stale job submission.
vek_stratum_submits_total{outcome="duplicate",$p}|CLIENT duplicate proof rejected nonce=18446744073709551615.
vek_stratum_submits_total{outcome="invalid",$p}|CLIENT invalid submit frame.
vek_stratum_submits_total{outcome="invalid",$p}|ERROR active Chain template invalid during submit.
vek_stratum_submits_total{outcome="invalid",$p}|ERROR active Chain target invalid during submit.
vek_stratum_submits_total{outcome="error",$p}|ERROR submission scratch allocation failed: 1052001 bytes.
vek_stratum_submits_total{outcome="accepted",$p};vek_stratum_blocks_accepted_total{$p}|CLIENT submit nonce=9 Chain result=0 response=0.
vek_stratum_submits_total{outcome="invalid",$p};vek_stratum_blocks_refused_total{$p}|CLIENT submit nonce=9 Chain result=1 response=0.
vek_stratum_submits_total{outcome="error",$p};vek_stratum_blocks_refused_total{$p}|CLIENT submit nonce=9 Chain result=5 response=0.
vek_stratum_submits_total{outcome="stale",$p};vek_stratum_blocks_refused_total{$p}|CLIENT submit nonce=9 Chain result=10 response=12.
vek_stratum_submits_total{outcome="error",$p};vek_stratum_blocks_refused_total{$p}|CLIENT submit nonce=9 Chain result=11 response=0.
vek_stratum_chain_errors_total{kind="connection_lost",$p}|CHAIN RPC connection unavailable code=11; work invalidated.
vek_stratum_chain_errors_total{kind="connection_unavailable",$p}|CHAIN RPC connection still unavailable code=11; selecting next configured server.
vek_stratum_chain_errors_total{kind="unavailable_after_block",$p}|CHAIN RPC endpoint unavailable after submission; selecting next configured server.
vek_stratum_chain_errors_total{kind="template_unavailable",$p}|CHAIN RPC reachable; mining template unavailable code=5; retaining server and retrying.
vek_stratum_chain_errors_total{kind="work_stale",$p}|CHAIN work stale; invalidating current job and refreshing.
vek_stratum_chain_errors_total{kind="capacity",$p}|ERROR CHAIN RPC capacity failure code=9; connection remains available; retrying.
vek_stratum_chain_errors_total{kind="template_rejected",$p}|ERROR CHAIN mining-template RPC rejected code=3; retrying.
vek_stratum_chain_errors_total{kind="template_malformed",$p}|ERROR CHAIN mining template malformed: 12 bytes.
vek_stratum_chain_errors_total{kind="template_malformed",$p}|ERROR CHAIN template length mismatch frame=300 block=40.
vek_stratum_chain_errors_total{kind="template_too_large",$p}|ERROR CHAIN mining template too large to submit: block=1048577 bytes.
vek_stratum_miners_connected_total{$p}|CLIENT connected; clients=3.
vek_stratum_miners_registered_total{$p}|CLIENT address registered: vek0_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.
vek_stratum_miners_dropped_total{$p,reason="peer closed"}|CLIENT disconnected: peer closed; clients=2.
vek_stratum_miners_dropped_total{$p,reason="invalid frame header"}|CLIENT disconnected: invalid frame header; clients=2.
vek_stratum_miners_dropped_total{$p,reason="ADDRESS required"}|CLIENT disconnected: ADDRESS required; clients=0.
vek_stratum_miners_dropped_total{$p,reason="result send failed"}|CLIENT disconnected: result send failed; clients=1.
vek_stratum_miners_dropped_total{$p,reason="no ADDRESS within 30 s"}|CLIENT disconnected: no ADDRESS within 30 s; peer=10.0.0.5:43210; clients=3.
vek_stratum_miners_dropped_total{$p,reason="room made for a new connection"}|CLIENT disconnected: not registered; room made for a new connection; peer=10.0.0.5:43210; clients=5.
vek_stratum_miners_dropped_total{$p,reason="refused proofs"}|CLIENT disconnected: refused proofs; peer=10.0.0.5:43210 address=vek0_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef; clients=1.
vek_stratum_miners_refused_total{$p,reason="descriptor reserve"}|WARN descriptor reserve reached; closed 1 new miner connections; last peer=10.0.0.5:43210.
vek_stratum_miners_refused_total{$p,reason="host memory unavailable"}|CLIENT rejected: host memory unavailable.
vek_stratum_miners_refused_total{$p,reason="nonblocking setup failed"}|CLIENT nonblocking setup failed: errno=24.
vek_stratum_accept_failures_total{listener="miner",$p}|WARN accept failed: errno=24.
vek_stratum_accept_failures_total{listener="telemetry",$p}|WARN telemetry accept failed: errno=24.
vek_stratum_chain_failovers_total{$p}|CHAIN target 10.0.0.2:18444.
vek_stratum_chain_retries_total{$p}|CHAIN target 10.0.0.1:18444.
-|CHAIN config /etc/vek-stratum/config.json.
-|CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 s; peer=10.0.0.5:43210 address=vek0_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef.
-|LOG reopened /var/log/stratum/stratum.log.
-|CLIENT job sent job=00112233445566ff... block=512 bytes.
-|WORK new base=00112233445566ff... job=00112233445566ff... block=512 bytes.
-|HEARTBEAT running chain=connected work=active clients=1 base=00112233445566ff... job=00112233445566ff....
-|CHAIN RPC connected 127.0.0.1:18444.
-|CLIENT SUBMIT before ADDRESS.
-|LOG reopened /var/log/stratum/stratum.log.
-|WARN log reopen failed: /var/log/stratum/stratum.log errno=13.
-|CLIENT stale job submission
TABLE
)

# The series of a one-shot run over log that are not 0, one "name{labels}
# value" a line. (Counters without labels are there from the start, at 0.)
series_of() {
  mtail --one_shot --one_shot_format prometheus --logtostderr --progs "$programs" --logs "$1" \
    2>"$scratch/mtail.err" | grep -v "^#" | grep -v " 0$" | grep . | sort || true
}

failed=0
n=0
while IFS='|' read -r expected line; do
  n=$((n + 1))
  log="$scratch/case$n.log"
  # The first selection of a run is no failover, the next one is.
  printf '%s\n%sCHAIN target 10.0.0.1:18444.\n%s%s\n' "$start" "$stamp" "$stamp" "$line" >"$log"
  want="vek_stratum_starts_total{$p} 1"
  if [ "$expected" != - ]; then
    IFS=';' read -ra moved <<<"$expected"
    for s in "${moved[@]}"; do want+=$'\n'"$s 1"; done
  fi
  want=$(printf '%s\n' "$want" | sort)
  got=$(series_of "$log")
  if [ "$got" = "$want" ]; then
    echo "ok: $line"
  else
    echo "FAIL: $line"
    echo "  expected:"; printf '    %s\n' "$want"
    echo "  got:"; printf '    %s\n' "$got"
    failed=$((failed + 1))
  fi
done <<<"$cases"

# A node tried again while it stays away is a retry, not a failover; a
# change of node is one failover however long the node before was tried.
log="$scratch/outage.log"
{
  printf '%s\n' "$start"
  for _ in 1 2 3 4 5; do printf '%sCHAIN target 10.0.0.1:18444.\n' "$stamp"; done
  printf '%sCHAIN target 10.0.0.2:18444.\n' "$stamp"
} >"$log"
got=$(series_of "$log")
want=$(printf '%s\n' "vek_stratum_chain_failovers_total{$p} 1" "vek_stratum_chain_retries_total{$p} 4" \
  "vek_stratum_starts_total{$p} 1" | sort)
if [ "$got" = "$want" ]; then
  echo "ok: an outage of one node counts retries, a change of node one failover"
else
  echo "FAIL: outage: got"; printf '    %s\n' "$got"
  failed=$((failed + 1))
fi

# A restart begins a new run: its first selection is no failover either.
log="$scratch/restart.log"
printf '%s\n%sCHAIN target 10.0.0.1:18444.\n%sCHAIN target 10.0.0.2:18444.\n%s\n%sCHAIN target 10.0.0.1:18444.\n' \
  "$start" "$stamp" "$stamp" "$start" "$stamp" >"$log"
got=$(series_of "$log")
want=$(printf '%s\n' "vek_stratum_chain_failovers_total{$p} 1" "vek_stratum_starts_total{$p} 2" | sort)
if [ "$got" = "$want" ]; then
  echo "ok: a restart's first chain selection is no failover"
else
  echo "FAIL: restart: got"; printf '    %s\n' "$got"
  failed=$((failed + 1))
fi

[ "$failed" -eq 0 ] || { echo "$failed failed"; exit 1; }
echo "mtail program: all cases passed"
