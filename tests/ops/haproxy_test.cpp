// Two servers behind HAProxy, as docs/examples/haproxy.cfg sets it up. Each
// server is a host of its own (a network and mount namespace: the ports and
// paths are fixed), joined to the test's own namespace by a veth pair:
//
//   test namespace: vek-devnode 0.0.0.0:18444, HAProxy 127.0.0.1:18475,
//                   the miners; 10.0.0.1 on both veth ends
//   host A: 10.0.0.11, server A        host B: 10.0.0.12, server B
//
// HAProxy runs the example's defaults, frontend and backend as shipped
// (leastconn, health checks on GET /status); only its global section, which
// names system paths and a user, is the test's own. Miners connect through
// HAProxy: both servers get miners, every miner mines; server B stops on
// SIGTERM and its miners come back through HAProxy on server A.
#include <signal.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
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

// Generous: four miners, two servers, a node and HAProxy share a loaded
// machine, and under the sanitizers everything is several times slower.
constexpr std::chrono::milliseconds k_wait = 120s;
constexpr std::chrono::milliseconds k_poll = 200ms;
constexpr int k_miners = 4;
const std::string k_gateway = "10.0.0.1";  // the test namespace's end of both links
// Shares (a tenth of a block's hashes) come every second or so per miner
// thread in a plain build; blocks every few seconds among the four.
const std::string k_difficulty = "20000000";

struct instance {
    std::string name;     // as in the example's backend
    std::string address;  // its end of the link
    std::string link;     // the test namespace's end of the link
    NsHost host;
    std::unique_ptr<ProgramProcess> server;
};

class ScaleOutTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(enter_sandbox());
        stats_socket_ = sandbox_files_dir() + "/haproxy.sock";
        haproxy_ = find_program("haproxy");
        ip_ = find_program("ip");
        if (haproxy_.empty() || ip_.empty() || find_program("nsenter").empty()) {
            GTEST_SKIP() << "needs haproxy (Debian package haproxy), ip (iproute2) and nsenter "
                            "(util-linux); tools/install-deps.sh installs them";
        }
    }

    // One host for a server: its namespace, the link to the test namespace
    // with a /32 route each way, and the server itself.
    void start_instance(instance &in) {
        ASSERT_TRUE(in.host.start(chain_config({{k_gateway, 18444}})));
        const std::string pid = std::to_string(in.host.pid());
        ASSERT_TRUE(run_command(
            {ip_, "link", "add", in.link, "type", "veth", "peer", "name", "eth0", "netns", pid}));
        ASSERT_TRUE(run_command(
            {ip_, "address", "add", k_gateway, "peer", in.address + "/32", "dev", in.link}));
        ASSERT_TRUE(run_command({ip_, "link", "set", in.link, "up"}));
        ASSERT_TRUE(run_command(in.host.command(
            {ip_, "address", "add", in.address, "peer", k_gateway + "/32", "dev", "eth0"})));
        ASSERT_TRUE(run_command(in.host.command({ip_, "link", "set", "eth0", "up"})));
        in.server = std::make_unique<ProgramProcess>("server-" + in.name);
        ASSERT_TRUE(in.server->start(find_program("nsenter"), in.host.enter(VEK_BINARY)));
        ASSERT_TRUE(in.server->wait_for_text("] TELEMETRY 0.0.0.0:18476 ready.", 1, k_wait));
        ASSERT_TRUE(
            in.server->wait_for_text("] CHAIN RPC connected " + k_gateway + ":18444.", 1, k_wait));
    }

    // The example's configuration below a global section of the test's own.
    std::string haproxy_config() {
        std::ifstream in(std::string(VEK_SOURCE_DIR) + "/docs/examples/haproxy.cfg");
        std::stringstream text;
        text << in.rdbuf();
        std::string example = text.str();
        std::size_t defaults = example.find("\ndefaults\n");
        EXPECT_NE(defaults, std::string::npos) << "no defaults section in the example";
        // The TLS frontend, last, needs a certificate: tls_edge_test.cpp runs it.
        std::size_t tls = example.find("\nfrontend stratum_tls\n");
        return "global\n    log stdout format raw local0 info\n    stats socket " + stats_socket_ +
               " mode 600 level admin\n    maxconn 1000\n" +
               example.substr(defaults, tls == std::string::npos ? tls : tls - defaults + 1);
    }

    // HAProxy's view of each server of the backend: name -> "STATUS sessions".
    std::map<std::string, std::string> backend_state() {
        std::map<std::string, std::string> state;
        std::optional<std::string> csv = unix_socket_exchange(stats_socket_, "show stat\n");
        if (!csv) return state;
        std::istringstream lines(*csv);
        std::string line;
        std::vector<std::string> header;
        while (std::getline(lines, line)) {
            std::vector<std::string> cells;
            std::istringstream row(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
            for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
            if (line.rfind("# ", 0) == 0) {
                header = cells;
                continue;
            }
            std::map<std::string, std::string> named;
            for (std::size_t i = 0; i < cells.size() && i < header.size(); i++)
                named[header[i]] = cells[i];
            if (named["pxname"] == "stratum_servers" && named["svname"] != "BACKEND") {
                state[named["svname"]] = named["status"] + " sessions=" + named["scur"];
            }
        }
        return state;
    }

    ::testing::AssertionResult wait_state(const std::string &server, const std::string &status) {
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        std::map<std::string, std::string> state;
        while (std::chrono::steady_clock::now() < deadline) {
            state = backend_state();
            if (state[server].rfind(status + " ", 0) == 0) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(k_poll);
        }
        std::string shown;
        for (const auto &[name, text] : state) shown += " " + name + ": " + text + ";";
        return ::testing::AssertionFailure()
               << "HAProxy never showed " << server << " " << status << ":" << shown << "\n"
               << haproxy_process_.describe();
    }

    // Which instance logged the miner's registration, counting only
    // registrations after the first `skip` of them.
    int registered_on(const std::string &address, std::size_t skip_a = 0, std::size_t skip_b = 0) {
        std::size_t counts[2] = {0, 0};
        for (int i = 0; i < 2; i++) {
            for (const std::string &line : instances_[i].server->lines()) {
                if (line.ends_with("] CLIENT address registered: " + address + ".")) counts[i]++;
            }
        }
        if (counts[0] > skip_a) return 0;
        if (counts[1] > skip_b) return 1;
        return -1;
    }

    // The miner's latest "accepted N" figure; 0 before its first status line.
    static unsigned long long accepted(const ProgramProcess &miner) {
        unsigned long long last = 0;
        for (const std::string &line : miner.lines()) {
            std::string n = field_after(line, "  accepted ");
            if (!n.empty()) last = std::stoull(n);
        }
        return last;
    }

    static std::size_t count_lines(const ProgramProcess &program, const std::string &text) {
        std::size_t n = 0;
        for (const std::string &line : program.lines()) n += line.find(text) != std::string::npos;
        return n;
    }

    std::string describe_state() {
        std::string text;
        for (const auto &[name, state] : backend_state()) text += "  " + name + ": " + state + "\n";
        return text;
    }

    std::string haproxy_;  // the program's path
    std::string ip_;
    std::string stats_socket_;  // in the sandbox's files directory
    // Declared in start order, so a failed test's destructors stop the
    // miners first and the node last.
    ProgramProcess node_{"devnode"};
    instance instances_[2] = {{"stratum-a", "10.0.0.11", "vek-a", {}, nullptr},
                              {"stratum-b", "10.0.0.12", "vek-b", {}, nullptr}};
    ProgramProcess haproxy_process_{"haproxy"};
    std::vector<std::unique_ptr<ProgramProcess>> miners_;
};

