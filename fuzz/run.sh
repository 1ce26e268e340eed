#!/usr/bin/env bash
# Runs every fuzz target for a fixed time: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# Each target starts from its seed corpus (fuzz/corpus/<target>, never
# written to) and the inputs it found in earlier runs (BUILD_DIR/fuzz/corpus/
# <target>). A crash, a sanitizer report or a broken contract stops that
# target; its input lands in BUILD_DIR/fuzz/artifacts/ and the script exits 1
# after the remaining targets have run. One line of figures per target.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_config fuzz_rpc_client fuzz_miner_frames fuzz_telemetry fuzz_session
                                     fuzz_template_poll)

# Largest input per target: a configuration file, an RPC frame, a miner's
# stream of frames, a request with a host name, a script of session calls.
declare -A max_len=([fuzz_config]=4096 [fuzz_rpc_client]=4096 [fuzz_miner_frames]=4096
                    [fuzz_telemetry]=4096 [fuzz_session]=4096 [fuzz_template_poll]=4096)

# A small quarantine: with the default 256 MiB every run touches fresh pages,
# which halves the runs per second; these targets free little per run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:quarantine_size_mb=8
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
for target in "${targets[@]}"; do
    binary="$build/fuzz/$target"
    [ -x "$binary" ] || { echo "fuzz: $binary not built"; failed+=("$target"); continue; }
    corpus="$build/fuzz/corpus/$target"
    artifacts="$build/fuzz/artifacts/$target"
    log="$build/fuzz/$target.log"
    mkdir -p "$corpus" "$artifacts"
    "$binary" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=25 \
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$artifacts/" \
        "$corpus" "fuzz/corpus/$target" >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    if [ $status -ne 0 ]; then
        echo "fuzz: $target FAILED (status $status) after ${runs:-?} runs; see $log and $artifacts"
        grep -m 3 -E 'ERROR|runtime error|SUMMARY' "$log" || true
        failed+=("$target")
    else
        echo "fuzz: $target ok: ${runs} runs, ${rate} runs/s, ${cov:-cov: ?} edges, ${seconds} s"
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz: failed: ${failed[*]}"; exit 1; }
