// A proof sent again: the chain node already has it, so the server answers
// the copy itself (status 4) instead of forwarding it, whoever sends it. A
// node answers a duplicate with status 8, which would drop every miner's
// work and send them all the JOB again; one replaying miner could do that
// every second. The memory belongs to the template's bytes: the same bytes
// again keep it, new bytes under the same ids forget it.
#include <string>

#include <gtest/gtest.h>

#include "submission_fixture.h"

namespace vek_test {
namespace {

std::string duplicate_line(std::uint64_t nonce) {
    return "CLIENT duplicate proof rejected nonce=" + std::to_string(nonce) + ".";
}

class SubmissionReplay : public SubmissionTest {
   protected:
    // After a whole tick with a template poll and a job distribution, the
    // miner has been sent nothing (no JOB, no stray RESULT).
    ::testing::AssertionResult sent_nothing_more(MinerClient &miner) {
        std::size_t target = node_.request_count(k_method_template) + 2;
        if (!node_.wait_for_requests(k_method_template, target, k_default_wait)) {
            return ::testing::AssertionFailure() << "the server stopped polling\n"
                                                 << server_.describe();
        }
        bytes extra = miner.recv_available(std::chrono::milliseconds(50));
        if (!extra.empty()) {
            return ::testing::AssertionFailure() << extra.size() << " unexpected bytes";
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(SubmissionReplay, ReplayedShareIsAnsweredWithStatus4AndNotForwarded) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 2);
    const std::string first_address = miner_address(30);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));
    MinerClient sender;
    ASSERT_TRUE(join(sender, first_address, tmpl));
    MinerClient other;
    ASSERT_TRUE(join(other, miner_address(31), tmpl));

    EXPECT_EQ(submit(sender, job_id_of(tmpl), shares[0]), k_wire_accepted);
    // Again from the same miner, then from another: the same proof.
    EXPECT_EQ(submit(sender, job_id_of(tmpl), shares[0]), k_wire_invalid);
    EXPECT_EQ(submit(other, job_id_of(tmpl), shares[0]), k_wire_invalid);
    ASSERT_TRUE(server_.wait_for_count(duplicate_line(shares[0]), 2));
    ASSERT_EQ(node_.request_count(k_method_submit_share), 1u);
    EXPECT_TRUE(same_bytes(node_.requests(k_method_submit_share)[0].payload,
                           expected_share_payload(tmpl, first_address, shares[0])));

    // The work stayed: a new share for the same job is still forwarded and
    // accepted, and nobody was sent the JOB again.
    EXPECT_EQ(submit(other, job_id_of(tmpl), shares[1]), k_wire_accepted);
    EXPECT_EQ(node_.request_count(k_method_submit_share), 2u);
    EXPECT_TRUE(sent_nothing_more(sender));
    EXPECT_TRUE(sent_nothing_more(other));
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u);
    EXPECT_TRUE(contains_in_order(server_.lines(),
                                  {verified_share_line(shares[0]), duplicate_line(shares[0]),
                                   duplicate_line(shares[0]), verified_share_line(shares[1])}));
}

// An accepted block ends the work; the node here hands out the very same
// template again, so the block is still the same proof to it.
TEST_F(SubmissionReplay, ReplayedBlockIsAnsweredWithStatus4AfterTheSameTemplateReturns) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x47);
    const std::uint64_t block = find_nonce(tmpl, proof::block);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    MinerClient finder;
    ASSERT_TRUE(join(finder, miner_address(32), tmpl));
    MinerClient other;
    ASSERT_TRUE(join(other, miner_address(33), tmpl));

    EXPECT_EQ(submit(finder, job_id_of(tmpl), block), k_wire_accepted);
    ASSERT_TRUE(server_.wait_for_count(work_line(tmpl), 2));
    ASSERT_TRUE(take_job(finder, tmpl));
    ASSERT_TRUE(take_job(other, tmpl));

    EXPECT_EQ(submit(other, job_id_of(tmpl), block), k_wire_invalid);
    EXPECT_EQ(submit(finder, job_id_of(tmpl), block), k_wire_invalid);
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_EQ(server_.count(duplicate_line(block)), 2u);
    // The replays left the work alone: no third WORK line, no JOB.
    EXPECT_TRUE(sent_nothing_more(other));
    EXPECT_TRUE(sent_nothing_more(finder));
    EXPECT_EQ(server_.count(work_line(tmpl)), 2u);
    EXPECT_EQ(server_.count(block_result_line(block, 0, 80)), 1u);
}

