// Two servers behind HAProxy, as docs/examples/haproxy.cfg sets it up. Each
// server is a host of its own (a network and mount namespace: the ports and
// paths are fixed), joined to the test's own namespace by a veth pair:
//
//   test namespace: vek-devnode 0.0.0.0:18444, HAProxy *:18475 (the miners
//                   use 127.0.0.1), the miners; 10.0.0.1 on every veth end,
//                   forwarding between the links
//   host A: 10.0.0.11, server A        host B: 10.0.0.12, server B
//   host C: 10.0.0.13, a peer that is no miner of ours (a flood, a miner
//           that sends made-up proofs), when a test needs one
//
// HAProxy runs the example's defaults, frontend and backend as shipped
// (leastconn, the health check on the miner port, its log format); only its
// global section, which names system paths and a user, is the test's own,
// and its log goes to standard output. Miners connect through HAProxy: both
// servers get miners, every miner mines; server B stops on SIGTERM and its
// miners come back through HAProxy on server A. Faults a server rides out
// on its own (a flood of its telemetry port, a chain node that holds every
// answer back) leave both servers up and every miner connected; a server
// that exits or hangs is taken out and its miners move. A miner cut by a
// server's own rule is found from the server's log line through HAProxy's.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
#include "vek_socket.h"

namespace vek_test {
namespace {

// Generous: four miners, two servers, a node and HAProxy share a loaded
// machine, and under the sanitizers everything is several times slower.
constexpr std::chrono::milliseconds k_wait = 120s;
constexpr std::chrono::milliseconds k_poll = 200ms;
constexpr int k_miners = 4;
const std::string k_gateway = "10.0.0.1";        // the test namespace's end of every link
const std::string k_peer_address = "10.0.0.13";  // host C's
// How long the faults a server rides out are held.
constexpr std::chrono::seconds k_fault = 30s;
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

    // The links go with the hosts' namespaces, but only once the kernel
    // gets to it: removed here, so the next test of the same process can
    // make them again.
    void TearDown() override {
        if (ip_.empty()) return;
        for (const char *link : {"vek-a", "vek-b", "vek-c"}) {
            std::string output;
            (void)run_command({ip_, "link", "delete", link}, 30s, &output);
        }
    }

    // One host for a server: its namespace, the link to the test namespace
    // with a /32 route each way, and the server itself.
    void start_instance(instance &in) {
        ASSERT_TRUE(in.host.start(chain_config({{k_gateway, 18444}})));
        ASSERT_TRUE(in.host.link_to(ip_, in.link, k_gateway, in.address));
        in.server = std::make_unique<ProgramProcess>("server-" + in.name);
        ASSERT_TRUE(in.server->start(find_program("nsenter"), in.host.enter(VEK_BINARY)));
        ASSERT_TRUE(in.server->wait_for_text("] TELEMETRY 0.0.0.0:18476 ready.", 1, k_wait));
        ASSERT_TRUE(
            in.server->wait_for_text("] CHAIN RPC connected " + k_gateway + ":18444.", 1, k_wait));
    }

    // Host C: a namespace with a link to the test namespace and a route
    // through it to the servers' hosts.
    void start_peer_host() {
        ASSERT_TRUE(peer_host_.start(chain_config({{k_gateway, 18444}})));
        ASSERT_TRUE(peer_host_.link_to(ip_, "vek-c", k_gateway, k_peer_address));
        std::ofstream forward("/proc/sys/net/ipv4/ip_forward");
        forward << "1\n";
        forward.close();
        ASSERT_TRUE(forward.good()) << "forwarding not turned on in the test namespace";
    }

    // The chain node on 0.0.0.0:18444, with extra options (a fault).
    static void start_node(ProgramProcess &node, std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--listen",   "0.0.0.0:18444",  "--difficulty",
                                      k_difficulty, "--job-interval", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(node.start(VEK_DEVNODE_BINARY, args));
        ASSERT_TRUE(node.wait_for_text("] LISTEN devnode on ", 1, k_wait));
    }

