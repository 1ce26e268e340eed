// The exporter under the real Prometheus, inside the sandbox: vek-devnode,
// the server, one vek-miner thread, vek-stratum-exporter on 127.0.0.1:9476
// and Debian's prometheus scraping it every second with the example alerting
// rules loaded. The series Prometheus stores must carry the server's own
// figures; when the server stops, vek_stratum_up falls to 0, the server's
// series go stale at once and the VekStratumDown alert is pending. The
// exporter's own output passes `promtool check metrics` both ways.
//
// Beside the exporter, Debian's mtail runs the packaged program over the
// server's log and Prometheus scrapes it too: the counters move after the
// miner's shares and after a forced failover to the second chain node, and
// end equal to the number of matching lines in the log.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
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

constexpr std::chrono::milliseconds k_wait = 120s;
constexpr std::chrono::milliseconds k_poll = 250ms;
constexpr std::uint16_t k_exporter_port = 9476;
constexpr std::uint16_t k_prometheus_port = 9090;
constexpr std::uint16_t k_mtail_port = 3903;
const std::string k_local = "127.0.0.1";
// Some 10^15 hashes per block: the first job stays for the whole test.
const std::string k_unreachable_difficulty = "1000000000000000";

class PrometheusTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(enter_sandbox());
        prometheus_ = find_program("prometheus");
        promtool_ = find_program("promtool");
        if (std::string(VEK_EXPORTER_BINARY).empty()) {
            GTEST_SKIP()
                << "vek-stratum-exporter was not built: prometheus-cpp is missing "
                   "(Debian package prometheus-cpp-dev; tools/install-deps.sh installs it)";
        }
        if (prometheus_.empty() || promtool_.empty()) {
            GTEST_SKIP() << "prometheus and promtool are missing (Debian package prometheus; "
                            "tools/install-deps.sh installs it)";
        }
    }

    // The first sample's value of an instant query, without its quotation
    // marks; nullopt when the result is empty or the query failed. The whole
    // answer goes to body.
    std::optional<std::string> query(const std::string &expression, std::string *body = nullptr) {
        std::optional<std::string> answer = http_ok_body(
            http_get(k_local, k_prometheus_port, "/api/v1/query?query=" + url_encode(expression)));
        if (body != nullptr) *body = answer.value_or("");
        if (!answer) return std::nullopt;
        std::size_t value = answer->find("\"value\":[");
        if (value == std::string::npos) return std::nullopt;
        std::size_t open = answer->find(",\"", value);
        std::size_t close = answer->find('"', open + 2);
        if (open == std::string::npos || close == std::string::npos) return std::nullopt;
        return answer->substr(open + 2, close - open - 2);
    }

    // Waits until the query's value satisfies good; returns the last value.
    ::testing::AssertionResult wait_query(
        const std::string &expression,
        const std::function<bool(const std::optional<std::string> &)> &good,
        std::string *body = nullptr) {
        auto deadline = std::chrono::steady_clock::now() + k_wait;
        std::string last;
        for (;;) {
            std::optional<std::string> value = query(expression, &last);
            if (good(value)) {
                if (body != nullptr) *body = last;
                return ::testing::AssertionSuccess();
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(k_poll);
        }
        return ::testing::AssertionFailure()
               << "Prometheus never gave the expected value for " << expression
               << "; last answer: " << last << "\n"
               << prometheus_process_.describe() << exporter_.describe();
    }

    // The exporter's /metrics now, checked by promtool.
    std::string checked_metrics() {
        std::optional<std::string> metrics =
            http_ok_body(http_get(k_local, k_exporter_port, "/metrics"));
        EXPECT_TRUE(metrics.has_value()) << exporter_.describe();
        std::string path = sandbox_files_dir() + "/metrics.txt";
        std::ofstream(path) << metrics.value_or("");
        std::string output;
        EXPECT_TRUE(
            run_command({"/bin/sh", "-c", promtool_ + " check metrics < " + path}, 60s, &output))
            << metrics.value_or("");
        return metrics.value_or("");
    }

    // Waits until the counter's value is n (absent counts as 0: mtail has no
    // series for a label it has not met yet).
    ::testing::AssertionResult wait_counter(const std::string &expression, std::size_t n,
                                            std::string *body = nullptr) {
        return wait_query(
            expression, [n](auto v) { return v ? *v == std::to_string(n) : n == 0; }, body);
    }

    // Starts the exporter against the server, then Prometheus scraping it
    // every second with the example alert rules, and any further scrape
    // jobs given as configuration lines.
    ::testing::AssertionResult start_exporter_and_prometheus(const std::string &more_jobs = "") {
        if (auto started = exporter_.start(VEK_EXPORTER_BINARY,
                                           {"--server", k_local, "--port", "18476", "--listen",
                                            k_local + ":" + std::to_string(k_exporter_port)});
            !started) {
            return started;
        }
        if (auto serving = exporter_.wait_for_text("serving /metrics on 127.0.0.1:9476", 1, k_wait);
            !serving) {
            return serving;
        }
        const std::string storage = sandbox_files_dir() + "/prometheus-data";
        const std::string config = sandbox_files_dir() + "/prometheus.yml";
        std::ofstream(config) << "global:\n"
                                 "  scrape_interval: 1s\n"
                                 "  scrape_timeout: 1s\n"
                                 "  evaluation_interval: 1s\n"
                                 "rule_files:\n"
                                 "  - " VEK_SOURCE_DIR
                                 "/docs/examples/vek-stratum-alerts.yml\n"
                                 "scrape_configs:\n"
                                 "  - job_name: vek-stratum\n"
                                 "    static_configs:\n"
                                 "      - targets: ['127.0.0.1:9476']\n"
                              << more_jobs;
        if (auto checked = run_command({promtool_, "check", "config", config}); !checked) {
            return checked;
        }
        return prometheus_process_.start(
            prometheus_, {"--config.file=" + config, "--storage.tsdb.path=" + storage,
                          "--web.listen-address=127.0.0.1:" + std::to_string(k_prometheus_port),
                          "--log.level=warn"});
    }

    std::string prometheus_;
    std::string promtool_;
    ProgramProcess node_{"devnode"};
    ProgramProcess second_node_{"devnode-second"};
    ProgramProcess mtail_{"mtail"};
    ServerProcess server_;
    ProgramProcess miner_{"miner"};
    ProgramProcess exporter_{"exporter"};
    ProgramProcess prometheus_process_{"prometheus"};
};

