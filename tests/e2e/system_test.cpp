// The whole system at work, inside the sandbox: vek-devnode as the chain
// node on a free loopback port, the server pointed at it by its
// configuration, and one vek-miner thread on the server's miner port. The
// tests follow a solution from the miner through the server to the node and
// the node's next job back to the miner, cross-checking what each of the
// three programs logs, and read the miner's hash rate back from telemetry.
// At the end the three stop in order (miner, server, node) on SIGINT, each
// with exit status 0.
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "oracle.h"
#include "program_process.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

// Generous: about a second in a plain build, but sanitizers and a loaded
// machine slow the miner several times over.
constexpr std::chrono::milliseconds k_system_wait = 60s;
constexpr auto k_telemetry_retry = 100ms;
const std::string k_status_request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";

// One miner thread does millions of hashes a second, so a block (about this
// many hashes) and a share (a tenth of it) come within a fraction of a second.
const std::string k_easy_difficulty = "2000000";
// Some 10^15 hashes per block: years of one thread, so the job stays put.
const std::string k_unreachable_difficulty = "1000000000000000";
constexpr unsigned k_body_bytes = 100;
constexpr unsigned k_block_bytes = 168 + k_body_bytes;

bool is_decimal(const std::string &text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool is_lower_hex(const std::string &text, std::size_t size) {
    if (text.size() != size) {
        return false;
    }
    for (char c : text) {
        if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) {
            return false;
        }
    }
    return true;
}

// The message of a devnode line, which carries the server's timestamp form.
std::string node_message(const std::string &line) {
    EXPECT_TRUE(has_timestamp_prefix(line)) << line;
    return strip_timestamp(line);
}

// A rate as the miner prints it ("10.42 MH/s") in hashes per second.
std::optional<double> parse_rate(const std::string &number, const std::string &unit) {
    double scale = 1;
    for (const char *name : {"H/s", "kH/s", "MH/s", "GH/s", "TH/s"}) {
        if (unit == name) {
            return std::stod(number) * scale;
        }
        scale *= 1000;
    }
    return std::nullopt;
}

class SystemTest : public ::testing::Test {
   protected:
    void SetUp() override { VEK_ENTER_SANDBOX(); }

