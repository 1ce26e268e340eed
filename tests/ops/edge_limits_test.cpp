// Per-source limits in front of the server, as the examples in docs/examples
// set them up: the nftables rules for a bare server and the HAProxy stick
// table for the scaled-out one. Both run in the test's own network
// namespace, where every 127.x address is a source of its own. Open
// connections: one source over its limit is refused while another source
// still registers and gets work, and a source that closes a connection may
// open one again. New connections, at the examples' own rate: a source
// that opens and closes connections in a loop is refused past the rate
// while another connects, registers and gets work; a farm of as many
// miners as one source may hold, cut off by a server restart, reconnects
// with vek-miner's back-off without a single refusal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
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

// A number the example states, the first group of pattern; -1 if none.
long example_number(const std::string &name, const std::string &pattern) {
    std::smatch match;
    const std::string text = read_example(name);
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stol(match[1]);
}

// The example's sections of HAProxy (from defaults on), with HAProxy's port
// and the one server, this namespace's own, in place of the example's.
std::string haproxy_sections() {
    std::string example = read_example("haproxy.cfg");
    std::size_t defaults = example.find("\ndefaults\n");
    EXPECT_NE(defaults, std::string::npos) << "no defaults section in the example";
    if (defaults == std::string::npos) return "";
    std::string sections = example.substr(defaults);
    sections =
        replace_all(sections, "bind :18475", "bind 127.0.0.1:" + std::to_string(k_haproxy_port));
    std::size_t servers = sections.find("    server stratum-a");
    EXPECT_NE(servers, std::string::npos);
    if (servers == std::string::npos) return "";
    std::size_t after = sections.find("\n", sections.find("    server stratum-b", servers));
    return sections.substr(0, servers) + "    server stratum-local 127.0.0.1:18475" +
           sections.substr(after);
}

// A running HAProxy on those sections below a global section of the test's
// own, up once a connection through it is taken.
class Haproxy {
   public:
    ::testing::AssertionResult start(const std::string &sections) {
        const std::string haproxy = find_program("haproxy");
        config_ = sandbox_files_dir() + "/haproxy.cfg";
        stats_socket_ = sandbox_files_dir() + "/haproxy.sock";
        {
            std::ofstream out(config_);
            out << "global\n    log stdout format raw local0 info\n    maxconn 1000\n"
                << "    stats socket " << stats_socket_ << " mode 600 level admin\n"
                << sections;
        }
        if (auto checked = run_command({haproxy, "-c", "-f", config_}); !checked) return checked;
        if (auto started = process_.start(haproxy, {"-db", "-f", config_}); !started) {
            return started;
        }
        for (int i = 0; i < 100; i++) {
            MinerClient probe;
            if (probe.connect_from(k_other, k_haproxy_port, 1s)) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(100ms);  // HAProxy starting; each try has its own time-out
        }
        return ::testing::AssertionFailure() << "HAProxy never took a connection\n"
                                             << process_.describe();
    }

    // Connections frontend stratum refused by its tcp-request connection rules.
    long refused() const {
        std::optional<std::string> denied =
            haproxy_stat(stats_socket_, "stratum", "FRONTEND", "dcon");
        return denied ? std::stol(*denied) : -1;
    }

    const std::string &stats_socket() const { return stats_socket_; }

    ~Haproxy() {
        if (process_.signal(SIGTERM)) process_.wait_exit(30s);
    }

   private:
    std::string config_;
    std::string stats_socket_;
    ProgramProcess process_{"haproxy"};
};

// The packets a rule of the loaded nftables example counted: the rule is
// the line of `nft list table` that holds `rule`.
long nft_counted(const std::string &nft, const std::string &rule) {
    std::string listing;
    if (!run_command({nft, "list", "table", "inet", "vek_stratum_edge"}, 30s, &listing)) return -1;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::size_t at = line.find("counter packets ");
        if (line.find(rule) != std::string::npos && at != std::string::npos) {
            return std::stol(line.substr(at + 16));
        }
    }
    return -1;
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
    if (find_program("haproxy").empty()) GTEST_SKIP() << "needs haproxy (Debian package haproxy)";
    const bytes tmpl = simple_template(0xe2);
    ASSERT_TRUE(start_with(tmpl));
    // The example's sections as shipped, but for the limit, HAProxy's port
    // and the one server, which is this namespace's own.
    Haproxy proxy;
    ASSERT_TRUE(proxy.start(replace_all(haproxy_sections(), "sc0_conn_cur gt 64",
                                        "sc0_conn_cur gt " + std::to_string(k_limit))));
    exercise(k_haproxy_port, tmpl, closed_after_connect,
             [&] { return haproxy_released(proxy.stats_socket(), k_crowded, k_limit - 1); });
}

