// Descriptors: the server takes every descriptor its hard limit allows at
// startup, whatever soft limit it was started with, and when even that is
// used up, connections wait in the listener's queue (one warning per tick)
// until miners leave.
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

TEST_F(MinersDescriptors, ExhaustedLimitLeavesConnectionsQueuedUntilMinersLeave) {
    constexpr std::size_t k_miners = 40;
    ASSERT_TRUE(start_with(simple_template(0x92)));
    // Only now, after the raise at startup: the server can hold 32 descriptors.
    rlimit tight{32, 32};
    ASSERT_EQ(prlimit(server_.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<MinerClient> miners(k_miners);
    for (std::size_t i = 0; i < k_miners; i++) {
        ASSERT_TRUE(miners[i].connect()) << "miner " << i;
    }
    ASSERT_TRUE(server_.wait_for_line("WARN accept failed: errno=24."));
    std::size_t held = count_prefix("CLIENT connected;");
    ASSERT_LT(held, k_miners);
    ASSERT_GE(held, 10u);
    // Another tick, another warning; nobody is dropped meanwhile.
    ASSERT_TRUE(server_.wait_for_count("WARN accept failed: errno=24.", 2));
    EXPECT_EQ(count_prefix("CLIENT connected;"), held);

    // The first miners were accepted first; as they leave, the waiting
    // ones come in.
    for (std::size_t i = 0; i < k_miners - held; i++) {
        miners[i].close();
    }
    ASSERT_TRUE(wait_prefix_count("CLIENT connected;", k_miners));
    EXPECT_EQ(count_prefix("CLIENT disconnected: peer closed;"), k_miners - held);
}

}  // namespace
}  // namespace vek_test
