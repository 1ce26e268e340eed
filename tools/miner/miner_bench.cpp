/*
 * Hashes a random job on a worker pool for a set time and prints the rate of each thread and their
 * sum. The pool's per-thread counters are read twice while the workers run, and the differences
 * are divided by the time that really passed. The pool must start before it gets a job, and it is
 * stopped only after the second reading.
 */
#include "miner_bench.h"

#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "miner_pool.h"
#include "miner_status.h"

namespace {

// Measuring, not synchronising: the workers run free while this thread
// looks at the clock.
void pause_ms(long ms) {
    // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1250 ms
    // becomes 1 s and 250000000 ns.
    timespec delay{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&delay, nullptr);
}

}  // namespace

int miner_bench_run(const miner_options &options, const std::atomic<bool> *stop) {
    miner_pool pool;
    if (!miner_pool_start(&pool, options.threads, -1)) {
        std::fprintf(stderr, "vek-miner: cannot start %u worker threads\n", options.threads);
        return 1;
    }
    std::printf("vek-miner bench: %u thread%s, %u s, SHA-256 %s, two compressions per nonce\n",
                options.threads, options.threads == 1 ? "" : "s", options.bench_seconds,
                pool.compress == sha256_compress_portable ? "portable" : "SHA extensions");
    std::fflush(stdout);

    miner_job job{};
    std::mt19937_64 random{std::random_device{}()};
    for (uint8_t &byte : job.header) byte = static_cast<uint8_t>(random());
    job.nonce_start = random();
    // share and chain targets stay zero: no nonce qualifies, so the figure
    // is pure hashing.
    miner_pool_set_job(&pool, job);

    // Let every thread prepare its midstate and get going before measuring.
    pause_ms(200);
    std::vector<uint64_t> before(options.threads);
    for (unsigned i = 0; i < options.threads; i++) before[i] = miner_pool_thread_hashes(&pool, i);
    int64_t start = miner_now_ms();
    // The product is taken in 64 bits; in 32 bits it would wrap from 4294968 seconds on.
    int64_t end = start + int64_t{options.bench_seconds} * 1000;
    while (!stop->load() && miner_now_ms() < end) pause_ms(50);
    // Real elapsed time, since a stop can end the loop early and the last pause can overrun the
    // end.
    int64_t elapsed = miner_now_ms() - start;
    std::vector<uint64_t> after(options.threads);
    for (unsigned i = 0; i < options.threads; i++) after[i] = miner_pool_thread_hashes(&pool, i);
    miner_pool_stop(&pool);

    // At least 1 ms, so that an immediate stop does not divide by zero.
    double seconds = static_cast<double>(elapsed > 0 ? elapsed : 1) / 1000.0;
    double total = 0;
    for (unsigned i = 0; i < options.threads; i++) {
        double rate = static_cast<double>(after[i] - before[i]) / seconds;
        total += rate;
        std::printf("  thread %-3u %s\n", i, miner_format_rate(rate).c_str());
    }
    std::printf("  total      %s (%.2f s)\n", miner_format_rate(total).c_str(), seconds);
    std::printf("  per thread %s\n", miner_format_rate(total / options.threads).c_str());
    std::fflush(stdout);
    return 0;
}
