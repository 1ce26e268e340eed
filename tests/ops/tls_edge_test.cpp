// Encrypted and IPv6 miners at the edge, as docs/examples/haproxy.cfg sets
// them up: HAProxy ends TLS on 18477 and serves 18475 and 18477 on IPv4 and
// IPv6, in front of a server that itself speaks plain TCP over IPv4.
//
//   test namespace: vek-devnode 0.0.0.0:18444; HAProxy with the example's
//                   frontends and backend and, for the man-in-the-middle
//                   cases, two relays of the test's own (127.0.0.1:28477
//                   and :28478) that forward to the same backend; the
//                   miners; 10.0.0.1 on the veth end
//   host A:         10.0.0.11, the server
//
// The certificates are the test's own, made with the openssl command: a CA
// for the pool, the pool's certificate (pool.test, 127.0.0.1 and ::1), one
// from another CA for pool.test, and one from the pool's CA for another
// name. pool.test has only an AAAA record (::1) in the sandbox's /etc/hosts.
//
// HAProxy gets the two settings the example reads from its environment as
// an operator gives them (Debian's unit reads /etc/default/haproxy): the
// certificate file, which turns the TLS frontend on, and the health
// check's own address.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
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

// The health check's address, the pool's own (VEK_STRATUM_CHECK_ADDRESS).
const std::string k_check_address = miner_address(0xc4ec);

// As in the scale-out test: a loaded machine, and the sanitizers.
constexpr std::chrono::milliseconds k_wait = 120s;
constexpr std::chrono::milliseconds k_poll = 200ms;
const std::string k_gateway = "10.0.0.1";
const std::string k_server_address = "10.0.0.11";
const std::string k_difficulty = "20000000";
const std::string k_pool_name = "pool.test";
// The relays playing a man in the middle; on loopback only.
constexpr int k_relay_other_ca = 28477;
constexpr int k_relay_other_name = 28478;

// The miner's latest "accepted N" figure; 0 before its first status line.
unsigned long long accepted(const ProgramProcess &miner) {
    unsigned long long last = 0;
    for (const std::string &line : miner.lines()) {
        std::string n = field_after(line, "  accepted ");
        if (!n.empty()) last = std::stoull(n);
    }
    return last;
}

class TlsEdgeTest : public ::testing::Test {
   protected:
    void SetUp() override {
        VEK_ENTER_SANDBOX();
        dir_ = sandbox_files_dir();
        stats_socket_ = dir_ + "/haproxy.sock";
        haproxy_ = find_program("haproxy");
        ip_ = find_program("ip");
        openssl_ = find_program("openssl");
        env_ = find_program("env");
        if (haproxy_.empty() || ip_.empty() || openssl_.empty() || env_.empty() ||
            find_program("nsenter").empty()) {
            GTEST_SKIP() << "needs haproxy, openssl, ip (iproute2) and nsenter (util-linux); "
                            "tools/install-deps.sh test installs them";
        }
        ASSERT_NO_FATAL_FAILURE(make_certificates());
        // Only an AAAA record: a miner given the name can reach the pool
        // over IPv6 alone. /etc is the sandbox's overlay.
        {
            std::ofstream hosts("/etc/hosts");
            hosts << "127.0.0.1 localhost\n::1 localhost ip6-localhost\n::1 " << k_pool_name
                  << "\n";
            ASSERT_TRUE(hosts.good()) << "cannot write the sandbox's /etc/hosts";
        }
        ASSERT_TRUE(node_.start(VEK_DEVNODE_BINARY, {"--listen", "0.0.0.0:18444", "--difficulty",
                                                     k_difficulty, "--job-interval", "0"}));
        ASSERT_TRUE(node_.wait_for_text("] LISTEN devnode on ", 1, k_wait));
        ASSERT_NO_FATAL_FAILURE(start_server());
        ASSERT_NO_FATAL_FAILURE(start_haproxy());
    }

    void TearDown() override {
        for (auto &miner : miners_) {
            if (miner->signal(SIGINT)) miner->wait_exit(k_wait);
        }
        if (server_ && server_->signal(SIGTERM)) {
            EXPECT_EQ(server_->wait_exit(k_wait), 0);
            EXPECT_EQ(server_->stderr_text(), "") << server_->describe();
        }
        if (haproxy_process_.signal(SIGTERM)) haproxy_process_.wait_exit(k_wait);
    }