    // The node, both servers and HAProxy, with both servers up.
    void start_system() {
        ASSERT_NO_FATAL_FAILURE(start_node(node_));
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
    }

    // Miners through HAProxy, one at a time, each registered before the
    // next connects, so leastconn's choice is fixed: they alternate between
    // the servers. Each has a job and a RESULT for a share at the end.
    void start_miners(int count) {
        for (int m = 0; m < count; m++) {
            addresses_.push_back(miner_address(0x5ca1e0 + static_cast<unsigned>(m)));
            miners_.push_back(std::make_unique<ProgramProcess>("miner-" + std::to_string(m)));
            ASSERT_TRUE(miners_[m]->start(
                VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", addresses_[m],
                                   "--threads", "1", "--progress-seconds", "1"}));
            auto deadline = std::chrono::steady_clock::now() + k_wait;
            while (registered_on(addresses_[m]) == -1 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(k_poll);
            }
            ASSERT_NE(registered_on(addresses_[m]), -1)
                << "miner " << m << " registered nowhere\n"
                << miners_[m]->describe() << describe_state();
            placed_.push_back(registered_on(addresses_[m]));
        }
        for (int m = 0; m < count; m++) {
            ASSERT_TRUE(miners_[m]->wait_for_text("vek-miner: job ", 1, k_wait));
            auto deadline = std::chrono::steady_clock::now() + k_wait;
            while (accepted(*miners_[m]) == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(k_poll);
            }
            ASSERT_GT(accepted(*miners_[m]), 0u) << miners_[m]->describe();
        }
    }

    // Each miner has connected exactly once and never lost its connection.
    void expect_miners_kept_connections() {
        for (std::size_t m = 0; m < miners_.size(); m++) {
            EXPECT_EQ(count_lines(*miners_[m], "vek-miner: connected to 127.0.0.1 port 18475"), 1u)
                << "miner " << m << " reconnected\n"
                << miners_[m]->describe();
            EXPECT_EQ(miners_[m]->stderr_text().find("vek-miner: connection "), std::string::npos)
                << "miner " << m << " lost its connection\n"
                << miners_[m]->describe();
        }
    }

    // The example's configuration below a global section of the test's own.
    std::string haproxy_config() {
        std::ifstream in(std::string(VEK_SOURCE_DIR) + "/docs/examples/haproxy.cfg");
        std::stringstream text;
        text << in.rdbuf();
        std::string example = text.str();
        std::size_t defaults = example.find("\ndefaults\n");
        EXPECT_NE(defaults, std::string::npos) << "no defaults section in the example";
        // The TLS frontend stays off without its certificate
        // (VEK_STRATUM_TLS_PEM): tls_edge_test.cpp runs it.
        return "global\n    log stdout format raw local0 info\n    stats socket " + stats_socket_ +
               " mode 600 level admin\n    maxconn 1000\n" + example.substr(defaults);
    }

    // HAProxy's statistics of each server of the backend: name -> column
    // name -> value, from the stats socket's "show stat".
    std::map<std::string, std::map<std::string, std::string>> backend_stats() {
        std::map<std::string, std::map<std::string, std::string>> stats;
        std::optional<std::string> csv = unix_socket_exchange(stats_socket_, "show stat\n");
        if (!csv) return stats;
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
                stats[named["svname"]] = named;
            }
        }
        return stats;
    }

    // HAProxy's view of each server of the backend: name -> "STATUS sessions".
    std::map<std::string, std::string> backend_state() {
        std::map<std::string, std::string> state;
        for (auto &[name, named] : backend_stats()) {
            state[name] = named["status"] + " sessions=" + named["scur"];
        }
        return state;
    }

    // How often the health check has taken each server down: name -> chkdown.
    std::map<std::string, std::string> check_downs() {
        std::map<std::string, std::string> downs;
        for (auto &[name, named] : backend_stats()) downs[name] = named["chkdown"];
        return downs;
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
    NsHost peer_host_;
    std::vector<std::unique_ptr<ProgramProcess>> miners_;
    std::vector<std::string> addresses_;  // each miner's
    std::vector<int> placed_;             // each miner's server: 0 A, 1 B
};

