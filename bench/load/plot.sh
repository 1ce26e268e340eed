#!/usr/bin/env bash
# The load benchmark as pictures: runs bench/load/run.sh at a few sizes and
# rates, keeps what each run printed, and draws four SVG plots with gnuplot
# from those figures alone.
#
#   bash bench/load/plot.sh [--build DIR] [--seconds S] [--data DIR] [--out DIR]
#   bash bench/load/plot.sh --draw-only [--data DIR] [--out DIR]
#
# Measuring needs root (run.sh's namespaces) and about a minute per run,
# nine runs; --draw-only redraws from the kept figures. The runs:
#   fanout-N     N miners (1000, 5000, 10000, 19000), a new 512-byte job
#                every 2 s, no SUBMITs: each job's fan-out and the floor
#   latency      19000 miners, 20000 SUBMIT/s the server answers itself
#                (scenario a2): the RESULT latency buckets
#   frame-R      1000 miners, R SUBMIT/s (5000, 20000, 50000, 100000) the
#                server answers itself: its CPU time per frame and the floor's
# The plots (OUT, default docs/plots):
#   fanout-jobs.svg      each job's fan-out at 19000 miners, with the floor
#                        loop's fastest and slowest round of the same run
#   result-latency.svg   the share of RESULTs answered within a time
#   fanout-miners.svg    fan-out p50 and p99 per miner against the floor, by
#                        miners, as bars side by side
#   frame-cost.svg       CPU time per frame against the floor, by rate
set -euo pipefail
project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$project/build
seconds=15
data=$project/docs/plots/data
out=$project/docs/plots
measure=1
while [ $# -gt 0 ]; do
  case $1 in
    --draw-only) measure=0; shift; continue ;;
    --build) build=$(realpath "$2") ;;
    --seconds) seconds=$2 ;;
    --data) data=$(realpath -m "$2") ;;
    --out) out=$(realpath -m "$2") ;;
    -h | --help) sed -n '2,22p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "plot.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  [ $# -ge 2 ] || { echo "plot.sh: $1 needs a value" >&2; exit 2; }
  shift 2
done
command -v gnuplot >/dev/null || { echo "plot.sh: needs gnuplot (bash tools/install-deps.sh plots)" >&2; exit 1; }
fanout_miners=(1000 5000 10000 19000)
frame_rates=(5000 20000 50000 100000)

# One run of the benchmark, its whole output kept as DATA/NAME.out and its
# raw figures as DATA/NAME.raw.
run() {
  local name=$1
  shift
  echo "plot.sh: $name: $*"
  bash "$project/bench/load/run.sh" --build "$build" --duration "$seconds" --label "$name" \
    --raw "$data/$name.raw" "$@" >"$data/$name.out" 2>&1 ||
    { tail -n 20 "$data/$name.out"; echo "plot.sh: run $name failed" >&2; exit 1; }
  grep "^load-bench $name " "$data/$name.out"
}

