// Several SUBMITs from one miner: the server answers in the order the
// SUBMITs came, also when they arrive together in one segment; and a RESULT
// that cannot be sent changes nothing of what follows it. (A nonce sent
// again is replay_test.cpp's.)
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "submission_fixture.h"

namespace vek_test {
namespace {

TEST_F(SubmissionTest, ResultsFollowSubmitOrderWithinOneSegment) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 3);
    const std::uint64_t miss = find_nonce(tmpl, proof::above_share_target);
    id32 other_job = job_id_of(tmpl);
    other_job[31] ^= 0x01;
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(9), tmpl));
    freeze_work();
    // One answer per share, in order; 9 keeps the work.
    node_.push_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));
    node_.push_reply(k_method_submit_share, fake_reply::status(9));
    node_.push_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));

    // Five different answers: verified share, above target, stale, node
    // capacity failure, verified share.
    const struct {
        id32 job;
        std::uint64_t nonce;
        std::uint32_t wire;
    } sequence[] = {
        {job_id_of(tmpl), shares[0], k_wire_accepted}, {job_id_of(tmpl), miss, k_wire_above_target},
        {other_job, shares[1], k_wire_stale},          {job_id_of(tmpl), shares[1], k_wire_error},
        {job_id_of(tmpl), shares[2], k_wire_accepted},
    };
    bytes segment;
    for (const auto &s : sequence) {
        bytes frame = submit_frame(s.job, s.nonce);
        segment.insert(segment.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(segment.size(), 5u * 48u);
    ASSERT_TRUE(miner.send(segment));

    for (std::size_t i = 0; i < std::size(sequence); i++) {
        std::optional<std::uint32_t> status = miner.recv_result(k_default_wait);
        ASSERT_TRUE(status.has_value()) << "RESULT " << i << " missing\n" << server_.describe();
        EXPECT_EQ(*status, sequence[i].wire) << "RESULT " << i;
    }
    EXPECT_TRUE(contains_in_order(
        server_.lines(), {verified_share_line(shares[0]), k_rejected_line, k_stale_line,
                          share_result_line(shares[1], 9), verified_share_line(shares[2])}));

    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(oracle_be64(&seen[0].payload[101]), shares[0]);
    EXPECT_EQ(oracle_be64(&seen[1].payload[101]), shares[1]);
    EXPECT_EQ(oracle_be64(&seen[2].payload[101]), shares[2]);
}

// The miner is gone by the time the node answers a block with status 5:
// its RESULT cannot be sent, so it is removed, and the work is still
// dropped and the next chain node still selected, in that order.
TEST_F(SubmissionTest, ResultSendFailureStillDropsWorkAndFailsOver) {
    const bytes tmpl = submission_template(easy_chain_target());
    const std::uint64_t nonce = find_nonce(tmpl, proof::block);
    ASSERT_TRUE(start_with(tmpl, /*second_node=*/true));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(10), tmpl));
    freeze_work();
    // Held long enough for the miner's reset to reach the server first.
    node_.push_reply(k_method_submit_work, fake_reply::status(5).after(300));

    ASSERT_TRUE(miner.send(submit_frame(job_id_of(tmpl), nonce)));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_work, 1, k_default_wait));
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(miner.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    miner.close();

    ASSERT_TRUE(server_.wait_for_line(target_line(second_node_)));
    std::vector<std::string> lines = server_.lines();
    auto at = std::find(lines.begin(), lines.end(), block_result_line(nonce, 5, 0));
    ASSERT_GE(lines.end() - at, 4) << server_.describe();
    EXPECT_EQ(at[1], "CLIENT disconnected: result send failed; clients=0.");
    EXPECT_EQ(at[2], k_failover_line);
    EXPECT_EQ(at[3], target_line(second_node_));

    // A new miner finds no work: it was dropped with the failover.
    MinerClient next;
    ASSERT_TRUE(next.connect());
    ASSERT_TRUE(next.send(address_frame(miner_address(11))));
    ASSERT_TRUE(server_.wait_for_line("CLIENT address registered: " + miner_address(11) + "."));
    EXPECT_EQ(submit(next, job_id_of(tmpl), nonce), k_wire_stale);
}

}  // namespace
}  // namespace vek_test
