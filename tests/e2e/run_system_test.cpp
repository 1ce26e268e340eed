// tools/run-system.sh, the script behind `make run`, run as a user runs it
// but inside the sandbox: its own loopback for the fixed ports, and its run
// folder (configuration and logs) in the sandbox's memory.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "program_process.h"
#include "sandbox.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded machine and sanitizers slow start-up and mining.
constexpr std::chrono::milliseconds k_wait = 120s;

class RunSystem : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(enter_sandbox());
        run_dir_ = sandbox_files_dir() + "/run";
        ASSERT_EQ(mkdir(run_dir_.c_str(), 0755), 0);
    }

    // The script with an easy difficulty (a block within a second or so) and
    // a [summary] every second.
    ::testing::AssertionResult start_script() {
        return script_.start("/usr/bin/env",
                             {"STATUS_SECONDS=1", "NODE_DIFFICULTY=2000000", "RUN_DIR=" + run_dir_,
                              "bash", VEK_SOURCE_DIR "/tools/run-system.sh", VEK_BUILD_DIR});
    }

    std::string run_dir_;
    ProgramProcess script_{"run-system"};
};

// A chain node of one's own that already holds port 18444 once made the
// script refuse to start; with CHAIN=HOST:PORT it uses that node, starts no
// vek-devnode and leaves the node running when it stops.
TEST_F(RunSystem, ChainVariableUsesARunningNodeOnTheNodePort) {
    ProgramProcess node{"own-devnode"};
    ASSERT_TRUE(node.start(VEK_BUILD_DIR "/vek-devnode",
                           {"--listen", "127.0.0.1:18444", "--difficulty", "2000000"}));
    ASSERT_TRUE(node.wait_for_text("LISTEN devnode on 127.0.0.1:18444", 1, k_wait));
    ASSERT_TRUE(script_.start(
        "/usr/bin/env", {"STATUS_SECONDS=1", "RUN_DIR=" + run_dir_, "CHAIN=127.0.0.1:18444", "bash",
                         VEK_SOURCE_DIR "/tools/run-system.sh", VEK_BUILD_DIR}));
    ASSERT_TRUE(script_.wait_for_text("[run] Ctrl-C stops both", 1, k_wait));
    ASSERT_TRUE(script_.wait_for_text(" Chain result=0 response=", 1, k_wait));
    std::string summary;
    ASSERT_TRUE(script_.wait_for_line_with("[summary] up ", &summary, k_wait));
    EXPECT_NE(summary.find("| node 127.0.0.1:18444 up "), std::string::npos) << summary;

    ASSERT_TRUE(script_.signal(SIGINT));
    EXPECT_EQ(script_.wait_exit(k_wait), 0) << script_.describe();
    std::string out = script_.stdout_text();
    EXPECT_NE(out.find("[run] chain node: 127.0.0.1:18444 (CHAIN)"), std::string::npos) << out;
    EXPECT_EQ(out.find("[node]"), std::string::npos) << out;
    EXPECT_EQ(out.find("vek-devnode exited"), std::string::npos) << out;
    EXPECT_NE(out.find("[run] vek-stratum exited with status 0"), std::string::npos) << out;
    // The run's configuration is its own file; run/config.json is not written.
    struct stat st {};
    EXPECT_EQ(stat((run_dir_ + "/config.json").c_str(), &st), -1);
    EXPECT_EQ(stat((run_dir_ + "/chain-config.json").c_str(), &st), 0);
    // The node is the user's: still running after the script stopped.
    EXPECT_TRUE(node.signal(SIGINT));
    EXPECT_EQ(node.wait_exit(k_wait), 0) << node.describe();
}

// A CHAIN value that is not HOST:PORT stops the script before anything starts.
TEST_F(RunSystem, ChainVariableThatIsNotHostAndPortIsRefused) {
    ASSERT_TRUE(
        script_.start("/usr/bin/env", {"RUN_DIR=" + run_dir_, "CHAIN=127.0.0.1", "bash",
                                       VEK_SOURCE_DIR "/tools/run-system.sh", VEK_BUILD_DIR}));
    EXPECT_EQ(script_.wait_exit(k_wait), 1) << script_.describe();
    EXPECT_NE(script_.stderr_text().find("CHAIN must be HOST:PORT"), std::string::npos)
        << script_.describe();
}

TEST_F(RunSystem, MinesThenStopsInOrderOnSigintWithStatus0) {
    ASSERT_TRUE(start_script());
    ASSERT_TRUE(script_.wait_for_text("[run] Ctrl-C stops all three", 1, k_wait));
    // The node's and the server's view of a block, and the summary line.
    ASSERT_TRUE(script_.wait_for_text("BLOCK found height=1 ", 1, k_wait));
    ASSERT_TRUE(script_.wait_for_text(" Chain result=0 response=", 1, k_wait));
    std::string summary;
    ASSERT_TRUE(script_.wait_for_line_with("[summary] up ", &summary, k_wait));
    EXPECT_NE(summary.find("| node 127.0.0.1:18444 "), std::string::npos) << summary;
    EXPECT_NE(summary.find("| miners 1, "), std::string::npos) << summary;

    ASSERT_TRUE(script_.signal(SIGINT));
    EXPECT_EQ(script_.wait_exit(k_wait), 0) << script_.describe();
    std::string out = script_.stdout_text();
    size_t miner = out.find("[run] vek-miner exited with status 0");
    size_t server = out.find("[run] vek-stratum exited with status 0");
    size_t node = out.find("[run] vek-devnode exited with status 0");
    ASSERT_NE(miner, std::string::npos) << out;
    ASSERT_NE(server, std::string::npos) << out;
    ASSERT_NE(node, std::string::npos) << out;
    EXPECT_LT(miner, server);
    EXPECT_LT(server, node);
    EXPECT_NE(out.find("[run] stopped in order"), std::string::npos);
    // Shares are counted, not shown: they are in the server's own log only.
    EXPECT_EQ(out.find("CLIENT qualifying share"), std::string::npos);
    std::ifstream log(run_dir_ + "/stratum.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("CLIENT submit nonce="), std::string::npos);
    EXPECT_NE(text.find("STOP complete."), std::string::npos);
}

// The script once started the miner after a server that had already failed
// and reported "running"; the miner, started with SIGINT ignored, then never
// stopped on it. Now the server's failure is named at once, with its lines,
// the node is stopped and the script exits 1 without starting the miner.
TEST_F(RunSystem, ServerThatCannotStartIsNamedAndTheRestStopped) {
    std::ofstream(run_dir_ + "/config.json")
        << R"({"chain_servers":[{"host":"127.0.0.1","port":"18444"}]})";
    ASSERT_TRUE(start_script());
    EXPECT_EQ(script_.wait_exit(k_wait), 1) << script_.describe();
    std::string out = script_.stdout_text();
    EXPECT_NE(
        out.find(
            "[run] vek-stratum ended by itself during start-up, exit status 1; its last lines:"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("[run]   ["), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR unable to load Chain configuration: /etc/vek-stratum/config.json."),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[run] vek-devnode exited with status 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("[miner]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[run] running:"), std::string::npos) << out;
}

}  // namespace
}  // namespace vek_test
