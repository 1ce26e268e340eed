// Per-source connection limits in front of the server, as the examples in
// docs/examples set them up: the nftables rule for a bare server and the
// HAProxy stick table for the scaled-out one. Both run in the test's own
// network namespace, where every 127.x address is a source of its own: one
// source over its limit is refused while another source still registers and
// gets work, and a source that closes a connection may open one again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../miner_connections/miners_fixture.h"
#include "ops_support.h"
#include "program_process.h"
#include "vek_socket.h"

namespace vek_test {
namespace {

// The limit the tests put in place of the examples' 64.
constexpr int k_limit = 4;
const std::string k_crowded = "127.0.0.2";  // the source that goes over its limit
const std::string k_other = "127.0.0.3";
// HAProxy's own port in these tests: the server holds 18475 on every address.
constexpr std::uint16_t k_haproxy_port = 28475;

std::string read_example(const std::string &name) {
    return read_text(std::string(VEK_SOURCE_DIR) + "/docs/examples/" + name);
}

class EdgeLimits : public MinerServerTest {
   protected:
    // A miner from source that connects through port, registers and takes the JOB of tmpl.
    ::testing::AssertionResult join_from(MinerClient &miner, const std::string &source,
                                         std::uint16_t port, unsigned seed, const bytes &tmpl) {
        if (!miner.connect_from(source, port)) {
            return ::testing::AssertionFailure() << "no connection from " << source;
        }
        if (!miner.send(address_frame(miner_address(seed)))) {
            return ::testing::AssertionFailure() << "ADDRESS not sent from " << source;
        }
        return take_job(miner, tmpl);
    }

    // The crowded source fills its limit, is refused one more, and the other
    // source is served beside it; once one of its miners leaves, it may
    // connect again. refused() tells whether a connection was turned away:
    // a reset at connect (nftables) or a close right after it (HAProxy).
    // released() awaits the edge counting the miner that left as gone, once
    // the server has logged it.
    void exercise(std::uint16_t port, const bytes &tmpl,
                  bool (*refused)(MinerClient &miner, const std::string &source,
                                  std::uint16_t port),
                  const std::function<::testing::AssertionResult()> &released) {
        std::vector<MinerClient> crowd(k_limit);
        for (int i = 0; i < k_limit; i++) {
            ASSERT_TRUE(join_from(crowd[i], k_crowded, port, 600 + i, tmpl)) << "miner " << i;
        }
        MinerClient extra;
        EXPECT_TRUE(refused(extra, k_crowded, port)) << "source over its limit not refused";
        MinerClient other;
        ASSERT_TRUE(join_from(other, k_other, port, 700, tmpl));
        ASSERT_TRUE(other.send(submit_frame(job_id_of(tmpl), 3)));
        EXPECT_EQ(other.recv_result(), std::optional<std::uint32_t>(1));

        // A miner of the crowded source leaves: the next one is let in.
        std::size_t left = count_prefix("CLIENT disconnected: peer closed;");
        crowd[0].close();
        ASSERT_TRUE(wait_prefix_count("CLIENT disconnected: peer closed;", left + 1));
        ASSERT_TRUE(released());
        MinerClient again;
        ASSERT_TRUE(join_from(again, k_crowded, port, 800, tmpl));
        EXPECT_TRUE(miners_become(k_limit + 1));
    }