TEST_F(ScaleOutTest, MinersSpreadOverBothServersAndMoveWhenOneStops) {
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_miners(k_miners));
    const std::vector<std::string> &addresses = addresses_;
    const std::vector<int> &placed = placed_;
    int on_b = 0;
    for (int where : placed) on_b += where;
    EXPECT_EQ(on_b, k_miners / 2) << "leastconn puts every other miner on each server";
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
    // HAProxy's health check is a connection too, on the server for a tick
    // or two every 2 s: the count is read until it shows the miners alone.
    std::optional<std::string> status;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(k_poll)) {
        status = http_ok_body(http_get(instances_[0].address, 18476, "/status"));
        if (status && json_value(*status, "miners") == std::to_string(k_miners)) break;
    }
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

// The faults a server rides out on its own, each held k_fault long: a peer
// that opens 20 idle connections a second to a server's telemetry port; a
// chain node that holds every answer back 9 s (each exchange then takes a
// tick to its bound); and one that answers every share and block after
// 4.5 s, inside its 5 s, while the miners keep finding shares (each tick
// then forwards one, the rest wait their turn).
enum class RiddenFault { kTelemetryFlood, kSlowChainNode, kSlowSubmissions };

const char *fault_name(RiddenFault fault) {
    switch (fault) {
        case RiddenFault::kTelemetryFlood:
            return "TelemetryFlood";
        case RiddenFault::kSlowChainNode:
            return "SlowChainNode";
        case RiddenFault::kSlowSubmissions:
            return "SlowSubmissions";
    }
    return "?";
}

void PrintTo(RiddenFault fault, std::ostream *out) {
    *out << fault_name(fault);
}

class FaultRiddenOut : public ScaleOutTest, public ::testing::WithParamInterface<RiddenFault> {
   protected:
    // Notes every server HAProxy does not show UP, once per server.
    void note_states(std::map<std::string, std::string> *not_up) {
        for (const auto &[name, state] : backend_state()) {
            if (state.rfind("UP ", 0) != 0 && not_up->count(name) == 0) (*not_up)[name] = state;
        }
    }

    // Host C opens a connection to server A's telemetry port every 50 ms and
    // leaves it idle. Returns how many were established at the end.
    int flood_telemetry(std::vector<int> *held, std::map<std::string, std::string> *not_up) {
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(18476);
        EXPECT_EQ(inet_pton(AF_INET, instances_[0].address.c_str(), &target.sin_addr), 1);
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + k_fault;
        for (int i = 0; std::chrono::steady_clock::now() < end; i++) {
            int fd = tcp_socket_in(peer_host_.pid());
            if (fd == -1 || socket_set_nonblocking(fd) != 0) {
                ADD_FAILURE() << "no socket in host C";
                return 0;
            }
            held->push_back(fd);
            (void)!connect(fd, reinterpret_cast<const sockaddr *>(&target), sizeof target);
            if (i % 5 == 0) note_states(not_up);
            std::this_thread::sleep_until(start + (i + 1) * 50ms);  // the flood's rate: 20 a second
        }
        int established = 0;
        for (int fd : *held) {
            int error = 0;
            socklen_t length = sizeof error;
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 &&
                getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peer_length) == 0) {
                established++;
            }
        }
        return established;
    }

    // The chain node is replaced by a slow one (its fault options, and the
    // line it logs for each answer it holds back) for k_fault, then by a
    // plain one again.
    void slow_chain_node(const std::vector<std::string> &fault, const std::string &held,
                         std::map<std::string, std::string> *not_up) {
        ASSERT_TRUE(node_.signal(SIGTERM));
        EXPECT_EQ(node_.wait_exit(k_wait), 0);
        slow_lines_.clear();
        for (instance &in : instances_) slow_lines_.push_back({in.server->lines().size(), 0});
        ASSERT_NO_FATAL_FAILURE(start_node(slow_node_, fault));
        auto end = std::chrono::steady_clock::now() + k_fault;
        while (std::chrono::steady_clock::now() < end) {
            note_states(not_up);
            std::this_thread::sleep_for(250ms);  // HAProxy's view, four times a second
        }
        for (std::size_t i = 0; i < std::size(instances_); i++) {
            slow_lines_[i].second = instances_[i].server->lines().size();
        }
        // The servers did ask and were held back.
        EXPECT_TRUE(slow_node_.wait_for_text(held, 1, 1s)) << slow_node_.describe();
        ASSERT_TRUE(slow_node_.signal(SIGTERM));
        EXPECT_EQ(slow_node_.wait_exit(k_wait), 0);
        ASSERT_NO_FATAL_FAILURE(start_node(node_again_));
    }

    ProgramProcess slow_node_{"devnode-slow"};
    ProgramProcess node_again_{"devnode-again"};
    // Per server, its lines from the slow node's start to its end.
    std::vector<std::pair<std::size_t, std::size_t>> slow_lines_;
};