TEST_F(PrometheusTest, ServerFiguresReachPrometheusAndUpFallsWhenItStops) {
    ASSERT_TRUE(node_.start(VEK_DEVNODE_BINARY, {"--listen", "127.0.0.1:0", "--difficulty",
                                                 k_unreachable_difficulty, "--job-interval", "0"}));
    std::string line;
    ASSERT_TRUE(node_.wait_for_line_with("] LISTEN devnode on ", &line, k_wait));
    const std::string node_port = field_after(line, "port=");
    ASSERT_FALSE(node_port.empty()) << line;
    ASSERT_TRUE(
        write_config(chain_config({{k_local, static_cast<std::uint16_t>(std::stoul(node_port))}})));
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.wait_for_text("WORK new base=", k_wait));
    const std::string address = miner_address(0x9476);
    ASSERT_TRUE(miner_.start(VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", address,
                                                "--threads", "1", "--progress-seconds", "1"}));
    ASSERT_TRUE(server_.wait_for_text("CLIENT job sent job=", k_wait));

    ASSERT_TRUE(start_exporter_and_prometheus());

    // The miner reports every second; Prometheus has the figures once it
    // has scraped after the first report.
    std::string body;
    ASSERT_TRUE(wait_query("vek_stratum_up", [](auto v) { return v == "1"; }));
    ASSERT_TRUE(wait_query(
        "vek_stratum_miners", [](auto v) { return v == "1"; }, &body));
    std::cout << "[ prometheus ] vek_stratum_miners: " << body << "\n";
    ASSERT_TRUE(wait_query(
        "vek_stratum_hashrate_hashes_per_second", [](auto v) { return v && std::stod(*v) > 0; },
        &body));
    std::cout << "[ prometheus ] vek_stratum_hashrate_hashes_per_second: " << body << "\n";
    const double stored_rate = std::stod(*query("vek_stratum_hashrate_hashes_per_second"));
    EXPECT_EQ(query("vek_stratum_chain_connected"), "1");
    EXPECT_EQ(query("vek_stratum_work_available"), "1");
    EXPECT_EQ(query("up{job=\"vek-stratum\"}"), "1");

    // The server's own figures at about the same time.
    std::optional<std::string> status = http_ok_body(http_get(k_local, 18476, "/status"));
    ASSERT_TRUE(status.has_value());
    const double server_rate = std::stod(json_value(*status, "hashrate").value_or("0"));
    EXPECT_GT(stored_rate, server_rate / 10) << *status;
    EXPECT_LT(stored_rate, server_rate * 10) << *status;
    const std::string job_id = json_value(*status, "job_id").value_or("");
    ASSERT_EQ(job_id.size(), 66u) << *status;
    ASSERT_TRUE(wait_query(
        "vek_stratum_info{chain_host=\"127.0.0.1\",chain_port=\"" + node_port +
            "\",job_id=" + job_id + "}",
        [](auto v) { return v == "1"; }, &body));
    std::cout << "[ prometheus ] vek_stratum_info: " << body << "\n";
    ASSERT_TRUE(
        wait_query("vek_stratum_uptime_seconds", [](auto v) { return v && std::stod(*v) >= 1; }));

    const std::string running = checked_metrics();
    std::cout << "[ exporter ] /metrics while the server runs:\n" << running;
    EXPECT_NE(running.find("\nvek_stratum_miners 1\n"), std::string::npos) << running;
    EXPECT_NE(running.find("\nvek_stratum_up 1\n"), std::string::npos) << running;

    // The server stops: up falls to 0, the server's series go stale at the
    // next scrape instead of keeping their last values, and the alert on
    // vek_stratum_up starts its minute of pending.
    ASSERT_TRUE(miner_.signal(SIGINT));
    EXPECT_EQ(miner_.wait_exit(k_wait), 0);
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(k_wait), 0);
    EXPECT_TRUE(server_.no_sanitizer_report());
    ASSERT_TRUE(wait_query(
        "vek_stratum_up", [](auto v) { return v == "0"; }, &body));
    std::cout << "[ prometheus ] vek_stratum_up after the stop: " << body << "\n";
    ASSERT_TRUE(wait_query("vek_stratum_miners", [](auto v) { return !v.has_value(); }));
    EXPECT_FALSE(query("vek_stratum_hashrate_hashes_per_second").has_value());
    EXPECT_FALSE(query("vek_stratum_info").has_value());
    EXPECT_EQ(query("up{job=\"vek-stratum\"}"), "1") << "the exporter itself still answers";
    ASSERT_TRUE(wait_query(
        "ALERTS{alertname=\"VekStratumDown\",alertstate=\"pending\"}",
        [](auto v) { return v == "1"; }, &body));

    const std::string stopped = checked_metrics();
    std::cout << "[ exporter ] /metrics after the stop:\n" << stopped;
    EXPECT_NE(stopped.find("\nvek_stratum_up 0\n"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("vek_stratum_miners"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("vek_stratum_info"), std::string::npos) << stopped;

    ASSERT_TRUE(exporter_.signal(SIGTERM));
    EXPECT_EQ(exporter_.wait_exit(k_wait), 0) << exporter_.describe();
    ASSERT_TRUE(prometheus_process_.signal(SIGTERM));
    EXPECT_EQ(prometheus_process_.wait_exit(k_wait), 0) << prometheus_process_.describe();
    ASSERT_TRUE(node_.signal(SIGTERM));
    EXPECT_EQ(node_.wait_exit(k_wait), 0);
}

// Lines of text whose message (after the timestamp) starts with one of the
// prefixes.
std::size_t count_messages(const std::string &text, const std::vector<std::string> &prefixes) {
    std::size_t n = 0;
    for (const std::string &line : split_lines(text)) {
        const std::string message = strip_timestamp(line);
        n += std::any_of(prefixes.begin(), prefixes.end(),
                         [&](const std::string &p) { return message.rfind(p, 0) == 0; });
    }
    return n;
}

// Same as count_messages, for messages that contain text anywhere.
std::size_t count_containing(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (const std::string &line : split_lines(text)) n += line.find(part) != std::string::npos;
    return n;
}

// The numbers that follow part in the lines that contain it, summed: the
// counts of lines a connection's log budget left out.
std::size_t sum_after(const std::string &text, const std::string &part) {
    std::size_t sum = 0;
    for (const std::string &line : split_lines(text)) {
        std::size_t at = line.find(part);
        if (at != std::string::npos) sum += std::stoul(line.substr(at + part.size()));
    }
    return sum;
}

TEST_F(PrometheusTest, LogCountersThroughMtailMoveWithSharesAndFailover) {
    const std::string mtail = find_program("mtail");
    if (mtail.empty()) {
        GTEST_SKIP()
            << "mtail is missing (Debian package mtail; tools/install-deps.sh installs it)";
    }
    // A share every 200,000 hashes or so: several a second for one thread.
    auto start_node = [](ProgramProcess &node) -> std::uint16_t {
        EXPECT_TRUE(node.start(VEK_DEVNODE_BINARY, {"--listen", "127.0.0.1:0", "--difficulty",
                                                    "2000000", "--job-interval", "0"}));
        std::string line;
        EXPECT_TRUE(node.wait_for_line_with("] LISTEN devnode on ", &line, k_wait));
        const std::string port = field_after(line, "port=");
        return port.empty() ? 0 : static_cast<std::uint16_t>(std::stoul(port));
    };
    const std::uint16_t first = start_node(node_);
    const std::uint16_t second = start_node(second_node_);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(write_config(chain_config({{k_local, first}, {k_local, second}})));

    // mtail reads a file it finds from its end (what was there before it
    // started is not its business), and a file that replaces it after a
    // rotation from its start. So the log is there, empty, before mtail
    // starts, and the server starts once mtail follows it.
    std::ofstream(k_log_path).close();
    ASSERT_TRUE(mtail_.start(
        mtail, {"--progs", VEK_SOURCE_DIR "/packaging/mtail", "--logs", k_log_path, "--address",
                k_local, "--port", std::to_string(k_mtail_port), "--logtostderr"}));
    const std::string tailing = std::string("Tailing ") + k_log_path;
    for (auto deadline = std::chrono::steady_clock::now() + k_wait;
         mtail_.stderr_text().find(tailing) == std::string::npos;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << mtail_.describe();
        std::this_thread::sleep_for(k_poll);
    }

    ASSERT_TRUE(server_.start());
    const std::string at_first = "CHAIN RPC connected 127.0.0.1:" + std::to_string(first) + ".";
    ASSERT_TRUE(server_.wait_for_line(at_first, k_wait));
    const std::string address = miner_address(0x3903);
    ASSERT_TRUE(miner_.start(VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", address,
                                                "--threads", "1", "--progress-seconds", "1"}));
    ASSERT_TRUE(
        start_exporter_and_prometheus("  - job_name: vek-stratum-log\n"
                                      "    static_configs:\n"
                                      "      - targets: ['127.0.0.1:3903']\n"));

    // Both targets are up; the miner's shares move the accepted count.
    std::string body;
    ASSERT_TRUE(wait_query("up{job=\"vek-stratum\"}", [](auto v) { return v == "1"; }));
    ASSERT_TRUE(wait_query("up{job=\"vek-stratum-log\"}", [](auto v) { return v == "1"; }));
    ASSERT_TRUE(wait_query("vek_stratum_miners", [](auto v) { return v == "1"; }));
    ASSERT_TRUE(wait_query(
        "vek_stratum_submits_total{outcome=\"accepted\"}",
        [](auto v) { return v && std::stoul(*v) >= 2; }, &body));
    std::cout << "[ prometheus ] after the miner's shares: " << body << "\n";
    ASSERT_TRUE(wait_counter("vek_stratum_miners_registered_total", 1));
    ASSERT_TRUE(wait_counter("vek_stratum_chain_failovers_total", 0));

    // A forced failover: the first node goes away, the server's next request
    // finds nothing on its port and the second node is selected.
    ASSERT_TRUE(node_.signal(SIGTERM));
    EXPECT_EQ(node_.wait_exit(k_wait), 0);
    const std::string at_second = "CHAIN RPC connected 127.0.0.1:" + std::to_string(second) + ".";
    ASSERT_TRUE(server_.wait_for_line(at_second, k_wait));
    ASSERT_TRUE(wait_counter("vek_stratum_chain_failovers_total", 1, &body));
    std::cout << "[ prometheus ] after the failover: " << body << "\n";
    ASSERT_TRUE(wait_query(
        "sum(vek_stratum_chain_errors_total)", [](auto v) { return v && std::stoul(*v) >= 1; },
        &body));
    std::cout << "[ prometheus ] chain errors: " << body << "\n";
    ASSERT_TRUE(second_node_.wait_for_text("] SHARE accepted job=", 1, k_wait));

    // The miner stops, the log stops growing, and every counter ends equal
    // to the number of its lines in the log.
    ASSERT_TRUE(miner_.signal(SIGINT));
    EXPECT_EQ(miner_.wait_exit(k_wait), 0);
    // A miner stopped while a RESULT was on its way is seen as a failed
    // send rather than a close; either way its disconnect line ends with
    // no connection left.
    ASSERT_TRUE(server_.wait_for_text("; clients=0.", k_wait));
    const std::string log = read_file(k_log_path).value_or("");
    const std::size_t accepted = count_containing(log, " Chain verified share=") +
                                 count_containing(log, " Chain result=0 response=");
    // Stale SUBMITs past a connection's log budget are counted in a line
    // of their own rather than a line each.
    const std::size_t stale = count_messages(log, {"CLIENT stale job submission."}) +
                              sum_after(log, "CLIENT proof lines left out: stale=") +
                              count_containing(log, " Chain result=10.") +
                              count_containing(log, " Chain result=10 response=");
    const std::size_t blocks = count_containing(log, " Chain result=0 response=");
    const std::size_t selections = count_messages(log, {"CHAIN target "});
    ASSERT_EQ(selections, 2u) << log;
    struct counted {
        std::string expression;
        std::size_t lines;
    };
    const std::vector<counted> table = {
        {"vek_stratum_submits_total{outcome=\"accepted\"}", accepted},
        {"vek_stratum_submits_total{outcome=\"stale\"}", stale},
        {"vek_stratum_blocks_accepted_total", blocks},
        {"vek_stratum_blocks_refused_total", count_containing(log, " response=") - blocks},
        {"vek_stratum_chain_failovers_total", selections - 1},
        // Two nodes, each selection names the other one: no retry.
        {"vek_stratum_chain_retries_total", 0},
        {"vek_stratum_miners_connected_total", count_messages(log, {"CLIENT connected; "})},
        {"vek_stratum_miners_registered_total",
         count_messages(log, {"CLIENT address registered: "})},
        {"vek_stratum_miners_dropped_total{reason=\"peer closed\"}",
         count_messages(log, {"CLIENT disconnected: peer closed;"})},
        {"vek_stratum_starts_total",
         count_messages(log, {"START VEK-Stratum development server."})},
        {"sum(vek_stratum_chain_errors_total)",
         count_messages(
             log, {"CHAIN RPC connection unavailable ", "CHAIN RPC connection still unavailable ",
                   "CHAIN RPC endpoint unavailable after submission",
                   "CHAIN RPC reachable; mining template unavailable", "CHAIN work stale;",
                   "ERROR CHAIN "})},
    };
    for (const counted &c : table) {
        EXPECT_TRUE(wait_counter(c.expression, c.lines, &body)) << c.expression;
        std::cout << "[ prometheus ] " << c.expression << " = " << c.lines << " lines: " << body
                  << "\n";
    }

    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(k_wait), 0);
    EXPECT_TRUE(server_.no_sanitizer_report());
    for (ProgramProcess *p : {&exporter_, &prometheus_process_, &second_node_, &mtail_}) {
        ASSERT_TRUE(p->signal(SIGTERM));
        EXPECT_EQ(p->wait_exit(k_wait), 0) << p->describe();
    }
}