    // openssl with its arguments, in the test's files directory.
    void openssl(std::vector<std::string> args) {
        args.insert(args.begin(), openssl_);
        ASSERT_TRUE(run_command(args));
    }

    void make_ca(const std::string &name, const std::string &subject) {
        openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", dir_ + "/" + name + ".key", "-out", dir_ + "/" + name + ".pem", "-days",
                 "2", "-subj", "/CN=" + subject});
    }

    // name.pem: a certificate for the names in san, signed by ca, followed
    // by its key (the one file HAProxy's crt takes).
    void issue(const std::string &name, const std::string &ca, const std::string &san) {
        const std::string base = dir_ + "/" + name;
        {
            std::ofstream ext(base + ".ext");
            ext << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
        }
        openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                 base + ".key", "-out", base + ".csr", "-subj", "/CN=" + name});
        openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir_ + "/" + ca + ".pem", "-CAkey",
                 dir_ + "/" + ca + ".key", "-set_serial", std::to_string(++serial_), "-days", "2",
                 "-out", base + ".crt", "-extfile", base + ".ext"});
        std::ofstream pem(base + ".pem");
        pem << read_text(base + ".crt") << read_text(base + ".key");
        ASSERT_TRUE(pem.good());
    }

    void make_certificates() {
        ASSERT_NO_FATAL_FAILURE(make_ca("pool-ca", "Pool test CA"));
        ASSERT_NO_FATAL_FAILURE(make_ca("other-ca", "Other test CA"));
        ASSERT_NO_FATAL_FAILURE(
            issue("pool", "pool-ca", "DNS:" + k_pool_name + ",IP:127.0.0.1,IP:::1"));
        ASSERT_NO_FATAL_FAILURE(issue("impostor", "other-ca", "DNS:" + k_pool_name));
        ASSERT_NO_FATAL_FAILURE(issue("elsewhere", "pool-ca", "DNS:elsewhere.test"));
        ca_ = dir_ + "/pool-ca.pem";
    }

    // The server on a host of its own, reached from here over a veth pair.
    void start_server() {
        ASSERT_TRUE(host_.start(chain_config({{k_gateway, 18444}})));
        ASSERT_TRUE(host_.link_to(ip_, "vek-a", k_gateway, k_server_address));
        server_ = std::make_unique<ProgramProcess>("server");
        ASSERT_TRUE(server_->start(find_program("nsenter"), host_.enter(VEK_BINARY)));
        ASSERT_TRUE(server_->wait_for_text("] TELEMETRY 0.0.0.0:18476 ready.", 1, k_wait));
        ASSERT_TRUE(
            server_->wait_for_text("] CHAIN RPC connected " + k_gateway + ":18444.", 1, k_wait));
    }

    // The example from its defaults on, as shipped but for the one server;
    // a global section of the test's own (the example's names system paths
    // and a user), and the two relays.
    std::string haproxy_config() {
        std::string example = read_text(std::string(VEK_SOURCE_DIR) + "/docs/examples/haproxy.cfg");
        std::size_t defaults = example.find("\ndefaults\n");
        EXPECT_NE(defaults, std::string::npos) << "no defaults section in the example";
        std::string sections = example.substr(defaults);
        sections = replace_all(sections, "    server stratum-b 10.0.0.12:18475\n", "");
        auto relay = [&](const std::string &name, int port, const std::string &pem) {
            return "\nfrontend " + name + "\n    bind 127.0.0.1:" + std::to_string(port) +
                   " ssl crt " + dir_ + "/" + pem + ".pem\n    default_backend stratum_servers\n";
        };
        return "global\n    log stdout format raw local0 info\n    stats socket " + stats_socket_ +
               " mode 600 level admin\n    maxconn 1000\n" + sections +
               relay("relay_other_ca", k_relay_other_ca, "impostor") +
               relay("relay_other_name", k_relay_other_name, "elsewhere");
    }

    // haproxy's arguments after env, in the environment the operator gives it.
    std::vector<std::string> haproxy_command(const std::vector<std::string> &args) const {
        std::vector<std::string> command = {"VEK_STRATUM_TLS_PEM=" + dir_ + "/pool.pem",
                                            "VEK_STRATUM_CHECK_ADDRESS=" + k_check_address,
                                            haproxy_};
        command.insert(command.end(), args.begin(), args.end());
        return command;
    }

    // In master-worker mode (-W), as Debian's unit runs it, so SIGUSR2
    // reloads it the way `systemctl reload haproxy` does.
    void start_haproxy() {
        const std::string config = dir_ + "/haproxy.cfg";
        {
            std::ofstream out(config);
            out << haproxy_config();
        }
        std::vector<std::string> check = haproxy_command({"-c", "-f", config});
        check.insert(check.begin(), env_);
        ASSERT_TRUE(run_command(check));
        ASSERT_TRUE(haproxy_process_.start(env_, haproxy_command({"-W", "-db", "-f", config})));
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        std::optional<std::string> status;
        while (std::chrono::steady_clock::now() < deadline) {
            status = haproxy_stat(stats_socket_, "stratum_servers", "stratum-a", "status");
            if (status && *status == "UP") return;
            std::this_thread::sleep_for(k_poll);
        }
        FAIL() << "HAProxy never showed stratum-a UP: " << status.value_or("no answer") << "\n"
               << haproxy_process_.describe();
    }

    // The answer's "Pid:" of "show info": the worker that answers the
    // stats socket.
    std::string worker_pid() {
        std::optional<std::string> info = unix_socket_exchange(stats_socket_, "show info\n");
        if (!info) return "";
        std::size_t at = info->find("\nPid: ");
        if (at == std::string::npos) return "";
        return info->substr(at + 6, info->find('\n', at + 6) - at - 6);
    }

    // The open connections HAProxy counts for a key of the limit's table.
    std::optional<int> conn_cur(const std::string &key) {
        std::optional<std::string> table =
            unix_socket_exchange(stats_socket_, "show table stratum\n");
        if (!table) return std::nullopt;
        std::size_t at = table->find(" key=" + key + " ");
        if (at == std::string::npos) return std::nullopt;
        at = table->find("conn_cur=", at);
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(table->substr(at + 9));
    }

    ProgramProcess &start_miner(const std::string &name, const std::string &address,
                                std::vector<std::string> args) {
        args.insert(args.end(),
                    {"--address", address, "--threads", "1", "--progress-seconds", "1"});
        miners_.push_back(std::make_unique<ProgramProcess>(name));
        EXPECT_TRUE(miners_.back()->start(VEK_MINER_BINARY, args));
        return *miners_.back();
    }

    bool registered(const std::string &address) {
        return count_lines(server_->lines(), "] CLIENT address registered: " + address + ".") > 0;
    }

    // The miner has a job and an accepted share, and the server registered it.
    ::testing::AssertionResult mining(ProgramProcess &miner, const std::string &address,
                                      unsigned long long above = 0) {
        if (auto job = miner.wait_for_text("vek-miner: job ", 1, k_wait); !job) return job;
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        while (accepted(miner) <= above && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(k_poll);
        }
        if (accepted(miner) <= above) {
            return ::testing::AssertionFailure() << "no share accepted past " << above << "\n"
                                                 << miner.describe();
        }
        if (!registered(address)) {
            return ::testing::AssertionFailure() << "the server never registered " << address;
        }
        return ::testing::AssertionSuccess();
    }

    std::string dir_;
    std::string stats_socket_;
    std::string haproxy_;
    std::string ip_;
    std::string openssl_;
    std::string env_;
    std::string ca_;  // the pool's CA certificate
    unsigned serial_ = 1;
    // Declared in start order: a failed test's destructors stop the miners
    // first and the node last.
    ProgramProcess node_{"devnode"};
    NsHost host_;
    std::unique_ptr<ProgramProcess> server_;
    ProgramProcess haproxy_process_{"haproxy"};
    std::vector<std::unique_ptr<ProgramProcess>> miners_;
};