    // Starts the node with node_args, the server with a configuration that
    // names the node, and the miner; returns once the miner is registered.
    void start_system(const std::vector<std::string> &node_args) {
        std::vector<std::string> args{"--listen", "127.0.0.1:0"};
        args.insert(args.end(), node_args.begin(), node_args.end());
        ASSERT_TRUE(node_.start(VEK_DEVNODE_BINARY, args));
        std::string line;
        ASSERT_TRUE(node_.wait_for_line_with("] LISTEN devnode on ", &line, k_system_wait));
        std::string port = field_after(line, "port=");
        ASSERT_TRUE(is_decimal(port)) << line;
        ASSERT_EQ(node_message(line),
                  "LISTEN devnode on 127.0.0.1:" + port + " port=" + port + ".");
        node_port_ = static_cast<std::uint16_t>(std::stoul(port));
        ASSERT_NE(node_port_, 0);

        ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node_port_}})));
        ASSERT_TRUE(server_.start());
        ASSERT_TRUE(server_.wait_for_line("TELEMETRY 0.0.0.0:18476 ready.", k_system_wait));

        ASSERT_TRUE(
            miner_.start(VEK_MINER_BINARY, {"--server", "127.0.0.1:18475", "--address", address_,
                                            "--threads", "1", "--progress-seconds", "1"}));
        ASSERT_TRUE(
            server_.wait_for_line("CLIENT address registered: " + address_ + ".", k_system_wait));
    }

    // The node's first job: (job id text, height).
    std::pair<std::string, std::string> first_job() {
        std::string line;
        EXPECT_TRUE(node_.wait_for_line_with("] WORK new job=", &line, k_system_wait));
        std::string message = node_message(line);
        std::string job = field_after(message, "job=");
        std::string height = field_after(message, "height=");
        std::string base = field_after(message, "base=");
        EXPECT_TRUE(is_lower_hex(job, 16)) << line;
        EXPECT_TRUE(is_decimal(height)) << line;
        EXPECT_TRUE(is_lower_hex(base, 16)) << line;
        EXPECT_EQ(message, "WORK new job=" + job + "... height=" + height + " base=" + base +
                               "... (start).");
        return {job, height};
    }

    // Stops the miner, then the server, then the node, each with SIGINT, and
    // checks that each ends on its own with status 0 and a clean stderr.
    void stop_system() {
        ASSERT_TRUE(miner_.signal(SIGINT));
        EXPECT_EQ(miner_.wait_exit(k_system_wait), 0) << miner_.describe();
        EXPECT_EQ(miner_.stderr_text(), "");
        // The server sees the miner go before it is asked to stop.
        EXPECT_TRUE(server_.wait_for_text("; clients=0.", k_system_wait));

        ASSERT_TRUE(server_.signal(SIGINT));
        EXPECT_EQ(server_.wait_exit(k_system_wait), 0);
        std::vector<std::string> server_lines = server_.lines();
        ASSERT_FALSE(server_lines.empty());
        EXPECT_EQ(server_lines.back(), "STOP complete.");
        EXPECT_TRUE(server_.no_sanitizer_report());

        ASSERT_TRUE(node_.signal(SIGINT));
        EXPECT_EQ(node_.wait_exit(k_system_wait), 0) << node_.describe();
        std::vector<std::string> node_lines = node_.lines();
        ASSERT_FALSE(node_lines.empty());
        EXPECT_EQ(node_message(node_lines.back()), "STOP complete.") << node_.describe();
        EXPECT_EQ(node_.stderr_text(), "");
    }

    // The steps of a solution's round trip, in the order they happen.

    // A block found with our miner's solution, at the height of the first
    // job; the server sent it as a whole block, and the node took it.
    void block_found_at_first_height() {
        std::string line;
        ASSERT_TRUE(node_.wait_for_line_with("] BLOCK found height=", &line, k_system_wait));
        std::string found = node_message(line);
        const std::string height = field_after(found, "height=");
        block_id_ = field_after(found, " id=");
        nonce_ = field_after(found, "nonce=");
        ASSERT_TRUE(is_lower_hex(block_id_, 16)) << line;
        ASSERT_TRUE(is_decimal(nonce_)) << line;
        EXPECT_EQ(found, "BLOCK found height=" + height + " id=" + block_id_ +
                             "... nonce=" + nonce_ + " address=" + address_ + ".");
        EXPECT_EQ(height, first_height_);
        ASSERT_TRUE(server_.wait_for_line(
            "CLIENT submit nonce=" + nonce_ + " Chain result=0 response=80.", k_system_wait));
    }

    // The chain grew: the node's next job sits one higher, on the new block.
    // The server fetched that template, took it as new work on top of the
    // block, and sent it on to the miner.
    void next_job_reaches_the_miner() {
        std::string line;
        const std::string next_height = std::to_string(std::stoull(first_height_) + 1);
        const std::string next_tail =
            "... height=" + next_height + " base=" + block_id_ + "... (block found).";
        ASSERT_TRUE(node_.wait_for_line_with(next_tail, &line, k_system_wait));
        next_job_ = field_after(node_message(line), "job=");
        ASSERT_TRUE(is_lower_hex(next_job_, 16)) << line;
        EXPECT_NE(next_job_, first_job_id_);
        EXPECT_EQ(node_message(line), "WORK new job=" + next_job_ + next_tail);
        EXPECT_TRUE(node_.wait_for_text(
            "] TEMPLATE served job=" + next_job_ + "... height=" + next_height + block_bytes_, 1,
            k_system_wait));
        ASSERT_TRUE(server_.wait_for_line("CLIENT job sent job=" + next_job_ + "..." + block_bytes_,
                                          k_system_wait));
        EXPECT_TRUE(contains_in_order(
            server_.lines(),
            {"CLIENT submit nonce=" + nonce_ + " Chain result=0 response=80.",
             "WORK new base=" + block_id_ + "... job=" + next_job_ + "..." + block_bytes_,
             "CLIENT job sent job=" + next_job_ + "..." + block_bytes_}));
        EXPECT_TRUE(miner_.wait_for_text("vek-miner: job " + next_job_.substr(0, 8) +
                                             "..., block " + std::to_string(k_block_bytes) +
                                             " bytes",
                                         1, k_system_wait));
    }

    // The share the server saw verified is the one the node accepted, with
    // the same nonce, share id and miner address.
    void share_verified_is_share_accepted() {
        ASSERT_TRUE(server_.wait_for_text("CLIENT qualifying share nonce=", k_system_wait));
        std::string share;
        for (const std::string &message : server_.lines()) {
            if (message.starts_with("CLIENT qualifying share nonce=")) {
                share = message;
                break;
            }
        }
        const std::string share_nonce = field_after(share, "nonce=");
        const std::string share_id = field_after(share, "share=");
        ASSERT_TRUE(is_decimal(share_nonce)) << share;
        ASSERT_TRUE(is_lower_hex(share_id, 16)) << share;
        EXPECT_EQ(share, "CLIENT qualifying share nonce=" + share_nonce +
                             " Chain verified share=" + share_id + "....");
        EXPECT_TRUE(node_.wait_for_text("] SHARE accepted job=", 1, k_system_wait));
        EXPECT_TRUE(node_.wait_for_text(
            "... nonce=" + share_nonce + " id=" + share_id + "... address=" + address_ + ".", 1,
            k_system_wait));
    }

    // After the stop: server and miner agree on every block id (nothing the
    // miner sent missed the share target it was given), and the miner's own
    // count. The RESULT for the block went out before the JOB that followed
    // it, which the miner has logged; RESULTs for shares may still have been
    // in flight at the stop, so they are not counted on.
    void miner_and_server_agree() {
        EXPECT_EQ(server_.count("CLIENT submit rejected: proof exceeds Share Target."), 0u);
        std::string line;
        ASSERT_TRUE(miner_.wait_for_line_with("vek-miner stopped: average ", &line, k_system_wait));
        const std::string accepted = field_after(line, "  accepted ");
        const std::string blocks = field_after(line, "  blocks ");
        ASSERT_TRUE(is_decimal(accepted)) << line;
        ASSERT_TRUE(is_decimal(blocks)) << line;
        EXPECT_GE(std::stoull(blocks), 1u) << line;
        EXPECT_GE(std::stoull(accepted), std::stoull(blocks)) << line;
        EXPECT_EQ(field_after(line, "  above target "), "0") << line;
        EXPECT_EQ(field_after(line, "  errors "), "0") << line;
    }

    // Declared in start order: the destructors of a failed test kill the
    // miner first and the node last.
    ProgramProcess node_{"devnode"};
    ServerProcess server_;
    ProgramProcess miner_{"miner"};
    const std::string address_ = miner_address(0xe2e);
    std::uint16_t node_port_ = 0;
    // What the round trip's steps find and hand on to the next.
    const std::string block_bytes_ = " block=" + std::to_string(k_block_bytes) + " bytes.";
    std::string first_job_id_, first_height_;  // the node's first job
    std::string nonce_, block_id_;             // the block found on it
    std::string next_job_;                     // the node's job on top of that block
};

