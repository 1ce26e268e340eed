// vek-stratum-balancer-restart against the real HAProxy, running
// docs/examples/haproxy.cfg as shipped from its defaults section on
// (leastconn, the health check that is a miner) in front of two servers,
// each a host of its own as in haproxy_test.cpp:
//
//   test namespace: vek-devnode 0.0.0.0:18444, HAProxy *:18475 with its
//                   stats socket (a Unix socket, and one on TCP
//                   127.0.0.1:28404), the miners and the script; 10.0.0.1
//                   on every veth end
//   host A: 10.0.0.11, server stratum-a, the one restarted
//   host B: 10.0.0.12, server stratum-b
//
// The restart command the script runs waits on a FIFO for the status to
// return, and the test does the restart itself: the old process of server
// A stops on SIGTERM and a new one starts in the same host; then the test
// lets the command return 0, as `systemctl restart` returns once the new
// process runs. The failures are a command that fails as ssh does when it
// cannot reach the host, a server that does not come back, and a backend
// with nowhere else for the miners to go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "ops_support.h"
#include "program_process.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

// As in the scale-out test: a loaded machine, and the sanitizers.
constexpr std::chrono::milliseconds k_wait = 120s;
constexpr std::chrono::milliseconds k_poll = 200ms;
const std::string k_gateway = "10.0.0.1";
const std::string k_difficulty = "20000000";
const std::string k_backend = "stratum_servers";  // the example's
const std::string k_tcp_stats = "127.0.0.1:28404";
const std::string k_script = std::string(VEK_BUILD_DIR) + "/vek-stratum-balancer-restart";
constexpr int k_a = 0;  // index of the restarted server
constexpr int k_b = 1;

struct instance {
    std::string name;     // as in the example's backend
    std::string address;  // its end of the link
    std::string link;     // the test namespace's end of the link
    NsHost host;
    // Every process the server has had in its host, the running one last.
    std::vector<std::unique_ptr<ProgramProcess>> runs;

    ProgramProcess &server() { return *runs.back(); }
};

class BalancerRestartTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(enter_sandbox());
        stats_socket_ = sandbox_files_dir() + "/haproxy.sock";
        restart_fifo_ = sandbox_files_dir() + "/restart.fifo";
        haproxy_ = find_program("haproxy");
        ip_ = find_program("ip");
        if (haproxy_.empty() || ip_.empty() || find_program("nsenter").empty() ||
            find_program("perl").empty()) {
            GTEST_SKIP() << "needs haproxy (Debian package haproxy), ip (iproute2), nsenter "
                            "(util-linux) and perl (perl-base); tools/install-deps.sh installs "
                            "them";
        }
    }

    // The links go with the hosts' namespaces, but only once the kernel
    // gets to it: removed here, so the next test of the process can make
    // them again.
    void TearDown() override {
        if (ip_.empty()) return;
        for (const instance &in : instances_) {
            std::string output;
            (void)run_command({ip_, "link", "delete", in.link}, 30s, &output);
        }
    }

    // A new process of the server in its host, connected to the node.
    void start_server(instance &in) {
        in.runs.push_back(std::make_unique<ProgramProcess>("server-" + in.name + "-" +
                                                           std::to_string(in.runs.size() + 1)));
        ASSERT_TRUE(in.server().start(find_program("nsenter"), in.host.enter(VEK_BINARY)));
        ASSERT_TRUE(in.server().wait_for_text("] TELEMETRY 0.0.0.0:18476 ready.", 1, k_wait));
        ASSERT_TRUE(
            in.server().wait_for_text("] CHAIN RPC connected " + k_gateway + ":18444.", 1, k_wait));
    }

    // The node, both servers and HAProxy, with both servers up.
    void start_system() {
        ASSERT_TRUE(node_.start(VEK_DEVNODE_BINARY, {"--listen", "0.0.0.0:18444", "--difficulty",
                                                     k_difficulty, "--job-interval", "0"}));
        ASSERT_TRUE(node_.wait_for_text("] LISTEN devnode on ", 1, k_wait));
        for (instance &in : instances_) {
            ASSERT_TRUE(in.host.start(chain_config({{k_gateway, 18444}})));
            ASSERT_TRUE(in.host.link_to(ip_, in.link, k_gateway, in.address));
            ASSERT_NO_FATAL_FAILURE(start_server(in));
        }
        const std::string config_path = sandbox_files_dir() + "/haproxy.cfg";
        {
            std::ofstream out(config_path);
            out << "global\n    log stdout format raw local0 info\n    stats socket "
                << stats_socket_ << " mode 600 level admin\n    stats socket ipv4@" << k_tcp_stats
                << " level admin\n    maxconn 1000\n\n"
                << haproxy_example_from_defaults();
        }
        ASSERT_TRUE(run_command({haproxy_, "-c", "-f", config_path}));
        ASSERT_TRUE(haproxy_process_.start(haproxy_, {"-db", "-f", config_path}));
        for (const instance &in : instances_) ASSERT_TRUE(wait_status(in.name, "UP"));
    }

    // How many times the miner has registered on the server, over all its
    // processes.
    std::size_t registrations(const std::string &address, int server) {
        std::size_t n = 0;
        for (const auto &run : instances_[server].runs) {
            n += count_lines(run->lines(), "] CLIENT address registered: " + address + ".");
        }
        return n;
    }

    ::testing::AssertionResult wait_registrations(const std::string &address, int server,
                                                  std::size_t count) {
        for (auto end = std::chrono::steady_clock::now() + k_wait;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(k_poll)) {
            if (registrations(address, server) >= count) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << address << " did not register " << count << " times on "
               << instances_[server].name << "\n"
               << instances_[server].server().describe() << describe_state();
    }

    // A new miner through HAProxy, mining once it has a job; returns the
    // server it registered on.
    int start_miner() {
        const std::size_t m = miners_.size();
        addresses_.push_back(miner_address(0xb0a7e0 + static_cast<unsigned>(m)));
        miners_.push_back(std::make_unique<ProgramProcess>("miner-" + std::to_string(m)));
        EXPECT_TRUE(miners_[m]->start(VEK_MINER_BINARY,
                                      {"--server", "127.0.0.1:18475", "--address", addresses_[m],
                                       "--threads", "1", "--progress-seconds", "1"}));
        int placed = -1;
        for (auto end = std::chrono::steady_clock::now() + k_wait;
             placed == -1 && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(k_poll)) {
            if (registrations(addresses_[m], k_a) > 0) placed = k_a;
            if (registrations(addresses_[m], k_b) > 0) placed = k_b;
        }
        EXPECT_NE(placed, -1) << "miner " << m << " registered nowhere\n"
                              << miners_[m]->describe() << describe_state();
        EXPECT_TRUE(miners_[m]->wait_for_text("vek-miner: job ", 1, k_wait));
        return placed;
    }

    // Miners one at a time, each registered before the next connects, so
    // leastconn alternates between the servers.
    void start_miners(int count) {
        for (int m = 0; m < count; m++) placed_.push_back(start_miner());
        int on_a = 0;
        for (int where : placed_) on_a += where == k_a;
        ASSERT_EQ(on_a, count / 2) << "leastconn puts every other miner on each server";
    }

    std::string stat(const std::string &server, const std::string &column) {
        return haproxy_stat(stats_socket_, k_backend, server, column).value_or("?");
    }

    ::testing::AssertionResult wait_status(const std::string &server, const std::string &status) {
        for (auto end = std::chrono::steady_clock::now() + k_wait;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(k_poll)) {
            if (stat(server, "status") == status) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "HAProxy never showed " << server << " " << status << ":\n"
               << describe_state() << haproxy_process_.describe();
    }

    // Whether the server's administrative state in "show servers state"
    // has the forced drain (flag 0x08) that "set server ... state drain"
    // sets and "state ready" clears, whatever its health says. nullopt when
    // HAProxy does not say.
    std::optional<bool> forced_drain(const std::string &server) {
        std::optional<std::string> text =
            unix_socket_exchange(stats_socket_, "show servers state " + k_backend + "\n");
        if (!text) return std::nullopt;
        std::istringstream lines(*text);
        std::vector<std::string> header;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
            std::vector<std::string> cells;
            for (std::string word; words >> word;) cells.push_back(word);
            if (line.rfind("# ", 0) == 0) {
                header = cells;
                continue;
            }
            std::string name;
            std::string admin;
            for (std::size_t i = 0; i < header.size() && i < cells.size(); i++) {
                if (header[i] == "srv_name") name = cells[i];
                if (header[i] == "srv_admin_state") admin = cells[i];
            }
            if (name == server && !admin.empty()) return (std::stoi(admin) & 0x08) != 0;
        }
        return std::nullopt;
    }

    std::string describe_state() {
        std::string text;
        for (const instance &in : instances_) {
            text += "  " + in.name + ": " + stat(in.name, "status") +
                    " sessions=" + stat(in.name, "scur") + "\n";
        }
        return text;
    }

    // The restart command of the cases where the test restarts server A:
    // returns the status the test writes into the FIFO.
    std::vector<std::string> fifo_command() {
        unlink(restart_fifo_.c_str());  // an earlier test's in the same process
        EXPECT_EQ(mkfifo(restart_fifo_.c_str(), 0600), 0) << std::strerror(errno);
        return {"/bin/sh", "-c", "read status <" + restart_fifo_ + " && exit \"$status\""};
    }

    // Once the command reads the FIFO: it returns status.
    ::testing::AssertionResult answer_restart(int status) {
        for (auto end = std::chrono::steady_clock::now() + k_wait;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(k_poll)) {
            // No reader yet: ENXIO.
            int fd = open(restart_fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd == -1) continue;
            std::string text = std::to_string(status) + "\n";
            bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            close(fd);
            if (written) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the restart command never read the FIFO\n"
                                             << script_.describe();
    }

    // Until the restart command runs: a process whose command line is
    // fifo_command()'s (the script's own names the FIFO too, later on).
    ::testing::AssertionResult wait_restart_command() {
        for (auto end = std::chrono::steady_clock::now() + k_wait;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(k_poll)) {
            for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                const std::string expected =
                    std::string("/bin/sh\0-c\0read status <", 24) + restart_fifo_;
                if (read_text(entry.path() / "cmdline").rfind(expected, 0) == 0) {
                    return ::testing::AssertionSuccess();
                }
            }
        }
        return ::testing::AssertionFailure() << "the restart command never ran\n"
                                             << script_.describe();
    }

    // The script with the test's stats socket, then args.
    void start_script(const std::vector<std::string> &args) {
        std::vector<std::string> all{"--socket", stats_socket_};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(script_.start(k_script, all));
    }

    void show_report() {
        for (const std::string &line : script_.lines()) std::cout << "[ script ] " << line << "\n";
    }

    std::string haproxy_;
    std::string ip_;
    std::string stats_socket_;
    std::string restart_fifo_;
    // Declared in start order, so a failed test's destructors stop the
    // script and the miners first and the node last.
    ProgramProcess node_{"devnode"};
    instance instances_[2] = {{"stratum-a", "10.0.0.11", "vek-a", {}, {}},
                              {"stratum-b", "10.0.0.12", "vek-b", {}, {}}};
    ProgramProcess haproxy_process_{"haproxy"};
    std::vector<std::unique_ptr<ProgramProcess>> miners_;
    std::vector<std::string> addresses_;  // each miner's
    std::vector<int> placed_;             // the server each of the first miners went to
    ProgramProcess script_{"balancer-restart"};
};

