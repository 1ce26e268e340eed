// Moving through the configured chain servers: on a transport failure the
// next one in list order is selected, wrapping from the last to the first;
// a server that refuses every connection is retried once a second with a
// reminder on requests 1, 31, 61, ...
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "work_fixture.h"

namespace vek_test {
namespace {

class WorkFailover : public MinerServerTest {
   protected:
    void TearDown() override {
        MinerServerTest::TearDown();
        last_.stop();
    }

    fake_chain_node last_;  // the third configured server; node_ is the first
};

// Servers 0 and 2 answer, server 1 has nothing listening. Each failure of
// the selected node moves on: 0 -> 1 (down) -> 2, later 2 -> 0.
TEST_F(WorkFailover, ThreeServersMiddleDownWrapAround) {
    const bytes at_first = simple_template(0x81);
    const bytes at_last = simple_template(0x82);
    serve(at_first);
    last_.set_default_reply(k_method_template, fake_reply::ok(at_last));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(last_.start("127.0.0.1"));
    const std::uint16_t first = node_.port();
    const std::uint16_t down = k_idle_chain_port;
    const std::uint16_t last = last_.port();
    ASSERT_TRUE(write_config(
        chain_config({{"127.0.0.1", first}, {"127.0.0.1", down}, {"127.0.0.1", last}})));
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.wait_for_line(work_line(at_first)));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(90), at_first));

    // Server 0 fails: the transport's repeat fails too.
    node_.push_reply(k_method_template, fake_reply::close());
    node_.push_reply(k_method_template, fake_reply::close());
    std::optional<bytes> job = recv_job_bytes(miner, 15s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(at_last)));
    EXPECT_EQ(node_.connection_count(), 2u) << "the kept connection, and one more for the repeat";

    // Server 2 fails: back to server 0, which serves its template again.
    last_.push_reply(k_method_template, fake_reply::close());
    last_.push_reply(k_method_template, fake_reply::close());
    job = recv_job_bytes(miner, 15s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(at_first)));

    const std::string unavailable = "CHAIN RPC connection unavailable code=11; work invalidated.";
    EXPECT_TRUE(contains_in_order(
        server_.lines(),
        {chain_target_line(first), "CHAIN servers loaded=3.", chain_connected_line(first),
         work_line(at_first), unavailable, chain_target_line(down), chain_target_line(last),
         chain_connected_line(last), work_line(at_last), unavailable, chain_target_line(first),
         chain_connected_line(first), work_line(at_first)}));
    std::vector<std::string> targets;
    for (const std::string &line : server_.lines()) {
        if (line.rfind("CHAIN target ", 0) == 0) {
            targets.push_back(line);
        }
    }
    EXPECT_EQ(targets,
              (std::vector<std::string>{chain_target_line(first), chain_target_line(down),
                                        chain_target_line(last), chain_target_line(first)}));
    EXPECT_EQ(server_.count(unavailable), 2u);
    EXPECT_EQ(count_prefix("CHAIN RPC connection still unavailable"), 0u);
    EXPECT_EQ(server_.count(chain_connected_line(down)), 0u);
    EXPECT_EQ(node_.connection_count(), 3u)
        << "server 0 is reached on a new connection after the wrap";
}

// One configured server, nothing listening: every request fails, and every
// failure selects the same server again. The reminder is written on the
// requests numbered 1 and 31 only; the node was never connected, so the
// "work invalidated" line never appears.
TEST_F(WorkFailover, RefusingServerRemindsOnRequestsOneAndThirtyOne) {
    const std::uint16_t port = k_idle_chain_port;
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", port}})));
    ASSERT_TRUE(server_.start());
    const std::string target = chain_target_line(port);
    const std::string reminder =
        "CHAIN RPC connection still unavailable code=11; selecting next configured server.";
    // The startup selection and one more per request.
    constexpr std::size_t k_requests = 33;
    ASSERT_TRUE(server_.wait_for_count(target, 1 + k_requests, 60s));

    std::vector<std::size_t> reminded;  // request numbers, from 1
    std::size_t request = 0;
    bool reminder_pending = false;
    for (const std::string &line : server_.lines()) {
        if (line == reminder) {
            EXPECT_FALSE(reminder_pending) << "two reminders for one request";
            reminder_pending = true;
        } else if (line == target) {
            if (reminder_pending) {
                reminded.push_back(request);
            }
            reminder_pending = false;
            request++;
        }
    }
    // Request k is followed by selection k (the (k + 1)th target line), so a
    // reminder before target line k + 1 belongs to request k.
    EXPECT_EQ(reminded, (std::vector<std::size_t>{1, 31})) << server_.describe();
    EXPECT_EQ(count_prefix("CHAIN RPC connection unavailable"), 0u);
    EXPECT_EQ(count_prefix("CHAIN RPC connected"), 0u);
    EXPECT_EQ(count_prefix("WORK"), 0u);
}

}  // namespace
}  // namespace vek_test