TEST_F(SystemTest, BlocksAndSharesTravelFromMinerToChainAndBack) {
    ASSERT_NO_FATAL_FAILURE(start_system({"--difficulty", k_easy_difficulty, "--body-bytes",
                                          std::to_string(k_body_bytes), "--job-interval", "0"}));
    std::tie(first_job_id_, first_height_) = first_job();
    ASSERT_NO_FATAL_FAILURE(block_found_at_first_height());
    ASSERT_NO_FATAL_FAILURE(next_job_reaches_the_miner());
    ASSERT_NO_FATAL_FAILURE(share_verified_is_share_accepted());
    ASSERT_NO_FATAL_FAILURE(stop_system());
    miner_and_server_agree();
}

TEST_F(SystemTest, TelemetryShowsTheMinersHashRate) {
    ASSERT_NO_FATAL_FAILURE(
        start_system({"--difficulty", k_unreachable_difficulty, "--job-interval", "0"}));
    std::string line;
    ASSERT_TRUE(node_.wait_for_line_with("] START chain target=", &line, k_system_wait));
    const std::string chain_target = field_after(line, "chain target=");
    ASSERT_TRUE(is_lower_hex(chain_target, 64)) << line;
    auto [job, height] = first_job();
    ASSERT_TRUE(server_.wait_for_text("CLIENT job sent job=" + job + "...", k_system_wait));

    // The miner reports every second; the server keeps the last report on
    // the current job. No event marks its arrival, so ask until it shows.
    std::string body;
    std::uint64_t hashrate = 0;
    auto deadline = std::chrono::steady_clock::now() + k_system_wait;
    while (hashrate == 0 && std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> answer = telemetry_request(k_status_request);
        ASSERT_TRUE(answer.has_value());
        std::size_t header_end = answer->find("\r\n\r\n");
        ASSERT_NE(header_end, std::string::npos) << *answer;
        body = answer->substr(header_end + 4);
        std::optional<std::string> rate = status_line_field(body, "hashrate");
        ASSERT_TRUE(rate.has_value() && is_decimal(*rate)) << body;
        hashrate = std::stoull(*rate);
        if (hashrate == 0) {
            std::this_thread::sleep_for(k_telemetry_retry);
        }
    }
    ASSERT_GT(hashrate, 0u) << "no hash rate within " << k_system_wait.count() << " ms: " << body;
    EXPECT_EQ(status_line_field(body, "miners"), "1") << body;
    EXPECT_EQ(status_line_field(body, "work_available"), "true") << body;
    EXPECT_EQ(status_line_field(body, "chain_connected"), "true") << body;
    EXPECT_EQ(status_line_field(body, "chain_host"), "\"127.0.0.1\"") << body;
    EXPECT_EQ(status_line_field(body, "chain_port"), std::to_string(node_port_)) << body;
    EXPECT_EQ(status_line_field(body, "target"), "\"" + chain_target + "\"") << body;
    std::optional<std::string> job_id = status_line_field(body, "job_id");
    ASSERT_TRUE(job_id.has_value()) << body;
    EXPECT_EQ(job_id->substr(0, 17), "\"" + job) << body;

    // The same order of magnitude as the miner's own measurement: a rate
    // taken per millisecond, or per microsecond, would be far off.
    ASSERT_TRUE(miner_.wait_for_line_with("  accepted ", &line, k_system_wait));
    std::size_t space = line.find(' ');
    std::size_t counters = line.find("  accepted ");
    ASSERT_NE(space, std::string::npos) << line;
    std::optional<double> miner_rate =
        parse_rate(line.substr(0, space), line.substr(space + 1, counters - space - 1));
    ASSERT_TRUE(miner_rate.has_value()) << line;
    EXPECT_GT(static_cast<double>(hashrate), *miner_rate / 10) << body << "\n" << line;
    EXPECT_LT(static_cast<double>(hashrate), *miner_rate * 10) << body << "\n" << line;

    ASSERT_NO_FATAL_FAILURE(stop_system());
}