// Same base_id and job_id, one block byte past the header changed: the
// block id of a nonce is unchanged, but the node's block is not the one the
// proof was found on, so the proof goes to the node once more.
TEST_F(SubmissionReplay, NewBytesUnderTheSameIdsForgetTheProofs) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x52);
    bytes changed = tmpl;
    changed[68 + 300] ^= 0xFF;
    const std::uint64_t share = find_nonce(tmpl, proof::share);
    ASSERT_EQ(classify(changed, share), proof::share);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(34), tmpl));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_accepted);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_invalid);

    node_.set_default_reply(k_method_template, fake_reply::ok(changed));
    std::size_t polls = node_.request_count(k_method_template);
    ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 2, k_default_wait));
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_accepted);
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_invalid);

    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(
        same_bytes(seen[1].payload, expected_share_payload(changed, miner_address(34), share)));
    EXPECT_EQ(server_.count(duplicate_line(share)), 2u);
    // Same ids: no new work and no new JOB.
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u);
    EXPECT_TRUE(sent_nothing_more(miner));
}

// The first answer the node gives a share that leaves the work in place,
// and whether a copy of the share is then refused by the server (the node
// settled the proof: wire status 0, 1 or 4) or forwarded to the node again
// (it failed to: wire status 3).
struct share_replay_case {
    const char *name;
    std::uint16_t first_status;
    std::uint32_t first_wire;
    bool copy_forwarded;
};

void PrintTo(const share_replay_case &c, std::ostream *os) {
    *os << c.name;
}

class ShareReplayAfterAnswer : public SubmissionReplay,
                               public ::testing::WithParamInterface<share_replay_case> {};

TEST_P(ShareReplayAfterAnswer, OnlyASettledProofIsRefusedAgain) {
    const share_replay_case &c = GetParam();
    const bytes tmpl = submission_template(easy_chain_target(), 0x61);
    const std::uint64_t share = find_nonce(tmpl, proof::share);
    const std::string address = miner_address(40);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));
    node_.push_reply(k_method_submit_share, c.first_status == 0
                                                ? fake_reply::ok(share_reply_id())
                                                : fake_reply::status(c.first_status));
    MinerClient miner;
    ASSERT_TRUE(join(miner, address, tmpl));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), c.first_wire);
    if (c.copy_forwarded) {
        // The node's own answer this time, and from then on it is settled.
        EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_accepted);
        EXPECT_EQ(node_.request_count(k_method_submit_share), 2u);
        EXPECT_TRUE(server_.wait_for_line(verified_share_line(share)));
        EXPECT_EQ(server_.count(duplicate_line(share)), 0u);
    }
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_invalid);
    ASSERT_TRUE(server_.wait_for_count(duplicate_line(share), 1));
    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), c.copy_forwarded ? 2u : 1u);
    for (const recorded_request &r : seen) {
        EXPECT_TRUE(same_bytes(r.payload, expected_share_payload(tmpl, address, share)));
    }
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u) << "the work was dropped";
    EXPECT_TRUE(sent_nothing_more(miner));
}

std::vector<share_replay_case> share_replay_cases() {
    return {
        {"Accepted0", 0, k_wire_accepted, false}, {"AboveTarget7", 7, k_wire_above_target, false},
        {"Refused2", 2, k_wire_invalid, false},   {"Capacity9", 9, k_wire_error, true},
        {"Failed3", 3, k_wire_error, true},       {"Failed4", 4, k_wire_error, true},
        {"Failed6", 6, k_wire_error, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Submission, ShareReplayAfterAnswer,
                         ::testing::ValuesIn(share_replay_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The connection drops while the node has the block: a transport failure,
// so the server moves to the next node. That node serves the very same
// template, and the miner sends its block again: it must reach that node,
// or a found block is lost.
TEST_F(SubmissionReplay, BlockWhoseConnectionDroppedReachesTheNextNode) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x67);
    const std::uint64_t block = find_nonce(tmpl, proof::block);
    const std::string address = miner_address(41);
    ASSERT_TRUE(start_with(tmpl, /*second_node=*/true));
    node_.set_default_reply(k_method_submit_work, fake_reply::close());
    second_node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    MinerClient miner;
    ASSERT_TRUE(join(miner, address, tmpl));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), block), k_wire_error);
    ASSERT_TRUE(server_.wait_for_line(block_result_line(block, 11, 0)));
    ASSERT_TRUE(server_.wait_for_line(target_line(second_node_)));
    ASSERT_TRUE(serve_again(second_node_, tmpl));
    ASSERT_TRUE(take_job(miner, tmpl));

    EXPECT_EQ(submit(miner, job_id_of(tmpl), block), k_wire_accepted);
    ASSERT_TRUE(server_.wait_for_line(block_result_line(block, 0, 80)));
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    std::vector<recorded_request> sent = second_node_.requests(k_method_submit_work);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(same_bytes(sent[0].payload, expected_work_payload(tmpl, address, block)));
    EXPECT_EQ(server_.count(duplicate_line(block)), 0u);
}

}  // namespace
}  // namespace vek_test