// The rate of new connections per source, as the examples ship it.
// nftables refuses a connection with a reset before the handshake, so the
// source sees each refusal; HAProxy closes it right after the handshake,
// so its own count of refused connections is read.
struct rate_edge {
    const char *name;
    bool haproxy;
};

void PrintTo(const rate_edge &edge, std::ostream *out) {
    *out << edge.name;
}

class EdgeRate : public EdgeLimits, public ::testing::WithParamInterface<rate_edge> {
   protected:
    void SetUp() override {
        EdgeLimits::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        tool_ = find_program(GetParam().haproxy ? "haproxy" : "nft");
        if (tool_.empty()) {
            GTEST_SKIP() << "needs haproxy and nft (Debian packages haproxy, nftables)";
        }
        // The example's numbers, one sentence of each file.
        per_minute_ = example_number("haproxy.cfg", "sc0_conn_rate gt ([0-9]+)");
        ASSERT_EQ(example_number("vek-stratum-edge.nft", "limit rate over ([0-9]+)/minute"),
                  per_minute_)
            << "the two examples allow different rates";
        open_limit_ = example_number("haproxy.cfg", "sc0_conn_cur gt ([0-9]+)");
        ASSERT_GT(per_minute_, 0);
        ASSERT_GT(open_limit_, 0);
    }

    void TearDown() override {
        if (!tool_.empty() && !GetParam().haproxy) {
            std::string output;
            (void)run_command({tool_, "delete", "table", "inet", "vek_stratum_edge"}, 30s, &output);
        }
        EdgeLimits::TearDown();
    }

    // The edge in front of the server, as shipped; the port miners use.
    std::uint16_t start_edge() {
        if (GetParam().haproxy) {
            proxy_ = std::make_unique<Haproxy>();
            EXPECT_TRUE(proxy_->start(haproxy_sections()));
            return k_haproxy_port;
        }
        const std::string rules = sandbox_files_dir() + "/edge.nft";
        {
            std::ofstream out(rules);
            out << read_example("vek-stratum-edge.nft");
        }
        EXPECT_TRUE(run_command({tool_, "-f", rules}));
        return k_miner_port;
    }

    // Connections the edge has refused so far, by either of its limits.
    long refused() const {
        if (GetParam().haproxy) return proxy_->refused();
        return nft_counted(tool_, "ct count over") + nft_counted(tool_, "limit rate over");
    }

    std::string tool_;
    long per_minute_ = -1;
    long open_limit_ = -1;
    std::unique_ptr<Haproxy> proxy_;
};

// One source opens and closes connections, 50 a second: every one up to
// the rate is let through and the ones past it refused, while another
// source connects, registers and gets its JOB; a second round from the
// first source then gets no more through than the time since has earned it
// (nftables refills a source's allowance at 1/60 of the rate a second;
// HAProxy counts refused tries too, so none).
TEST_P(EdgeRate, RefusesASourceOverTheRateAndServesTheOthers) {
    const bytes tmpl = simple_template(0xe4);
    ASSERT_TRUE(start_with(tmpl));
    const std::uint16_t port = start_edge();
    ASSERT_FALSE(HasFailure());
    const std::string flooder = "127.0.0.4";
    const auto began = std::chrono::steady_clock::now();
    // Connections of a round of tries, and the most the rate lets through
    // beyond `allowed` in the time since `since`.
    auto round = [&](long tries, long allowed, std::chrono::steady_clock::time_point since) {
        const long refused_before = refused();
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < tries; i++) {
            MinerClient miner;
            (void)miner.connect_from(flooder, port, 2s);
            miner.close();
            // 50 a second: HAProxy ends each session long before 64 are
            // open, even on a busy machine, so the open-connection limit
            // never counts here.
            std::this_thread::sleep_until(start + (i + 1) * 20ms);
        }
        // HAProxy counts a refusal once it has run its rules: settled.
        long turned_away = refused() - refused_before;
        for (auto end = std::chrono::steady_clock::now() + 2s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
            turned_away = refused() - refused_before;
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
        const long earned = static_cast<long>(std::ceil(seconds * per_minute_ / 60.0)) + 1;
        const long let_through = tries - turned_away;
        std::cout << "[ " << GetParam().name << " ] " << tries << " connections from " << flooder
                  << ": " << let_through << " let through, " << turned_away << " refused ("
                  << allowed << " allowed, at most " << earned << " earned in " << seconds
                  << " s)\n";
        EXPECT_GE(let_through, allowed) << "the rate the example promises was not let through";
        EXPECT_LE(let_through, allowed + earned) << "a source went past the rate";
    };
    round(per_minute_ + 64, per_minute_, began);
    const auto first_round_end = std::chrono::steady_clock::now();

    MinerClient other;
    ASSERT_TRUE(join_from(other, k_other, port, 710, tmpl));
    ASSERT_TRUE(other.send(submit_frame(job_id_of(tmpl), 3)));
    EXPECT_EQ(other.recv_result(), std::optional<std::uint32_t>(1));

    round(32, 0, first_round_end);
}