// A node that closes every connection 100 ms after its last answer (its
// own idle time-out, or a proxy's, a NAT's or a firewall's in between):
// every share and block the miner finds still reaches it. The server used
// to send each on the connection the node had closed, and lose it.
TEST_F(SystemTest, EveryProofReachesANodeThatClosesIdleConnections) {
    ASSERT_NO_FATAL_FAILURE(start_system({"--difficulty", k_easy_difficulty, "--body-bytes",
                                          std::to_string(k_body_bytes), "--job-interval", "0",
                                          "--idle-close-ms", "100"}));
    ASSERT_TRUE(node_.wait_for_text("] BLOCK found height=", 1, k_system_wait));
    ASSERT_TRUE(node_.wait_for_text("] SHARE accepted job=", 5, k_system_wait));
    ASSERT_TRUE(node_.wait_for_text(" after its last answer: closing it.", 3, k_system_wait));
    ASSERT_NO_FATAL_FAILURE(stop_system());

    std::size_t shares = 0;
    std::size_t blocks = 0;
    for (const std::string &message : server_.lines()) {
        if (message.starts_with("CLIENT qualifying share nonce=")) shares++;
        if (message.starts_with("CLIENT submit nonce=")) blocks++;
        EXPECT_EQ(message.find("Chain result=11"), std::string::npos) << message;
    }
    std::size_t node_shares = 0;
    std::size_t node_blocks = 0;
    for (const std::string &line : node_.lines()) {
        if (line.find("] SHARE ") != std::string::npos) node_shares++;
        if (line.find("] BLOCK ") != std::string::npos) node_blocks++;
    }
    EXPECT_GE(shares, 5u);
    EXPECT_GE(blocks, 1u);
    EXPECT_EQ(node_shares, shares) << "a share the server forwarded never reached the node";
    EXPECT_EQ(node_blocks, blocks) << "a block the server forwarded never reached the node";
}

}  // namespace
}  // namespace vek_test