TEST_P(FaultRiddenOut, KeepsBothServersUpAndEveryMinerConnected) {
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_peer_host());
    ASSERT_NO_FATAL_FAILURE(start_miners(2));
    std::vector<std::size_t> jobs_before;
    for (auto &miner : miners_) jobs_before.push_back(count_lines(*miner, "vek-miner: job "));

    std::map<std::string, std::string> not_up;
    std::vector<int> held;
    if (GetParam() == RiddenFault::kTelemetryFlood) {
        int established = flood_telemetry(&held, &not_up);
        std::cout << "[ flood ] " << held.size() << " connections opened to "
                  << instances_[0].address << ":18476 from " << k_peer_address << ", "
                  << established << " established\n";
        EXPECT_GT(established, 0) << "the flood never reached the telemetry port";
    } else {
        if (GetParam() == RiddenFault::kSlowChainNode) {
            ASSERT_NO_FATAL_FAILURE(slow_chain_node({"--stall-ms", "9000"},
                                                    ": holding the answer for 9000 ms.", &not_up));
        } else {
            // Ten times easier: shares come faster than the node answers.
            ASSERT_NO_FATAL_FAILURE(
                slow_chain_node({"--submit-delay-ms", "4500", "--difficulty", "2000000"},
                                ": answering the submission after 4500 ms.", &not_up));
            // Shares kept coming and reached the slow node; none was lost
            // to the wait (only to the moment the node was swapped, before
            // the slow one verified a share of that server).
            EXPECT_GT(count_lines(slow_node_, "] SHARE "), 0u) << slow_node_.describe();
            for (std::size_t i = 0; i < std::size(instances_); i++) {
                std::vector<std::string> lines = instances_[i].server->lines();
                bool connected = false;
                for (std::size_t l = slow_lines_[i].first; l < slow_lines_[i].second; l++) {
                    if (lines[l].find(" Chain verified share=") != std::string::npos) {
                        connected = true;
                    }
                    if (connected) {
                        EXPECT_EQ(lines[l].find("Chain result=11"), std::string::npos) << lines[l];
                    }
                }
                EXPECT_TRUE(connected) << instances_[i].name << " never reached the slow node";
            }
        }
        // Work again for every miner, on the connection it had.
        for (std::size_t m = 0; m < miners_.size(); m++) {
            EXPECT_TRUE(miners_[m]->wait_for_text("vek-miner: job ", jobs_before[m] + 1, k_wait))
                << "miner " << m << " had no job once the node was back";
        }
    }
    note_states(&not_up);
    for (const auto &[name, state] : not_up) {
        ADD_FAILURE() << "HAProxy showed " << name << " " << state << " during the fault\n"
                      << haproxy_process_.describe();
    }
    for (const auto &[name, downs] : check_downs()) {
        EXPECT_EQ(downs, "0") << "the health check took " << name << " down";
    }
    expect_miners_kept_connections();
    for (int fd : held) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultRiddenOut,
                         ::testing::Values(RiddenFault::kTelemetryFlood,
                                           RiddenFault::kSlowChainNode,
                                           RiddenFault::kSlowSubmissions),
                         [](const ::testing::TestParamInfo<RiddenFault> &info) {
                             return std::string(fault_name(info.param));
                         });

