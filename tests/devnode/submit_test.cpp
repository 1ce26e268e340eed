// Shares and blocks judged by the node against block ids computed here with
// OpenSSL. The chain target 0x7fff..ff makes every other nonce a block and
// every other one a miss, so nonce searches take a few tries.
#include <cstring>

#include "devnode_peer.h"
#include "devnode_process.h"

namespace devnode_test {
namespace {

// The same target goes to the node as its chain target in SetUp, so the searches here and the
// node's verdicts use one limit.
const id32 kEasy = id_from_hex(easy_target_hex());

// Passed to find_nonce to get a nonce whose block id the node should accept; misses_easy finds one
// it should refuse.
bool meets_easy(const id32 &id) {
    return oracle_meets(id, kEasy);
}
bool misses_easy(const id32 &id) {
    return !oracle_meets(id, kEasy);
}

// Each test gets a fresh node, so the first block found has height 1 and no share or nonce is
// remembered from another test. When SetUp fails, the test body is skipped but TearDown still
// runs.
class DevnodeSubmit : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(node.start({"--target-hex", easy_target_hex()}));
        peer = std::make_unique<rpc_peer>(node.port());
        ASSERT_TRUE(peer->connected());
        std::optional<mining_template> t = fetch_template(*peer);
        ASSERT_TRUE(t);
        current = *t;
    }
    void TearDown() override { EXPECT_TRUE(node.stop(SIGTERM)); }

    // 0xFFFF stands for no answer at all. No test expects it, so a lost connection shows up as a
    // failed comparison.
    std::uint16_t share_status(const bytes &payload) {
        std::optional<response> r = peer->call(kSubmitShare, payload);
        return r ? r->status : 0xFFFF;
    }

    // Submits a block on the current template and takes the next one.
    void mine_block() {
        // Moves current on to the next job, so a test that needs the old one must copy it first.
        // An ASSERT here only leaves this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE to
        // end the test as well.
        std::uint64_t nonce = find_nonce(current.header(), meets_easy);
        std::optional<response> r =
            peer->call(kSubmitWork, work_payload(current, miner_address(), nonce));
        ASSERT_TRUE(r);
        ASSERT_EQ(0, r->status);
        std::optional<mining_template> t = fetch_template(*peer);
        ASSERT_TRUE(t);
        current = *t;
    }

    // Members are destroyed in reverse order, so the connection closes before the process object
    // goes. In TearDown the peer is still connected while the node is told to stop.
    devnode_process node;
    std::unique_ptr<rpc_peer> peer;
    mining_template current;
};

// Sends the same payload twice, then the same nonce under another address. The answer to the first
// carries the share's id, while the duplicates get status 8, the second one with an empty payload.
TEST_F(DevnodeSubmit, ValidShareIsAcceptedOnceThenDuplicate) {
    std::uint64_t nonce = find_nonce(current.header(), meets_easy);
    bytes payload = share_payload(current.job_id, miner_address('b'), nonce, current.header());
    std::optional<response> r = peer->call(kSubmitShare, payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->status);
    ASSERT_EQ(32u, r->payload.size());
    EXPECT_EQ(hex(oracle_block_id(current.header().data(), nonce)), hex(id_at(r->payload.data())))
        << "share id is the block id";
    // The log shortens the job and share ids to their first 16 hex digits, hence the substr calls,
    // but gives the nonce and address in full.
    EXPECT_TRUE(node.wait_for("SHARE accepted job=" + hex(current.job_id).substr(0, 16) +
                              "... nonce=" + std::to_string(nonce) + " id=" +
                              hex(oracle_block_id(current.header().data(), nonce)).substr(0, 16) +
                              "... address=" + miner_address('b') + "."));

    std::optional<response> again = peer->call(kSubmitShare, payload);
    ASSERT_TRUE(again);
    EXPECT_EQ(8, again->status);
    EXPECT_TRUE(again->payload.empty());
    EXPECT_TRUE(node.wait_for("SHARE refused status=8"));

    // The same nonce from another miner is the same share: still a duplicate.
    EXPECT_EQ(8, share_status(
                     share_payload(current.job_id, miner_address('c'), nonce, current.header())));
}