// Asked with a server that is not there, the exporter answers at once with
// up 0 and nothing else about the server; promtool accepts the output.
TEST_F(PrometheusTest, ExporterWithoutServerServesOnlyUpZero) {
    ASSERT_TRUE(exporter_.start(
        VEK_EXPORTER_BINARY,
        {"--listen", k_local + ":" + std::to_string(k_exporter_port), "--timeout-ms", "500"}));
    ASSERT_TRUE(exporter_.wait_for_text("serving /metrics on", 1, k_wait));
    const std::string metrics = checked_metrics();
    EXPECT_NE(metrics.find("# TYPE vek_stratum_up gauge\nvek_stratum_up 0\n"), std::string::npos)
        << metrics;
    for (const char *absent :
         {"vek_stratum_miners", "vek_stratum_hashrate", "vek_stratum_chain_connected",
          "vek_stratum_work_available", "vek_stratum_uptime", "vek_stratum_info"}) {
        EXPECT_EQ(metrics.find(absent), std::string::npos) << absent << "\n" << metrics;
    }
    EXPECT_NE(exporter_.stderr_text().find("127.0.0.1 port 18476: connect: Connection refused"),
              std::string::npos)
        << exporter_.describe();
    ASSERT_TRUE(exporter_.signal(SIGINT));
    EXPECT_EQ(exporter_.wait_exit(k_wait), 0) << exporter_.describe();
}

}  // namespace
}  // namespace vek_test
