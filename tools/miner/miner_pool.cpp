/*
 * Runs the hashing workers and passes jobs and finds between them and the controlling thread. A
 * worker sleeps on job_ready, copies the job with its generation, and hashes until the generation
 * moves. Finds are queued under that generation and the eventfd is written to wake the reader.
 * Stopping is final: nothing here clears the flag, so a stopped pool cannot be started again.
 */
#include "miner_pool.h"

#include <unistd.h>

#include <cstring>

namespace {

void wake_network_thread(int fd) {
    if (fd == -1) return;
    uint64_t one = 1;
    // A failure can only mean the counter is saturated, and then the network
    // thread is awake anyway.
    ssize_t written = write(fd, &one, sizeof(one));
    (void)written;
}

void record_find(miner_pool *pool, uint64_t generation, uint64_t nonce, bool block) {
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        // Checked under the mutex that job changes also take, so a stale find cannot enter the
        // queue after set_job has emptied it.
        if (pool->generation.load(std::memory_order_relaxed) != generation) return;
        if (pool->found.size() >= kMinerFoundLimit) {
            pool->found_dropped++;
            return;
        }
        pool->found.push_back({generation, nonce, block});
    }
    // Written after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    wake_network_thread(pool->wake_fd);
}

// Hashes one job until the generation moves on. Nonces step by one from this
// worker's start; a range of 2^64 / threads is never exhausted in practice.
void mine(miner_pool *pool, unsigned index, const miner_job &job, uint64_t generation) {
    miner_midstate midstate;
    miner_midstate_prepare(&midstate, job.header, pool->compress);
    miner_target share_target;
    miner_target chain_target;
    miner_target_load(&share_target, job.share_target);
    miner_target_load(&chain_target, job.chain_target);

    alignas(64) uint8_t tail[kMinerTailBytes];
    std::memcpy(tail, midstate.tail, kMinerTailBytes);
    // Four threads give 2^62. For one thread the stride would be 2^64, which does not fit; index
    // is then 0, so 0 serves. The start may wrap past 2^64, which unsigned arithmetic permits.
    const uint64_t stride = pool->thread_count > 1 ? UINT64_MAX / pool->thread_count + 1 : 0;
    uint64_t nonce = job.nonce_start + stride * index;
    sha256_compress_fn compress = pool->compress;
    std::atomic<uint64_t> &counter = pool->counters[index].hashes;

    // Relaxed order is enough: the loop only has to notice the change, and the new job itself is
    // read under the mutex.
    while (pool->generation.load(std::memory_order_relaxed) == generation) {
        for (uint32_t i = 0; i < kMinerBatch; i++, nonce++) {
            miner_tail_set_nonce(tail, nonce);
            uint32_t state[8];
            miner_hash_tail(&midstate, tail, compress, state);
            if (miner_state_meets(state, share_target)) {
                record_find(pool, generation, nonce, miner_state_meets(state, chain_target));
            }
        }
        // Added per whole batch, so an abandoned job still finishes and counts its last 4096
        // hashes.
        counter.fetch_add(kMinerBatch, std::memory_order_relaxed);
    }
}

void worker_main(miner_pool *pool, unsigned index) {
    // Matches the pool's initial generation; the first set_job makes it 1.
    uint64_t done_generation = 0;
    for (;;) {
        miner_job job;
        uint64_t generation;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->job_ready.wait(lock, [&] {
                return pool->stopping ||
                       (pool->has_job &&
                        pool->generation.load(std::memory_order_relaxed) != done_generation);
            });
            if (pool->stopping) return;
            // Copied under one lock with the generation, so finds carry the number of the job they
            // were hashed for.
            job = pool->job;
            generation = pool->generation.load(std::memory_order_relaxed);
        }
        mine(pool, index, job, generation);
        done_generation = generation;
    }
}

}  // namespace

bool miner_pool_start(miner_pool *pool, unsigned thread_count, int wake_fd) {
    if (thread_count == 0) return false;
    pool->compress = sha256_compress_best();
    pool->wake_fd = wake_fd;
    pool->thread_count = thread_count;
    // Allocated before any thread starts, because workers take a reference into this array.
    pool->counters.reset(new (std::nothrow) miner_worker_counter[thread_count]);
    if (!pool->counters) return false;
    try {
        pool->threads.reserve(thread_count);
        for (unsigned i = 0; i < thread_count; i++)
            pool->threads.emplace_back(worker_main, pool, i);
    } catch (const std::exception &) {
        // Joins the workers already started; destroying a joinable std::thread would end the
        // process.
        miner_pool_stop(pool);
        return false;
    }
    return true;
}

void miner_pool_stop(miner_pool *pool) {
    {
        // Holding the mutex keeps a worker from missing the notification between testing its
        // condition and going to sleep. The generation bump ends the hashing loops.
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stopping = true;
        pool->has_job = false;
        pool->generation.fetch_add(1, std::memory_order_relaxed);
    }
    pool->job_ready.notify_all();
    for (std::thread &thread : pool->threads) {
        if (thread.joinable()) thread.join();
    }
    pool->threads.clear();
}

uint64_t miner_pool_set_job(miner_pool *pool, const miner_job &job) {
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->job = job;
        pool->has_job = true;
        pool->found.clear();
        generation = pool->generation.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    pool->job_ready.notify_all();
    return generation;
}

// No notification is needed: busy workers see the generation move, and idle ones have nothing to
// do.
void miner_pool_clear_job(miner_pool *pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->has_job = false;
    pool->found.clear();
    pool->generation.fetch_add(1, std::memory_order_relaxed);
}

// Appends to *out, oldest first, and compacts the rest in place. With three current finds and a
// limit of 2, two go out and the third moves to slot 0.
void miner_pool_take_found(miner_pool *pool, size_t limit, std::vector<miner_found> *out) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    uint64_t current = pool->generation.load(std::memory_order_relaxed);
    size_t taken = 0;
    size_t kept = 0;
    for (const miner_found &find : pool->found) {
        if (find.generation != current) continue;
        if (taken < limit) {
            out->push_back(find);
            taken++;
        } else {
            pool->found[kept++] = find;
        }
    }
    pool->found.resize(kept);
}

uint64_t miner_pool_hashes(const miner_pool *pool) {
    uint64_t total = 0;
    for (unsigned i = 0; i < pool->thread_count; i++) total += miner_pool_thread_hashes(pool, i);
    return total;
}

// Valid only after a successful start, with index below thread_count; counters outlive the
// threads, so totals can be read after a stop.
uint64_t miner_pool_thread_hashes(const miner_pool *pool, unsigned index) {
    return pool->counters[index].hashes.load(std::memory_order_relaxed);
}

uint64_t miner_pool_dropped(miner_pool *pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->found_dropped;
}
