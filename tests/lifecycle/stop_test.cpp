// Orderly stop of the real program on SIGTERM and SIGINT, and the log file
// that it keeps beside standard output.
#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

const std::vector<std::string> k_closing_lines = {
    "STOP requested.",
    "TELEMETRY port 18476 closed.",
    "LISTEN port 18475 closed.",
    "STOP complete.",
};

struct stop_case {
    const char *name;
    int sig;
    int miners;  // miner connections open when the signal arrives
};

void PrintTo(const stop_case &c, std::ostream *out) {
    *out << c.name;
}

class OrderlyStop : public ::testing::TestWithParam<stop_case> {};

TEST_P(OrderlyStop, ClosesListenersInOrderAndExitsWithStatusZero) {
    const stop_case &c = GetParam();
    VEK_ENTER_SANDBOX();
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));

    std::vector<MinerClient> miners(c.miners);
    for (int i = 0; i < c.miners; i++) {
        ASSERT_TRUE(miners[i].connect()) << "miner " << i;
        ASSERT_TRUE(
            server.wait_for_line("CLIENT connected; clients=" + std::to_string(i + 1) + "."));
    }

    ASSERT_TRUE(server.signal(c.sig));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.no_sanitizer_report());
    EXPECT_EQ(server.stderr_text(), "");

    // Close releases the miners silently, then the listeners; nothing else is
    // logged after the stop request.
    std::vector<std::string> lines = server.lines();
    ASSERT_GE(lines.size(), k_closing_lines.size()) << server.describe();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()), k_closing_lines)
        << server.describe();
    EXPECT_EQ(server.count("STOP requested."), 1u);
    for (const std::string &line : lines) {
        EXPECT_FALSE(line.starts_with("CLIENT disconnected")) << line;
    }
    EXPECT_TRUE(server.lines_well_formed());

    // The log file holds the same lines with the same timestamps, and
    // "STOP complete." is its last line.
    std::vector<std::string> log = server.log_file_raw_lines();
    EXPECT_EQ(log, server.raw_lines());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(strip_timestamp(log.back()), "STOP complete.");

    for (MinerClient &miner : miners) {
        EXPECT_TRUE(miner.wait_closed());
    }
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, OrderlyStop,
                         ::testing::Values(stop_case{"Sigterm", SIGTERM, 0},
                                           stop_case{"Sigint", SIGINT, 0},
                                           stop_case{"SigtermWithMiners", SIGTERM, 2},
                                           stop_case{"SigintWithMiners", SIGINT, 2}),
                         [](const ::testing::TestParamInfo<stop_case> &info) {
                             return std::string(info.param.name);
                         });

// The log file is opened for appending: a second run adds its lines after
// those of the first, which stay as they were.
TEST(LogFile, SecondRunAppendsAfterTheFirst) {
    VEK_ENTER_SANDBOX();
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    std::vector<std::string> expected;
    for (int run = 0; run < 2; run++) {
        ServerProcess server;
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready.")) << "run " << run;
        ASSERT_TRUE(server.signal(SIGINT));
        ASSERT_EQ(server.wait_exit(), 0) << "run " << run;
        std::vector<std::string> own = server.raw_lines();
        expected.insert(expected.end(), own.begin(), own.end());
        EXPECT_EQ(server.log_file_raw_lines(), expected) << "run " << run;
    }
}

}  // namespace
}  // namespace vek_test