// A server that is gone for good: it exits (killed, so nothing orderly
// happens), or it hangs with its connections open (SIGSTOP). Its miners
// must be mining on the other server within the time given.
struct lost_server {
    const char *name;
    int signal;
    std::chrono::seconds moved_within;
};

void PrintTo(const lost_server &lost, std::ostream *out) {
    *out << lost.name;
}

class ServerLost : public ScaleOutTest, public ::testing::WithParamInterface<lost_server> {};

TEST_P(ServerLost, HasItsMinersMovedToTheOtherServer) {
    const lost_server &lost = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_miners(2));
    // leastconn put one miner on each server; the server of miner 1 is lost.
    const int gone = placed_[1];
    const int kept = 1 - gone;
    ASSERT_EQ(placed_[0], kept);
    instance &lost_instance = instances_[gone];
    // Whether miner 1 has registered on the kept server: its registration
    // before the fault was on the other one.
    auto moved = [&] {
        return gone == 1 ? registered_on(addresses_[1], 0, SIZE_MAX) == 0
                         : registered_on(addresses_[1], SIZE_MAX, 0) == 1;
    };

    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(lost_instance.server->signal(lost.signal));
    auto deadline = since + lost.moved_within;
    while (!moved() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(k_poll);
    }
    auto moved_after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - since);
    ASSERT_TRUE(moved()) << "the miner of " << lost_instance.name << " was not on "
                         << instances_[kept].name << " within " << lost.moved_within.count()
                         << " s of the fault\n"
                         << miners_[1]->describe() << describe_state()
                         << haproxy_process_.describe();
    std::cout << "[ " << lost.name << " ] the miner of " << lost_instance.name << " registered on "
              << instances_[kept].name << " " << moved_after.count() << " ms after the fault\n";
    ASSERT_TRUE(wait_state(lost_instance.name, "DOWN"));
    EXPECT_EQ(backend_state()[instances_[kept].name].rfind("UP ", 0), 0u);
    EXPECT_EQ(count_lines(*miners_[0], "vek-miner: connected to 127.0.0.1 port 18475"), 1u)
        << "the miner of the server that kept running was moved\n"
        << miners_[0]->describe();
    if (lost.signal == SIGSTOP) lost_instance.server->signal(SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLost,
                         // A hung server is out after two checks' time-outs (13 s
                         // each, after at most 2 s); its miner then reconnects.
                         ::testing::Values(lost_server{"Exits", SIGKILL, 10s},
                                           lost_server{"Hangs", SIGSTOP, 35s}),
                         [](const ::testing::TestParamInfo<lost_server> &info) {
                             return std::string(info.param.name);
                         });