// Server A's two miners move to B one a step, each cut once, before A
// stops; A is restarted, comes back UP through its checks, is set ready, and
// the next miner lands on it.
TEST_F(BalancerRestartTest, MovesTheMinersOnceThenRestartsAndReadiesTheServer) {
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_miners(4));
    std::vector<std::size_t> jobs_before;
    for (const auto &miner : miners_) {
        jobs_before.push_back(count_lines(miner->lines(), "vek-miner: job "));
    }
    std::vector<std::string> args{"--batch",      "1",  "--every",   "1",
                                  "--up-timeout", "60", "stratum-a", "--"};
    for (const std::string &word : fifo_command()) args.push_back(word);
    ASSERT_NO_FATAL_FAILURE(start_script(args));

    // The command runs only once A is drained and has no session left, one
    // miner cut at each step: the first step found two, the next one.
    ASSERT_TRUE(script_.wait_for_text(": restart: /bin/sh -c read status", 1, k_wait));
    EXPECT_EQ(stat("stratum-a", "status"), "DRAIN");
    EXPECT_EQ(stat("stratum-a", "scur"), "0");
    EXPECT_EQ(count_lines(script_.lines(), ": cut 1 of stratum-a's 2 sessions"), 1u)
        << script_.describe();
    EXPECT_EQ(count_lines(script_.lines(), ": cut 1 of stratum-a's 1 sessions"), 1u)
        << script_.describe();
    EXPECT_EQ(count_lines(script_.lines(), ": moved: stratum-a has 0 sessions (2 cut in "), 1u)
        << script_.describe();
    // A's miners are on B while A still runs: moved, not cut by the restart.
    for (std::size_t m = 0; m < placed_.size(); m++) {
        if (placed_[m] == k_a) {
            ASSERT_TRUE(wait_registrations(addresses_[m], k_b, 1)) << miners_[m]->describe();
        }
    }

    // The restart: the old process stops in order, a new one starts in the
    // same host, and only then does the command return.
    instance &a = instances_[k_a];
    ASSERT_TRUE(a.server().signal(SIGTERM));
    EXPECT_EQ(a.server().wait_exit(k_wait), 0) << a.server().describe();
    ASSERT_NO_FATAL_FAILURE(start_server(a));
    ASSERT_TRUE(answer_restart(0));
    EXPECT_EQ(script_.wait_exit(k_wait), 0) << script_.describe();
    show_report();
    EXPECT_EQ(count_lines(script_.lines(), ": up: stratum-a DRAIN, 0 sessions, check L7OK, "), 1u)
        << script_.describe();
    // However quick the restart, A went DOWN (the script marks it down once
    // the command has returned; HAProxy says so unless its own checks found
    // the stopped server first), and the checks of the new process brought
    // it UP after that.
    const std::vector<std::string> proxy_lines = haproxy_process_.lines();
    std::size_t last_down = proxy_lines.size();
    bool up_after = false;
    for (std::size_t i = 0; i < proxy_lines.size(); i++) {
        const std::string server = "Server " + k_backend + "/stratum-a is ";
        if (proxy_lines[i].find(server + "DOWN") != std::string::npos) {
            last_down = i;
            up_after = false;
        } else if (i > last_down && proxy_lines[i].find(server + "UP") != std::string::npos) {
            up_after = true;
        }
    }
    EXPECT_TRUE(up_after) << "no UP after stratum-a went down\n" << haproxy_process_.describe();
    EXPECT_EQ(count_lines(script_.lines(), ": ready: stratum-a UP, 0 sessions, check L7OK; done"),
              1u)
        << script_.describe();
    EXPECT_EQ(script_.stderr_text(), "");

    // Ready, not drain: leastconn sends the next miner to the restarted
    // server, which has none while B has four.
    EXPECT_EQ(stat("stratum-a", "status"), "UP");
    EXPECT_EQ(forced_drain("stratum-a"), false);
    EXPECT_EQ(start_miner(), k_a) << describe_state();
    EXPECT_EQ(count_lines(a.server().lines(), "] CLIENT address registered: " + addresses_.back()),
              1u)
        << "the new miner is not on the restarted process\n"
        << a.server().describe();

    // Each miner of A was cut once and connected twice; B's were never cut;
    // the moved ones got work on B.
    for (std::size_t m = 0; m < placed_.size(); m++) {
        const std::size_t cuts = placed_[m] == k_a ? 1 : 0;
        EXPECT_EQ(count_lines(miners_[m]->lines(), "vek-miner: connected to 127.0.0.1 port 18475"),
                  cuts + 1)
            << "miner " << m << " on " << instances_[placed_[m]].name << "\n"
            << miners_[m]->describe();
        EXPECT_EQ(count_text(miners_[m]->stderr_text(), "vek-miner: connection "), cuts)
            << "miner " << m << " on " << instances_[placed_[m]].name << "\n"
            << miners_[m]->describe();
        EXPECT_EQ(registrations(addresses_[m], k_b), cuts + (placed_[m] == k_b ? 1 : 0));
        if (cuts == 1) {
            EXPECT_TRUE(miners_[m]->wait_for_text("vek-miner: job ", jobs_before[m] + 1, k_wait));
        }
    }
}