    // The telemetry's count of connections reads n within 10 s. Behind
    // HAProxy its health check, on the server for a tick or two every 2 s,
    // counts too while it lasts.
    ::testing::AssertionResult miners_become(int n) {
        std::optional<std::string> miners;
        for (auto end = std::chrono::steady_clock::now() + 10s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            miners = telemetry_field("miners");
            if (miners == std::to_string(n)) return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure()
               << "telemetry shows " << miners.value_or("nothing") << " miners, not " << n;
    }
};

bool reset_at_connect(MinerClient &miner, const std::string &source, std::uint16_t port) {
    return !miner.connect_from(source, port);
}

bool closed_after_connect(MinerClient &miner, const std::string &source, std::uint16_t port) {
    if (!miner.connect_from(source, port)) return true;
    bytes got;
    bool closed = miner.wait_closed(5s, &got);
    return closed && got.empty();
}

// The server closes its socket before it logs the disconnect, and on
// loopback the close has ended the connection in the kernel's table by then.
::testing::AssertionResult closed_in_kernel() {
    return ::testing::AssertionSuccess();
}

// The open connections HAProxy's stick table counts for source, from the
// stats socket's "show table"; nullopt when the answer has no such entry.
std::optional<int> haproxy_conn_cur(const std::string &stats_socket, const std::string &source) {
    std::optional<std::string> table = unix_socket_exchange(stats_socket, "show table stratum\n");
    if (!table) return std::nullopt;
    std::istringstream lines(*table);
    std::string line;
    while (std::getline(lines, line)) {
        // The table holds IPv4 sources as IPv4-mapped IPv6 addresses.
        if (line.find(" key=::ffff:" + source + " ") == std::string::npos) continue;
        std::size_t at = line.find("conn_cur=");
        if (at == std::string::npos) return std::nullopt;
        return std::stoi(line.substr(at + 9));
    }
    return std::nullopt;
}

// HAProxy ends a miner's session (and lowers its source's count) only after
// the server's side has closed too, a moment after the server's log line:
// awaited on the stats socket, 10 s at most.
::testing::AssertionResult haproxy_released(const std::string &stats_socket,
                                            const std::string &source, int open) {
    std::optional<int> count;
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
        count = haproxy_conn_cur(stats_socket, source);
        if (count && *count <= open) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "HAProxy still counts " << (count ? std::to_string(*count) : "no entry")
           << " connections from " << source << " after 10 s, not " << open;
}

TEST_F(EdgeLimits, NftablesRuleRefusesASourceOverItsLimitAndServesTheOthers) {
    const std::string nft = find_program("nft");
    if (nft.empty()) GTEST_SKIP() << "needs nft (Debian package nftables)";
    const bytes tmpl = simple_template(0xe1);
    ASSERT_TRUE(start_with(tmpl));
    const std::string rules = sandbox_files_dir() + "/edge.nft";
    {
        std::ofstream out(rules);
        out << replace_all(read_example("vek-stratum-edge.nft"), "ct count over 64",
                           "ct count over " + std::to_string(k_limit));
    }
    ASSERT_TRUE(run_command({nft, "-f", rules}));
    exercise(k_miner_port, tmpl, reset_at_connect, closed_in_kernel);
    // The refused connection never reached the server.
    EXPECT_EQ(count_prefix("CLIENT connected;"), static_cast<std::size_t>(k_limit + 2));
    // Gone with the namespace under CTest; removed here for a run of the
    // whole program in one namespace.
    EXPECT_TRUE(run_command({nft, "delete", "table", "inet", "vek_stratum_edge"}));
}

// How a TCP connection from source to 127.0.0.1:port ends within timeout:
// kData connected, kWouldBlock no answer at all, kFailed refused or reset.
SocketOutcome connect_from(const std::string &source, std::uint16_t port,
                           std::chrono::milliseconds timeout) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return SocketOutcome::kFailed;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    SocketOutcome outcome = SocketOutcome::kFailed;
    int error = 0;
    if (inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr) == 1 &&
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) {
        outcome = socket_connect_within(fd, reinterpret_cast<const sockaddr *>(&remote),
                                        sizeof remote, socket_now_ms() + timeout.count(), &error);
    }
    close(fd);
    return outcome;
}

// The operator's ports (the server's telemetry, the exporter's and mtail's)
// answer the sources of the example's operator set and nobody else: an
// unlisted source's connection gets no answer at all, not even a reset.
// The miner port is left to the miners, listed or not. The set is filled
// in as an operator would: loopback's own 127.0.0.1 and one monitoring
// host, 127.0.0.2; 127.0.0.3 is a stranger.
TEST_F(EdgeLimits, NftablesRuleLetsOnlyListedSourcesReachTheOperatorPorts) {
    const std::string nft = find_program("nft");
    if (nft.empty()) GTEST_SKIP() << "needs nft (Debian package nftables)";
    const bytes tmpl = simple_template(0xe3);
    ASSERT_TRUE(start_with(tmpl));
    // Stand-ins for the exporter and mtail, listening as they do on every
    // address; a connection that gets through is answered by the kernel.
    std::vector<int> listeners;
    for (std::uint16_t port : {9476, 3903}) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(fd, -1);
        listeners.push_back(fd);
        int on = 1;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof any), 0) << port;
        ASSERT_EQ(listen(fd, 16), 0);
    }
    const std::string monitor = "127.0.0.2";
    const std::string stranger = "127.0.0.3";
    const std::string rules = sandbox_files_dir() + "/edge.nft";
    {
        std::ofstream out(rules);
        out << replace_all(read_example("vek-stratum-edge.nft"), "elements = { 127.0.0.0/8 }",
                           "elements = { 127.0.0.1, " + monitor + " }");
    }
    ASSERT_TRUE(run_command({nft, "-f", rules}));

    // Before the rule is tried on anyone: the telemetry answers a listed source.
    std::optional<std::string> status =
        http_ok_body(http_get_from(monitor, "127.0.0.1", k_telemetry_port, "/status"));
    ASSERT_TRUE(status.has_value()) << "the telemetry did not answer a listed source";
    EXPECT_EQ(json_value(*status, "status"), std::optional<std::string>("\"running\""));

    struct reach {
        std::uint16_t port;
        const std::string *source;
        SocketOutcome outcome;  // of a connection attempt of 2 s
    };
    const reach cases[] = {
        {k_telemetry_port, &monitor, SocketOutcome::kData},
        {k_telemetry_port, &stranger, SocketOutcome::kWouldBlock},
        {9476, &monitor, SocketOutcome::kData},
        {9476, &stranger, SocketOutcome::kWouldBlock},
        {3903, &monitor, SocketOutcome::kData},
        {3903, &stranger, SocketOutcome::kWouldBlock},
        {k_miner_port, &monitor, SocketOutcome::kData},
        {k_miner_port, &stranger, SocketOutcome::kData},
    };
    for (const reach &c : cases) {
        EXPECT_EQ(connect_from(*c.source, c.port, 2s), c.outcome)
            << "port " << c.port << " from " << *c.source
            << " (kData: connected, kWouldBlock: no answer, kFailed: refused)";
    }
    EXPECT_FALSE(http_get_from(stranger, "127.0.0.1", k_telemetry_port, "/status", 2s).has_value())
        << "the telemetry answered an unlisted source";
    // An unlisted source is still a miner like any other.
    MinerClient miner;
    ASSERT_TRUE(join_from(miner, stranger, k_miner_port, 900, tmpl));
    ASSERT_TRUE(miner.send(submit_frame(job_id_of(tmpl), 3)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));

    for (int fd : listeners) close(fd);
    EXPECT_TRUE(run_command({nft, "delete", "table", "inet", "vek_stratum_edge"}));
}

