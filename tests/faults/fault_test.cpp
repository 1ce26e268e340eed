// The fault matrix: a chain node misbehaving in each way a real one can (its
// address dropping every packet, trickling, accepting and never answering,
// answering garbage, sending one frame too many, flapping, forgetting a
// connection without a word) and the process's
// own environment failing (standard output closed, SIGTERM during a stalled
// exchange). In every case the miners keep getting RESULTs, telemetry keeps
// answering, no tick outlasts one bounded chain exchange, and the server
// finds its way back to work once the fault is over.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fault_fixture.h"
#include "packet_filter.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

// A template with a chain target of 1: no nonce makes a share, so every
// SUBMIT is answered at once (above target) and none reaches the node.
bytes node_template(std::uint8_t id_byte) {
    id32 target{};
    target[31] = 0x01;
    return make_template(fill_id(static_cast<std::uint8_t>(id_byte ^ 0x5a)), fill_id(id_byte), 400,
                         target, 1, 2, id_byte);
}

std::string connected_line(const std::string &host, std::uint16_t port) {
    return "CHAIN RPC connected " + host + ":" + std::to_string(port) + ".";
}

std::string target_line(const std::string &host, std::uint16_t port) {
    return "CHAIN target " + host + ":" + std::to_string(port) + ".";
}

class Faults : public ServerTest {
   protected:
    void TearDown() override {
        (void)watcher_.finish();
        ServerTest::TearDown();
        spare_.stop();
    }

    // Starts the server on a configuration of (host, port) pairs, waits for
    // its listeners and sets the observer going.
    void start_server(const std::vector<std::pair<std::string, std::uint16_t>> &servers) {
        ASSERT_TRUE(ServerTest::start_server(chain_config(servers)));
        ASSERT_TRUE(server_.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));
        watcher_.start();
    }

    // Makes the server give up the good node: it closes the connection on the
    // next template request and on its one repeat, which is a transport
    // failure and moves the server on to the next configured node.
    void push_away(fake_chain_node &good) {
        good.push_reply(k_method_template, fake_reply::close());
        good.push_reply(k_method_template, fake_reply::close());
    }

    // Waits until the miner has taken at least n JOBs in all.
    ::testing::AssertionResult jobs_reach(std::size_t n, std::chrono::milliseconds timeout) {
        auto deadline = steady::now() + timeout;
        while (watcher_.jobs() < n) {
            if (steady::now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "the miner has " << watcher_.jobs() << " JOBs, not " << n << "\n"
                       << server_.describe();
            }
            std::this_thread::sleep_for(20ms);  // polling a counter, not synchronising
        }
        return ::testing::AssertionSuccess();
    }

    fake_chain_node spare_;  // a second node, where a case needs one
    observer watcher_;
};

// ---------------------------------------------------------------------------
// The faulty node first in the list, a good node second. The server starts
// on the faulty one, gives it up after one bounded exchange and works on the
// good one; twice more the test pushes it off the good node, so it goes
// through the faulty one again and comes back.

struct failover_case {
    const char *name;
    // Readies the faulty node (started or not) and returns its address.
    std::function<::testing::AssertionResult(fake_chain_node &, std::string &, std::uint16_t &)>
        prepare;
};

void PrintTo(const failover_case &c, std::ostream *os) {
    *os << c.name;
}

class FaultyNodeFirst : public Faults, public ::testing::WithParamInterface<failover_case> {};

TEST_P(FaultyNodeFirst, MinersAndTelemetryAreServedAndWorkComesBack) {
    const failover_case &c = GetParam();
    std::string faulty_host;
    std::uint16_t faulty_port = 0;
    ASSERT_TRUE(c.prepare(spare_, faulty_host, faulty_port));
    const bytes tmpl = node_template(0x41);
    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    start_server({{faulty_host, faulty_port}, {"127.0.0.1", node_.port()}});

    const std::string good = connected_line("127.0.0.1", node_.port());
    constexpr std::size_t k_rounds = 3;
    for (std::size_t round = 1; round <= k_rounds; round++) {
        ASSERT_TRUE(server_.wait_for_count(good, round, 60s)) << "round " << round;
        ASSERT_TRUE(server_.wait_for_count(work_line(tmpl), round, 10s));
        ASSERT_TRUE(jobs_reach(round, 20s)) << "round " << round;
        if (round < k_rounds) push_away(node_);
    }
    EXPECT_GE(server_.count(target_line(faulty_host, faulty_port)), k_rounds);
    EXPECT_TRUE(served_throughout(c.name, watcher_.finish()));
}

