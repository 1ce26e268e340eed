// One miner streaming frames as fast as its socket takes them: it gets a
// bounded share of each tick, so another miner's RESULTs and the telemetry
// answer keep coming within a tick or two, and every one of its own frames
// is still handled, in order, over the ticks that follow.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

// Far beyond a tick (250 ms) and the time the tick's own work takes, far
// below the seconds a stream holds up a server that reads it to the end.
constexpr auto k_latency_bound = std::chrono::milliseconds(1000);
// How long the stream runs while the other miner and telemetry are timed.
constexpr auto k_flood_time = std::chrono::seconds(4);
// Each chunk: this many HASH_PROGRESS frames, then one SUBMIT.
constexpr std::size_t k_progress_per_chunk = 63;

// Whether the SUBMIT closing chunk n names a stale job (RESULT status 2)
// rather than the current one (status 1): a fixed, irregular pattern, so
// a RESULT lost, doubled or out of place shows.
bool stale_in_chunk(std::size_t n) {
    return ((n * 2654435761u) >> 13 & 1u) != 0;
}

class MinersFlood : public MinerServerTest {};

TEST_F(MinersFlood, StreamingMinerHoldsUpNobodyAndKeepsItsOrder) {
    // Half the SUBMITs of the current job meet the share target and go to
    // the node, which answers them with status 7: both miners work, so the
    // limit on refused proofs leaves them alone, and every SUBMIT of the
    // current job is answered 1.
    const bytes tmpl = working_template(0x61);
    answer_proofs_above_target();
    ASSERT_TRUE(start_with(tmpl));
    MinerClient flooder;
    ASSERT_TRUE(join(flooder, miner_address(70), tmpl));
    MinerClient other;
    ASSERT_TRUE(join(other, miner_address(71), tmpl));
    // Keeps what waits in front of the server small, so the backlog left at
    // the end drains in a few seconds.
    int small = 64 * 1024;
    ASSERT_EQ(setsockopt(flooder.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

    const id32 current = job_id_of(tmpl);
    id32 stale = current;
    stale[31] ^= 0x01;

    std::atomic<bool> stop{false};
    std::atomic<std::size_t> chunks_sent{0};
    std::atomic<bool> send_failed{false};
    std::thread sender([&] {
        for (std::size_t n = 0; !stop.load(); n++) {
            bytes chunk;
            for (std::size_t k = 0; k < k_progress_per_chunk; k++) {
                bytes frame = hash_progress_frame(current, 1000 + k, 250);
                chunk.insert(chunk.end(), frame.begin(), frame.end());
            }
            bytes submit = submit_frame(stale_in_chunk(n) ? stale : current, n);
            chunk.insert(chunk.end(), submit.begin(), submit.end());
            if (!flooder.send(chunk)) {
                send_failed = true;
                return;
            }
            chunks_sent++;
        }
    });
    // Collects the flooder's RESULTs as raw bytes until `expected` of them
    // are in (set once the sender has stopped) or nothing comes for a while.
    std::atomic<std::size_t> expected{std::numeric_limits<std::size_t>::max()};
    bytes results;
    std::thread reader([&] {
        auto last_byte = steady::now();
        while (results.size() / 12 < expected.load()) {
            bytes got = flooder.recv_available(std::chrono::milliseconds(200));
            if (!got.empty()) {
                results.insert(results.end(), got.begin(), got.end());
                last_byte = steady::now();
            } else if (steady::now() - last_byte > std::chrono::seconds(60)) {
                return;
            }
        }
    });

    // While the stream runs: the other miner's SUBMITs one after another,
    // and a telemetry request after each.
    std::chrono::milliseconds worst_result{0};
    std::chrono::milliseconds worst_telemetry{0};
    std::size_t answered = 0;
    const auto flood_end = steady::now() + k_flood_time;
    // Nonces apart from the stream's: a proof already forwarded is answered
    // as a replay.
    for (std::uint64_t nonce = 1ULL << 40; steady::now() < flood_end; nonce++) {
        auto sent_at = steady::now();
        std::optional<std::uint32_t> status;
        if (other.send(submit_frame(current, nonce))) {
            status = other.recv_result(30s);
        }
        auto result_time =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - sent_at);
        if (status != std::optional<std::uint32_t>(1)) {
            // Not ASSERT: the threads must be stopped and joined first.
            ADD_FAILURE() << "no status 1 RESULT for the other miner\n" << server_.describe();
            break;
        }
        answered++;
        worst_result = std::max(worst_result, result_time);

        auto asked_at = steady::now();
        std::optional<std::string> miners = telemetry_field("miners");
        auto telemetry_time =
            std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - asked_at);
        EXPECT_EQ(miners, std::optional<std::string>("2"));
        worst_telemetry = std::max(worst_telemetry, telemetry_time);
    }
    stop = true;
    sender.join();
    expected = chunks_sent.load();
    reader.join();

    std::printf(
        "stream: %zu chunks of %zu frames; other miner: %zu RESULTs, worst %lld ms; "
        "telemetry worst %lld ms\n",
        chunks_sent.load(), k_progress_per_chunk + 1, answered,
        static_cast<long long>(worst_result.count()),
        static_cast<long long>(worst_telemetry.count()));
    EXPECT_FALSE(send_failed.load());
    EXPECT_LT(worst_result, k_latency_bound) << answered << " RESULTs";
    EXPECT_LT(worst_telemetry, k_latency_bound);
    // The stream went on all along, and every SUBMIT in it was answered, in
    // the order sent.
    ASSERT_GT(chunks_sent.load(), 16u);
    ASSERT_EQ(results.size(), chunks_sent.load() * 12) << server_.describe();
    for (std::size_t n = 0; n < chunks_sent.load(); n++) {
        bytes frame(results.begin() + static_cast<std::ptrdiff_t>(n * 12),
                    results.begin() + static_cast<std::ptrdiff_t>(n * 12 + 12));
        std::uint32_t want = stale_in_chunk(n) ? 2 : 1;
        ASSERT_EQ(parse_result(frame), std::optional<std::uint32_t>(want)) << "RESULT " << n;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

}  // namespace
}  // namespace vek_test
