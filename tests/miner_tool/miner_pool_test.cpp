// The worker pool: disjoint nonce ranges per thread, finds checked with
// OpenSSL, and a job change that leaves nothing of the old job to take.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <vector>

#include "oracle.h"
#include "miner_peer.h"
#include "miner_pool.h"

namespace {

// The limit for all the waits of a test together: each test turns it into one deadline before its
// loop.
constexpr int64_t kWaitMs = 20000;

struct wake_fd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~wake_fd() {
        if (fd != -1) close(fd);
    }
    // Waits for a worker's wake-up; false on time-out.
    bool wait(int64_t deadline) {
        int64_t left = deadline - miner_test::now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
        // One read takes the whole count and resets it, so several wake-ups may merge into one. A
        // successful wait therefore says nothing about how many finds are queued.
        uint64_t count;
        return read(fd, &count, sizeof(count)) == sizeof(count);
    }
};

// The seed determines both job id and header: the id is its low byte repeated 32 times, the header
// a pseudorandom block of exactly 168 bytes. Jobs with different seeds can thus be told apart.
miner_job make_job(uint32_t seed, const vek_test::id32 &share, const vek_test::id32 &chain,
                   uint64_t start) {
    miner_job job{};
    std::memset(job.job_id, static_cast<int>(seed), sizeof(job.job_id));
    std::memcpy(job.share_target, share.data(), 32);
    std::memcpy(job.chain_target, chain.data(), 32);
    miner_test::header168 header = miner_test::header_of(miner_test::make_block(seed, 168));
    std::memcpy(job.header, header.data(), sizeof(job.header));
    job.nonce_start = start;
    return job;
}

}  // namespace

// With every nonce qualifying, each worker's first finds show where it
// searches: worker i from nonce_start + i * 2^64 / threads, upwards.
TEST(MinerPool, WorkersSearchDisjointRangesAndFlagBlocksCorrectly) {
    const uint64_t start = 0xfffffffffffff000ULL;  // worker 0 wraps past 2^64 - 1 at once
    const uint64_t half = 0x8000000000000000ULL;
    const vek_test::id32 every = miner_test::bytes_of({}, 0xff);
    // An id qualifies as a block when its top bit is clear, so both values of the block flag turn
    // up among the finds.
    const vek_test::id32 chain = miner_test::bytes_of({0x7f}, 0xff);  // about half
    miner_job job = make_job(40, every, chain, start);
    miner_test::header168 header;
    std::memcpy(header.data(), job.header, header.size());

    // Declared before the pool and so destroyed after it: the descriptor stays open as long as the
    // pool object exists.
    wake_fd wake;
    ASSERT_NE(wake.fd, -1);
    miner_pool pool;
    ASSERT_TRUE(miner_pool_start(&pool, 2, wake.fd));
    uint64_t generation = miner_pool_set_job(&pool, job);

    std::set<uint64_t> seen;
    size_t in_range[2] = {0, 0};
    size_t blocks = 0;
    int64_t deadline = miner_test::now_ms() + kWaitMs;
    while (in_range[0] < 100 || in_range[1] < 100) {
        ASSERT_TRUE(wake.wait(deadline)) << "finds from both workers in time";
        std::vector<miner_found> found;
        miner_pool_take_found(&pool, kMinerFoundLimit, &found);
        for (const miner_found &f : found) {
            EXPECT_EQ(f.generation, generation);
            // insert reports false for a nonce already in the set, which would mean that two
            // workers overlap or one repeats itself.
            EXPECT_TRUE(seen.insert(f.nonce).second) << "nonce found twice: " << f.nonce;
            // Unsigned subtraction undoes the wrap: nonce 5 has offset0 4101, because start lies
            // 4096 below 2^64. Its offset1 is 2^63 + 4101, far beyond the 2^40 window, so the find
            // belongs to worker 0.
            uint64_t offset0 = f.nonce - start;  // wraps like the workers' counters
            uint64_t offset1 = f.nonce - (start + half);
            ASSERT_TRUE(offset0 < (1ULL << 40) || offset1 < (1ULL << 40))
                << "nonce outside both workers' starts: " << f.nonce;
            in_range[offset0 < (1ULL << 40) ? 0 : 1]++;
            // The id is hashed again from header and nonce by the reference, so the flag is judged
            // without the pool's own arithmetic.
            vek_test::id32 id = vek_test::oracle_block_id(header.data(), f.nonce);
            EXPECT_EQ(f.block, vek_test::oracle_meets(id, chain)) << f.nonce;
            blocks += f.block ? 1 : 0;
        }
    }
    // Stopped before the counters are read, as running workers would move them between the total
    // and the two parts it is compared with.
    miner_pool_stop(&pool);
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(blocks, seen.size());
    EXPECT_GT(miner_pool_thread_hashes(&pool, 0), 0u);
    EXPECT_GT(miner_pool_thread_hashes(&pool, 1), 0u);
    EXPECT_EQ(miner_pool_hashes(&pool),
              miner_pool_thread_hashes(&pool, 0) + miner_pool_thread_hashes(&pool, 1));
}

// Finds of a replaced job are gone the moment the new job is set, and finds
// of the new job come from the new header.
TEST(MinerPool, NewJobLeavesNothingOfTheOldToTake) {
    // The first byte must be at most 0x0f, so about one hash in 16 is a find and both jobs deliver
    // quickly.
    const vek_test::id32 easy = miner_test::bytes_of({0x0f}, 0xff);
    wake_fd wake;
    ASSERT_NE(wake.fd, -1);
    miner_pool pool;
    ASSERT_TRUE(miner_pool_start(&pool, 2, wake.fd));
    miner_job a = make_job(50, easy, vek_test::id32{}, 0);
    miner_job b = make_job(51, easy, vek_test::id32{}, 1ULL << 32);
    miner_test::header168 header_b;
    std::memcpy(header_b.data(), b.header, header_b.size());

    int64_t deadline = miner_test::now_ms() + kWaitMs;
    miner_pool_set_job(&pool, a);
    // The find is awaited but deliberately not taken, so the first job has had results to leave
    // behind when the second one replaces it.
    ASSERT_TRUE(wake.wait(deadline)) << "no find for the first job";
    uint64_t generation_b = miner_pool_set_job(&pool, b);

    size_t taken = 0;
    // A wake-up left over from the first job may come with an empty queue; the loop then adds
    // nothing and waits again.
    while (taken < 200) {
        ASSERT_TRUE(wake.wait(deadline)) << "no find for the second job";
        std::vector<miner_found> found;
        miner_pool_take_found(&pool, kMinerFoundLimit, &found);
        for (const miner_found &f : found) {
            // One find with the old generation ends the test, as its nonce belongs to the other
            // header and the hash check below would not apply.
            ASSERT_EQ(f.generation, generation_b);
            EXPECT_TRUE(
                vek_test::oracle_meets(vek_test::oracle_block_id(header_b.data(), f.nonce), easy))
                << f.nonce;
        }
        taken += found.size();
    }
    // The workers are still running here. Clearing alone must discard what is queued for the
    // second job, so the take that follows has to come back empty before the pool is stopped.
    miner_pool_clear_job(&pool);
    std::vector<miner_found> after_clear;
    miner_pool_take_found(&pool, 1000, &after_clear);
    EXPECT_TRUE(after_clear.empty());
    miner_pool_stop(&pool);
}
