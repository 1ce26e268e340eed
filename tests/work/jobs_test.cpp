// Which templates count as new work and which miners are sent a JOB:
// a miner registered before any work, the same template after the work was
// dropped, a new base_id under the same job_id, and new block bytes under
// the same ids.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "work_fixture.h"

namespace vek_test {
namespace {

id32 target_with(std::uint8_t head, std::uint8_t fill) {
    id32 target;
    target.fill(fill);
    target[0] = head;
    return target;
}

std::string hex_of(const id32 &id) {
    std::string text;
    char pair[3];
    for (std::uint8_t byte : id) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

class WorkJobs : public MinerServerTest {};

// The node first has no template (status 5). A miner registered meanwhile
// gets nothing; the first good template makes work and sends it the JOB.
// A node whose first answer was status 5 already counts as connected, so
// the good answer is not announced with "CHAIN RPC connected".
TEST_F(WorkJobs, MinerRegisteredBeforeWorkGetsJobWithFirstWork) {
    const std::string unavailable =
        "CHAIN RPC reachable; mining template unavailable code=5; retaining server and retrying.";
    node_.set_default_reply(k_method_template, fake_reply::status(5));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node_.port()}})));
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(server_.wait_for_line(unavailable));

    MinerClient miner;
    ASSERT_TRUE(connect(miner));
    ASSERT_TRUE(register_as(miner, miner_address(100)));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(miner.recv_available(1ms).size(), 0u) << "a JOB without work";
    EXPECT_EQ(count_prefix("CLIENT job sent"), 0u);
    // Only the first status-5 answer was logged: the node was not connected
    // then; later ones fall on no 30th request and find no work.
    EXPECT_EQ(server_.count(unavailable), 1u) << server_.describe();
    EXPECT_EQ(telemetry_field("chain_connected"), std::optional<std::string>("true"));
    EXPECT_EQ(telemetry_field("work_available"), std::optional<std::string>("false"));

    const bytes tmpl = simple_template(0x91);
    serve(tmpl);
    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));
    ASSERT_TRUE(server_.wait_for_line(job_sent_line(tmpl)));
    EXPECT_TRUE(contains_in_order(server_.lines(), {work_line(tmpl), job_sent_line(tmpl)}));
    EXPECT_EQ(count_prefix("CHAIN RPC connected"), 0u) << server_.describe();
}

