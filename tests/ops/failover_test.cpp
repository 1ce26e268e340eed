// Failover rehearsal with two vek-devnode chain nodes, as docs/operations.md
// describes it: the server mines on the first node, which was started with
// --drop-after and fails part-way by itself (it closes every connection,
// then accepts each new one and closes it unanswered: up, but useless). The
// server must move to the second node by itself, the miner must keep mining
// without reconnecting, and both logs must tell the story.
#include <signal.h>

#include <algorithm>
#include <map>
#include <sstream>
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

    // vek-miner, one thread, against the server's miner port.
    ::testing::AssertionResult start_miner(const std::string &address) {
        return miner_.start(VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", address,
                                               "--threads", "1", "--progress-seconds", "1"});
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
    ASSERT_TRUE(start_miner(address));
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

// The chain counters of the packaged mtail program over the server's own
// log, read once by mtail: "name value" for every series it prints.
std::map<std::string, std::string> chain_counters() {
    std::string output;
    const std::string mtail = find_program("mtail");
    EXPECT_TRUE(
        run_command({mtail, "--one_shot", "--one_shot_format", "prometheus", "--progs",
                     VEK_SOURCE_DIR "/packaging/mtail", "--logs", "/var/log/stratum/stratum.log"},
                    60s, &output));
    std::map<std::string, std::string> counters;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        for (const char *name :
             {"vek_stratum_chain_failovers_total", "vek_stratum_chain_retries_total"}) {
            if (line.rfind(std::string(name) + "{", 0) == 0) {
                counters[name] = line.substr(line.rfind(' ') + 1);
            }
        }
    }
    return counters;
}

std::size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    std::size_t n = 0;
    for (const std::string &line : lines) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A lone node away for half a minute is retried, not failed over from: the
// failover counter stays at 0 and the retries count the outage, while the
// miner keeps its connection and mines again the moment the node is back.
// With two nodes, the first stopped, the change of node is one failover.
TEST_F(FailoverTest, FailoversCountChangesOfNodeAndRetriesCountANodeAway) {
    if (find_program("mtail").empty()) {
        GTEST_SKIP()
            << "mtail is missing (Debian package mtail; tools/install-deps.sh installs it)";
    }
    const std::uint16_t port = start_node(first_, "0", {});
    ASSERT_NE(port, 0);
    ASSERT_TRUE(write_config(chain_config({{k_local, port}})));
    ASSERT_TRUE(server_.start());
    const std::string connected = "CHAIN RPC connected 127.0.0.1:" + std::to_string(port) + ".";
    ASSERT_TRUE(server_.wait_for_line(connected, k_wait));
    const std::string address = miner_address(0xfa12);
    ASSERT_TRUE(start_miner(address));
    ASSERT_TRUE(first_.wait_for_text("] SHARE accepted job=", 1, k_wait));

    ASSERT_TRUE(first_.signal(SIGTERM));
    EXPECT_EQ(first_.wait_exit(k_wait), 0);
    // About one selection of the same node per second while it is away.
    const std::string target = "CHAIN target 127.0.0.1:" + std::to_string(port) + ".";
    ASSERT_TRUE(server_.wait_for_count(target, 31, k_wait)) << server_.describe();
    ProgramProcess back{"devnode-back"};
    ASSERT_EQ(start_node(back, std::to_string(port), {}), port);
    ASSERT_TRUE(server_.wait_for_count(connected, 2, k_wait));
    ASSERT_TRUE(back.wait_for_text("] SHARE accepted job=", 1, k_wait));
    const std::vector<std::string> lines = server_.lines();
    EXPECT_EQ(count_prefix(lines, "CLIENT disconnected"), 0u) << server_.describe();
    const std::size_t selections = count_prefix(lines, "CHAIN target ");
    std::map<std::string, std::string> counters = chain_counters();
    EXPECT_EQ(counters["vek_stratum_chain_failovers_total"], "0");
    EXPECT_EQ(counters["vek_stratum_chain_retries_total"], std::to_string(selections - 1));
    EXPECT_GE(selections, 31u);

    // A second node now, listed after the first; the first goes away and
    // the server moves once.
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(k_wait), 0);
    EXPECT_TRUE(server_.no_sanitizer_report());
    const std::uint16_t other = start_node(second_, "0", {});
    ASSERT_NE(other, 0);
    ASSERT_TRUE(write_config(chain_config({{k_local, port}, {k_local, other}})));
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.wait_for_line(connected, k_wait));
    ASSERT_TRUE(back.signal(SIGTERM));
    EXPECT_EQ(back.wait_exit(k_wait), 0);
    ASSERT_TRUE(server_.wait_for_line(
        "CHAIN RPC connected 127.0.0.1:" + std::to_string(other) + ".", k_wait));
    counters = chain_counters();
    // The log holds both runs; the restart's first selection is no failover.
    EXPECT_EQ(counters["vek_stratum_chain_failovers_total"], "1");
    EXPECT_EQ(counters["vek_stratum_chain_retries_total"], std::to_string(selections - 1));

    ASSERT_TRUE(miner_.signal(SIGINT));
    miner_.wait_exit(k_wait);
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(k_wait), 0);
    EXPECT_TRUE(server_.no_sanitizer_report());
    ASSERT_TRUE(second_.signal(SIGTERM));
    EXPECT_EQ(second_.wait_exit(k_wait), 0);
}

}  // namespace
}  // namespace vek_test
