// The template poll as the chain node sees it: the first request on the
// first tick, then one every fourth tick; the WORK line of new work; the
// HEARTBEAT on the 30th and 60th request.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "work_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

double seconds(steady::duration d) {
    return std::chrono::duration<double>(d).count();
}

class WorkPoll : public MinerServerTest {};

// The first request arrives at once, long before a second would; after it
// requests come about once a second: never faster than four 250 ms ticks,
// and (bounds kept wide) not much slower either. The miner registered at
// the start holds its JOB while the node has still seen only one request.
TEST_F(WorkPoll, FirstRequestAtOnceThenOneEveryFourTicks) {
    const bytes tmpl = simple_template(0x61);
    serve(tmpl);
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node_.port()}})));

    const steady::time_point started = steady::now();
    ASSERT_TRUE(server_.start());
    constexpr std::size_t k_requests = 7;
    std::vector<steady::time_point> seen;
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, 1, 10s)) << server_.describe();
    seen.push_back(steady::now());

    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(70), tmpl));
    EXPECT_EQ(node_.request_count(k_method_template), 1u)
        << "the first JOB came only after a later request";

    for (std::size_t n = 2; n <= k_requests; n++) {
        ASSERT_TRUE(node_.wait_for_requests(k_method_template, n, 10s)) << "request " << n << "\n"
                                                                        << server_.describe();
        seen.push_back(steady::now());
    }
    const double first = seconds(seen[0] - started);
    const double second_gap = seconds(seen[1] - seen[0]);
    EXPECT_LT(first, second_gap / 2) << "the first tick did not poll";
    for (std::size_t i = 1; i < seen.size(); i++) {
        const double gap = seconds(seen[i] - seen[i - 1]);
        EXPECT_GT(gap, 0.9) << "requests " << i << " and " << i + 1
                            << " less than four ticks apart";
        EXPECT_LT(gap, 3.0) << "requests " << i << " and " << i + 1;
    }
    const double rate = (seen.size() - 1) / seconds(seen.back() - seen.front());
    EXPECT_GT(rate, 0.5);
    EXPECT_LT(rate, 1.1);
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u) << "the same template is not new work";
}

// Each id is shortened to its first eight bytes in lowercase hex, leading
// zeros kept; the block length is the template's minus its 68-byte header.
TEST_F(WorkPoll, WorkLineShowsShortIdsAndBlockLength) {
    id32 base = fill_id(0x99);
    const std::uint8_t base_head[] = {0x00, 0x1f, 0xa0, 0xff, 0x7b, 0x0c, 0xd9, 0x01};
    std::copy(std::begin(base_head), std::end(base_head), base.begin());
    id32 job = fill_id(0x88);
    const std::uint8_t job_head[] = {0xfe, 0x00, 0x00, 0x01, 0x10, 0xab, 0xcd, 0xef};
    std::copy(std::begin(job_head), std::end(job_head), job.begin());
    const bytes tmpl = patterned_template(base, job, 4321, tiny_target(), 5, 0);

    ASSERT_TRUE(start_with(tmpl));
    ASSERT_TRUE(server_.wait_for_line(
        "WORK new base=001fa0ff7b0cd901... job=fe00000110abcdef... block=4321 bytes."));
    EXPECT_TRUE(contains_in_order(server_.lines(),
                                  {chain_connected_line(node_.port()),
                                   "WORK new base=001fa0ff7b0cd901... job=fe00000110abcdef... "
                                   "block=4321 bytes."}));
}

// The heartbeat falls on requests 30 and 60 counted from the start, however
// late the work began (request 3 here) and although new work arrived in
// between; the request that brings new work writes WORK, not HEARTBEAT.
TEST_F(WorkPoll, HeartbeatOnRequestsThirtyAndSixtyOnly) {
    const bytes first = simple_template(0x62);
    const bytes second = simple_template(0x63);
    node_.push_reply(k_method_template, fake_reply::status(5));
    node_.push_reply(k_method_template, fake_reply::status(5));
    ASSERT_TRUE(start_with(first));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(71), first));
    EXPECT_EQ(node_.request_count(k_method_template), 3u) << "the work should begin with request 3";

    // Each heartbeat is seen within milliseconds of its request, and the next
    // request is at least four ticks away: the node's count at that moment
    // is the number of the request that wrote it.
    ASSERT_TRUE(server_.wait_for_line(heartbeat_line(first, 1), 45s));
    EXPECT_EQ(node_.request_count(k_method_template), 30u);
    EXPECT_EQ(count_prefix("HEARTBEAT"), 1u) << server_.describe();

    ASSERT_TRUE(node_.wait_for_requests(k_method_template, 40, 20s)) << server_.describe();
    serve(second);
    ASSERT_TRUE(server_.wait_for_line(work_line(second)));
    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value());
    EXPECT_TRUE(same_bytes(*job, oracle_job(second)));

    ASSERT_TRUE(server_.wait_for_line(heartbeat_line(second, 1), 30s));
    EXPECT_EQ(node_.request_count(k_method_template), 60u);
    EXPECT_EQ(count_prefix("HEARTBEAT"), 2u) << server_.describe();
    EXPECT_EQ(count_prefix("WORK new"), 2u);
}

}  // namespace
}  // namespace vek_test