TEST_F(ScaleOutTest, MinersSpreadOverBothServersAndMoveWhenOneStops) {
    ASSERT_TRUE(node_.start(VEK_DEVNODE_BINARY, {"--listen", "0.0.0.0:18444", "--difficulty",
                                                 k_difficulty, "--job-interval", "0"}));
    ASSERT_TRUE(node_.wait_for_text("] LISTEN devnode on ", 1, k_wait));
    for (instance &in : instances_) {
        ASSERT_NO_FATAL_FAILURE(start_instance(in));
    }

    const std::string config_path = sandbox_files_dir() + "/haproxy.cfg";
    {
        std::ofstream out(config_path);
        out << haproxy_config();
    }
    ASSERT_TRUE(run_command({haproxy_, "-c", "-f", config_path}));
    ASSERT_TRUE(haproxy_process_.start(haproxy_, {"-db", "-f", config_path}));
    ASSERT_TRUE(wait_state("stratum-a", "UP"));
    ASSERT_TRUE(wait_state("stratum-b", "UP"));

    // One miner at a time, each registered before the next connects, so
    // leastconn's choice is fixed: the four alternate between the servers.
    std::vector<std::string> addresses;
    std::vector<int> placed;
    for (int m = 0; m < k_miners; m++) {
        addresses.push_back(miner_address(0x5ca1e0 + static_cast<unsigned>(m)));
        miners_.push_back(std::make_unique<ProgramProcess>("miner-" + std::to_string(m)));
        ASSERT_TRUE(miners_[m]->start(VEK_MINER_BINARY,
                                      {"--server", "127.0.0.1:18475", "--address", addresses[m],
                                       "--threads", "1", "--progress-seconds", "1"}));
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        while (registered_on(addresses[m]) == -1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_poll);
        }
        ASSERT_NE(registered_on(addresses[m]), -1) << "miner " << m << " registered nowhere\n"
                                                   << miners_[m]->describe() << describe_state();
        placed.push_back(registered_on(addresses[m]));
    }
    int on_b = 0;
    for (int where : placed) on_b += where;
    EXPECT_EQ(on_b, k_miners / 2) << "leastconn puts every other miner on each server";

    // Every miner has a job and RESULTs for its shares.
    for (int m = 0; m < k_miners; m++) {
        ASSERT_TRUE(miners_[m]->wait_for_text("vek-miner: job ", 1, k_wait));
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        while (accepted(*miners_[m]) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_poll);
        }
        ASSERT_GT(accepted(*miners_[m]), 0u) << miners_[m]->describe();
    }
    std::map<std::string, std::string> before = backend_state();
    EXPECT_EQ(before["stratum-a"], "UP sessions=2");
    EXPECT_EQ(before["stratum-b"], "UP sessions=2");
    std::cout << "[ distribution ] before: stratum-a " << before["stratum-a"] << ", stratum-b "
              << before["stratum-b"] << "\n";
    for (int m = 0; m < k_miners; m++) {
        std::cout << "[ distribution ]   miner " << m << " " << addresses[m] << " on "
                  << instances_[placed[m]].name << ", accepted " << accepted(*miners_[m]) << "\n";
    }

    // Server B stops; its miners reconnect through HAProxy and land on A.
    std::vector<unsigned long long> accepted_at_stop;
    for (int m = 0; m < k_miners; m++) accepted_at_stop.push_back(accepted(*miners_[m]));
    ASSERT_TRUE(instances_[1].server->signal(SIGTERM));
    EXPECT_EQ(instances_[1].server->wait_exit(k_wait), 0);
    EXPECT_TRUE(instances_[1].server->wait_for_text("] STOP complete.", 1, k_wait));
    ASSERT_TRUE(wait_state("stratum-b", "DOWN"));

    for (int m = 0; m < k_miners; m++) {
        if (placed[m] != 1) continue;
        // A second registration on A: the one before the stop was on B.
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        while (registered_on(addresses[m], 0, SIZE_MAX) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_poll);
        }
        ASSERT_EQ(registered_on(addresses[m], 0, SIZE_MAX), 0)
            << "miner " << m << " did not come back on stratum-a\n"
            << miners_[m]->describe() << instances_[0].server->describe() << describe_state();
        EXPECT_EQ(count_lines(*miners_[m], "vek-miner: connected to 127.0.0.1 port 18475"), 2u)
            << miners_[m]->describe();
    }
    // Every miner, moved or not, goes on mining on A.
    for (int m = 0; m < k_miners; m++) {
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        while (accepted(*miners_[m]) <= accepted_at_stop[m] &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_poll);
        }
        EXPECT_GT(accepted(*miners_[m]), accepted_at_stop[m]) << miners_[m]->describe();
        if (placed[m] == 0) {
            EXPECT_EQ(count_lines(*miners_[m], "vek-miner: connected to 127.0.0.1 port 18475"), 1u)
                << "a miner on the server that kept running was not moved\n"
                << miners_[m]->describe();
        }
    }
    std::optional<std::string> status =
        http_ok_body(http_get(instances_[0].address, 18476, "/status"));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(json_value(*status, "miners"), std::to_string(k_miners)) << *status;
    std::map<std::string, std::string> after = backend_state();
    EXPECT_EQ(after["stratum-a"], "UP sessions=" + std::to_string(k_miners));
    EXPECT_EQ(after["stratum-b"].rfind("DOWN ", 0), 0u) << after["stratum-b"];
    std::cout << "[ distribution ] after SIGTERM to stratum-b: stratum-a " << after["stratum-a"]
              << ", stratum-b " << after["stratum-b"] << "; stratum-a telemetry: " << *status;
    for (int m = 0; m < k_miners; m++) {
        std::cout << "[ distribution ]   miner " << m << " on stratum-a, accepted "
                  << accepted_at_stop[m] << " -> " << accepted(*miners_[m]) << "\n";
    }

    for (auto &miner : miners_) {
        ASSERT_TRUE(miner->signal(SIGINT));
        EXPECT_EQ(miner->wait_exit(k_wait), 0) << miner->describe();
    }
    ASSERT_TRUE(instances_[0].server->signal(SIGTERM));
    EXPECT_EQ(instances_[0].server->wait_exit(k_wait), 0);
    for (instance &in : instances_) {
        EXPECT_EQ(in.server->stderr_text(), "") << in.server->describe();
    }
    ASSERT_TRUE(haproxy_process_.signal(SIGTERM));
    haproxy_process_.wait_exit(k_wait);
}

}  // namespace
}  // namespace vek_test
