// Templates and info as a stratum server sees them: frame and block layout,
// the chain target each option gives, and when the job changes.
#include <cstring>

#include "devnode_peer.h"
#include "devnode_process.h"
#include "oracle.h"

namespace devnode_test {
namespace {

// block_length is the expected size of the block alone: 168 bytes plus the body, without the 68
// bytes that precede it in the payload.
struct layout_case {
    const char *name;
    std::vector<std::string> args;
    std::size_t block_length;
};

TEST(DevnodeTemplate, FrameAndBlockLayout) {
    const layout_case cases[] = {
        {"default body", {}, 168 + 64},
        {"no body", {"--body-bytes", "0"}, 168},
        {"largest block", {"--body-bytes", "1051781"}, 1051949},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        // A fixed target gives known bytes to look for at offset 120 of the block. It is added to
        // a copy because the case table is const.
        args.insert(args.end(), {"--target-hex", "00000000ffff" + std::string(52, '0')});
        devnode_process node;
        ASSERT_TRUE(node.start(args));
        rpc_peer peer(node.port());
        // The eight bytes of the request id all differ, so an answer that swapped or cut them
        // would not match.
        ASSERT_TRUE(peer.send_bytes(request_frame(kTemplate, 0x0102030405060708ull, {})));
        std::optional<response> r = peer.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(0, std::memcmp(r->magic, "VEKC", 4));
        EXPECT_EQ(2, r->version);
        EXPECT_EQ(2, r->kind);
        EXPECT_EQ(kTemplate, r->method);
        EXPECT_EQ(0, r->status);
        EXPECT_EQ(0x0102030405060708ull, r->id);
        // Two 32-byte ids and a 4-byte length come before the block. The default case is therefore
        // 68 + 232 = 300 bytes. This is an ASSERT because the reads below use fixed offsets into
        // the payload.
        ASSERT_EQ(68 + c.block_length, r->length);
        const std::uint8_t *p = r->payload.data();
        EXPECT_EQ(c.block_length, get32(p + 64));
        EXPECT_EQ(0, std::memcmp(p + 68, "VEKB", 4));
        EXPECT_EQ(3, get16(p + 72));
        EXPECT_EQ(1u, get64(p + 68 + 72)) << "header_value is the height of the block being mined";
        // The target fills bytes 120 to 151 of the block and the nonce follows at 152. Adding 68
        // turns a block offset into a payload offset.
        EXPECT_EQ(id_from_hex("00000000ffff" + std::string(52, '0')), id_at(p + 68 + 120));
        EXPECT_EQ(0u, get64(p + 68 + 152)) << "template nonce";
        EXPECT_NE(id32{}, id_at(p)) << "base_id";
        EXPECT_NE(id32{}, id_at(p + 32)) << "job_id";
        EXPECT_TRUE(node.stop(SIGTERM));
    }
}

TEST(DevnodeTemplate, ChainTargetFollowsOptions) {
    // args is either empty or an option and its value; the trace message below reads both entries.
    struct target_case {
        std::vector<std::string> args;
        id32 expected;
    };
    const target_case cases[] = {
        {{}, oracle_target_for(200'000'000)},  // a block about every 20 s at 10 M hashes/s
        {{"--difficulty", "16"}, oracle_target_for(16)},
        {{"--difficulty", "3"}, oracle_target_for(3)},
        {{"--difficulty", "1000000007"}, oracle_target_for(1'000'000'007)},
        {{"--target-hex", "0123456789ABCDEF" + std::string(48, '0')},
         id_from_hex("0123456789abcdef" + std::string(48, '0'))},
    };
    // Checks the oracle itself against a value worked out by hand: (2^256 - 1) / 16 rounded down
    // is 2^252 - 1, which is 0x0f followed by 31 bytes of 0xff.
    EXPECT_EQ(id_from_hex("0f" + std::string(62, 'f')), oracle_target_for(16)) << "oracle sanity";
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0] + " " + c.args[1]);
        devnode_process node;
        ASSERT_TRUE(node.start(c.args));
        rpc_peer peer(node.port());
        std::optional<mining_template> t = fetch_template(peer);
        ASSERT_TRUE(t);
        // Compared as hex text so that a mismatch prints two readable targets.
        EXPECT_EQ(hex(c.expected), hex(t->target()));
        EXPECT_TRUE(node.stop(SIGTERM));
    }
}

TEST(DevnodeTemplate, InfoReportsTipHeightAndTargets) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--target-hex", "0000ffff" + std::string(56, '0')}));
    rpc_peer peer(node.port());
    std::optional<mining_template> t = fetch_template(peer);
    ASSERT_TRUE(t);
    std::optional<response> info = peer.call(kInfo);
    ASSERT_TRUE(info);
    EXPECT_EQ(0, info->status);
    // The length must hold before the fixed offsets are read; the furthest read below ends at byte
    // 176.
    ASSERT_EQ(184u, info->payload.size());
    const std::uint8_t *p = info->payload.data();
    EXPECT_EQ(t->base_id, id_at(p)) << "tip";
    // The template is for the block after the tip, so its height is 1 while the tip's is still 0.
    EXPECT_EQ(0u, get64(p + 32)) << "height of the tip";
    EXPECT_EQ(t->target(), id_at(p + 40));
    // Ten times 0x0000ffff00...: 0x0009fff6 followed by zeros.
    EXPECT_EQ(id_from_hex("0009fff6" + std::string(56, '0')), id_at(p + 72)) << "share target";
    EXPECT_EQ(t->job_id, id_at(p + 104));
    // The count covers the template fetch and this info request itself, so another call on the
    // node before this point would change the expected number.
    EXPECT_EQ(2u, get64(p + 168)) << "requests answered";
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeTemplate, SameJobIsLoggedOnceAsServed) {
    devnode_process node;
    ASSERT_TRUE(node.start());
    rpc_peer peer(node.port());
    std::optional<mining_template> first = fetch_template(peer);
    std::optional<mining_template> second = fetch_template(peer);
    std::optional<mining_template> third = fetch_template(peer);
    // All three must be present before any is dereferenced.
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->job_id, third->job_id);
    EXPECT_EQ(first->base_id, third->base_id);
    EXPECT_EQ(first->block, third->block);
    // The log shows the first 16 hex digits, or 8 bytes, of the job id. 232 is the 168 bytes
    // before the body plus the default body of 64.
    EXPECT_EQ(1u, node.count("TEMPLATE served job=" + hex(first->job_id).substr(0, 16) +
                             "... height=1 block=232 bytes."));
    // The shorter text matches a served line for any job, so a count of 1 also rules out a line
    // for a different job.
    EXPECT_EQ(1u, node.count("TEMPLATE served"));
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeTemplate, JobIntervalGivesNewJobOnSameTip) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--job-interval", "1"}));
    rpc_peer peer(node.port());
    std::optional<mining_template> before = fetch_template(peer);
    ASSERT_TRUE(before);
    // The second fetch has to wait for the node to log the change; made sooner, it could still get
    // the first job and the ids would be equal.
    ASSERT_TRUE(node.wait_for("(interval)."));
    std::optional<mining_template> after = fetch_template(peer);
    ASSERT_TRUE(after);
    EXPECT_NE(before->job_id, after->job_id);
    EXPECT_EQ(before->base_id, after->base_id);
    EXPECT_EQ(before->height(), after->height());
    // A changed job id alone is not enough: the header must differ as well, although base and
    // height stay the same.
    EXPECT_NE(before->header(), after->header()) << "a new job is new work for the miners";
    // One line for each of the two jobs fetched, so a new job on the same tip is logged again.
    EXPECT_EQ(2u, node.count("TEMPLATE served"));
    EXPECT_TRUE(node.stop(SIGTERM));
}

}  // namespace
}  // namespace devnode_test