TEST_F(TlsEdgeTest, ServesMinersOverTlsAndIpv6) {
    struct row {
        std::string label;
        std::vector<std::string> args;
        bool tls;
        std::string source_key;  // its entry in the per-source limit's table
    };
    const std::vector<row> rows = {
        {"plain-ipv6", {"--server", "[::1]:18475"}, false, "::"},
        {"tls-ipv4-address",
         {"--tls", "--ca", ca_, "--server", "127.0.0.1:18477"},
         true,
         "::ffff:127.0.0.1"},
        {"tls-ipv6-servername",
         {"--tls", "--ca", ca_, "--server", "[::1]:18477", "--servername", k_pool_name},
         true,
         "::"},
        {"tls-aaaa-name", {"--tls", "--ca", ca_, "--server", k_pool_name + ":18477"}, true, "::"},
    };
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < rows.size(); i++) {
        addresses.push_back(miner_address(0x7150 + static_cast<unsigned>(i)));
        start_miner(rows[i].label, addresses[i], rows[i].args);
    }
    for (std::size_t i = 0; i < rows.size(); i++) {
        ProgramProcess &miner = *miners_[i];
        ASSERT_TRUE(mining(miner, addresses[i])) << rows[i].label;
        std::string connected;
        ASSERT_TRUE(miner.wait_for_line_with("vek-miner: connected to ", &connected, k_wait));
        if (rows[i].tls) {
            EXPECT_NE(connected.find(", TLSv1."), std::string::npos) << rows[i].label;
            EXPECT_NE(connected.find(", pool verified as "), std::string::npos) << rows[i].label;
        } else {
            EXPECT_EQ(connected.find("TLS"), std::string::npos) << rows[i].label;
        }
        EXPECT_EQ(miner.stderr_text(), "") << rows[i].label;
        std::cout << "[ " << rows[i].label << " ]\n";
        for (const std::string &line : miner.lines()) std::cout << "  " << line << "\n";
    }
    // Every source is counted against the limit: the three over IPv6 (one
    // /64), plain and TLS in one entry, and the one over IPv4.
    EXPECT_EQ(conn_cur("::"), std::optional<int>(3));
    EXPECT_EQ(conn_cur("::ffff:127.0.0.1"), std::optional<int>(1));
    for (auto &miner : miners_) {
        ASSERT_TRUE(miner->signal(SIGINT));
        EXPECT_EQ(miner->wait_exit(k_wait), 0) << miner->describe();
    }
}

