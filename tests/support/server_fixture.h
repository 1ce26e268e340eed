// What the fixtures of the server's integration tests share: the sandboxed
// server against a fake chain node, started in one way and stopped and
// checked after every test, a miner's first steps and its first JOB, and
// the template fields and log lines they expect, read from the template
// bytes at literal offsets.
//
// Template: 0 base_id | 32 job_id | 64 block_length | 68 block
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_chain_node.h"
#include "miner_client.h"
#include "oracle.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {

inline id32 job_id_of(const bytes &tmpl) {
    id32 id{};
    std::copy(tmpl.begin() + 32, tmpl.begin() + 64, id.begin());
    return id;
}

// The line the server logs when it takes tmpl as new work.
inline std::string work_line(const bytes &tmpl) {
    return "WORK new base=" + oracle_hex8(&tmpl[0]) + "... job=" + oracle_hex8(&tmpl[32]) +
           "... block=" + std::to_string(tmpl.size() - 68) + " bytes.";
}

// Connects the miner and sends a valid ADDRESS; waits for nothing more.
inline ::testing::AssertionResult connect_and_send_address(MinerClient &miner,
                                                           const std::string &address) {
    if (!miner.connect()) {
        return ::testing::AssertionFailure() << "miner could not connect";
    }
    if (!miner.send(address_frame(address))) {
        return ::testing::AssertionFailure() << "ADDRESS not sent";
    }
    return ::testing::AssertionSuccess();
}

// One whole JOB (frame and block) as raw bytes.
inline std::optional<bytes> recv_job_bytes(MinerClient &miner,
                                           std::chrono::milliseconds timeout = k_default_wait) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<bytes> head = miner.recv_exact(116, timeout);
    if (!head) {
        return std::nullopt;
    }
    std::size_t block_length = (std::size_t((*head)[104]) << 24) |
                               (std::size_t((*head)[105]) << 16) |
                               (std::size_t((*head)[106]) << 8) | std::size_t((*head)[107]);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<bytes> block =
        miner.recv_exact(block_length, std::max(left, std::chrono::milliseconds(1)));
    if (!block) {
        return std::nullopt;
    }
    head->insert(head->end(), block->begin(), block->end());
    return head;
}

// A sandboxed server and the fake chain node it polls. TearDown stops the
// server with SIGTERM and requires exit status 0 and no sanitizer report.
class ServerTest : public ::testing::Test {
   protected:
    void SetUp() override { VEK_ENTER_SANDBOX(); }

    // Writes the configuration text and starts the server; returns once the
    // server has started.
    ::testing::AssertionResult start_server(const std::string &config) {
        if (!write_config(config)) {
            return ::testing::AssertionFailure() << "configuration not written";
        }
        started_at_ = std::chrono::steady_clock::now();
        return server_.start();
    }

    // Starts node_ serving tmpl as its mining template (and the nodes in
    // `more`, listed after it in the configuration), then the server against
    // them; returns once the server has started.
    ::testing::AssertionResult start_against_node(
        const bytes &tmpl, std::initializer_list<fake_chain_node *> more = {}) {
        node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
        if (!node_.start("127.0.0.1")) {
            return ::testing::AssertionFailure() << "fake chain node did not start";
        }
        std::vector<std::pair<std::string, std::uint16_t>> servers{{"127.0.0.1", node_.port()}};
        for (fake_chain_node *node : more) {
            if (!node->start("127.0.0.1")) {
                return ::testing::AssertionFailure() << "fake chain node did not start";
            }
            servers.emplace_back("127.0.0.1", node->port());
        }
        return start_server(chain_config(servers));
    }

    // Takes the next JOB; it must be exactly the one for tmpl, frame and
    // block byte for byte.
    ::testing::AssertionResult take_job(MinerClient &miner, const bytes &tmpl) {
        std::optional<bytes> job = recv_job_bytes(miner);
        if (!job) {
            return ::testing::AssertionFailure() << "no JOB\n" << server_.describe();
        }
        return same_bytes(*job, oracle_job(tmpl));
    }

    // Connects, registers and takes the JOB for tmpl that registration brings.
    ::testing::AssertionResult join(MinerClient &miner, const std::string &address,
                                    const bytes &tmpl) {
        if (auto sent = connect_and_send_address(miner, address); !sent) {
            return sent;
        }
        return take_job(miner, tmpl);
    }

    void TearDown() override {
        if (server_.running()) {
            EXPECT_TRUE(server_.signal(SIGTERM));
            EXPECT_EQ(server_.wait_exit(), 0);
        }
        EXPECT_TRUE(server_.no_sanitizer_report());
        node_.stop();
    }

    fake_chain_node node_;
    ServerProcess server_;
    std::chrono::steady_clock::time_point started_at_;  // just before the server started
};

}  // namespace vek_test
