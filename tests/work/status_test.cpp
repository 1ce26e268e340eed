// What each refusal of a template request does, seen from outside: its
// exact line, whether the miners' work survives (a SUBMIT for the held job
// is then judged, status 1, or stale, status 2), whether the node counts as
// connected (a later good answer logs "CHAIN RPC connected" again only after
// a transport failure), and that the same template afterwards is new work
// again when the work was dropped.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "work_fixture.h"

namespace vek_test {
namespace {

struct status_case {
    std::string name;
    std::vector<fake_reply> failing_poll;  // the node's replies during one failing poll
    std::string line;                      // what the first failing poll logs
    std::size_t lines_for_two_polls;       // how often two failing polls in a row log it
    bool clears_work;
    bool transport_failure;
};

void PrintTo(const status_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<status_case> status_cases() {
    auto rejected = [](int code) {
        return "ERROR CHAIN mining-template RPC rejected code=" + std::to_string(code) +
               "; retrying.";
    };
    auto one = [](std::uint16_t status) {
        return std::vector<fake_reply>{fake_reply::status(status)};
    };
    std::vector<status_case> cases = {
        // While work is held, every status-5 answer is logged and the work stays.
        {"Unavailable5", one(5),
         "CHAIN RPC reachable; mining template unavailable code=5; retaining server and retrying.",
         2, false, false},
        {"Capacity9", one(9),
         "ERROR CHAIN RPC capacity failure code=9; connection remains available; retrying.", 2,
         true, false},
        {"Stale10", one(10), "CHAIN work stale; invalidating current job and refreshing.", 2, true,
         false},
        // The transport repeats a template request once on a fresh connection,
        // so one failing poll is two closed connections. The second failure in a
        // row finds the node already disconnected and stays quiet.
        {"Transport11",
         {fake_reply::close(), fake_reply::close()},
         "CHAIN RPC connection unavailable code=11; work invalidated.",
         1,
         true,
         true},
        // A status above 10 from the node reads as an invalid response (1).
        {"NodeStatus12", one(12), rejected(1), 2, true, false},
    };
    for (std::uint16_t code : {1, 2, 3, 4, 6, 7, 8}) {
        cases.push_back(
            {"Rejected" + std::to_string(code), one(code), rejected(code), 2, true, false});
    }
    return cases;
}

class WorkStatus : public MinerServerTestWithParam<status_case> {};

TEST_P(WorkStatus, RefusedTemplateRequest) {
    const status_case &c = GetParam();
    const bytes tmpl = simple_template(0x71);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(80), tmpl));
    const std::uint16_t port = node_.port();

    // Two failing polls in a row, then the same template again.
    for (int poll = 0; poll < 2; poll++) {
        for (const fake_reply &reply : c.failing_poll) {
            node_.push_reply(k_method_template, reply);
        }
    }
    ASSERT_TRUE(server_.wait_for_line(c.line));
    if (c.transport_failure) {
        std::vector<std::string> lines = server_.lines();
        auto at = std::find(lines.begin(), lines.end(), c.line);
        ASSERT_NE(at + 1, lines.end());
        EXPECT_EQ(*(at + 1), chain_target_line(port))
            << "the only configured server is selected again";
    }

    // Before the next poll: the held job is either still judged or stale.
    ASSERT_TRUE(miner.send(submit_frame(job_id_of(tmpl), 1)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(c.clears_work ? 2 : 1))
        << server_.describe();

    if (c.clears_work) {
        // The same template is new work again: a second WORK line and the very
        // same JOB once more.
        ASSERT_TRUE(server_.wait_for_count(work_line(tmpl), 2, 15s));
        std::optional<bytes> job = recv_job_bytes(miner);
        ASSERT_TRUE(job.has_value()) << server_.describe();
        EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));
        ASSERT_TRUE(server_.wait_for_count(job_sent_line(tmpl), 2));
    } else {
        ASSERT_TRUE(server_.wait_for_count(c.line, 2, 15s));
        ASSERT_TRUE(await_polls(2));
        EXPECT_EQ(server_.count(work_line(tmpl)), 1u);
        EXPECT_EQ(server_.count(job_sent_line(tmpl)), 1u);
        EXPECT_EQ(miner.recv_available(1ms).size(), 0u)
            << "a JOB was re-sent although the work stayed";
    }
    EXPECT_EQ(server_.count(c.line), c.lines_for_two_polls) << server_.describe();
    EXPECT_EQ(server_.count(chain_connected_line(port)), c.transport_failure ? 2u : 1u)
        << server_.describe();
    EXPECT_EQ(server_.count(chain_target_line(port)), c.transport_failure ? 3u : 1u)
        << server_.describe();
    EXPECT_EQ(count_prefix("CHAIN RPC connection still unavailable"), 0u);

    // Afterwards the work is current again and the node connected.
    ASSERT_TRUE(miner.send(submit_frame(job_id_of(tmpl), 2)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(telemetry_field("chain_connected"), std::optional<std::string>("true"));
    EXPECT_EQ(telemetry_field("work_available"), std::optional<std::string>("true"));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, WorkStatus, ::testing::ValuesIn(status_cases()),
                         [](const ::testing::TestParamInfo<status_case> &info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace vek_test
