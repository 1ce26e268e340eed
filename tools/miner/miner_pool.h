// The worker threads: they hash the current job over disjoint nonce ranges
// and queue every nonce that meets the share target for the network thread.
//
// Ownership and hand-over: the network thread alone sets or clears the job
// and takes found nonces; workers only read the job (a copy, taken under the
// mutex) and append to the found queue. Every job change bumps `generation`,
// which each worker reads every kMinerBatch hashes: that is how old work is
// abandoned at once without a lock in the hashing loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "miner_hash.h"
#include "vek_layout.h"

// Hashes between two looks at the generation counter: a few hundred
// microseconds at the fast path's speed, so a new job costs little wasted
// work while the check itself costs nothing measurable.
inline constexpr uint32_t kMinerBatch = 4096;

// Found nonces wait here until the network thread has room to submit them;
// a server that stops answering cannot make the miner grow without bound.
inline constexpr size_t kMinerFoundLimit = 4096;

struct miner_job {
    uint8_t job_id[kIdSize];
    uint8_t share_target[kTargetSize];
    uint8_t chain_target[kTargetSize];
    uint8_t header[kBlockHeaderSize];  // first 168 bytes of the block
    uint64_t nonce_start;              // worker i starts at nonce_start + i * (2^64 / threads)
};

struct miner_found {
    uint64_t generation;  // the job generation it was found under
    uint64_t nonce;
    bool block;  // the block id also meets the chain target
};

// One per worker, on a cache line of its own so counting never contends.
struct alignas(64) miner_worker_counter {
    std::atomic<uint64_t> hashes{0};  // every hash this worker has computed
};

struct miner_pool {
    sha256_compress_fn compress = nullptr;
    int wake_fd = -1;  // borrowed eventfd, written after a find; not closed here

    std::mutex mutex;                   // guards everything down to `found_dropped`
    std::condition_variable job_ready;  // signalled on a job change and on stop
    bool stopping = false;
    bool has_job = false;
    miner_job job{};
    std::vector<miner_found> found;
    uint64_t found_dropped = 0;  // finds lost because `found` was full

    std::atomic<uint64_t> generation{0};  // written under the mutex, read freely
    unsigned thread_count = 0;
    std::unique_ptr<miner_worker_counter[]> counters;
    std::vector<std::thread> threads;
};

// Starts thread_count workers, idle until a job is set. Returns false (with
// no thread left running) when a thread cannot be started.
[[nodiscard]] bool miner_pool_start(miner_pool *pool, unsigned thread_count, int wake_fd);

// Stops and joins every worker. Safe to call twice.
void miner_pool_stop(miner_pool *pool);

// Replaces the current job (abandoning the old one) and returns the new
// generation; found nonces of any other generation are never handed out.
uint64_t miner_pool_set_job(miner_pool *pool, const miner_job &job);

// Leaves the workers idle, e.g. while the server is away.
void miner_pool_clear_job(miner_pool *pool);

// Moves up to `limit` found nonces of the current generation into `out`,
// discarding those of older ones.
void miner_pool_take_found(miner_pool *pool, size_t limit, std::vector<miner_found> *out);

uint64_t miner_pool_hashes(const miner_pool *pool);
uint64_t miner_pool_thread_hashes(const miner_pool *pool, unsigned index);
uint64_t miner_pool_dropped(miner_pool *pool);
