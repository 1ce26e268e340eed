// A template whose block could not travel back: a submit-work payload is
// 137 bytes and the block, and no payload may exceed 1052017 bytes, so the
// largest block a found solution can be sent with is 1051880 bytes. A
// larger template is dropped as unusable work before any miner spends time
// on it; the node stays selected and its next usable template is work again.
#include <string>

#include <gtest/gtest.h>

#include "work_fixture.h"

namespace vek_test {
namespace {

constexpr std::uint32_t k_largest_submittable_block = 1052017 - 137;

class WorkLimit : public MinerServerTest {};

TEST_F(WorkLimit, TemplateTooLargeToSubmitIsNotHandedToMiners) {
    const bytes small = simple_template(0x31);
    const bytes too_large = simple_template(0x32, k_largest_submittable_block + 1);
    const bytes largest = simple_template(0x33, k_largest_submittable_block);
    ASSERT_TRUE(start_with(small));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(31), small));

    serve(too_large);
    ASSERT_TRUE(server_.wait_for_line("ERROR CHAIN mining template too large to submit: block=" +
                                      std::to_string(k_largest_submittable_block + 1) + " bytes."));
    // Two more polls of the same template: still no work, no JOB, same node.
    std::size_t polls = node_.request_count(k_method_template);
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 2, 10s));
    EXPECT_EQ(server_.count(work_line(too_large)), 0u);
    EXPECT_EQ(count_prefix("CHAIN target "), 1u) << "the node was given up";
    EXPECT_EQ(telemetry_field("work_available"), "false");
    EXPECT_TRUE(miner.recv_available(0ms).empty()) << "the miner was sent the unusable work";

    serve(largest);
    ASSERT_TRUE(server_.wait_for_line(work_line(largest), 15s));
    std::optional<bytes> job = recv_job_bytes(miner, 15s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(largest)));
    EXPECT_EQ(count_prefix("CHAIN target "), 1u);
}

}  // namespace
}  // namespace vek_test
