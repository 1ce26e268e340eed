// Failover rehearsal with two vek-devnode chain nodes, as docs/operations.md
// describes it: the server mines on the first node, which was started with
// --drop-after and fails part-way by itself (it closes every connection,
// then accepts each new one and closes it unanswered: up, but useless). The
// server must move to the second node by itself, the miner must keep mining
// without reconnecting, and both logs must tell the story.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "ops_support.h"
#include "program_process.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

constexpr std::chrono::milliseconds k_wait = 120s;
const std::string k_local = "127.0.0.1";
// A share every 200,000 hashes or so: several a second for one thread, and
// blocks (ten times rarer) now and then.
const std::string k_difficulty = "2000000";
// When the first node fails: long enough for the server to connect and the
// miner to have a share accepted there first, even on a loaded machine.
const std::string k_first_node_lifetime = "30";

class FailoverTest : public ::testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(enter_sandbox()); }

    // Starts a node on port (0: any) with extra options; returns its port.
    std::uint16_t start_node(ProgramProcess &node, const std::string &port,
                             const std::vector<std::string> &extra) {
        std::vector<std::string> args{"--listen",   k_local + ":" + port, "--difficulty",
                                      k_difficulty, "--job-interval",     "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        EXPECT_TRUE(node.start(VEK_DEVNODE_BINARY, args));
        std::string line;
        EXPECT_TRUE(node.wait_for_line_with("] LISTEN devnode on ", &line, k_wait));
        std::string found = field_after(line, "port=");
        return found.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(found));
    }

    ProgramProcess first_{"devnode-first"};
    ProgramProcess second_{"devnode-second"};
    ServerProcess server_;
    ProgramProcess miner_{"miner"};
};

TEST_F(FailoverTest, ServerMovesToTheSecondNodeAndTheMinerKeepsMining) {
    const std::uint16_t first = start_node(first_, "0", {"--drop-after", k_first_node_lifetime});
    const std::uint16_t second = start_node(second_, "0", {});
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(write_config(chain_config({{k_local, first}, {k_local, second}})));
    ASSERT_TRUE(server_.start());
    const std::string at_first = "CHAIN RPC connected 127.0.0.1:" + std::to_string(first) + ".";
    ASSERT_TRUE(server_.wait_for_line(at_first, k_wait));

    const std::string address = miner_address(0xfa11);
    ASSERT_TRUE(miner_.start(VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", address,
                                                "--threads", "1", "--progress-seconds", "1"}));
    ASSERT_TRUE(first_.wait_for_text("] SHARE accepted job=", 1, k_wait));
    ASSERT_TRUE(first_.wait_for_text("address=" + address + ".", 1, k_wait));

    // The first node goes bad while the server is working on it.
    ASSERT_TRUE(first_.wait_for_text("] FAULT " + k_first_node_lifetime +
                                         " s after start: closing every connection; dropping "
                                         "every request from now on.",
                                     1, k_wait));

    const std::string at_second = "CHAIN RPC connected 127.0.0.1:" + std::to_string(second) + ".";
    ASSERT_TRUE(server_.wait_for_line(at_second, k_wait));
    // The server leaves the first node on whichever request meets it first:
    // usually the template poll (its first attempt fails on the connection
    // the node closed, the repeat meets the fault), but a block found just
    // then goes out first, fails, and is never repeated.
    const std::string left_by_poll = "CHAIN RPC connection unavailable code=11; work invalidated.";
    const std::string left_by_submit =
        "CHAIN RPC endpoint unavailable after submission; selecting next configured server.";
    const std::vector<std::string> seen = server_.lines();
    const bool by_poll = std::find(seen.begin(), seen.end(), left_by_poll) <
                         std::find(seen.begin(), seen.end(), left_by_submit);
    if (by_poll) {
        EXPECT_TRUE(
            first_.wait_for_text("(method 0x2002): closing the connection unanswered.", 1, k_wait));
    }
    // Mining goes on at the second node, over the miner's first connection.
    ASSERT_TRUE(second_.wait_for_text("] SHARE accepted job=", 1, k_wait));
    ASSERT_TRUE(second_.wait_for_text("address=" + address + ".", 1, k_wait));
    EXPECT_TRUE(contains_in_order(
        server_.lines(),
        {"CHAIN target 127.0.0.1:" + std::to_string(first) + ".", at_first,
         "CLIENT address registered: " + address + ".", by_poll ? left_by_poll : left_by_submit,
         "CHAIN target 127.0.0.1:" + std::to_string(second) + ".", at_second}))
        << server_.describe();
    // The work from the second node went out to the miner.
    std::vector<std::string> lines = server_.lines();
    auto moved = std::find(lines.begin(), lines.end(), at_second);
    EXPECT_NE(std::find_if(moved, lines.end(),
                           [](const std::string &line) {
                               return line.rfind("CLIENT job sent job=", 0) == 0;
                           }),
              lines.end())
        << server_.describe();
    std::size_t disconnected = 0;
    for (const std::string &line : server_.lines())
        disconnected += line.rfind("CLIENT disconnected", 0) == 0;
    EXPECT_EQ(disconnected, 0u) << server_.describe();

    std::optional<std::string> status = http_ok_body(http_get(k_local, 18476, "/status"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(json_value(*status, "chain_port"), std::to_string(second)) << *status;
    EXPECT_EQ(json_value(*status, "chain_connected"), "true") << *status;
    EXPECT_EQ(json_value(*status, "miners"), "1") << *status;

    ASSERT_TRUE(miner_.signal(SIGINT));
    EXPECT_EQ(miner_.wait_exit(k_wait), 0);
    EXPECT_EQ(miner_.stderr_text(), "") << "the miner never lost its connection";
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(k_wait), 0);
    EXPECT_TRUE(server_.no_sanitizer_report());
    for (ProgramProcess *node : {&second_, &first_}) {
        ASSERT_TRUE(node->signal(SIGTERM));
        EXPECT_EQ(node->wait_exit(k_wait), 0);
    }
}

}  // namespace
}  // namespace vek_test