// With this chain target an id that misses it is expected to miss the share target as well, so
// there is no share-only range here. The last test in the file uses a lower target to open one.
TEST_F(DevnodeSubmit, ShareAboveShareTargetGets7) {
    std::uint64_t nonce = find_nonce(current.header(), misses_easy);
    EXPECT_EQ(
        7, share_status(share_payload(current.job_id, miner_address(), nonce, current.header())));
    EXPECT_TRUE(node.wait_for("SHARE refused status=7"));
    // A refused share is not remembered: a later good one with another nonce counts.
    std::uint64_t good = find_nonce(current.header(), meets_easy);
    EXPECT_EQ(0,
              share_status(share_payload(current.job_id, miner_address(), good, current.header())));
}

TEST_F(DevnodeSubmit, MalformedOrStaleSharesAreRefused) {
    std::uint64_t nonce = find_nonce(current.header(), meets_easy);
    // 277 bytes: job id at 0 (32), address at 32 (69), nonce at 101 (8) and block header at 109
    // (168). The offsets in the cases below build on this, such as 32 + 68 for the last character
    // of the address.
    const bytes good = share_payload(current.job_id, miner_address(), nonce, current.header());
    struct share_case {
        const char *name;
        std::function<void(bytes &)> spoil;
        std::uint16_t status;
    };
    // Apart from the last row these are faults of form and give 1. The last changes only the job
    // id, leaving a well-formed share for a job the node does not know, which gives 10. A zero as
    // the last address byte makes it a shorter, padded name, which a block may carry but a share
    // may not.
    const share_case cases[] = {
        {"276 bytes", [](bytes &p) { p.pop_back(); }, 1},
        {"278 bytes", [](bytes &p) { p.push_back(0); }, 1},
        {"empty", [](bytes &p) { p.clear(); }, 1},
        {"upper-case hex in address", [](bytes &p) { p[32 + 10] = 'A'; }, 1},
        {"address prefix vek1_", [](bytes &p) { p[32 + 3] = '1'; }, 1},
        {"non-hex letter in address", [](bytes &p) { p[32 + 68] = 'g'; }, 1},
        {"session identity instead of address", [](bytes &p) { p[32 + 68] = 0; }, 1},
        {"header byte changed", [](bytes &p) { p[109 + 100] ^= 1; }, 1},
        {"chain target in header changed", [](bytes &p) { p[109 + 120] = 0; }, 1},
        {"unknown job", [](bytes &p) { p[5] ^= 0x40; }, 10},
    };
    for (const share_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case spoils a fresh copy, so faults do not add up and good stays intact for the
        // final check.
        bytes payload = good;
        c.spoil(payload);
        EXPECT_EQ(c.status, share_status(payload));
    }
    EXPECT_EQ(10u, node.count("SHARE refused status="));
    // None of the refusals spent the nonce.
    EXPECT_EQ(0, share_status(good));
}

// Follows one block through everything that should reflect it: the answer, the log, the next
// template and the info reply. Submitting it once more must then fail because its base is no
// longer the tip.
TEST_F(DevnodeSubmit, BlockExtendsChain) {
    mining_template solved = current;
    std::uint64_t nonce = find_nonce(solved.header(), meets_easy);
    id32 expected_id = oracle_block_id(solved.header().data(), nonce);
    std::optional<response> r =
        peer->call(kSubmitWork, work_payload(solved, miner_address('d'), nonce));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->status);
    // The new tip is at 0, the previous tip at 32 and the new height at 64. The size is checked
    // before these offsets are read.
    ASSERT_EQ(80u, r->payload.size());
    EXPECT_EQ(hex(expected_id), hex(id_at(r->payload.data()))) << "new tip";
    EXPECT_EQ(solved.base_id, id_at(r->payload.data() + 32)) << "previous tip";
    EXPECT_EQ(1u, get64(r->payload.data() + 64)) << "new height";
    EXPECT_TRUE(node.wait_for("BLOCK found height=1 id=" + hex(expected_id).substr(0, 16) +
                              "... nonce=" + std::to_string(nonce) +
                              " address=" + miner_address('d') + "."));
    EXPECT_TRUE(node.wait_for("(block found)."));

    std::optional<mining_template> next = fetch_template(*peer);
    ASSERT_TRUE(next);
    EXPECT_EQ(hex(expected_id), hex(next->base_id));
    // A template carries the height of the block to be mined, one above the tip: the tip is now at
    // 1, so this is 2.
    EXPECT_EQ(2u, next->height());
    EXPECT_NE(solved.job_id, next->job_id);
    EXPECT_EQ(0, std::memcmp(next->block.data() + 8, expected_id.data(), 32))
        << "the block names its parent";

    std::optional<response> info = peer->call(kInfo);
    ASSERT_TRUE(info);
    ASSERT_EQ(184u, info->payload.size());
    EXPECT_EQ(expected_id, id_at(info->payload.data()));
    // The info reply gives the height of the tip itself, so 1 where the template says 2.
    EXPECT_EQ(1u, get64(info->payload.data() + 32));

    // The same block again builds on a tip that has moved on.
    std::optional<response> again =
        peer->call(kSubmitWork, work_payload(solved, miner_address('d'), nonce));
    ASSERT_TRUE(again);
    // 10 as for an outdated job, not the 8 that a repeated share gets.
    EXPECT_EQ(10, again->status);
}