// --batch 0 cuts nobody: the miners may leave on their own until
// --drain-timeout, and the restart cuts the ones that stayed; they reconnect
// to B, since A is drained.
TEST_F(BalancerRestartTest, WithoutBatchesWaitsOutTheDrainTimeoutAndTheRestartCutsTheRest) {
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_miners(2));
    const std::size_t on_a = placed_[0] == k_a ? 0 : 1;
    std::vector<std::string> args{"--batch", "0", "--drain-timeout", "3", "stratum-a", "--"};
    for (const std::string &word : fifo_command()) args.push_back(word);
    ASSERT_NO_FATAL_FAILURE(start_script(args));

    ASSERT_TRUE(script_.wait_for_text(": restart: ", 1, k_wait));
    EXPECT_EQ(count_lines(script_.lines(),
                          ": --drain-timeout (3 s): stratum-a still has 1 sessions; the restart "
                          "cuts them"),
              1u)
        << script_.describe();
    EXPECT_EQ(count_lines(script_.lines(), ": cut "), 0u) << script_.describe();
    EXPECT_EQ(stat("stratum-a", "scur"), "1");
    EXPECT_EQ(count_text(miners_[on_a]->stderr_text(), "vek-miner: connection "), 0u)
        << miners_[on_a]->describe();

    instance &a = instances_[k_a];
    ASSERT_TRUE(a.server().signal(SIGTERM));
    EXPECT_EQ(a.server().wait_exit(k_wait), 0) << a.server().describe();
    ASSERT_TRUE(wait_registrations(addresses_[on_a], k_b, 1));
    ASSERT_NO_FATAL_FAILURE(start_server(a));
    ASSERT_TRUE(answer_restart(0));
    EXPECT_EQ(script_.wait_exit(k_wait), 0) << script_.describe();
    show_report();
    EXPECT_EQ(stat("stratum-a", "status"), "UP");
    EXPECT_EQ(count_text(miners_[on_a]->stderr_text(), "vek-miner: connection "), 1u)
        << miners_[on_a]->describe();
}

