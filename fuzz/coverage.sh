#!/usr/bin/env bash
# Line and branch coverage that each fuzz target's corpus reaches in the
# code it is for: fuzz/coverage.sh COVERAGE_BUILD_DIR [FUZZ_BUILD_DIR]
#
# Builds the targets once more with clang's source-based coverage, runs each
# once over its seed corpus and the corpus it grew in FUZZ_BUILD_DIR (if
# any), and prints llvm-cov's report for that target's own source files.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/coverage.sh COVERAGE_BUILD_DIR [FUZZ_BUILD_DIR]}
grown=${2:-}

cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DVEK_FUZZ=ON -DVEK_FUZZ_COVERAGE=ON >/dev/null
cmake --build "$build" --target vek_fuzz

declare -A sources=(
    [fuzz_config]="src/vek_chain_config.cpp"
    [fuzz_rpc_client]="src/vek_rpc_client.cpp"
    [fuzz_miner_frames]="src/vek_stratum_server_clients.cpp src/vek_stratum_server_submit.cpp"
    [fuzz_telemetry]="src/vek_stratum_server_telemetry.cpp"
    [fuzz_session]="src/vek_stratum.cpp src/vek_chain_rpc_adapter.cpp"
    [fuzz_template_poll]="src/vek_stratum_server_work.cpp"
)

export ASAN_OPTIONS=detect_leaks=0
for target in fuzz_config fuzz_rpc_client fuzz_miner_frames fuzz_telemetry fuzz_session \
    fuzz_template_poll; do
    out="$build/fuzz/coverage/$target"
    rm -rf "$out"
    mkdir -p "$out"
    corpora=("fuzz/corpus/$target")
    if [ -n "$grown" ] && [ -d "$grown/fuzz/corpus/$target" ]; then
        corpora+=("$grown/fuzz/corpus/$target")
    fi
    LLVM_PROFILE_FILE="$out/run.profraw" "$build/fuzz/$target" -runs=0 -max_len=4096 \
        "${corpora[@]}" >"$out/run.log" 2>&1
    llvm-profdata-14 merge -sparse "$out/run.profraw" -o "$out/run.profdata"
    echo "== $target (corpus: ${corpora[*]})"
    # The report names every file the program holds; keep the target's own.
    pattern="^(Filename|-+$"
    for s in ${sources[$target]}; do pattern+="|$s"; done
    pattern+=")"
    llvm-cov-14 report "$build/fuzz/$target" -instr-profile="$out/run.profdata" |
        sed "s|^$PWD/||" | grep -E "$pattern"
done
