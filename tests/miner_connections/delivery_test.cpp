// Two sends that follow each other on a miner connection, a JOB's frame and
// its block or two RESULTs, leave at once: nothing waits for the miner to
// acknowledge the first. The miners here are plain Linux clients that keep
// delayed ACKs (about 40 ms) on, as real miners do, and trade SUBMITs and
// RESULTs like an active miner, which is when a client delays its ACKs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

// A delayed ACK holds a send for about 40 ms; a second send that goes out
// at once arrives well within a millisecond. On a busy machine a wait now
// and then can still pass this, so a few are allowed, never a pattern.
constexpr auto k_stall = std::chrono::milliseconds(30);
constexpr std::size_t k_miners = 3;
constexpr std::size_t k_jobs = 12;
constexpr std::size_t k_pairs = 12;
constexpr std::size_t k_stalls_allowed = 2;

std::chrono::microseconds since(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - t);
}

// Their SUBMITs are answered 1 (or 2, stale) as by a tiny target, but half
// of them meet the share target: a miner at work, never cut off for its
// refused proofs.
bytes nth_template(std::size_t n) {
    return working_template(static_cast<std::uint8_t>(0x80 + n), 400);
}

// The status of a RESULT whose 8-byte header has been read.
std::optional<std::uint32_t> result_status(MinerClient &miner, const bytes &header) {
    std::optional<bytes> rest = miner.recv_exact(4, 10s);
    if (!rest) return std::nullopt;
    bytes frame = header;
    frame.insert(frame.end(), rest->begin(), rest->end());
    return parse_result(frame);
}

class MinersDelivery : public MinerServerTest {};

TEST_F(MinersDelivery, JobBlockAndSecondResultLeaveWithoutWaitingForAnAck) {
    answer_proofs_above_target();
    ASSERT_TRUE(start_with(nth_template(0)));
    std::vector<MinerClient> miners(k_miners);
    for (std::size_t m = 0; m < k_miners; m++) {
        ASSERT_TRUE(join(miners[m], miner_address(static_cast<unsigned>(80 + m)), nth_template(0)));
    }

    // Per miner: the time from a JOB frame's arrival to the last byte of its
    // block, and from the first RESULT of a pair to the second.
    std::vector<std::vector<std::chrono::microseconds>> block_waits(k_miners);
    std::vector<std::vector<std::chrono::microseconds>> result_waits(k_miners);
    std::atomic<std::size_t> failures{0};
    std::atomic<std::size_t> jobs_taken{0};
    std::vector<std::thread> threads;
    for (std::size_t m = 0; m < k_miners; m++) {
        threads.emplace_back([&, m] {
            MinerClient &miner = miners[m];
            auto fail = [&] { failures++; };
            id32 job_id = job_id_of(nth_template(0));
            // Nonces of their own: a proof another miner already sent is
            // answered as a replay.
            std::uint64_t nonce = (static_cast<std::uint64_t>(m) << 32) + 1;
            // Like an active miner: a SUBMIT, and the next as soon as it is
            // answered; JOBs arrive in between. The SUBMIT is answered 1, or
            // 2 when a JOB overtook it.
            for (std::size_t jobs = 0; jobs < k_jobs;) {
                if (!miner.send(submit_frame(job_id, nonce++))) return fail();
                for (bool answered = false; !answered;) {
                    std::optional<bytes> header = miner.recv_exact(8, 30s);
                    if (!header) return fail();
                    if ((*header)[5] == k_type_result) {
                        std::optional<std::uint32_t> status = result_status(miner, *header);
                        if (status != 1u && status != 2u) return fail();
                        answered = true;
                        continue;
                    }
                    std::optional<bytes> rest = miner.recv_exact(108, 10s);
                    if (!rest || (*header)[5] != k_type_job) return fail();
                    auto head_at = steady::now();
                    std::optional<bytes> block = miner.recv_exact(400, 10s);
                    if (!block) return fail();
                    block_waits[m].push_back(since(head_at));
                    bytes job = *header;
                    job.insert(job.end(), rest->begin(), rest->end());
                    job.insert(job.end(), block->begin(), block->end());
                    jobs++;
                    if (job != oracle_job(nth_template(jobs))) return fail();
                    job_id = job_id_of(nth_template(jobs));
                    jobs_taken++;
                }
            }
            // Then pairs of SUBMITs in one segment, the current job (1) and
            // one that never was (2), each pair once the last is answered.
            id32 never = job_id;
            never[0] ^= 0x01;
            for (std::size_t n = 0; n < k_pairs; n++) {
                bytes pair = submit_frame(job_id, nonce++);
                bytes second = submit_frame(never, nonce++);
                pair.insert(pair.end(), second.begin(), second.end());
                if (!miner.send(pair)) return fail();
                std::optional<std::uint32_t> first = miner.recv_result(10s);
                auto first_at = steady::now();
                if (first != 1u || miner.recv_result(10s) != 2u) return fail();
                result_waits[m].push_back(since(first_at));
            }
        });
    }
    for (std::size_t n = 1; n <= k_jobs; n++) {
        serve(nth_template(n));
        // The next template only once every miner has this JOB.
        auto deadline = steady::now() + 30s;
        while (jobs_taken.load() < n * k_miners && failures.load() == 0 &&
               steady::now() < deadline) {
            std::this_thread::sleep_for(5ms);  // watching the miners' progress, not synchronising
        }
        if (jobs_taken.load() < n * k_miners) {
            ADD_FAILURE() << "JOB " << n << " not taken by every miner";
            break;
        }
    }
    for (std::thread &t : threads) t.join();
    ASSERT_EQ(failures.load(), 0u) << server_.describe();

    auto report = [](const char *what, std::vector<std::vector<std::chrono::microseconds>> waits) {
        std::vector<std::chrono::microseconds> all;
        for (const auto &w : waits) all.insert(all.end(), w.begin(), w.end());
        std::sort(all.begin(), all.end());
        std::size_t stalls = static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [](auto w) { return w > k_stall; }));
        std::printf("%s: %zu samples, median %lld us, p90 %lld us, max %lld us, %zu over %lld ms\n",
                    what, all.size(), static_cast<long long>(all[all.size() / 2].count()),
                    static_cast<long long>(all[all.size() * 9 / 10].count()),
                    static_cast<long long>(all.back().count()), stalls,
                    static_cast<long long>(k_stall.count()));
        return stalls;
    };
    EXPECT_LE(report("JOB block after its frame", block_waits), k_stalls_allowed);
    EXPECT_LE(report("second RESULT after the first", result_waits), k_stalls_allowed);
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