// What a failed restart leaves: the script exits 1, says what failed, and
// leaves server A ready (it takes miners whenever its check passes) or, when
// told, in drain; before anything changed, it leaves HAProxy as it was.
enum class Failure {
    kCommandFails,     // status 255, as ssh when it cannot reach the host: A runs on
    kCommandHangs,     // never returns: A runs on
    kInterrupted,      // SIGTERM to the script while the command runs: A runs on
    kServerStaysDown,  // the old process stopped and no new one came
    kNowhereToGo,      // the only other server is in drain
};

struct failure_case {
    const char *name;
    Failure failure;
    std::vector<std::string> options;  // the script's, besides the test's socket
    std::string said;                  // the line that says what failed
    std::string left;                  // the line that says the state A was left in
    bool drained_after;
};

void PrintTo(const failure_case &c, std::ostream *out) {
    *out << c.name;
}

class RestartFails : public BalancerRestartTest,
                     public ::testing::WithParamInterface<failure_case> {};

TEST_P(RestartFails, ExitsOneAndLeavesTheServerAsItSays) {
    const failure_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_system());
    ASSERT_NO_FATAL_FAILURE(start_miners(2));
    const std::size_t on_a = placed_[0] == k_a ? 0 : 1;
    instance &a = instances_[k_a];
    const std::string ran = sandbox_files_dir() + "/command-ran";
    unlink(ran.c_str());

    std::vector<std::string> args = c.options;
    for (const char *word : {"--up-timeout", "8", "stratum-a", "--"}) args.push_back(word);
    std::vector<std::string> command = fifo_command();
    if (c.failure == Failure::kNowhereToGo) {
        command = {"/bin/sh", "-c", "touch " + ran};
        std::optional<std::string> answer = unix_socket_exchange(
            stats_socket_, "set server " + k_backend + "/stratum-b state drain\n");
        ASSERT_EQ(answer, "\n");
        ASSERT_TRUE(wait_status("stratum-b", "DRAIN"));
    }
    args.insert(args.end(), command.begin(), command.end());
    ASSERT_NO_FATAL_FAILURE(start_script(args));
    if (c.failure != Failure::kNowhereToGo) {
        // A's miner was cut once, before the command ran, and is on B.
        ASSERT_TRUE(script_.wait_for_text(": restart: ", 1, k_wait));
        ASSERT_TRUE(wait_registrations(addresses_[on_a], k_b, 1));
        if (c.failure == Failure::kServerStaysDown) {
            ASSERT_TRUE(a.server().signal(SIGTERM));
            EXPECT_EQ(a.server().wait_exit(k_wait), 0) << a.server().describe();
            ASSERT_TRUE(answer_restart(0));
        } else if (c.failure == Failure::kCommandFails) {
            ASSERT_TRUE(answer_restart(255));  // ssh's status when it cannot reach the host
        } else if (c.failure == Failure::kInterrupted) {
            ASSERT_TRUE(wait_restart_command());
            ASSERT_TRUE(script_.signal(SIGTERM));
        }
    }
    EXPECT_EQ(script_.wait_exit(k_wait), 1) << script_.describe();
    if (c.failure == Failure::kCommandHangs || c.failure == Failure::kInterrupted) {
        // The script ended the command before it exited: the FIFO has no
        // reader left.
        EXPECT_EQ(count_lines(script_.lines(), ": the restart command was ended"),
                  c.failure == Failure::kInterrupted ? 1u : 0u);
        int fd = open(restart_fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_EQ(fd == -1 ? errno : 0, ENXIO) << "the restart command still runs";
        if (fd != -1) close(fd);
    }
    show_report();
    EXPECT_EQ(count_lines(script_.lines(), ": FAILED: " + c.said), 1u) << script_.describe();
    EXPECT_EQ(count_lines(script_.lines(), ": " + c.left), 1u) << script_.describe();
    EXPECT_NE(script_.stderr_text().find("vek-stratum-balancer-restart: " + k_backend +
                                         "/stratum-a: " + c.said),
              std::string::npos)
        << script_.describe();
    EXPECT_EQ(forced_drain("stratum-a"), c.drained_after);

    if (c.failure == Failure::kNowhereToGo) {
        // Refused before anything: the command never ran, A's miner was not
        // cut, and A is as it was.
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << "the restart command ran";
        EXPECT_EQ(stat("stratum-a", "status"), "UP");
        EXPECT_EQ(count_text(miners_[on_a]->stderr_text(), "vek-miner: connection "), 0u)
            << miners_[on_a]->describe();
        return;
    }
    EXPECT_EQ(count_text(miners_[on_a]->stderr_text(), "vek-miner: connection "), 1u)
        << miners_[on_a]->describe();
    if (c.failure == Failure::kServerStaysDown) {
        // Down by its check, but ready: once A runs again HAProxy brings it
        // UP by itself, with nobody to set it ready.
        EXPECT_EQ(stat("stratum-a", "status"), "DOWN");
        ASSERT_NO_FATAL_FAILURE(start_server(a));
    }
    ASSERT_TRUE(wait_status("stratum-a", c.drained_after ? "DRAIN" : "UP"));
    // The next miner goes where HAProxy's state says: to A, which has no
    // miner, unless A is in drain.
    EXPECT_EQ(start_miner(), c.drained_after ? k_b : k_a) << describe_state();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RestartFails,
    ::testing::Values(
        // Over the TCP stats socket, which the script reaches as well.
        failure_case{"CommandFails",
                     Failure::kCommandFails,
                     {"--socket", k_tcp_stats},
                     "the restart command failed with status 255",
                     "stratum-a set back to ready (HAProxy shows it UP)",
                     false},
        failure_case{"CommandHangs",
                     Failure::kCommandHangs,
                     {"--restart-timeout", "3"},
                     "the restart command did not finish within --restart-timeout (3 s)",
                     "stratum-a set back to ready (HAProxy shows it UP)",
                     false},
        failure_case{"Interrupted",
                     Failure::kInterrupted,
                     {},
                     "interrupted",
                     "stratum-a set back to ready (HAProxy shows it UP)",
                     false},
        failure_case{"ServerStaysDown",
                     Failure::kServerStaysDown,
                     {},
                     "stratum-a not UP within --up-timeout (8 s) of the restart: stratum-a DOWN",
                     "stratum-a set back to ready (HAProxy shows it DOWN)",
                     false},
        // With the command that sets it ready by hand, for the TCP socket.
        failure_case{"CommandFailsLeftInDrainWhenTold",
                     Failure::kCommandFails,
                     {"--on-failure", "drain", "--socket", k_tcp_stats},
                     "the restart command failed with status 255",
                     "stratum-a left in drain (--on-failure drain): it gets no new miners until "
                     "set ready: echo 'set server stratum_servers/stratum-a state ready' | socat "
                     "stdio TCP:127.0.0.1:28404",
                     true},
        failure_case{"NowhereToGo",
                     Failure::kNowhereToGo,
                     {},
                     "no other server of stratum_servers is UP and ready",
                     "nothing changed in HAProxy",
                     false}),
    [](const ::testing::TestParamInfo<failure_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace vek_test
