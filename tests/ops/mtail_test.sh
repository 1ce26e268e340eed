#!/usr/bin/env bash
# mtail_test.sh PROGRAM_DIR LOG_LINES_DUMP RUN_SYSTEM_SCRIPT
#
# The mtail program that turns the server's log into counters: it compiles,
# and each example line of the server's own list of log lines
# (src/vek_log_lines.h, printed by LOG_LINES_DUMP as "SERIES|LINE"), read by
# mtail from a log of its own, moves exactly the series the list names and
# no other (beside the START line every log begins with). The program runs
# as the unit prepares it: its ExecStartPre, taken from the unit as
# shipped, writes the health check's address from the environment into a
# copy. The list's health-check line is the check of a pool whose address
# is the example's published one; beside it, a pool with an address of its
# own counts no registration of the published address, nor of a guessable
# one, as a health check, so no outsider can hide stale SUBMITs from the
# alerts. Then the texts that `make run`'s script looks for in the log each
# match a line of the list, so a changed line cannot leave it reading
# nothing.
set -euo pipefail
programs=$(realpath "$1")
dump=$2
run_system=$3
command -v mtail >/dev/null || { echo "mtail missing (Debian package mtail); skipped"; exit 77; }
scratch=$(mktemp -d /tmp/vek-mtail-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

mtail --compile_only --progs "$programs" --logtostderr >"$scratch/compile.out" 2>&1 ||
  { cat "$scratch/compile.out"; echo "FAIL: the program does not compile"; exit 1; }
echo "ok: compiles"

stamp='[2026-12-16T18:00:00Z] '
start="${stamp}START VEK-Stratum development server."
p='prog="vek-stratum.mtail"'

# The unit's ExecStartPre as systemd runs it ($$ and %% unescaped, %t the
# runtime root), with the program from PROGRAM_DIR: prepare DIR [ADDRESS]
# writes DIR/vek-stratum.mtail for VEK_STRATUM_CHECK_ADDRESS=ADDRESS (unset
# without one); its standard error goes to DIR.err.
unit="$programs/vek-stratum-mtail.service.in"
prepare_line=$(sed -n 's/^ExecStartPre=//p' "$unit")
[ -n "$prepare_line" ] || { echo "FAIL: no ExecStartPre in $unit"; exit 1; }
prepare() {
  local dir=$1 line=$prepare_line
  mkdir -p "$scratch/run/vek-stratum-mtail"
  line=${line//'$$'/'$'}
  line=${line//'%%'/'%'}
  line=${line//'%t'/$scratch/run}
  line=${line//'@VEK_DATADIR@/vek-stratum/mtail'/$programs}
  if [ $# -ge 2 ]; then
    VEK_STRATUM_CHECK_ADDRESS=$2 bash -c "$line" 2>"$dir.err"
  else
    env -u VEK_STRATUM_CHECK_ADDRESS bash -c "$line" 2>"$dir.err"
  fi
  mkdir -p "$dir"
  mv "$scratch/run/vek-stratum-mtail/vek-stratum.mtail" "$dir/"
}

# The address the list's health-check line registers: the example's
# published one, taken here as the pool's own.
published=vek0_00000000000000000000000000000000000000000000000000000000c4ecc4ec
prepare "$scratch/published" "$published"
active="$scratch/published"

"$dump" >"$scratch/cases"
[ -s "$scratch/cases" ] || { echo "FAIL: the list of log lines is empty"; exit 1; }
cases=$(cat "$scratch/cases")

# The series of a one-shot run over log that are not 0, one "name{labels}
# value" a line, without the program's own label. (Counters without labels
# are there from the start, at 0.)
series_of() {
  mtail --one_shot --one_shot_format prometheus --logtostderr --progs "$active" --logs "$1" \
    2>"$scratch/mtail.err" | grep -v "^#" | grep -v " 0$" | grep . |
    sed -e "s/,$p//; s/$p,//; s/{$p}//" | sort || true
}

# Compares the series a run gave ($got) with those wanted ($want): "ok: $1"
# when they match, else "FAIL: $2" with both.
compare_series() {
  if [ "$got" = "$want" ]; then
    echo "ok: $1"
  else
    echo "FAIL: $2"
    echo "  expected:"; printf '    %s\n' "$want"
    echo "  got:"; printf '    %s\n' "$got"
    failed=$((failed + 1))
  fi
}

failed=0
n=0
while IFS='|' read -r expected line; do
  n=$((n + 1))
  log="$scratch/case$n.log"
  # The first selection of a run is no failover, the next one is.
  printf '%s\n%sCHAIN target 10.0.0.1:18444.\n%s%s\n' "$start" "$stamp" "$stamp" "$line" >"$log"
  want="vek_stratum_starts_total"
  [ "$expected" = - ] || want+=$'\n'"${expected//;/$'\n'}"
  # Each series once a line, with how often it moved.
  want=$(printf '%s\n' "$want" | sort | uniq -c | sed -E 's/^ *([0-9]+) (.*)$/\2 \1/')
  got=$(series_of "$log")
  compare_series "$line" "$line"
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
want=$(printf '%s\n' "vek_stratum_chain_failovers_total 1" "vek_stratum_chain_retries_total 4" \
  "vek_stratum_starts_total 1" | sort)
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
want=$(printf '%s\n' "vek_stratum_chain_failovers_total 1" "vek_stratum_starts_total 2" | sort)
if [ "$got" = "$want" ]; then
  echo "ok: a restart's first chain selection is no failover"
else
  echo "FAIL: restart: got"; printf '    %s\n' "$got"
  failed=$((failed + 1))
fi

# Registrations of the published address, of guessable ones and of the
# pool's own, by how the unit was given the pool's address: each row
# "ADDRESS SETTING|REGISTERED|SERIES", SETTING the variable's value ("unset"
# for none), SERIES the series that move beside the START line.
own=vek0_$(od -An -N32 -tx1 /dev/urandom | tr -d ' \n')
zeros=vek0_$(printf '0%.0s' $(seq 64))
effs=vek0_$(printf 'f%.0s' $(seq 64))
registered=vek_stratum_miners_registered_total
checks="$registered;vek_stratum_health_checks_total"
impersonation_rows="$own|$published|$registered
$own|$zeros|$registered
$own|$effs|$registered
$own|$own|$checks
unset|$published|$registered
unset|$zeros|$registered
$own.*|$own|$registered
$own.*|$effs|$registered
vek0_.*|$published|$registered"
row=0
while IFS='|' read -r setting address expected; do
  row=$((row + 1))
  dir="$scratch/impersonation$row"
  if [ "$setting" = unset ]; then prepare "$dir"; else prepare "$dir" "$setting"; fi
  active=$dir
  log="$scratch/impersonation$row.log"
  printf '%s\n%sCLIENT address registered: %s.\n%sCLIENT stale job submission.\n' \
    "$start" "$stamp" "$address" "$stamp" >"$log"
  want=$(printf '%s\n' "vek_stratum_starts_total" "vek_stratum_submits_total{outcome=\"stale\"}" \
    ${expected//;/ } | sort | sed 's/$/ 1/')
  got=$(series_of "$log")
  compare_series "address set to ${setting:0:16}...: ${address:0:16}... counted as $expected" \
    "address set to $setting: registering $address"
  # A setting that is no address is named on standard error, and only then.
  case $setting in
    unset | "$own") noted=0 ;;
    *) noted=1 ;;
  esac
  if [ "$(grep -c 'VEK_STRATUM_CHECK_ADDRESS is not vek0_' "$dir.err" || true)" != "$noted" ]; then
    echo "FAIL: address set to $setting: standard error was: $(cat "$dir.err")"
    failed=$((failed + 1))
  fi
done <<<"$impersonation_rows"
active="$scratch/published"

# The log readers of `make run`'s script: the patterns of its share count,
# the lines it hides and the lines it glosses each match a line of the list.
examples=$(cut -d'|' -f2- "$scratch/cases")
reader_patterns() {
  # The share count's awk patterns.
  sed -n '/^count_results()/,/^}/p' "$run_system" | sed -n 's|^ *\/\(.*\)\/ { .*|\1|p'
  # Each alternative of the hidden server lines.
  local hide group
  hide=$(sed -n "s/^readonly server_hide='\(.*\)'$/\1/p" "$run_system")
  group=$(printf '%s' "$hide" | sed -n 's/^CLIENT (\([^)]*\)).*/\1/p')
  tr '|' '\n' <<<"$group" | sed 's/^/CLIENT /'
  printf '%s\n' "${hide##*|}"
  # The glossed server lines: their quoted pieces, in order.
  grep -E '^ *server:\*"' "$run_system" | sed 's/^ *server:\*//; s/\*)$//' |
    sed 's/"\*"/.*/g; s/^"//; s/"$//'
}
readers=$(reader_patterns)
[ "$(grep -c . <<<"$readers")" -ge 8 ] || { echo "FAIL: the script's log readers were not found"; exit 1; }
while IFS= read -r pattern; do
  if grep -Eq -- "$pattern" <<<"$examples"; then
    echo "ok: run-system.sh reads /$pattern/"
  else
    echo "FAIL: run-system.sh reads /$pattern/, which matches no line of the list"
    failed=$((failed + 1))
  fi
done <<<"$readers"

[ "$failed" -eq 0 ] || { echo "$failed failed"; exit 1; }
echo "mtail program: all cases passed"