::testing::AssertionResult dark_address(fake_chain_node &, std::string &host, std::uint16_t &port) {
    host = "127.0.0.3";
    port = k_idle_chain_port;
    return drop_packets_to(host, true);
}

::testing::AssertionResult scripted(fake_chain_node &node, std::string &host, std::uint16_t &port,
                                    const fake_reply &reply) {
    node.set_default_reply(k_method_template, reply);
    if (!node.start("127.0.0.1")) return ::testing::AssertionFailure() << "node did not start";
    host = "127.0.0.1";
    port = node.port();
    return ::testing::AssertionSuccess();
}

std::vector<failover_case> failover_cases() {
    return {
        {"DarkAddress", dark_address},
        {"TricklingNode",
         [](fake_chain_node &n, std::string &h, std::uint16_t &p) {
             // 392 bytes at 500 ms each: over three minutes for one answer.
             return scripted(n, h, p, fake_reply::ok(node_template(0x42)).trickled(500));
         }},
        {"SilentNode", [](fake_chain_node &n, std::string &h,
                          std::uint16_t &p) { return scripted(n, h, p, fake_reply::hang()); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultyNodeFirst, ::testing::ValuesIn(failover_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One node, misbehaving for a while and then serving again.

// Bytes that are no frame at all, as from a node on the wrong port: the
// length they seem to announce is far beyond any payload. Then a short run
// that looks like a frame header but names nothing the server asked for,
// with bytes left over behind it.
TEST_F(Faults, GarbageThenRecoveryBringsWorkBack) {
    const bytes tmpl = node_template(0x51);
    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    start_server({{"127.0.0.1", node_.port()}});
    ASSERT_TRUE(server_.wait_for_line(work_line(tmpl), 20s));

    const std::string http = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    bytes junk_frame(24, 0);
    junk_frame[0] = 'J';
    junk_frame.insert(junk_frame.end(), {'t', 'a', 'i', 'l'});
    for (int i = 0; i < 2; i++) {
        node_.push_reply(k_method_template, fake_reply::raw_bytes(bytes(http.begin(), http.end())));
    }
    node_.push_reply(k_method_template, fake_reply::raw_bytes(junk_frame));
    ASSERT_TRUE(
        server_.wait_for_line("CHAIN RPC connection unavailable code=11; work invalidated.", 20s));
    ASSERT_TRUE(
        server_.wait_for_line("ERROR CHAIN mining-template RPC rejected code=1; retrying.", 20s));
    ASSERT_TRUE(server_.wait_for_count(work_line(tmpl), 2, 20s))
        << "work did not come back after the garbage";
    ASSERT_TRUE(jobs_reach(2, 20s));
    EXPECT_EQ(server_.count("ERROR CHAIN mining-template RPC rejected code=1; retrying."), 1u);
    EXPECT_TRUE(served_throughout("GarbageThenRecovery", watcher_.finish()));
}

// A second frame behind a good answer is waiting on the kept connection
// before the next request goes out: the connection is out of step, so it is
// given up unused and the next request is answered in step on a new one. No
// request is refused and the work is never dropped.
TEST_F(Faults, OneFrameTooManyCostsNoRequest) {
    const bytes tmpl = node_template(0x61);
    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    start_server({{"127.0.0.1", node_.port()}});
    ASSERT_TRUE(server_.wait_for_line(work_line(tmpl), 20s));
    ASSERT_EQ(node_.connection_count(), 1u);

    node_.push_reply(k_method_template, fake_reply::ok(tmpl).followed_by(
                                            make_response(k_method_template, 999999, 0, tmpl)));
    ASSERT_TRUE(node_.wait_for_connections(2, 20s)) << "the kept connection was not given up";
    std::size_t polls = node_.request_count(k_method_template);
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 3, 20s));
    EXPECT_EQ(server_.count("ERROR CHAIN mining-template RPC rejected code=1; retrying."), 0u)
        << "the stray frame was read as an answer";
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u) << "the work was dropped";
    EXPECT_EQ(node_.connection_count(), 2u);
    EXPECT_EQ(server_.count(target_line("127.0.0.1", node_.port())), 1u)
        << "an out-of-step connection is no reason to give up the node";
    EXPECT_TRUE(served_throughout("OneFrameTooMany", watcher_.finish()));
}

// Two nodes that go down and come back by turns, a few seconds apart: the
// server keeps moving to whichever is up and has work from it each time.
TEST_F(Faults, FlappingNodesKeepFailoverMovingAndWorkComingBack) {
    const bytes first = node_template(0x71);
    const bytes second = node_template(0x72);
    node_.set_default_reply(k_method_template, fake_reply::ok(first));
    spare_.set_default_reply(k_method_template, fake_reply::ok(second));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    spare_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(spare_.start("127.0.0.1"));
    const std::uint16_t first_port = node_.port();
    const std::uint16_t second_port = spare_.port();
    start_server({{"127.0.0.1", first_port}, {"127.0.0.1", second_port}});
    ASSERT_TRUE(server_.wait_for_line(work_line(first), 20s));

    // Each flap brings the resting node back up and takes the serving one
    // down, so the server must move over and find the other node's work.
    constexpr std::size_t k_flaps = 4;
    for (std::size_t flap = 1; flap <= k_flaps; flap++) {
        bool to_second = flap % 2 == 1;
        fake_chain_node &down = to_second ? node_ : spare_;
        fake_chain_node &up = to_second ? spare_ : node_;
        const bytes &work = to_second ? second : first;
        if (flap > 1) {
            ASSERT_TRUE(up.start("127.0.0.1", to_second ? second_port : first_port));
        }
        std::size_t works = server_.count(work_line(work));
        down.stop();
        ASSERT_TRUE(server_.wait_for_count(work_line(work), works + 1, 30s)) << "flap " << flap;
        ASSERT_TRUE(jobs_reach(flap + 1, 20s)) << "flap " << flap;
        std::this_thread::sleep_for(2s);  // the node stays up a while: pacing the flaps
    }
    // Both up again: the server stays on the node it has and keeps its work.
    ASSERT_TRUE(spare_.start("127.0.0.1", second_port));
    std::size_t works = server_.count(work_line(first));
    std::size_t polls = node_.request_count(k_method_template);
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 3, 20s));
    EXPECT_EQ(server_.count(work_line(first)), works) << "the work was dropped again";
    std::optional<std::string> status = telemetry_request("GET /status HTTP/1.0\r\n\r\n", 30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status_line_field(*status, "work_available"), "true");
    EXPECT_TRUE(served_throughout("FlappingNodes", watcher_.finish()));
}