TEST_F(EdgeLimits, HaproxyStickTableClosesASourceOverItsLimitAndServesTheOthers) {
    const std::string haproxy = find_program("haproxy");
    if (haproxy.empty()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
    const bytes tmpl = simple_template(0xe2);
    ASSERT_TRUE(start_with(tmpl));
    // The example's sections as shipped, but for the limit, HAProxy's port
    // and the one server, which is this namespace's own.
    std::string example = read_example("haproxy.cfg");
    std::size_t defaults = example.find("\ndefaults\n");
    ASSERT_NE(defaults, std::string::npos);
    std::string sections = example.substr(defaults);
    sections =
        replace_all(sections, "sc0_conn_cur gt 64", "sc0_conn_cur gt " + std::to_string(k_limit));
    sections =
        replace_all(sections, "bind :18475", "bind 127.0.0.1:" + std::to_string(k_haproxy_port));
    std::size_t servers = sections.find("    server stratum-a");
    ASSERT_NE(servers, std::string::npos);
    sections = sections.substr(0, servers) + "    server stratum-local 127.0.0.1:18475\n";
    const std::string config = sandbox_files_dir() + "/haproxy.cfg";
    const std::string stats_socket = sandbox_files_dir() + "/haproxy.sock";
    {
        std::ofstream out(config);
        out << "global\n    log stdout format raw local0 info\n    maxconn 1000\n"
            << "    stats socket " << stats_socket << " mode 600 level admin\n"
            << sections;
    }
    ASSERT_TRUE(run_command({haproxy, "-c", "-f", config}));
    ProgramProcess proxy("haproxy");
    ASSERT_TRUE(proxy.start(haproxy, {"-db", "-f", config}));
    // HAProxy is up once its first health check has reached the server.
    std::optional<std::string> answer;
    for (int i = 0; i < 100 && !answer; i++) {
        MinerClient probe;
        if (probe.connect_from(k_other, k_haproxy_port, 1s)) {
            answer = std::string("listening");
        } else {
            std::this_thread::sleep_for(100ms);  // HAProxy starting; each try has its own time-out
        }
    }
    ASSERT_TRUE(answer.has_value()) << proxy.describe();
    exercise(k_haproxy_port, tmpl, closed_after_connect,
             [&] { return haproxy_released(stats_socket, k_crowded, k_limit - 1); });
    ASSERT_TRUE(proxy.signal(SIGTERM));
    proxy.wait_exit(30s);
}

}  // namespace
}  // namespace vek_test