if [ "$measure" = 1 ]; then
  mkdir -p "$data"
  rm -f "$data"/*.out "$data"/*.raw
  {
    echo "date $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    echo "cores $(nproc)"
    echo "seconds $seconds"
  } >"$data/machine"
  for n in "${fanout_miners[@]}"; do
    run "fanout-$n" --miners "$n" --rate 0 --job-interval 2
  done
  run latency --miners 19000 --rate 20000 --mode above --good-every 50
  for r in "${frame_rates[@]}"; do
    run "frame-$r" --miners 1000 --rate "$r" --mode above --good-every 50
  done
fi

# A field of run NAME's summary line ("n/a" when it has none).
field() {
  grep "^load-bench $1 " "$data/$1.out" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}
# A field of run NAME's floor line ("load-bench: load-floor ...").
floor_field() {
  grep "^load-bench: load-floor " "$data/$1.out" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1
}

mkdir -p "$out"
scratch=$(mktemp -d /tmp/vek-plot-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cores=$(sed -n 's/^cores //p' "$data/machine")
when=$(sed -n 's/^date //p' "$data/machine")
loads=$(for f in "$data"/*.out; do
  grep '^load-bench [^:]* miners=' "$f" | tr ' ' '\n' | sed -n 's/^load1=//p'
done | tr '>-' '\n\n' | grep -E '^[0-9.]+$' | LC_ALL=C sort -n | sed -n '1p;$p' | paste -sd- -)
machine="$cores cores, load average $loads, $when"

svg() {
  printf 'set terminal svg size 820,460 dynamic font "sans,12" background "white"\n'
  printf 'set output "%s"\n' "$out/$1"
  printf 'set grid\nset key below\n'
}

# 1. Each job's fan-out at 19000 miners against the floor of the same run.
grep '^fanout ' "$data/fanout-19000.raw" | awk '{ print $2, $3 }' >"$scratch/jobs"
floor=$(field fanout-19000 fanout_floor_ms)
spread=$(field fanout-19000 fanout_floor_spread)
slowest=$(awk -v f="$floor" -v s="$spread" 'BEGIN { printf "%.2f", f * s }')
{
  svg fanout-jobs.svg
  printf 'set title "JOB fan-out to 19,000 miners, each job of one run\\n{/*0.8 %s}"\n' "$machine"
  printf 'set xlabel "job sent at (s after the miners were established)"\n'
  printf 'set ylabel "fan-out (ms)"\n'
  printf 'set yrange [0:*]\n'
  printf 'plot "%s" using 1:2 with linespoints pt 7 ps 0.7 title "vek-stratum, each job", ' "$scratch/jobs"
  printf '%s with lines lw 2 dt 2 title "floor loop, fastest round (%s ms)", ' "$floor" "$floor"
  printf '%s with lines lw 2 dt 3 title "floor loop, slowest round (%s ms)"\n' "$slowest" "$slowest"
} | gnuplot

# 2. The RESULT latency distribution, as the share answered within a time.
grep '^latency ' "$data/latency.raw" |
  awk '{ ms[NR] = $2; n[NR] = $3; total += $3 }
       END { for (i = 1; i <= NR; i++) { seen += n[i]; print ms[i], 100 * seen / total } }' \
    >"$scratch/latency"
{
  svg result-latency.svg
  printf 'set title "RESULT latency, 19,000 miners at 20,000 SUBMIT/s answered by the server\\n{/*0.8 %s}"\n' "$machine"
  printf 'set xlabel "time from SUBMIT sent to RESULT received (ms)"\n'
  printf 'set ylabel "RESULTs answered within it (%%)"\n'
  printf 'set logscale x\nset xrange [1:*]\nset yrange [0:100]\n'
  printf 'set arrow from 250, graph 0 to 250, graph 1 nohead dt 2 lw 2\n'
  printf 'set label "the tick'"'"'s 250 ms sleep " at 250, graph 0.9 right\n'
  printf 'plot "%s" using 1:2 with lines lw 2 title "p50 %s ms, p99 %s ms"\n' "$scratch/latency" \
    "$(field latency result_p50_ms)" "$(field latency result_p99_ms)"
} | gnuplot

# 3. Fan-out per miner against the floor, by the number of miners. Per
# miner, so that 1,000 and 19,000 miners share one scale (in milliseconds
# the four figures at 1,000 miners lie on top of each other at the bottom),
# and as bars side by side, so that two figures that are nearly equal (the
# server's p99 and the floor's slowest round) still show as two. Each bar
# carries its figure. Columns: miners (as the axis writes them), floor
# fastest, server p50, server p99, floor slowest, all in µs per miner.
for n in "${fanout_miners[@]}"; do
  awk -v n="$n" -v fast="$(floor_field "fanout-$n" fanout_us_per_socket)" \
    -v slow="$(floor_field "fanout-$n" fanout_slowest_us_per_socket)" \
    -v p50="$(field "fanout-$n" fanout_p50_ms)" -v p99="$(field "fanout-$n" fanout_p99_ms)" \
    'BEGIN { label = n % 1000 ? n : sprintf("%d,000", n / 1000)
             printf "%s %.1f %.1f %.1f %.1f\n", label, fast, p50 * 1000 / n, p99 * 1000 / n, slow }'
done >"$scratch/miners"
{
  svg fanout-miners.svg
  printf 'set title "JOB fan-out per miner by the number of miners, each against its own floor\\n{/*0.8 %s}"\n' "$machine"
  printf 'set xlabel "miners"\nset ylabel "fan-out / miners (µs per miner)"\nset yrange [0:*]\n'
  printf 'set grid noxtics\nset style data histograms\nset style histogram clustered gap 1\n'
  printf 'set style fill solid 0.8 border -1\nset boxwidth 0.9\nset offsets 0, 0, 3, 0\n'
  printf 'set xrange [-0.6:%s]\n' "$(( ${#fanout_miners[@]} - 1 )).6"
  printf 'plot "%s" using 2:xtic(1) lc rgb "#e69f00" fs pattern 4 title "floor loop, fastest round", ' "$scratch/miners"
  printf '"" using 3 lc rgb "#009e73" title "vek-stratum p50", '
  printf '"" using 4 lc rgb "#9400d3" title "vek-stratum p99", '
  printf '"" using 5 lc rgb "#56b4e9" fs pattern 5 title "floor loop, slowest round", '
  # Each bar's figure above it: cluster i's bar j is at x = i + (j - 2.5) / 5.
  printf '"" using ($0 - 0.3):2:(sprintf("%%.1f", $2)) with labels offset 0,0.6 font ",9" notitle, '
  printf '"" using ($0 - 0.1):3:(sprintf("%%.1f", $3)) with labels offset 0,0.6 font ",9" notitle, '
  printf '"" using ($0 + 0.1):4:(sprintf("%%.1f", $4)) with labels offset 0,0.6 font ",9" notitle, '
  printf '"" using ($0 + 0.3):5:(sprintf("%%.1f", $5)) with labels offset 0,0.6 font ",9" notitle\n'
} | gnuplot

# 4. CPU time per frame against the floor, by the rate.
for r in "${frame_rates[@]}"; do
  echo "$r $(field "frame-$r" server_us_per_frame) $(field "frame-$r" frame_floor_us)"
done >"$scratch/frames"
{
  svg frame-cost.svg
  printf 'set title "CPU time per frame received, 1,000 miners, proofs the server answers itself\\n{/*0.8 %s}"\n' "$machine"
  printf 'set xlabel "SUBMITs per second, all miners together"\nset ylabel "CPU time per frame (µs)"\n'
  printf 'set xrange [0:*]\nset yrange [0:*]\n'
  printf 'plot "%s" using 1:2 with linespoints lw 2 pt 7 title "vek-stratum, per frame received", ' "$scratch/frames"
  printf '"" using 1:3 with linespoints dt 2 pt 4 title "floor loop: one SUBMIT received, answered and logged"\n'
} | gnuplot

echo "plot.sh: $(ls "$out"/*.svg | tr '\n' ' ')"
