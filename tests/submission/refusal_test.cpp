// SUBMITs the server answers on its own, without asking the chain node:
// stale jobs (another job id, no work yet, work ended by an accepted block)
// and chain targets that cannot be met sensibly. Each test uses a nonce that
// would reach the node if the refusal were missing.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "submission_fixture.h"

namespace vek_test {
namespace {

// The current job id with one byte flipped, or the all-zero id that the
// server holds while it has no work.
struct stale_job_case {
    const char *name;
    int flipped_byte;  // -1: all zero
    std::uint8_t flip;
};

void PrintTo(const stale_job_case &c, std::ostream *os) {
    *os << c.name;
}

id32 stale_id(const stale_job_case &c, id32 current) {
    if (c.flipped_byte < 0) {
        return id32{};
    }
    current[static_cast<std::size_t>(c.flipped_byte)] ^= c.flip;
    return current;
}

std::vector<stale_job_case> stale_job_cases() {
    return {
        {"LastByteDiffers", 31, 0x01},
        {"FirstByteDiffers", 0, 0x80},
        {"AllZero", -1, 0},
    };
}

class StaleJob : public SubmissionTestWithParam<stale_job_case> {};

TEST_P(StaleJob, IsStaleAndNeverReachesTheNode) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::uint64_t nonce = find_nonce(tmpl, proof::block);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(3), tmpl));
    freeze_work();
    node_.push_reply(k_method_submit_work, fake_reply::ok(work_reply()));

    EXPECT_EQ(submit(miner, stale_id(GetParam(), job_id_of(tmpl)), nonce), k_wire_stale);
    ASSERT_TRUE(server_.wait_for_line(k_stale_line));
    EXPECT_EQ(submissions_seen(), 0u);

    // With the current job id the very same nonce is a block.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), k_wire_accepted);
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_EQ(server_.count(k_stale_line), 1u);
}

INSTANTIATE_TEST_SUITE_P(Submission, StaleJob, ::testing::ValuesIn(stale_job_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SubmissionTest, StaleBeforeAnyWork) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::uint64_t nonce = find_nonce(tmpl, proof::block);
    node_.set_default_reply(k_method_template, fake_reply::status(5));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node_.port()}})));
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.wait_for_line(
        "CHAIN RPC reachable; mining template unavailable code=5; retaining server and retrying."));

    MinerClient miner;
    const std::string address = miner_address(4);
    ASSERT_TRUE(miner.connect());
    ASSERT_TRUE(miner.send(address_frame(address)));
    ASSERT_TRUE(server_.wait_for_line("CLIENT address registered: " + address + "."));

    // Neither the job the node would hand out nor the all-zero job id of "no
    // work" is current. No JOB comes before the RESULTs.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), k_wire_stale);
    EXPECT_EQ(submit(miner, id32{}, nonce), k_wire_stale);
    EXPECT_TRUE(server_.wait_for_count(k_stale_line, 2));
    EXPECT_EQ(submissions_seen(), 0u);
}

TEST_F(SubmissionTest, StaleRightAfterAcceptedBlock) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::vector<std::uint64_t> blocks = find_nonces(tmpl, proof::block, 2);
    const std::uint64_t share = find_nonce(tmpl, proof::share);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(5), tmpl));
    freeze_work();
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), blocks[0]), k_wire_accepted);
    // The block ended the work: until the next poll brings some, the same
    // job is stale, whatever the nonce is worth.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_stale);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), blocks[1]), k_wire_stale);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), blocks[0]), k_wire_stale);
    EXPECT_TRUE(server_.wait_for_count(k_stale_line, 3));
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_EQ(node_.request_count(k_method_submit_share), 0u);
}

// ---------------------------------------------------------------------------

struct bad_target_case {
    const char *name;
    id32 target;
};

void PrintTo(const bad_target_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<bad_target_case> bad_target_cases() {
    id32 top_bit{};
    top_bit[0] = 0x80;
    id32 all_ones;
    all_ones.fill(0xFF);
    id32 top_bit_low = easy_chain_target();
    top_bit_low[0] = 0xC0;
    return {
        {"TopBitOnly", top_bit},
        {"TopBitAndMore", top_bit_low},
        {"AllOnes", all_ones},
        {"AllZero", id32{}},
    };
}

class UnusableChainTarget : public SubmissionTestWithParam<bad_target_case> {};

TEST_P(UnusableChainTarget, IsInvalidAndNeverReachesTheNode) {
    const bytes tmpl = submission_template(GetParam().target);
    // A block id below 2^255 would meet both the capped share target and
    // every target here but zero, so without the check it would go out as a
    // block (and, for the zero target, come back as above target).
    std::uint64_t nonce = k_first_nonce;
    while (oracle_block_id(&tmpl[68], nonce)[0] >= 0x80) {
        nonce++;
    }
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(6), tmpl));
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), k_wire_invalid);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce + 1), k_wire_invalid);
    EXPECT_TRUE(server_.wait_for_count(k_bad_target_line, 2));
    EXPECT_EQ(submissions_seen(), 0u);
    EXPECT_EQ(server_.count(k_rejected_line), 0u);
}

INSTANTIATE_TEST_SUITE_P(Submission, UnusableChainTarget, ::testing::ValuesIn(bad_target_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek_test