// From an alert to the source: a peer in host C connects through HAProxy,
// registers and sends 13 SUBMITs with made-up job ids while the server has
// work, and the server's refused-proof rule cuts it. The server's lines
// name the connection by the peer it sees, HAProxy's address and the source
// port of HAProxy's connection to the server; HAProxy's line for that
// connection (%bi:%bp) names the client: host C's address.
TEST_F(ScaleOutTest, AMinerCutByTheRefusedProofRuleIsTracedToItsSourceAddress) {
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_peer_host());

    int fd = tcp_socket_in(peer_host_.pid());
    ASSERT_NE(fd, -1);
    ASSERT_EQ(socket_set_nonblocking(fd), 0);
    sockaddr_in haproxy{};
    haproxy.sin_family = AF_INET;
    haproxy.sin_port = htons(18475);
    ASSERT_EQ(inet_pton(AF_INET, k_gateway.c_str(), &haproxy.sin_addr), 1);
    std::int64_t deadline = socket_now_ms() + k_wait.count();
    int error = 0;
    ASSERT_EQ(socket_connect_within(fd, reinterpret_cast<const sockaddr *>(&haproxy),
                                    sizeof haproxy, deadline, &error),
              SocketOutcome::kData)
        << std::strerror(error);
    const std::string address = miner_address(0xbad5);
    auto send = [&](const bytes &frame) {
        return socket_send_within(fd, frame.data(), frame.size(), deadline) == SocketOutcome::kData;
    };
    ASSERT_TRUE(send(address_frame(address)));
    bytes head(116);
    ASSERT_EQ(socket_recv_exact(fd, head.data(), head.size(), deadline), SocketOutcome::kData)
        << "no JOB after registering";
    std::optional<job_frame> job = parse_job_header(head);
    ASSERT_TRUE(job.has_value());
    bytes block(job->block_length);
    ASSERT_EQ(socket_recv_exact(fd, block.data(), block.size(), deadline), SocketOutcome::kData);
    id32 made_up{};
    made_up.fill(0xee);
    for (std::uint64_t n = 0; n < 13; n++) ASSERT_TRUE(send(submit_frame(made_up, n)));
    // Stale RESULTs, then the server closes the connection.
    bytes rest;
    std::uint8_t buffer[4096];
    SocketOutcome outcome = SocketOutcome::kData;
    while (outcome == SocketOutcome::kData) {
        std::size_t got = 0;
        outcome = socket_recv_within(fd, buffer, sizeof buffer, &got, deadline);
        rest.insert(rest.end(), buffer, buffer + got);
    }
    close(fd);
    EXPECT_EQ(outcome, SocketOutcome::kPeerClosed) << "the server never closed the connection";

    // The server's line, with the peer it saw: written before the server
    // closed the connection, so there by now; 10 s for the output file.
    const std::string cut = "] CLIENT disconnected: refused proofs; peer=";
    std::string line;
    std::string without_peer;  // the same disconnect in another format, for the message
    int server = -1;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         server == -1 && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(k_poll)) {
        for (int i = 0; i < 2 && server == -1; i++) {
            for (const std::string &l : instances_[i].server->lines()) {
                if (l.find(cut) != std::string::npos) {
                    line = l;
                    server = i;
                } else if (l.find("] CLIENT disconnected: refused proofs") != std::string::npos) {
                    without_peer = l;
                }
            }
        }
    }
    ASSERT_NE(server, -1) << "no server logged \"" << cut << "\"; the cut was logged as: "
                          << (without_peer.empty() ? "(nothing)" : without_peer);
    std::size_t at = line.find(cut) + cut.size();
    const std::string peer = line.substr(at, line.find(' ', at) - at);
    EXPECT_EQ(peer.rfind(k_gateway + ":", 0), 0u) << "behind HAProxy the peer is HAProxy: " << line;
    EXPECT_NE(line.find(" address=" + address + "; clients="), std::string::npos) << line;
    EXPECT_EQ(count_lines(*instances_[server].server,
                          "] CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 s; "
                          "peer=" +
                              peer + " address=" + address + "."),
              1u)
        << instances_[server].server->describe();

    // HAProxy's line for the connection whose server side was that peer.
    std::string proxy_line;
    for (auto end = std::chrono::steady_clock::now() + k_wait;
         proxy_line.empty() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(k_poll)) {
        for (const std::string &l : haproxy_process_.lines()) {
            if (l.find(" " + peer + " ") != std::string::npos) proxy_line = l;
        }
    }
    ASSERT_FALSE(proxy_line.empty())
        << "HAProxy logged no connection with backend source " << peer << "\n"
        << haproxy_process_.describe();
    EXPECT_EQ(proxy_line.rfind(k_peer_address + ":", 0), 0u)
        << "the client of that connection is host C: " << proxy_line;
    EXPECT_NE(proxy_line.find(" stratum_servers/" + instances_[server].name + " "),
              std::string::npos)
        << proxy_line;
    std::cout << "[ walk ] server:  " << line << "\n[ walk ] HAProxy: " << proxy_line << "\n";
}

}  // namespace
}  // namespace vek_test