// The node's end of the connection is gone without a word (a NAT or
// firewall forgot the flow, the node restarted without a reset): the
// template request meets silence. After 5 s without progress the server
// repeats it on a new connection, which the node answers: the node is kept,
// the work stays and the miner keeps its job. The worst tick is the stall.
TEST_F(Faults, SilentConnectionIsRepeatedOnAFreshOneAndTheNodeKept) {
    const bytes tmpl = node_template(0xA1);
    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    start_server({{"127.0.0.1", node_.port()}});
    ASSERT_TRUE(server_.wait_for_line(work_line(tmpl), 20s));
    ASSERT_TRUE(jobs_reach(1, 20s));

    std::size_t polls = node_.request_count(k_method_template);
    node_.push_reply(k_method_template, fake_reply::hang());
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 3, 40s));
    std::vector<recorded_request> seen = node_.requests(k_method_template);
    std::size_t stalled = polls;
    while (stalled + 1 < seen.size() && seen[stalled + 1].connection == seen[stalled].connection) {
        stalled++;
    }
    ASSERT_LT(stalled + 1, seen.size()) << "no request went on a new connection";
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[stalled + 1].arrived -
                                                                     seen[stalled].arrived);
    std::printf("[fault] SilentConnection: repeat %lld ms after the request\n",
                static_cast<long long>(gap.count()));
    std::fflush(stdout);
    EXPECT_GE(gap, 4500ms);
    EXPECT_LT(gap, 6500ms);

    EXPECT_EQ(server_.count(work_line(tmpl)), 1u) << "the work was dropped";
    EXPECT_EQ(server_.count(target_line("127.0.0.1", node_.port())), 1u) << "the node was given up";
    EXPECT_EQ(server_.count("CHAIN RPC connection unavailable code=11; work invalidated."), 0u);
    EXPECT_EQ(watcher_.jobs(), 1u) << "the miner was sent its job again";
    EXPECT_TRUE(served_throughout("SilentConnection", watcher_.finish()));
}

