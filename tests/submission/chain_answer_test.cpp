// What a SUBMIT turns into on its way to the chain node and back: a nonce
// above the share target never leaves the server; a qualifying share goes
// out as the 277-byte submit-share payload and a block as the submit-work
// payload; the node's answer becomes the miner's RESULT status, decides
// whether the work survives and, after a block, whether the server moves on
// to the next configured chain node.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "submission_fixture.h"

namespace vek_test {
namespace {

TEST_F(SubmissionTest, AboveShareTargetIsRejectedWithoutChainRequest) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::vector<std::uint64_t> misses =
        find_nonces(tmpl, proof::above_share_target, 2, k_just_above_share_band);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(1), tmpl));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), misses[0]), k_wire_above_target);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), misses[1]), k_wire_above_target);
    ASSERT_TRUE(server_.wait_for_count(k_rejected_line, 2));
    // The RESULT comes after any chain request would have been answered.
    EXPECT_EQ(submissions_seen(), 0u);
    // The first rejection left the work alone: the second was judged too.
    EXPECT_EQ(server_.count(k_stale_line), 0u);
}

// ---------------------------------------------------------------------------
// Qualifying shares.

struct share_answer_case {
    const char *name;
    fake_reply reply;
    int logged_status;  // -1: the node verified the share
    std::uint32_t wire;
    bool clears_work;
};

void PrintTo(const share_answer_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<share_answer_case> share_answer_cases() {
    return {
        {"Verified", fake_reply::ok(share_reply_id()), -1, k_wire_accepted, false},
        {"AboveTarget7", fake_reply::status(7), 7, k_wire_above_target, false},
        {"Capacity9", fake_reply::status(9), 9, k_wire_error, false},
        {"Stale10", fake_reply::status(10), 10, k_wire_stale, true},
        // The node drops the connection on the request: the transport fails
        // and never repeats a submission, so the server sees status 11.
        {"ConnectionDropped11", fake_reply::close(), 11, k_wire_error, true},
        {"Invalid1", fake_reply::status(1), 1, k_wire_invalid, true},
        {"Status2", fake_reply::status(2), 2, k_wire_invalid, false},
        {"Status4", fake_reply::status(4), 4, k_wire_error, false},
        // Unavailable after a share drops the work but keeps the chain node.
        {"Unavailable5", fake_reply::status(5), 5, k_wire_error, true},
        {"Status8", fake_reply::status(8), 8, k_wire_error, true},
        // An answer to another request reads as status 1.
        {"AnswerForAnotherRequest", fake_reply::wrong_id(share_reply_id()), 1, k_wire_invalid,
         true},
    };
}

class ShareAnswer : public SubmissionTestWithParam<share_answer_case> {};

TEST_P(ShareAnswer, PayloadResultAndWork) {
    const share_answer_case &c = GetParam();
    const bytes tmpl = submission_template(easy_chain_target());
    const std::uint64_t nonce = find_nonce(tmpl, proof::share, k_top_of_share_band);
    const std::uint64_t miss = find_nonce(tmpl, proof::above_share_target, k_just_above_share_band);
    const std::string address = miner_address(0x5eed);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, address, tmpl));
    freeze_work();
    node_.push_reply(k_method_submit_share, c.reply);

    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), c.wire);
    EXPECT_TRUE(server_.wait_for_line(c.logged_status < 0
                                          ? verified_share_line(nonce)
                                          : share_result_line(nonce, c.logged_status)));

    std::vector<recorded_request> shares = node_.requests(k_method_submit_share);
    ASSERT_EQ(shares.size(), 1u);
    EXPECT_EQ(read_be(&shares[0].header[20], 4), 277u);
    EXPECT_TRUE(same_bytes(shares[0].payload, expected_share_payload(tmpl, address, nonce)));
    if (shares[0].payload.size() == 277) {
        EXPECT_EQ(oracle_be64(&shares[0].payload[101]), nonce);
        // The header travels as the template holds it: its own nonce field.
        EXPECT_EQ(oracle_be64(&shares[0].payload[261]), k_template_nonce);
    }
    EXPECT_EQ(node_.request_count(k_method_submit_work), 0u);

    // The same job once more, with a nonce that misses the share target.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), miss),
              c.clears_work ? k_wire_stale : k_wire_above_target);
    EXPECT_TRUE(server_.wait_for_line(c.clears_work ? k_stale_line : k_rejected_line));
    if (c.clears_work) {
        EXPECT_EQ(server_.count(k_rejected_line), 0u);
        // Stale until a poll brings the work back; then the job counts again.
        ASSERT_TRUE(serve_again(node_, tmpl));
        ASSERT_TRUE(take_job(miner, tmpl));
        EXPECT_EQ(submit(miner, job_id_of(tmpl), miss), k_wire_above_target);
    } else {
        EXPECT_EQ(server_.count(k_stale_line), 0u);
    }
    EXPECT_EQ(node_.request_count(k_method_submit_share), 1u);
    // A share never moves the server to another chain node.
    EXPECT_EQ(server_.count(target_line(node_)), 1u);
    EXPECT_EQ(server_.count(k_failover_line), 0u);
}

