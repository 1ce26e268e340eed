// --bench: the hash rate of this machine, per worker thread and in total,
// measured on a made-up job whose share target nothing meets, with no server.
#pragma once

#include <atomic>

#include "miner_options.h"

// Runs for options.bench_seconds (or until stop) and prints the figures.
// Returns the process exit status.
[[nodiscard]] int miner_bench_run(const miner_options &options, const std::atomic<bool> *stop);