// A farm behind one NAT address holds as many connections as one source
// may; its server restarts, cutting them all, and is away about 2 s. Each
// miner reconnects as vek-miner does: 1 s after the cut, then 2, 4, 8 s
// and so on after each failed try, until it is registered with a JOB.
// Every miner is back, and the edge refused none of the tries.
TEST_P(EdgeRate, LetsAFarmReconnectAfterAServerRestart) {
    const bytes tmpl = simple_template(0xe5);
    ASSERT_TRUE(start_with(tmpl));
    const std::uint16_t port = start_edge();
    ASSERT_FALSE(HasFailure());
    const std::string farm = "127.0.0.2";
    const std::size_t miners = static_cast<std::size_t>(open_limit_);
    std::vector<MinerClient> crowd(miners);
    // All at once, as a farm starts: connected and registered in one tick.
    for (std::size_t i = 0; i < miners; i++) {
        ASSERT_TRUE(crowd[i].connect_from(farm, port)) << "miner " << i;
        ASSERT_TRUE(crowd[i].send(address_frame(miner_address(1000 + i))));
    }
    for (std::size_t i = 0; i < miners; i++) ASSERT_TRUE(take_job(crowd[i], tmpl)) << i;

    ASSERT_TRUE(server_.signal(SIGTERM));
    ASSERT_EQ(server_.wait_exit(), 0);
    const auto cut = std::chrono::steady_clock::now();
    for (MinerClient &miner : crowd) {
        EXPECT_TRUE(miner.wait_closed(10s)) << "a miner was not cut by the restart";
        miner.close();
    }
    std::vector<std::size_t> waiting(miners);
    for (std::size_t i = 0; i < miners; i++) waiting[i] = i;
    std::chrono::seconds backoff = 1s;
    auto next_try = cut + backoff;
    bool restarted = false;
    int rounds = 0;
    long tries = static_cast<long>(miners);
    while (!waiting.empty() && std::chrono::steady_clock::now() < cut + 90s) {
        if (!restarted && std::chrono::steady_clock::now() >= cut + 2s) {
            ASSERT_TRUE(server_.start());
            ASSERT_TRUE(server_.wait_for_text("WORK new base="));
            restarted = true;
        }
        std::this_thread::sleep_until(next_try);
        rounds++;
        for (std::size_t i : waiting) {
            crowd[i] = MinerClient();
            if (crowd[i].connect_from(farm, port)) {
                (void)crowd[i].send(address_frame(miner_address(1000 + i)));
            }
        }
        tries += static_cast<long>(waiting.size());
        std::vector<std::size_t> still;
        for (std::size_t i : waiting) {
            if (crowd[i].fd() == -1 || !take_job(crowd[i], tmpl)) still.push_back(i);
        }
        waiting = still;
        backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
        next_try = std::chrono::steady_clock::now() + backoff;
    }
    std::cout << "[ " << GetParam().name << " ] " << miners << " miners from " << farm << ": "
              << tries << " connections in all, " << rounds << " rounds after the cut, "
              << waiting.size() << " not back, " << refused() << " refused\n";
    EXPECT_TRUE(waiting.empty()) << waiting.size() << " miners never came back";
    EXPECT_EQ(refused(), 0) << "the edge refused an honest farm's reconnects";
}

INSTANTIATE_TEST_SUITE_P(
    Edges, EdgeRate, ::testing::Values(rate_edge{"Nftables", false}, rate_edge{"Haproxy", true}),
    [](const ::testing::TestParamInfo<rate_edge> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek_test
