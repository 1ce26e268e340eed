// Descriptors: the server takes every descriptor its hard limit allows at
// startup, whatever soft limit it was started with, and when even that is
// used up but for its reserve, new connections are closed at once (counted
// in a warning) while every registered miner is kept, until miners leave.
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

// The soft and hard "Max open files" of a process, from /proc.
std::optional<std::pair<std::string, std::string>> open_files_limits(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            std::istringstream fields(line.substr(std::string("Max open files").size()));
            std::string soft;
            std::string hard;
            fields >> soft >> hard;
            return std::make_pair(soft, hard);
        }
    }
    return std::nullopt;
}

class MinersDescriptors : public MinerServerTest {};

TEST_F(MinersDescriptors, LowSoftLimitIsRaisedToTheHardLimitAtStartup) {
    constexpr rlim_t k_soft = 64;
    constexpr std::size_t k_miners = 100;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 4 * k_miners) {
        GTEST_SKIP() << "hard descriptor limit " << own.rlim_max << " too low for this test";
    }
    // The server inherits the soft limit of 64; this process takes its own
    // back once the server runs, for the miners' sockets.
    rlimit low = own;
    low.rlim_cur = k_soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    const bytes tmpl = simple_template(0x91);
    ::testing::AssertionResult started = start_with(tmpl);
    rlimit restored = own;
    restored.rlim_cur = std::max<rlim_t>(own.rlim_cur, 4 * k_miners);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &restored), 0);
    ASSERT_TRUE(started);

    auto limits = open_files_limits(server_.pid());
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->first, limits->second) << "soft limit not raised to the hard limit";
    EXPECT_EQ(limits->second, std::to_string(own.rlim_max));
    // The startup lines are those of every start, nothing added.
    EXPECT_TRUE(contains_in_order(
        server_.lines(),
        {"START VEK-Stratum development server.", "LOG /var/log/stratum/stratum.log.",
         "CHAIN config /etc/vek-stratum/config.json.",
         "CHAIN target 127.0.0.1:" + std::to_string(node_.port()) + ".", "CHAIN servers loaded=1.",
         "LISTEN 0.0.0.0:18475 ready.", "TELEMETRY 0.0.0.0:18476 ready."}));
    EXPECT_EQ(server_.lines()[0], "START VEK-Stratum development server.");
    EXPECT_EQ(server_.lines()[6], "TELEMETRY 0.0.0.0:18476 ready.");

    std::vector<MinerClient> miners(k_miners);
    for (std::size_t i = 0; i < k_miners; i++) {
        ASSERT_TRUE(miners[i].connect()) << "miner " << i;
        ASSERT_TRUE(miners[i].send(address_frame(miner_address(static_cast<unsigned>(900 + i)))));
    }
    ASSERT_TRUE(server_.wait_for_line("CLIENT connected; clients=100."));
    for (std::size_t i = 0; i < k_miners; i++) {
        std::optional<bytes> job = recv_job_bytes(miners[i]);
        ASSERT_TRUE(job.has_value()) << "miner " << i << "\n" << server_.describe();
        ASSERT_TRUE(same_bytes(*job, oracle_job(tmpl))) << "miner " << i;
    }
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("100"));
    EXPECT_EQ(count_prefix("WARN accept failed"), 0u);
}

TEST_F(MinersDescriptors, ExhaustedLimitClosesNewConnectionsAtOnceAndKeepsRegisteredMiners) {
    constexpr std::size_t k_first = 40;
    constexpr std::size_t k_more = 5;
    const bytes tmpl = simple_template(0x92);
    ASSERT_TRUE(start_with(tmpl));
    // Only now, after the raise at startup: the server can hold 48
    // descriptors, a reserve of them kept free.
    rlimit tight{48, 48};
    ASSERT_EQ(prlimit(server_.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    // More miners than fit, all at once: those that fit register and get
    // their JOB; the others are closed, none left waiting in the queue.
    std::vector<MinerClient> miners(k_first);
    for (std::size_t i = 0; i < k_first; i++) {
        ASSERT_TRUE(miners[i].connect()) << "miner " << i;
        ASSERT_TRUE(miners[i].send(address_frame(miner_address(static_cast<unsigned>(300 + i)))));
    }
    std::vector<std::size_t> held;
    for (std::size_t i = 0; i < k_first; i++) {
        std::optional<bytes> job = recv_job_bytes(miners[i]);
        if (job) {
            ASSERT_TRUE(same_bytes(*job, oracle_job(tmpl))) << "miner " << i;
            held.push_back(i);
        } else {
            EXPECT_TRUE(miners[i].wait_closed(0ms))
                << "miner " << i << " neither served nor closed";
        }
    }
    ASSERT_LT(held.size(), k_first);
    ASSERT_GE(held.size(), 10u);
    EXPECT_EQ(count_prefix("CLIENT address registered:"), held.size());

    // With every connection registered, a newcomer is closed at once (and
    // counted in a warning) rather than left in the listener's queue.
    std::vector<MinerClient> more(k_more);
    for (std::size_t i = 0; i < k_more; i++) {
        ASSERT_TRUE(more[i].connect()) << "late miner " << i;
        ASSERT_TRUE(more[i].send(address_frame(miner_address(static_cast<unsigned>(400 + i)))));
    }
    for (std::size_t i = 0; i < k_more; i++) {
        EXPECT_TRUE(more[i].wait_closed()) << "late miner " << i;
    }
    ASSERT_TRUE(server_.wait_for_text("WARN descriptor reserve reached; closed "));
    EXPECT_EQ(count_prefix("WARN accept failed"), 0u);
    EXPECT_EQ(count_prefix("CLIENT address registered:"), held.size());
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>(std::to_string(held.size())));

    // Two miners leave; two newcomers take their places.
    miners[held[0]].close();
    miners[held[1]].close();
    ASSERT_TRUE(wait_prefix_count("CLIENT disconnected: peer closed;", 2));
    MinerClient newcomers[2];
    ASSERT_TRUE(join(newcomers[0], miner_address(500), tmpl));
    ASSERT_TRUE(join(newcomers[1], miner_address(501), tmpl));
    // Every miner that was served is still served.
    for (std::size_t k = 2; k < held.size(); k++) {
        ASSERT_TRUE(miners[held[k]].send(submit_frame(job_id_of(tmpl), k)));
        EXPECT_EQ(miners[held[k]].recv_result(), std::optional<std::uint32_t>(1)) << "miner " << k;
    }
}

}  // namespace
}  // namespace vek_test