INSTANTIATE_TEST_SUITE_P(Submission, ShareAnswer, ::testing::ValuesIn(share_answer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Blocks.

struct block_answer_case {
    const char *name;
    fake_reply reply;
    int logged_status;
    std::size_t logged_response;
    std::uint32_t wire;
    bool clears_work;
    bool fails_over;
};

void PrintTo(const block_answer_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<block_answer_case> block_answer_cases() {
    return {
        {"Accepted", fake_reply::ok(work_reply()), 0, 80, k_wire_accepted, true, false},
        {"Unavailable5", fake_reply::status(5), 5, 0, k_wire_error, true, true},
        {"AboveTarget7", fake_reply::status(7), 7, 0, k_wire_above_target, false, false},
        {"Capacity9", fake_reply::status(9), 9, 0, k_wire_error, false, false},
        {"ConnectionDropped11", fake_reply::close(), 11, 0, k_wire_error, true, true},
        {"Invalid1", fake_reply::status(1), 1, 0, k_wire_invalid, true, false},
        {"Status6", fake_reply::status(6), 6, 0, k_wire_error, false, false},
        {"Status8", fake_reply::status(8), 8, 0, k_wire_error, true, false},
        {"Stale10", fake_reply::status(10), 10, 0, k_wire_stale, true, false},
        // A node status above 10 reads as status 1.
        {"NodeStatus12", fake_reply::status(12), 1, 0, k_wire_invalid, true, false},
    };
}

class BlockAnswer : public SubmissionTestWithParam<block_answer_case> {};

TEST_P(BlockAnswer, PayloadResultWorkAndChainServer) {
    const block_answer_case &c = GetParam();
    const bytes tmpl = submission_template(easy_chain_target());
    const std::uint64_t nonce = find_nonce(tmpl, proof::block);
    const std::uint64_t miss = find_nonce(tmpl, proof::above_share_target);
    const std::string address = miner_address(0xb10c);
    ASSERT_TRUE(start_with(tmpl, /*second_node=*/true));
    MinerClient miner;
    ASSERT_TRUE(join(miner, address, tmpl));
    // The second node has no template to give (unscripted: status 5), so
    // work dropped by a failover stays dropped until the test serves it.
    freeze_work();
    node_.push_reply(k_method_submit_work, c.reply);

    // The RESULT is the first frame the miner gets after its SUBMIT.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), c.wire);
    const std::string result_line = block_result_line(nonce, c.logged_status, c.logged_response);
    ASSERT_TRUE(server_.wait_for_line(result_line));

    std::vector<recorded_request> blocks = node_.requests(k_method_submit_work);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(read_be(&blocks[0].header[20], 4), tmpl.size() + 69);
    EXPECT_TRUE(same_bytes(blocks[0].payload, expected_work_payload(tmpl, address, nonce)));
    if (blocks[0].payload.size() == tmpl.size() + 69) {
        EXPECT_EQ(oracle_be64(&blocks[0].payload[289]), nonce);
    }
    EXPECT_EQ(node_.request_count(k_method_submit_share), 0u);

    if (c.fails_over) {
        ASSERT_TRUE(server_.wait_for_line(target_line(second_node_)));
        // Logged in one go, right after the result: nothing comes between.
        std::vector<std::string> lines = server_.lines();
        auto at = std::find(lines.begin(), lines.end(), result_line);
        ASSERT_GE(lines.end() - at, 3) << server_.describe();
        EXPECT_EQ(at[1], k_failover_line);
        EXPECT_EQ(at[2], target_line(second_node_));
    }

    // The same job once more, with a nonce that misses the share target.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), miss),
              c.clears_work ? k_wire_stale : k_wire_above_target);
    EXPECT_TRUE(server_.wait_for_line(c.clears_work ? k_stale_line : k_rejected_line));
    if (c.clears_work) {
        // Stale until a poll of the selected node brings the work back.
        ASSERT_TRUE(serve_again(c.fails_over ? second_node_ : node_, tmpl));
        ASSERT_TRUE(take_job(miner, tmpl));
        EXPECT_EQ(submit(miner, job_id_of(tmpl), miss), k_wire_above_target);
    }

    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_EQ(second_node_.request_count(k_method_submit_work), 0u);
    EXPECT_EQ(server_.count(target_line(node_)), 1u);
    EXPECT_EQ(server_.count(target_line(second_node_)), c.fails_over ? 1u : 0u);
    EXPECT_EQ(server_.count(k_failover_line), c.fails_over ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Submission, BlockAnswer, ::testing::ValuesIn(block_answer_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A submit-work payload is the template plus 69 bytes and may not exceed
// the RPC payload limit of 1052017 bytes. The largest block that fits goes
// out whole. A template with one byte more never becomes work at all, so no
// miner can find a block on it (tests/work/limit_test.cpp).

struct block_size_case {
    const char *name;
    std::uint32_t block_length;
    bool sent;
};

void PrintTo(const block_size_case &c, std::ostream *os) {
    *os << c.name;
}

class BlockSize : public SubmissionTestWithParam<block_size_case> {};

TEST_P(BlockSize, PayloadLimitDecidesWhetherTheBlockIsSent) {
    const block_size_case &c = GetParam();
    const bytes tmpl = submission_template(easy_chain_target(), 0x47, c.block_length);
    const std::uint64_t nonce = find_nonce(tmpl, proof::block);
    const std::uint64_t miss = find_nonce(tmpl, proof::above_share_target);
    const std::string address = miner_address(0x1a26e);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, address, tmpl));
    freeze_work();
    node_.push_reply(k_method_submit_work, fake_reply::ok(work_reply()));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), nonce), c.sent ? k_wire_accepted : k_wire_invalid);
    EXPECT_TRUE(server_.wait_for_line(block_result_line(nonce, c.sent ? 0 : 1, c.sent ? 80 : 0)));
    std::vector<recorded_request> blocks = node_.requests(k_method_submit_work);
    ASSERT_EQ(blocks.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        ASSERT_EQ(blocks[0].payload.size(), 1052017u);
        EXPECT_TRUE(same_bytes(blocks[0].payload, expected_work_payload(tmpl, address, nonce)));
    }
    // Either way the work is gone, and the chain node stays selected.
    EXPECT_EQ(submit(miner, job_id_of(tmpl), miss), k_wire_stale);
    EXPECT_EQ(server_.count(k_failover_line), 0u);
    EXPECT_EQ(server_.count(target_line(node_)), 1u);
}

INSTANTIATE_TEST_SUITE_P(Submission, BlockSize,
                         ::testing::Values(block_size_case{"LargestThatFits", 1052017 - 137, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek_test
