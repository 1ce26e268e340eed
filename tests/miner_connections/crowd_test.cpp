// Many connections at once: hundreds of miners that all register and all
// receive every JOB, and hundreds of connections that send nothing or half
// a frame without holding up anybody else.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

class MinersCrowd : public MinerServerTest {};

TEST_F(MinersCrowd, FiveHundredTwentyMinersAllReceiveEveryJob) {
    constexpr std::size_t k_miners = 520;
    ASSERT_TRUE(allow_descriptors(4096));
    const bytes first = simple_template(0x51, 600);
    const bytes second = simple_template(0x52, 900);
    ASSERT_TRUE(start_with(first));

    std::vector<MinerClient> miners(k_miners);
    for (std::size_t i = 0; i < k_miners; i++) {
        ASSERT_TRUE(miners[i].connect()) << "miner " << i;
        ASSERT_TRUE(miners[i].send(address_frame(miner_address(static_cast<unsigned>(1000 + i)))))
            << "miner " << i;
    }
    ASSERT_TRUE(server_.wait_for_line("CLIENT connected; clients=520."));
    const bytes want_first = oracle_job(first);
    for (std::size_t i = 0; i < k_miners; i++) {
        std::optional<bytes> job = recv_job_bytes(miners[i]);
        ASSERT_TRUE(job.has_value()) << "miner " << i << "\n" << server_.describe();
        ASSERT_TRUE(same_bytes(*job, want_first)) << "miner " << i;
    }
    EXPECT_EQ(count_prefix("CLIENT address registered:"), k_miners);

    serve(second);
    const bytes want_second = oracle_job(second);
    for (std::size_t i = 0; i < k_miners; i++) {
        std::optional<bytes> job = recv_job_bytes(miners[i]);
        ASSERT_TRUE(job.has_value()) << "miner " << i << "\n" << server_.describe();
        ASSERT_TRUE(same_bytes(*job, want_second)) << "miner " << i;
    }
    // A JOB is logged right after it is sent: wait for the last line.
    ASSERT_TRUE(server_.wait_for_count(job_sent_line(second), k_miners));
    EXPECT_EQ(server_.count(job_sent_line(first)), k_miners);
    EXPECT_EQ(server_.count(job_sent_line(second)), k_miners);
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("520"));
}

TEST_F(MinersCrowd, SilentAndHalfFrameConnectionsCostNothing) {
    constexpr std::size_t k_silent = 300;
    constexpr std::size_t k_halves = 300;
    ASSERT_TRUE(allow_descriptors(4096));
    const bytes first = simple_template(0x53);
    const bytes second = simple_template(0x54);
    ASSERT_TRUE(start_with(first));

    std::vector<MinerClient> silent(k_silent);
    for (std::size_t i = 0; i < k_silent; i++) {
        ASSERT_TRUE(silent[i].connect()) << "silent " << i;
    }
    // Halves of ADDRESS frames: some stop inside the header, some inside the
    // text; a third of them stop inside a SUBMIT's header.
    std::vector<MinerClient> halves(k_halves);
    std::vector<bytes> frames(k_halves);
    std::vector<std::size_t> cut(k_halves);
    for (std::size_t i = 0; i < k_halves; i++) {
        frames[i] = i % 3 == 2 ? submit_frame(fill_id(0x77), i)
                               : address_frame(miner_address(static_cast<unsigned>(2000 + i)));
        cut[i] = i % 3 == 0 ? 38 : 5;
        ASSERT_TRUE(halves[i].connect()) << "half " << i;
        ASSERT_TRUE(halves[i].send(
            bytes(frames[i].begin(), frames[i].begin() + static_cast<std::ptrdiff_t>(cut[i]))));
    }
    accepted_ = k_silent + k_halves;
    ASSERT_TRUE(server_.wait_for_line("CLIENT connected; clients=600."));

    // A miner arriving after them all is served as if they were not there.
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(60), first));
    ASSERT_TRUE(miner.send(submit_frame(fill_id(0xee), 1)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));
    ASSERT_TRUE(miner.send(submit_frame(job_id_of(first), 1)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));
    serve(second);
    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(second)));

    // Their partial frames were kept all along: finishing a few ADDRESS
    // frames registers them now, and they get the current JOB.
    for (std::size_t i : {0u, 1u, 3u, 298u}) {
        ASSERT_TRUE(halves[i].send(
            bytes(frames[i].begin() + static_cast<std::ptrdiff_t>(cut[i]), frames[i].end())));
        ASSERT_TRUE(server_.wait_for_line(
            "CLIENT address registered: " + miner_address(static_cast<unsigned>(2000 + i)) + "."));
        std::optional<bytes> late = recv_job_bytes(halves[i]);
        ASSERT_TRUE(late.has_value()) << "half " << i;
        EXPECT_TRUE(same_bytes(*late, oracle_job(second))) << "half " << i;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u) << server_.describe();
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("601"));
}

}  // namespace
}  // namespace vek_test