// SUBMITs that reach the server together are answered together: their
// RESULTs are handed over in order and leave in one go once the last frame
// at hand is handled, even when that frame has no answer of its own (a
// HASH_PROGRESS) or is not whole yet. Held back for a later send instead,
// they would leave only when the kernel's probe timer fires, at least
// 200 ms later. Each round first lines the miner up with the server's tick
// (a lone SUBMIT answered), so the batch is read one tick (250 ms) after
// that answer and its first RESULT follows at once; a few slow rounds on a
// busy machine are allowed, never a pattern.
TEST_F(MinersDelivery, ResultsOfFramesThatArriveTogetherLeaveAtOnce) {
    constexpr auto k_held = std::chrono::milliseconds(400);
    constexpr std::size_t k_rounds = 6;
    constexpr std::size_t k_slow_allowed = 2;
    answer_proofs_above_target();
    ASSERT_TRUE(start_with(nth_template(0)));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(90), nth_template(0)));
    const id32 job_id = job_id_of(nth_template(0));
    const bytes progress = hash_progress_frame(job_id, 1000, 1000);
    struct Case {
        const char *name;
        std::size_t submits;
        bool progress_last;
        std::size_t partial_bytes;  // of one more SUBMIT, whose rest follows later
    };
    const Case cases[] = {
        {"SUBMITs only", 3, false, 0},
        {"SUBMITs then a HASH_PROGRESS", 3, true, 0},
        {"SUBMITs then part of a SUBMIT", 3, false, 20},
        {"one SUBMIT then a HASH_PROGRESS", 1, true, 0},
    };
    std::uint64_t nonce = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t slow = 0;
        for (std::size_t round = 0; round < k_rounds; round++) {
            ASSERT_TRUE(miner.send(submit_frame(job_id, nonce++)));
            ASSERT_EQ(miner.recv_result(10s), 1u) << server_.describe();
            auto lined_up = steady::now();
            bytes batch;
            for (std::size_t i = 0; i < c.submits; i++) {
                bytes submit = submit_frame(job_id, nonce++);
                batch.insert(batch.end(), submit.begin(), submit.end());
            }
            if (c.progress_last) batch.insert(batch.end(), progress.begin(), progress.end());
            bytes last = submit_frame(job_id, nonce++);
            batch.insert(batch.end(), last.begin(), last.begin() + c.partial_bytes);
            ASSERT_TRUE(miner.send(batch));
            for (std::size_t i = 0; i < c.submits; i++) {
                ASSERT_EQ(miner.recv_result(10s), 1u) << "RESULT " << i << "\n"
                                                      << server_.describe();
                if (i == 0 && since(lined_up) > k_held) slow++;
            }
            if (c.partial_bytes > 0) {
                ASSERT_TRUE(miner.send(bytes(last.begin() + c.partial_bytes, last.end())));
                ASSERT_EQ(miner.recv_result(10s), 1u) << server_.describe();
            }
        }
        EXPECT_LE(slow, k_slow_allowed)
            << "first RESULT of a batch over " << k_held.count() << " ms after the tick";
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

}  // namespace
}  // namespace vek_test