// A qualifying share that the node calls stale (10) drops the work; the
// next poll brings the very same template, which is new work again: WORK
// is logged a second time and the same JOB sent again.
TEST_F(WorkJobs, SameTemplateAfterStaleShareIsNewWorkAgain) {
    const id32 chain_target = target_with(0x0c, 0xcc);
    const id32 share_target = oracle_share_target(chain_target.data());
    const bytes tmpl = patterned_template(fill_id(0x21), fill_id(0x92), 400, chain_target, 9, 3);
    const std::uint64_t nonce = nonce_between(tmpl, chain_target, share_target);
    node_.set_default_reply(k_method_submit_share, fake_reply::status(10));
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    const std::string address = miner_address(101);
    ASSERT_TRUE(join(miner, address, tmpl));

    ASSERT_TRUE(miner.send(submit_frame(job_id_of(tmpl), nonce)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(server_.count("CLIENT qualifying share nonce=" + std::to_string(nonce) +
                            " Chain result=10."),
              1u)
        << server_.describe();

    // The share the node saw: job_id, address, the miner's nonce, the header.
    std::vector<recorded_request> shares = node_.requests(k_method_submit_share);
    ASSERT_EQ(shares.size(), 1u);
    // Laid out at fixed offsets rather than grown by insert, which g++ 12
    // at -O3 misreads as out of bounds (-Warray-bounds).
    bytes want(32 + address.size() + 8 + 168);
    std::copy(tmpl.begin() + 32, tmpl.begin() + 64, want.begin());
    std::copy(address.begin(), address.end(), want.begin() + 32);
    for (int i = 0; i < 8; i++) {
        want[32 + address.size() + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    std::copy(tmpl.begin() + 68, tmpl.begin() + 68 + 168, want.end() - 168);
    EXPECT_TRUE(same_bytes(shares[0].payload, want));

    ASSERT_TRUE(server_.wait_for_count(work_line(tmpl), 2, 15s));
    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));
    ASSERT_TRUE(server_.wait_for_count(job_sent_line(tmpl), 2));
}

// A new base_id under the same job_id is new work (WORK is logged), but a
// miner that holds that job_id is not sent it again; its SUBMITs for the job
// stay current. A miner arriving now gets the job as usual.
TEST_F(WorkJobs, BaseChangeWithSameJobLogsWorkWithoutResendingJob) {
    const bytes before = patterned_template(fill_id(0x31), fill_id(0x93), 400, tiny_target(), 1, 4);
    const bytes after = patterned_template(fill_id(0x32), fill_id(0x93), 400, tiny_target(), 1, 4);
    ASSERT_TRUE(start_with(before));
    MinerClient holder;
    ASSERT_TRUE(join(holder, miner_address(102), before));

    serve(after);
    ASSERT_TRUE(server_.wait_for_line(work_line(after)));
    // Once another request arrives the tick of the WORK line is over.
    ASSERT_TRUE(await_polls(1));
    EXPECT_EQ(holder.recv_available(1ms).size(), 0u) << "the held job was sent again";
    EXPECT_EQ(count_prefix("CLIENT job sent"), 1u) << server_.describe();

    ASSERT_TRUE(holder.send(submit_frame(job_id_of(after), 1)));
    EXPECT_EQ(holder.recv_result(), std::optional<std::uint32_t>(1));

    MinerClient newcomer;
    ASSERT_TRUE(join(newcomer, miner_address(103), after));
    EXPECT_EQ(count_prefix("WORK new"), 2u);
}

// Same base_id and job_id, different block bytes and length: the stored
// template is replaced without a WORK line or a JOB, and the next SUBMIT is
// judged against the new block. Under the old, tiny target the nonce would
// be refused (status 1); under the new one it is a whole block, sent to
// the node with the new bytes and accepted (status 0).
TEST_F(WorkJobs, SameIdsNewBlockBytesReplaceTemplateSilently) {
    const id32 wide = target_with(0x7f, 0xff);
    const bytes old_tmpl =
        patterned_template(fill_id(0x41), fill_id(0x94), 300, tiny_target(), 2, 5);
    const bytes new_tmpl = patterned_template(fill_id(0x41), fill_id(0x94), 500, wide, 3, 6);
    const std::uint64_t nonce = nonce_meeting(new_tmpl, wide);
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(bytes(80, 0x5c)));
    ASSERT_TRUE(start_with(old_tmpl));
    MinerClient miner;
    const std::string address = miner_address(104);
    ASSERT_TRUE(join(miner, address, old_tmpl));

    serve(new_tmpl);
    // The first request from now on gets the new template; once the one after
    // it arrives, the first has been handled.
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(count_prefix("WORK new"), 1u) << server_.describe();
    EXPECT_EQ(count_prefix("CLIENT job sent"), 1u);
    EXPECT_EQ(miner.recv_available(1ms).size(), 0u) << "a JOB for the same ids";
    // Appended, not "\"" + ...: g++ 12 at -O3 misreads that as overlapping (-Wrestrict).
    EXPECT_EQ(telemetry_field("target"),
              std::optional<std::string>(std::string("\"").append(hex_of(wide)).append("\"")));

    ASSERT_TRUE(miner.send(submit_frame(job_id_of(new_tmpl), nonce)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(0)) << server_.describe();
    EXPECT_EQ(server_.count("CLIENT submit nonce=" + std::to_string(nonce) +
                            " Chain result=0 response=80."),
              1u)
        << server_.describe();

    std::vector<recorded_request> blocks = node_.requests(k_method_submit_work);
    ASSERT_EQ(blocks.size(), 1u);
    bytes want(new_tmpl.size() + address.size());
    std::copy(new_tmpl.begin(), new_tmpl.begin() + 68, want.begin());
    std::copy(address.begin(), address.end(), want.begin() + 68);
    std::copy(new_tmpl.begin() + 68, new_tmpl.end(), want.begin() + 68 + address.size());
    for (int i = 0; i < 8; i++) {
        want[289 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    ASSERT_EQ(want.size(), 137u + 500u);
    EXPECT_TRUE(same_bytes(blocks[0].payload, want));
}

}  // namespace
}  // namespace vek_test