TEST_F(TlsEdgeTest, MinerRefusesAPoolItCannotVerifyAndSendsNothing) {
    struct row {
        std::string label;
        std::vector<std::string> args;
        std::string peer;    // "HOST port PORT as NAME" in the error line
        std::string reason;  // OpenSSL's words for the failed check
    };
    const std::string relay_ca = "127.0.0.1:" + std::to_string(k_relay_other_ca);
    const std::string relay_name = "127.0.0.1:" + std::to_string(k_relay_other_name);
    const std::vector<row> rows = {
        {"another-ca",
         {"--ca", ca_, "--server", relay_ca, "--servername", k_pool_name},
         "127.0.0.1 port 28477 as pool.test",
         "unable to get local issuer certificate"},
        {"pool-ca-other-name",
         {"--ca", ca_, "--server", relay_name, "--servername", k_pool_name},
         "127.0.0.1 port 28478 as pool.test",
         "hostname mismatch"},
        {"pool-ca-address-not-named",
         {"--ca", ca_, "--server", relay_name},
         "127.0.0.1 port 28478 as 127.0.0.1",
         "IP address mismatch"},
        {"real-pool-system-store-only",
         {"--server", "127.0.0.1:18477"},
         "127.0.0.1 port 18477 as 127.0.0.1",
         "unable to get local issuer certificate"},
    };
    for (std::size_t i = 0; i < rows.size(); i++) {
        const row &r = rows[i];
        std::vector<std::string> args = r.args;
        args.insert(args.begin(), "--tls");
        const std::string address = miner_address(0xbad0 + static_cast<unsigned>(i));
        ProgramProcess &miner = start_miner(r.label, address, args);
        EXPECT_EQ(miner.wait_exit(k_wait), 1) << r.label << "\n" << miner.describe();
        EXPECT_EQ(miner.stderr_text(), "vek-miner: cannot verify the pool at " + r.peer + ": " +
                                           r.reason + "; stopped, nothing was sent\n")
            << r.label;
        EXPECT_EQ(miner.stdout_text(), "") << r.label;
        EXPECT_FALSE(registered(address)) << r.label;
        std::cout << "[ " << r.label << " ] " << miner.stderr_text();
    }
    // No miner connection ever reached the pool: the relays never opened
    // one to the backend, and the server saw neither a miner nor an address.
    EXPECT_EQ(haproxy_stat(stats_socket_, "stratum_servers", "BACKEND", "stot"),
              std::optional<std::string>("0"));
    // HAProxy's health check is a miner on the server's port too, with the
    // pool's own address: every registration the server saw is the check's.
    EXPECT_EQ(
        count_lines(server_->lines(), "] CLIENT address registered"),
        count_lines(server_->lines(), "] CLIENT address registered: " + k_check_address + "."))
        << server_->describe();
}

