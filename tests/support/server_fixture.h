// What the fixtures of the server's integration tests share: the sandboxed
// server against a fake chain node, stopped and checked after every test,
// a miner's first steps, and the template fields and log lines they expect,
// read from the template bytes at literal offsets.
//
// Template: 0 base_id | 32 job_id | 64 block_length | 68 block
#pragma once

#include <signal.h>

#include <algorithm>
#include <string>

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

// A sandboxed server and the fake chain node it polls. TearDown stops the
// server with SIGTERM and requires exit status 0 and no sanitizer report.
class ServerTest : public ::testing::Test {
   protected:
    void SetUp() override { VEK_ENTER_SANDBOX(); }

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
};

}  // namespace vek_test
