// The exporter under the real Prometheus, inside the sandbox: vek-devnode,
// the server, one vek-miner thread, vek-stratum-exporter on 127.0.0.1:9476
// and Debian's prometheus scraping it every second with the example alerting
// rules loaded. The series Prometheus stores must carry the server's own
// figures; when the server stops, vek_stratum_up falls to 0, the server's
// series go stale at once and the VekStratumDown alert is pending. The
// exporter's own output passes `promtool check metrics` both ways.
#include <signal.h>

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

    std::string prometheus_;
    std::string promtool_;
    ProgramProcess node_{"devnode"};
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

    ASSERT_TRUE(
        exporter_.start(VEK_EXPORTER_BINARY, {"--server", k_local, "--port", "18476", "--listen",
                                              k_local + ":" + std::to_string(k_exporter_port)}));
    ASSERT_TRUE(exporter_.wait_for_text("serving /metrics on 127.0.0.1:9476", 1, k_wait));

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
                             "      - targets: ['127.0.0.1:9476']\n";
    ASSERT_TRUE(run_command({promtool_, "check", "config", config}));
    ASSERT_TRUE(prometheus_process_.start(
        prometheus_, {"--config.file=" + config, "--storage.tsdb.path=" + storage,
                      "--web.listen-address=127.0.0.1:" + std::to_string(k_prometheus_port),
                      "--log.level=warn"}));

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