// ---------------------------------------------------------------------------
// The process's own environment.

// SIGTERM while the node trickles its answer (one byte every 2 s, which no
// per-call receive time-out would ever cut off): the stop waits for the
// exchange to reach its bound and no longer, and ends in order.
TEST_F(Faults, StopDuringAStalledExchangeEndsWithinTheExchangeBound) {
    const bytes tmpl = node_template(0x81);
    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    start_server({{"127.0.0.1", node_.port()}});
    ASSERT_TRUE(server_.wait_for_line(work_line(tmpl), 20s));
    ASSERT_TRUE(jobs_reach(1, 20s));

    node_.set_default_reply(k_method_template, fake_reply::ok(tmpl).trickled(2000));
    std::size_t polls = node_.request_count(k_method_template);
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 1, 20s));
    steady::time_point signalled = steady::now();
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(60s), 0);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - signalled);
    std::printf("[fault] StopDuringStalledExchange: exit %lld ms after SIGTERM\n",
                static_cast<long long>(took.count()));
    std::fflush(stdout);
    EXPECT_LT(took, k_exchange_bound + 3s);
    std::vector<std::string> log = server_.log_file_lines();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "STOP complete.");
    EXPECT_TRUE(contains_in_order(log, {"STOP requested.", "STOP complete."}));
}

// Whoever read standard output goes away (a restarted journal, the end of a
// pipe). The next line's write fails; the server carries on, the log file
// keeps getting every line, and the stop is orderly.
TEST(ProcessFaults, ClosedStandardOutputIsIgnoredAndTheLogFileGoesOn) {
    ASSERT_TRUE(enter_sandbox());
    const bytes tmpl = node_template(0x91);
    fake_chain_node node;
    node.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    ASSERT_TRUE(node.start("127.0.0.1"));
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node.port()}})));

    const std::string fifo = sandbox_files_dir() + "/stdout.fifo";
    const std::string err = sandbox_files_dir() + "/stderr";
    ChildProcess server("vek-stratum", 20ms);
    int reader = -1;
    auto describe = [&] {
        std::optional<std::string> log = read_file(k_log_path);
        std::optional<std::string> errors = read_file(err);
        return "log file:\n" + log.value_or("(none)") + "\nstandard error:\n" +
               errors.value_or("(none)");
    };
    ASSERT_TRUE(start_with_fifo_output(server, fifo, err, &reader));

    std::string seen;
    ASSERT_TRUE(server.wait_until(
        [&] {
            char chunk[4096];
            ssize_t n;
            while ((n = read(reader, chunk, sizeof chunk)) > 0) seen.append(chunk, size_t(n));
            return seen.find("TELEMETRY 0.0.0.0:18476 ready.") != std::string::npos;
        },
        "the ready line on standard output", 20s, describe));
    close(reader);

    observer watcher;
    watcher.start();
    const std::string registered = "CLIENT address registered: " + miner_address(911) + ".";
    auto logged = [&](const std::string &message) {
        std::optional<std::string> log = read_file(k_log_path);
        if (!log) return false;
        for (const std::string &line : split_lines(*log)) {
            if (strip_timestamp(line) == message) return true;
        }
        return false;
    };
    ASSERT_TRUE(server.wait_until([&] { return logged(registered); },
                                  "the miner's registration in the log file", 30s, describe));
    ASSERT_TRUE(server.wait_until([&] { return watcher.results() >= 5; },
                                  "five RESULTs after standard output closed", 30s, describe));
    EXPECT_TRUE(server.running()) << describe();
    EXPECT_TRUE(served_throughout("ClosedStandardOutput", watcher.finish()));

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(30s, describe), 0);
    std::optional<std::string> log = read_file(k_log_path);
    ASSERT_TRUE(log.has_value());
    std::vector<std::string> lines = split_lines(*log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(strip_timestamp(lines.back()), "STOP complete.");
    std::string errors = read_file(err).value_or("");
    EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("runtime error"), std::string::npos) << errors;
    node.stop();
}

}  // namespace
}  // namespace vek_test
