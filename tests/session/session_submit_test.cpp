// The session interface: the order of the submit checks (each test shows
// which check answered first and that the chain was asked only as far as the
// check order allows), the chain's tip and the nonce history.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "vek_stratum.h"

namespace session_test {
namespace {

// Submits nonces with the session, job and chain in chosen states, and checks the status, the
// chain operations called and the nonce history. On a complete set of arguments the checks answer
// in this order: no subscription or no valid job (6), no identity (2), tip failure (5), job off
// the tip (7), duplicate nonce (8), full history (10). Only a nonce that passes them all is
// recorded and handed to the chain, and it stays used whatever the chain answers. Session and
// chain last for a whole test, so several loops reset what earlier rounds changed.
enum class job_state { never_set, valid, invalidated };

TEST_F(Session, SubmitNeedsSubscriptionValidJobAndIdentityInThatOrder) {
    struct readiness_case {
        const char *name;
        bool subscribed;
        bool registered;
        job_state job;
        int32_t status;
    };
    // Without an identity, a valid job gives 2 but a job never set gives 6, which shows that the
    // job is checked before the identity. A missing subscription and an unusable job share status
    // 6, so the status alone does not tell them apart.
    const readiness_case cases[] = {
        {"nothing done", false, false, job_state::valid, 6},
        {"not subscribed, no identity, job never set", false, false, job_state::never_set, 6},
        {"identity but not subscribed", false, true, job_state::valid, 6},
        {"subscribed, no identity", true, false, job_state::valid, 2},
        {"subscribed, no identity, job never set", true, false, job_state::never_set, 6},
        {"ready, job never set", true, true, job_state::never_set, 6},
        {"ready, job invalidated", true, true, job_state::invalidated, 6},
        {"ready", true, true, job_state::valid, 0},
    };
    for (const readiness_case &c : cases) {
        SCOPED_TRACE(c.name);
        vek_stratum_session_init(&session, nullptr);
        chain.calls.clear();
        // A zeroed record has valid at 0 and no contents, which is the never_set state; an
        // invalidated job still holds its ids and its 300-byte block.
        std::memset(&g_job, 0, sizeof g_job);
        if (c.subscribed) {
            ASSERT_EQ(vek_stratum_subscribe(&session, 1), 0);
        }
        if (c.registered) {
            ASSERT_EQ(vek_stratum_register_identity(&session, kIdentity.data()), 0);
        }
        if (c.job != job_state::never_set) {
            ASSERT_EQ(set_job(&g_job, 300, 1, chain.tip_id), 0);
        }
        if (c.job == job_state::invalidated) vek_stratum_job_invalidate(&g_job);

        EXPECT_EQ(submit(7), c.status);
        if (c.status != 0) {
            EXPECT_TRUE(chain.calls.empty());
            EXPECT_EQ(session.nonce_count, 0u);
        } else {
            EXPECT_EQ(chain.calls, (std::vector<std::string>{"tip", "submit"}));
        }
    }
}

TEST_F(Session, SubmitNeedsEveryRecordAndTheTipAndSubmitOperations) {
    // Makes everything ready first, so a status of 1 can only come from the pointer or operation a
    // row leaves out.
    make_ready();
    struct slot_case {
        const char *name;
        bool has_session;
        bool has_job;
        bool has_table;
        bool has_tip;
        bool has_template;
        bool has_submit;
        int32_t status;
    };
    const slot_case cases[] = {
        {"no session", false, true, true, true, true, true, 1},
        {"no job", true, false, true, true, true, true, 1},
        {"no table", true, true, false, true, true, true, 1},
        {"no tip operation", true, true, true, false, true, true, 1},
        {"no submit operation", true, true, true, true, true, false, 1},
        {"no template operation is fine", true, true, true, true, false, true, 0},
    };
    // A new nonce for each row keeps the last one, which must succeed, from meeting a nonce that
    // an earlier row had wrongly recorded.
    uint64_t nonce = 100;
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        chain.calls.clear();
        uint64_t count_before = session.nonce_count;
        vek_chain_ops table = chain.ops_with(c.has_tip, c.has_template, c.has_submit);
        EXPECT_EQ(
            vek_stratum_submit(c.has_session ? &session : nullptr, c.has_job ? &g_job : nullptr,
                               nonce++, c.has_table ? &table : nullptr),
            c.status);
        if (c.status != 0) {
            EXPECT_TRUE(chain.calls.empty());
            EXPECT_EQ(session.nonce_count, count_before);
        }
    }
}

TEST_F(Session, SubmitHandsTheJobIdentityAndNonceToTheChain) {
    int context_target = 0;
    // This has to come before make_ready, because init clears the subscription and the identity.
    vek_stratum_session_init(&session, &context_target);
    make_ready();
    ASSERT_EQ(submit(0xFEDCBA9876543210), 0);
    ASSERT_EQ(chain.submits.size(), 1u);
    const FakeChain::submitted &s = chain.submits[0];
    EXPECT_EQ(s.base_id, chain.tip_id);
    EXPECT_EQ(s.job_id, id_of(0xB2));
    // Compares addresses, not bytes: the chain is handed the job's own buffer rather than a copy.
    EXPECT_EQ(s.block, g_job.block);
    EXPECT_EQ(s.block_length, 300u);
    EXPECT_EQ(s.identity, kIdentity);
    EXPECT_EQ(s.nonce, 0xFEDCBA9876543210u);
    // The table's context reaches every operation; the caller's does not.
    for (const void *c : chain.contexts) EXPECT_EQ(c, &chain);
    EXPECT_EQ(session.caller_context, &context_target);
}

TEST_F(Session, SubmitResultsOtherThanTakenStaleAndAboveTargetAreChainErrors) {
    struct result_case {
        int32_t chain;
        int32_t status;
    };
    // Only 0, 7 and 9 come back unchanged; everything else becomes 5. That includes 8 and 10,
    // which submit itself returns for a duplicate nonce and a full history, so a caller who sees
    // those knows that they came from the session and not from the chain.
    const result_case cases[] = {
        {0, 0}, {7, 7},   {9, 9},  {10, 5}, {2, 5},  {-1, 5},        {1, 5},         {8, 5},
        {5, 5}, {641, 5}, {32, 5}, {39, 5}, {41, 5}, {INT32_MIN, 5}, {INT32_MAX, 5},
    };
    make_ready();
    // Every row records its nonce, so a repeated one would answer 8. The 15 rows use 1000 to 1014
    // and stay below the 64 entries a session can hold.
    uint64_t nonce = 1000;
    for (const result_case &c : cases) {
        SCOPED_TRACE("chain result " + std::to_string(c.chain));
        chain.submit_result = c.chain;
        uint64_t count_before = session.nonce_count;
        EXPECT_EQ(submit(nonce), c.status);
        // Recorded before the chain saw it, whatever the chain answered.
        EXPECT_EQ(session.nonce_count, count_before + 1);
        EXPECT_EQ(session.nonces[count_before], nonce);
        nonce++;
    }
}

TEST_F(Session, TipFailureIsAChainErrorAndRecordsNothing) {
    make_ready();
    for (int32_t tip_result : {1, 2, 5, 7, 10, -1, INT32_MIN}) {
        SCOPED_TRACE("tip result " + std::to_string(tip_result));
        chain.calls.clear();
        chain.tip_result = tip_result;
        // The same nonce serves every round: had a failed round recorded it, the count below would
        // no longer be 0.
        EXPECT_EQ(submit(5), 5);
        EXPECT_EQ(chain.calls, std::vector<std::string>{"tip"});
        EXPECT_EQ(session.nonce_count, 0u);
    }
}

TEST_F(Session, JobOffTheTipIsStaleAndRecordsNothing) {
    make_ready();
    // Flips one bit in the first, a middle and the last byte in turn (0xA1 becomes 0xA0), so that
    // a comparison of only part of the 32 bytes is caught.
    for (size_t differing_byte : {size_t{0}, size_t{17}, size_t{31}}) {
        SCOPED_TRACE("tip differs at byte " + std::to_string(differing_byte));
        chain.calls.clear();
        // Restores the tip, or the byte flipped in the previous round would still differ and could
        // hide that the new one goes unnoticed.
        chain.tip_id = id_of(0xA1);
        chain.tip_id[differing_byte] ^= 0x01;
        EXPECT_EQ(submit(5), 7);
        EXPECT_EQ(chain.calls, std::vector<std::string>{"tip"});
        EXPECT_EQ(session.nonce_count, 0u);
    }
}

TEST_F(Session, StaleJobAnswersBeforeTheNonceHistory) {
    make_ready();
    ASSERT_EQ(submit(5), 0);
    chain.tip_id = id_of(0xEE);
    EXPECT_EQ(submit(5), 7);  // a duplicate, but the tip is looked at first
}

TEST_F(Session, DuplicateNonceIsRefusedAndNeverReachesTheChain) {
    make_ready();
    ASSERT_EQ(submit(42), 0);
    EXPECT_EQ(submit(42), 8);
    EXPECT_EQ(chain.submits.size(), 1u);
    EXPECT_EQ(session.nonce_count, 1u);
    // The second tip belongs to the refused submit, which passes the tip check and then stops at
    // the history.
    EXPECT_EQ(chain.calls, (std::vector<std::string>{"tip", "submit", "tip"}));
}

TEST_F(Session, NonceStaysUsedAfterTheChainRefusedIt) {
    for (int32_t chain_result : {5, 7, 9, -3}) {
        SCOPED_TRACE("chain result " + std::to_string(chain_result));
        // Empties the history, since every round uses nonce 42 and would otherwise start with a
        // duplicate.
        vek_stratum_session_init(&session, nullptr);
        make_ready();
        chain.submits.clear();
        chain.submit_result = chain_result;
        EXPECT_NE(submit(42), 0);
        // The chain would now accept, so the 8 that follows can only come from the session's own
        // history.
        chain.submit_result = 0;
        EXPECT_EQ(submit(42), 8);
        EXPECT_EQ(chain.submits.size(), 1u);
    }
}

TEST_F(Session, NonceHistoryBelongsToTheSessionNotTheJob) {
    make_ready();
    ASSERT_EQ(submit(42), 0);
    // The second job has another id, block and length but builds on the same tip; off the tip, it
    // would answer 7 before the history was consulted.
    ASSERT_EQ(set_job(&g_other_job, 500, 0x77, chain.tip_id, id_of(0xD4)), 0);
    EXPECT_EQ(submit(42, &g_other_job), 8);
    EXPECT_EQ(submit(43, &g_other_job), 0);

    // Only a new init empties the history.
    vek_stratum_session_init(&session, nullptr);
    make_ready();
    // Init and make_ready leave g_other_job alone, so it is still valid and on the tip, and 42
    // counts as new.
    EXPECT_EQ(submit(42, &g_other_job), 0);
}

TEST_F(Session, SixtyFifthDistinctNonceExceedsCapacityWhileDuplicatesStillAnswerFirst) {
    make_ready();
    // Fills the history exactly, with nonces 1000 to 1063 in entries 0 to 63.
    for (uint64_t i = 0; i < 64; i++) ASSERT_EQ(submit(1000 + i), 0) << "nonce " << i;
    EXPECT_EQ(session.nonce_count, 64u);

    EXPECT_EQ(submit(2000), 10);
    // 1000 is the first entry and 1063 the last, so the whole history has to be searched before a
    // full session answers 10.
    EXPECT_EQ(submit(1000), 8);
    EXPECT_EQ(submit(1063), 8);
    EXPECT_EQ(submit(2001), 10);
    EXPECT_EQ(session.nonce_count, 64u);
    EXPECT_EQ(chain.submits.size(), 64u);
    // The four refused submits must not have overwritten or shifted any entry.
    for (uint64_t i = 0; i < 64; i++) EXPECT_EQ(session.nonces[i], 1000 + i);

    // A full session still asks the tip first.
    chain.tip_result = 5;
    // Nonce 2000 answered 10 above, so getting 5 here shows that the tip is asked before the
    // capacity is checked.
    EXPECT_EQ(submit(2000), 5);
}

}  // namespace
}  // namespace session_test