TEST_F(DevnodeSubmit, BlockFromSessionIdentityIsAccepted) {
    std::string identity = "vek0_rig-7";
    // The 10 characters are filled up with 59 zero bytes to the fixed 69-byte field. The log line
    // checked below must show the name without the padding.
    identity.resize(69, '\0');
    std::uint64_t nonce = find_nonce(current.header(), meets_easy);
    std::optional<response> r = peer->call(kSubmitWork, work_payload(current, identity, nonce));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->status);
    EXPECT_TRUE(node.wait_for("BLOCK found height=1"));
    EXPECT_TRUE(node.wait_for("address=vek0_rig-7."));
}

TEST_F(DevnodeSubmit, BadBlocksAreRefused) {
    // Every case but the first uses this good nonce, so that a refusal comes from the fault put in
    // and not from a block id over the target.
    std::uint64_t block_nonce = find_nonce(current.header(), meets_easy);
    std::uint64_t miss_nonce = find_nonce(current.header(), misses_easy);
    // build makes the whole payload from the template, since some cases change its size or the
    // address and not just one byte.
    struct work_case {
        const char *name;
        std::function<bytes(const mining_template &)> build;
        std::uint16_t status;
    };
    const work_case cases[] = {
        {"block id above chain target",
         [&](const mining_template &t) { return work_payload(t, miner_address(), miss_nonce); }, 7},
        {"base_id not the tip",
         [&](const mining_template &t) {
             // The payload starts with the 32-byte base id, followed by the job id, so byte 0 here
             // and byte 40 in the next case each spoil one of them.
             bytes p = work_payload(t, miner_address(), block_nonce);
             p[0] ^= 1;
             return p;
         },
         10},
        {"unknown job",
         [&](const mining_template &t) {
             bytes p = work_payload(t, miner_address(), block_nonce);
             p[40] ^= 1;
             return p;
         },
         10},
        {"block_length one too large",
         [&](const mining_template &t) {
             bytes p = work_payload(t, miner_address(), block_nonce);
             // The length field is at 64 and claims one byte more than the payload holds.
             put32(p.data() + 64, static_cast<std::uint32_t>(t.block.size() + 1));
             return p;
         },
         1},
        {"block shorter than a header",
         [&](const mining_template &t) {
             bytes p = work_payload(t, miner_address(), block_nonce);
             // The block starts at 137 and a header takes 168 bytes. Both the data and the length
             // field are cut to 167, so they agree and only the missing header byte is wrong.
             p.resize(137 + 167);
             put32(p.data() + 64, 167);
             return p;
         },
         1},
        {"body byte changed",
         [&](const mining_template &t) {
             bytes p = work_payload(t, miner_address(), block_nonce);
             p.back() ^= 1;
             return p;
         },
         1},
        {"header byte changed",
         [&](const mining_template &t) {
             bytes p = work_payload(t, miner_address(), block_nonce);
             p[137 + 90] ^= 1;
             return p;
         },
         1},
        {"address prefix wrong",
         [&](const mining_template &t) {
             // 5 + 64 characters fill the 69-byte field exactly, which leaves the upper-case
             // prefix as the only fault.
             return work_payload(t, "VEK0_" + std::string(64, 'a'), block_nonce);
         },
         1},
    };
    for (const work_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<response> r = peer->call(kSubmitWork, c.build(current));
        ASSERT_TRUE(r);
        EXPECT_EQ(c.status, r->status);
        EXPECT_TRUE(r->payload.empty());
    }
    // Each case must leave one refusal in the log.
    EXPECT_EQ(static_cast<size_t>(std::size(cases)), node.count("BLOCK refused status="));
    EXPECT_EQ(0u, node.count("BLOCK found"));
    // Nothing above moved the chain: the good block still counts.
    std::optional<response> r =
        peer->call(kSubmitWork, work_payload(current, miner_address(), block_nonce));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->status);
}

