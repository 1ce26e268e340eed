#!/usr/bin/env bash
# figures.sh SOURCE_DIR
#
# The figures docs/benchmark.md quotes from the benchmark runs its plots
# are drawn from agree with those runs' kept output (docs/plots/data/, as
# bench/load/plot.sh wrote it): each row of the table below is a phrase of
# the page with one figure in it, "{}", and how that figure follows from
# the data. The page's text is read with its line breaks as spaces. Exit
# status 1 when a phrase is not on the page with the figure the data gives.
set -euo pipefail
source_dir=$(realpath "$1")
data=$source_dir/docs/plots/data
page=$source_dir/docs/benchmark.md
failed=0

# A field of run NAME's result line.
field() { grep "^load-bench $1 " "$data/$1.out" | tr ' ' '\n' | sed -n "s/^$2=//p" | head -n 1; }
# The fan-outs of run NAME, in ms, one a line.
fanouts() { awk '$1 == "fanout" { print $3 }' "$data/$1.raw"; }
# calc FORMAT EXPRESSION: awk arithmetic, printed with FORMAT.
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# The smallest and the largest of the lines read.
least() { LC_ALL=C sort -g | head -n 1; }
most() { LC_ALL=C sort -g | tail -n 1; }
# over_runs FIELD [FIRST]: each fan-out run's FIELD, one a line, the runs
# of FIRST miners and more.
over_runs() {
  local n
  for n in 1000 5000 10000 19000; do
    if [ "$n" -ge "${2:-0}" ]; then field "fanout-$n" "$1"; fi
  done
}
# Each fan-out run's p99 per miner, in µs.
p99_per_miner() {
  local n
  for n in 1000 5000 10000 19000; do calc '%.1f\n' "$(field "fanout-$n" fanout_p99_ms) * 1000 / $n"; done
}
# Each frame-cost run's CPU time per frame, in µs.
frame_costs() {
  local r
  for r in 5000 20000 50000 100000; do field "frame-$r" server_us_per_frame; done
}

text=$(tr '\n' ' ' <"$page" | tr -s ' ')
job_frame=$(sed -n 's/^inline constexpr size_t kJobFrameSize = \([0-9]*\);/\1/p' "$source_dir/src/vek_layout.h")
floor19=$(field fanout-19000 fanout_floor_ms)

# The phrases and their figures: row PHRASE FIGURE.
phrases=()
figures=()
row() { phrases+=("$1"); figures+=("$2"); }
# With a comma between thousands, as the page writes counts.
thousands() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }
job_ms() { fanouts fanout-19000 | "$1" | xargs -I{} awk "BEGIN { printf \"$2\", {} $3 }"; }

# How many miners one server carries.
row 'at any miner to the last byte at the last | p50 {} ms, p99' "$(calc %.0f "$(field fanout-19000 fanout_p50_ms)")"
row 'ms, p99 {} ms: ' "$(calc %.0f "$(field fanout-19000 fanout_p99_ms)")"
row 'ms: {} µs and' "$(calc %.1f "$(field fanout-19000 fanout_p50_ms) / 19")"
row 'µs and {} µs per miner |' "$(calc %.1f "$(field fanout-19000 fanout_p99_ms) / 19")"
row '| {} + 512 = 628 per miner' "$job_frame"
row '= 628 per miner, {} MB for all' "$(calc %.1f "19000 * ($job_frame + 512) / 1e6")"
row 'A JOB is a {}-byte frame' "$job_frame"
row '| {} a second at 0.43 cores' "$(thousands "$(field latency rate | tr -d /s)")"
row 'a second at {} cores; 100,000 a second' "$(field latency server_cpu_cores)"
row '{} a second from 1,000 miners at 0.61 cores' "$(thousands "$(field frame-100000 rate | tr -d /s)")"
row 'a second from 1,000 miners at {} cores' "$(field frame-100000 server_cpu_cores)"
row 'at 19,000 miners, at {} to' "$(frame_costs | least | xargs printf %.0f)"
row 'to {} µs of the server' "$(frame_costs | most | xargs printf %.0f)"
row '| {} bytes per connection' "$(field latency server_rss_per_conn_b)"
row 'bytes per connection, {} MB resident' "$(field latency server_rss_mb)"
row "the server's p99 has stayed at {} to" "$(over_runs fanout_slowest_ratio | least)"
row 'to {} times it from 1,000 to 19,000' "$(over_runs fanout_slowest_ratio | most)"
# The plots' captions.
row 'the jobs took {} to' "$(job_ms least %.0f '')"
row 'to {} ms, 1.34 to 1.46 times' "$(job_ms most %.0f '')"
row "ms, {} to 1.46 times the floor's fastest" "$(job_ms least %.2f "/ $floor19")"
row "to {} times the floor's fastest round" "$(job_ms most %.2f "/ $floor19")"
row "the floor's fastest round ({} ms)" "$(calc %.0f "$floor19")"
row "the floor's own slowest round was {} times its fastest" "$(field fanout-19000 fanout_floor_spread)"
row "the slowest job {} times the floor's slowest" "$(field fanout-19000 fanout_slowest_ratio)"
row 'the median was {} ms' "$(calc %.0f "$(field latency result_p50_ms)")"
row 'and the p99 {} s' "$(calc %.2f "$(field latency result_p99_ms) / 1000")"
row 'the p99 ran {} to' "$(over_runs fanout_slowest_ratio | least)"
row "to {} times the floor's slowest round at every size" "$(over_runs fanout_slowest_ratio | most)"
row 'at every size, {} to' "$(p99_per_miner | least)"
row 'to {} µs per miner, and the p50' "$(p99_per_miner | most)"
row "the p50 {} to 1.38 times the floor's fastest from 5,000 miners on" "$(over_runs fanout_p50_ratio 5000 | least)"
row "to {} times the floor's fastest from 5,000 miners on" "$(over_runs fanout_p50_ratio 5000 | most)"
row '({} at 1,000 miners, where a fan-out is' "$(field fanout-1000 fanout_p50_ratio)"
row 'a fan-out is {} ms' "$(calc %.0f "$(field fanout-1000 fanout_p50_ms)")"
row 'spread by a factor of {})' "$(field fanout-1000 fanout_floor_spread)"
row '`frame_ratio` went from {} at 5,000 SUBMIT/s' "$(field frame-5000 frame_ratio)"
row 'at 5,000 SUBMIT/s to {} at 100,000' "$(field frame-100000 frame_ratio)"

for i in "${!phrases[@]}"; do
  phrase=${phrases[$i]} figure=${figures[$i]}
  want=${phrase//\{\}/$figure}
  if [ -z "$figure" ]; then
    echo "FAIL: no figure in the data for \"$phrase\""
    failed=1
  elif grep -qF -- "$want" <<<"$text"; then
    echo "ok: $want"
  else
    echo "FAIL: docs/benchmark.md should read \"$want\" (the data's figure); it does not"
    failed=1
  fi
done
exit "$failed"