TEST_F(TlsEdgeTest, ReloadKeepsTlsMinersConnected) {
    const std::vector<std::vector<std::string>> servers = {
        {"--server", "127.0.0.1:18477"},
        {"--server", k_pool_name + ":18477"},
    };
    std::vector<std::string> addresses;
    for (std::size_t i = 0; i < servers.size(); i++) {
        addresses.push_back(miner_address(0x4e10 + static_cast<unsigned>(i)));
        std::vector<std::string> args = {"--tls", "--ca", ca_};
        args.insert(args.end(), servers[i].begin(), servers[i].end());
        start_miner("before-reload-" + std::to_string(i), addresses[i], args);
    }
    for (std::size_t i = 0; i < servers.size(); i++) {
        ASSERT_TRUE(mining(*miners_[i], addresses[i]));
    }
    const std::string old_worker = worker_pid();
    ASSERT_NE(old_worker, "");

    // A reload as `systemctl reload haproxy` does it; a new worker answers
    // the stats socket once the reload is done.
    ASSERT_TRUE(haproxy_process_.signal(SIGUSR2));
    std::string new_worker = old_worker;
    for (auto end = std::chrono::steady_clock::now() + k_wait;
         (new_worker == old_worker || new_worker.empty()) && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(k_poll)) {
        new_worker = worker_pid();
    }
    ASSERT_NE(new_worker, old_worker) << "no new worker after SIGUSR2\n"
                                      << haproxy_process_.describe();
    ASSERT_NE(new_worker, "");

    // The miners go on mining on the connections the old worker holds.
    std::vector<unsigned long long> at_reload;
    for (auto &miner : miners_) at_reload.push_back(accepted(*miner));
    for (std::size_t i = 0; i < servers.size(); i++) {
        EXPECT_TRUE(mining(*miners_[i], addresses[i], at_reload[i]));
    }
    // The old worker is still there, holding them.
    EXPECT_EQ(kill(std::stoi(old_worker), 0), 0) << "worker " << old_worker << " has gone";
    // And the new worker takes a new TLS miner.
    const std::string late = miner_address(0x4e1f);
    ProgramProcess &after =
        start_miner("after-reload", late,
                    {"--tls", "--ca", ca_, "--server", "[::1]:18477", "--servername", k_pool_name});
    EXPECT_TRUE(mining(after, late));

    for (std::size_t i = 0; i < servers.size(); i++) {
        ProgramProcess &miner = *miners_[i];
        EXPECT_EQ(count_lines(miner.lines(), "vek-miner: connected to "), 1u) << miner.describe();
        EXPECT_EQ(count_text(miner.stderr_text(), "reconnecting"), 0u) << miner.describe();
        std::cout << "[ reload ] miner " << i << " (" << servers[i][1] << "): accepted "
                  << at_reload[i] << " at the reload, " << accepted(miner)
                  << " after; one connection\n";
    }
    // Each miner registered once: none of them had to connect again. (The
    // health check's connections come and go beside them.)
    for (const std::string &address : {addresses[0], addresses[1], late}) {
        EXPECT_EQ(count_lines(server_->lines(), "] CLIENT address registered: " + address + "."),
                  1u)
            << address << "\n"
            << server_->describe();
    }
    std::cout << "[ reload ] worker " << old_worker << " kept its miners, worker " << new_worker
              << " took the new one\n";
}

}  // namespace
}  // namespace vek_test