TEST_F(DevnodeSubmit, SharesOnReplacedJobsCountUntilTooOld) {
    // A copy, because mine_block replaces current while this job is needed to the end.
    mining_template first = current;
    std::uint64_t n1 = find_nonce(first.header(), meets_easy);
    // Leaves out the id that n1 gives, so the search has to find a second nonce. n1 is spent by
    // the first share below; using n2 for the last one keeps status 8 out of the picture, and 10
    // can only come from the job's age.
    std::uint64_t n2 = find_nonce(first.header(), [&](const id32 &id) {
        return meets_easy(id) && id != oracle_block_id(first.header().data(), n1);
    });
    // Three newer jobs: the first one is still among the last four kept.
    for (int i = 0; i < 3; i++) ASSERT_NO_FATAL_FAILURE(mine_block());
    // The four jobs kept are now this one and the three that followed it.
    EXPECT_EQ(0, share_status(share_payload(first.job_id, miner_address(), n1, first.header())));
    // One more and it is gone.
    ASSERT_NO_FATAL_FAILURE(mine_block());
    EXPECT_EQ(10, share_status(share_payload(first.job_id, miner_address(), n2, first.header())));
    // Four blocks were mined in all, which confirms that the job was replaced exactly four times.
    EXPECT_EQ(4u, current.height() - first.height());
}

// With chain target 0x0ccc..cc the share target is ten times it,
// 0x7fff..fff8: a block id between the two is a share but not a block.
TEST(DevnodeShareTarget, ShareTargetIsTenTimesChainTarget) {
    // 64 hex digits. Times ten, the last byte is 0xcc * 10 = 0x7f8, so f8 with 7 carried; each
    // further cc gives 0x7f8 + 7 = 0x7ff, so ff with 7 carried again; the top byte is 0x0c * 10 +
    // 7 = 0x7f.
    const std::string chain_hex = "0c" + std::string(62, 'c');
    const id32 chain = id_from_hex(chain_hex);
    const id32 share = id_from_hex("7f" + std::string(60, 'f') + "f8");
    devnode_process node;
    ASSERT_TRUE(node.start({"--target-hex", chain_hex}));
    rpc_peer peer(node.port());
    std::optional<mining_template> t = fetch_template(peer);
    ASSERT_TRUE(t);
    // Ids in this range lie above the chain target but within the share target. They make up about
    // 45% of all ids (half less a twentieth), so the search stays short.
    std::uint64_t share_only = find_nonce(t->header(), [&](const id32 &id) {
        return !oracle_meets(id, chain) && oracle_meets(id, share);
    });
    std::uint64_t miss =
        find_nonce(t->header(), [&](const id32 &id) { return !oracle_meets(id, share); });

    std::optional<response> r =
        peer.call(kSubmitShare, share_payload(t->job_id, miner_address(), share_only, t->header()));
    ASSERT_TRUE(r);
    EXPECT_EQ(0, r->status);
    r = peer.call(kSubmitShare, share_payload(t->job_id, miner_address(), miss, t->header()));
    ASSERT_TRUE(r);
    EXPECT_EQ(7, r->status);
    // The nonce just accepted as a share is sent as a block, which is held to the lower chain
    // target and gets 7.
    r = peer.call(kSubmitWork, work_payload(*t, miner_address(), share_only));
    ASSERT_TRUE(r);
    EXPECT_EQ(7, r->status) << "a share is not a block";
    EXPECT_TRUE(node.stop(SIGTERM));
}

}  // namespace
}  // namespace devnode_test
