// The session interface against a scripted chain operations table: the
// subscription and identity rules, the job record, and the order of the
// submit checks (each test shows which check answered first and that the
// chain was asked only as far as the check order allows).
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vek_stratum.h"

// Drives the session calls declared in vek_stratum.h with a scripted chain in place of a real one.
// A fixture owns one session, one scripted chain and the table of function pointers that leads
// back to that chain, while the large job records are globals shared by the tests and zeroed
// before each. A typical test brings the session to readiness, changes one scripted value, calls
// submit or refresh, and then compares the status, the recorded operation names, and the nonce
// list or job bytes. Refreshes run through run_on_large_stack; the other calls run on the test's
// own stack. Statuses are written as plain numbers, so a renumbering in the interface shows up
// here as failures.
void run_on_large_stack(const std::function<void()> &body);  // large_stack.cpp

namespace {

using id32 = std::array<uint8_t, 32>;
using identity69 = std::array<uint8_t, 69>;

// This is 1024 * 1024. The bounds tests step one byte to either side of it, and the refresh test
// expects exactly this number to be offered to the template operation as its capacity.
constexpr uint64_t kCapacity = 1048576;  // the job's block buffer

// Repeating one byte makes two ids with different fills differ in each of their 32 positions, so
// mixing up two fields cannot pass a comparison by luck.
id32 id_of(uint8_t byte) {
    id32 id;
    id.fill(byte);
    return id;
}

// The text's bytes, then zeros up to 69 bytes.
identity69 identity_of(const std::string &text) {
    // The braces zero the array first, which supplies the padding. The copy stops at 69 bytes, so
    // a text of exactly 69 characters fills the array and leaves no zero at the end.
    identity69 identity{};
    std::memcpy(identity.data(), text.data(), text.size() < 69 ? text.size() : 69);
    return identity;
}

// Must stay above the identities built from it: objects at namespace scope in one file are
// initialised in the order of their definitions.
const std::string kHex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// "vek0_" and 63 characters: 68 characters, the zero at byte 68.
const identity69 kIdentity = identity_of("vek0_" + kHex64.substr(0, 63));
// Sixteen characters, so bytes 16 to 68 are zero. It is a valid identity that differs from
// kIdentity right after the shared prefix, which lets tests tell which of the two is stored.
const identity69 kOtherIdentity = identity_of("vek0_other-miner");

// The chain as a table of operations with scripted results. Every operation
// records that it ran and what it was given; the template operation writes
// its outputs even when it then reports a failure, so a caller that used
// them anyway would show it.
struct FakeChain {
    // Returned after the tip id has already been written, so a non-zero value models a failure
    // that still leaves a plausible id behind.
    int32_t tip_result = 0;
    // Starts with the same fill as template_base_id below, so by default a fetched template builds
    // on the tip. A test that moves one of them without the other gets a stale template.
    id32 tip_id = id_of(0xA1);

    int32_t template_result = 0;
    id32 template_base_id = id_of(0xA1);
    id32 template_job_id = id_of(0xB2);
    id32 template_target = id_of(0xC3);
    // Eight different byte values, so a value stored with its bytes swapped or cut short would not
    // compare equal.
    uint64_t template_header_value = 0x0102030405060708;
    // The parentheses matter: they select the count-and-value constructor, giving 300 bytes of
    // 0x5A, where braces would ask for a list of two elements.
    std::vector<uint8_t> template_block = std::vector<uint8_t>(300, 0x5A);

    int32_t submit_result = 0;

    // Ids and identity are copied because the session may change after the call. The block is kept
    // as a bare pointer, which lets a test check that the chain received the job's own buffer; it
    // stays usable because the jobs are globals.
    struct submitted {
        id32 base_id;
        id32 job_id;
        const uint8_t *block;
        uint64_t block_length;
        identity69 identity;
        uint64_t nonce;
    };
    // Tests compare this whole list, so it proves both the order of the operations and that no
    // further one was called. Tests that loop over cases clear it at the start of a round.
    std::vector<std::string> calls;  // operation names in call order
    std::vector<const void *> contexts;
    // Holds the capacity offered by the latest template call, recorded even when that call then
    // refuses the block as too large.
    uint64_t template_capacity = 0;
    std::vector<submitted> submits;

    // The table stores the address of this object, so the object must stay in place while the
    // table is used. Results are read when an operation runs, not when the table is built, so a
    // test may change the script after taking the table.
    vek_chain_ops ops() {
        vek_chain_ops table{};
        table.context = this;
        table.tip = &FakeChain::tip;
        table.template_ = &FakeChain::fetch_template;
        table.submit = &FakeChain::submit;
        return table;
    }

    // A static member, because the table holds ordinary function pointers that carry no object;
    // the context argument is turned back into the chain instead.
    static int32_t tip(void *context, uint8_t *tip_id) {
        auto *chain = static_cast<FakeChain *>(context);
        chain->calls.push_back("tip");
        chain->contexts.push_back(context);
        std::memcpy(tip_id, chain->tip_id.data(), 32);
        return chain->tip_result;
    }

    static int32_t fetch_template(void *context, uint8_t *base_id, uint8_t *job_id,
                                  uint8_t *chain_target, uint64_t *header_value, uint8_t *block,
                                  uint64_t block_capacity, uint64_t *block_length) {
        auto *chain = static_cast<FakeChain *>(context);
        chain->calls.push_back("template");
        chain->contexts.push_back(context);
        chain->template_capacity = block_capacity;
        // Mimics a chain that respects the caller's buffer: an oversized block gives 10 before any
        // output is written, though the call has already been recorded.
        if (chain->template_block.size() > block_capacity) return 10;
        std::memcpy(base_id, chain->template_base_id.data(), 32);
        std::memcpy(job_id, chain->template_job_id.data(), 32);
        std::memcpy(chain_target, chain->template_target.data(), 32);
        *header_value = chain->template_header_value;
        // An empty vector may return a null data pointer, and passing null to memcpy is undefined
        // even for zero bytes. One refresh case scripts an empty block and depends on this check.
        if (!chain->template_block.empty()) {
            std::memcpy(block, chain->template_block.data(), chain->template_block.size());
        }
        *block_length = chain->template_block.size();
        // Comes after the outputs are written, so a scripted failure arrives together with
        // complete, believable data that the caller has to ignore.
        return chain->template_result;
    }

    static int32_t submit(void *context, const uint8_t *base_id, const uint8_t *job_id,
                          const uint8_t *block, uint64_t block_length, const uint8_t *identity,
                          uint64_t nonce) {
        auto *chain = static_cast<FakeChain *>(context);
        chain->calls.push_back("submit");
        chain->contexts.push_back(context);
        submitted s{};
        std::memcpy(s.base_id.data(), base_id, 32);
        std::memcpy(s.job_id.data(), job_id, 32);
        s.block = block;
        s.block_length = block_length;
        // Copies all 69 bytes, including the padding, so the comparison with the registered
        // identity covers the zeros too.
        std::memcpy(s.identity.data(), identity, 69);
        s.nonce = nonce;
        chain->submits.push_back(s);
        return chain->submit_result;
    }
};

// Jobs are just over 1 MiB each: static storage, cleared by every fixture.
vek_stratum_job g_job;
// A second job lets a test submit different work through the same session, showing what belongs to
// the session and what to the job.
vek_stratum_job g_other_job;
// Holds a copy of g_job taken just before a call that should fail or change a single field;
// same_record then compares the two.
vek_stratum_job g_snapshot;
// One byte longer than a block may be, so that a length of kCapacity + 1 still has real bytes
// behind it when it is passed to the job setter.
uint8_t g_block_source[kCapacity + 1];

// Compares raw bytes over the full record, so a stray write past block_length or into a flag
// counts as a difference, not just changes to the block in use.
bool same_record(const vek_stratum_job &a, const vek_stratum_job &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// GoogleTest builds a new fixture object for each test, so the chain script and the session start
// afresh, while the global jobs keep their bytes until SetUp clears them.
class Session : public ::testing::Test {
   protected:
    void SetUp() override {
        std::memset(&g_job, 0, sizeof g_job);
        std::memset(&g_other_job, 0, sizeof g_other_job);
        std::memset(&g_snapshot, 0, sizeof g_snapshot);
        vek_stratum_session_init(&session, nullptr);
        // Taken from the member in its final place, since the table keeps the chain's address as
        // its context.
        ops = chain.ops();
    }

    // Sets job to a block of length bytes of fill, building on the chain's tip.
    static int32_t set_job(vek_stratum_job *job, uint64_t length, uint8_t fill, const id32 &base_id,
                           const id32 &job_id = id_of(0xB2)) {
        // The length may be far beyond the source buffer, up to UINT64_MAX in the bounds test, so
        // the fill is clamped here while the unclamped length goes to the call under test.
        std::memset(g_block_source, fill,
                    length < sizeof g_block_source ? length : sizeof g_block_source);
        id32 target = id_of(0xC3);
        return vek_stratum_job_set(job, base_id.data(), job_id.data(), target.data(),
                                   0x1122334455667788, g_block_source, length);
    }

    // Subscribed, identity registered, and g_job valid on the chain's tip.
    void make_ready() {
        ASSERT_EQ(vek_stratum_subscribe(&session, 1), 0);
        ASSERT_EQ(vek_stratum_register_identity(&session, kIdentity.data()), 0);
        // Uses the tip as scripted at this moment. A test that changes chain.tip_id afterwards
        // therefore holds a stale job.
        ASSERT_EQ(set_job(&g_job, 300, 0x5A, chain.tip_id), 0);
    }

    // Passes the fixture's own table, so the scripted results apply. The job defaults to g_job,
    // the one make_ready fills.
    int32_t submit(uint64_t nonce, const vek_stratum_job *job = &g_job) {
        return vek_stratum_submit(&session, job, nonce, &ops);
    }

    int32_t refresh(vek_stratum_job *job, const vek_chain_ops *table) {
        // No test expects -100, so a body that never ran could not be mistaken for a real status.
        // The lambda captures by reference, which needs the body to have finished when
        // run_on_large_stack returns.
        int32_t result = -100;
        run_on_large_stack([&] { result = vek_stratum_job_refresh(job, table); });
        return result;
    }

    FakeChain chain;
    vek_chain_ops ops{};
    vek_stratum_session session{};
};

// ---------------------------------------------------------------------------
// Session init, subscription, identity.
// ---------------------------------------------------------------------------

TEST_F(Session, InitClearsEveryFieldAndKeepsTheCallerContext) {
    int context_target = 0;
    // Fills each field with set bits first, so the zeros checked below must come from init and not
    // from the fixture's earlier init or the member initialiser.
    std::memset(&session, 0xFF, sizeof session);
    vek_stratum_session_init(&session, &context_target);
    EXPECT_EQ(session.caller_context, &context_target);
    EXPECT_EQ(session.nonce_count, 0u);
    EXPECT_EQ(session.identity_registered, 0u);
    EXPECT_EQ(session.subscribed, 0u);
    for (uint64_t nonce : session.nonces) EXPECT_EQ(nonce, 0u);
    for (uint8_t byte : session.identity) EXPECT_EQ(byte, 0);

    vek_stratum_session_init(nullptr, &context_target);  // tolerated, nothing to do
}

TEST_F(Session, SubscriptionAcceptsOnlyVersionOneAndNeverWithdrawsIt) {
    struct step {
        uint16_t version;
        int32_t status;
        uint32_t subscribed_after;
    };
    // The steps run on one session in order, so each row also checks what the earlier rows left
    // behind. Versions 256 and 257 are 0x0100 and 0x0101: a check that looked at one byte only
    // would take one of them for version 1.
    const step steps[] = {
        {2, 3, 0},     {0, 3, 0},   {1, 0, 1},
        {1, 0, 1},     {2, 3, 1},  // an earlier subscription stays in force
        {0, 3, 1},     {256, 3, 1}, {257, 3, 1},
        {65535, 3, 1}, {1, 0, 1},
    };
    for (const step &s : steps) {
        SCOPED_TRACE("version " + std::to_string(s.version));
        EXPECT_EQ(vek_stratum_subscribe(&session, s.version), s.status);
        EXPECT_EQ(session.subscribed, s.subscribed_after);
    }
    EXPECT_EQ(vek_stratum_subscribe(nullptr, 1), 1);
}

struct identity_case {
    const char *name;
    identity69 bytes;
    int32_t status;
};

// Takes the identity by value and returns the changed copy, so the shared constants stay intact
// and calls can be nested to change two bytes.
identity69 with_byte(identity69 identity, size_t at, uint8_t value) {
    identity[at] = value;
    return identity;
}

// Acceptance depends on six bytes: the first five must spell the prefix in lower case and byte 68
// must be zero. With 64 digits after the prefix, 5 + 64 = 69 characters, the last digit lands on
// byte 68 and the identity is refused with 2. The same table serves the fresh-session test and the
// replacement test.
const identity_case kIdentityCases[] = {
    {"prefix and 63 characters, zero at 68", kIdentity, 0},
    {"prefix alone, the rest zero", identity_of("vek0_"), 0},
    {"bytes 5 to 67 are not examined", with_byte(with_byte(kIdentity, 5, 0xFF), 40, 0), 0},
    {"miner address: prefix and 64 hex digits", identity_of("vek0_" + kHex64), 2},
    {"byte 68 is 1", with_byte(kIdentity, 68, 1), 2},
    {"byte 0 wrong", with_byte(kIdentity, 0, 'w'), 2},
    {"byte 1 wrong", with_byte(kIdentity, 1, 'f'), 2},
    {"byte 2 wrong", with_byte(kIdentity, 2, 'j'), 2},
    {"byte 3 wrong", with_byte(kIdentity, 3, '1'), 2},
    {"byte 4 wrong", with_byte(kIdentity, 4, '-'), 2},
    {"VEK0_", identity_of("VEK0_" + kHex64.substr(0, 63)), 2},
    {"Vek0_", with_byte(kIdentity, 0, 'V'), 2},
    {"vEk0_", with_byte(kIdentity, 1, 'E'), 2},
    {"veK0_", with_byte(kIdentity, 2, 'K'), 2},
    {"all zero", identity69{}, 2},
};

TEST_F(Session, IdentityFormsOnAFreshSession) {
    for (const identity_case &c : kIdentityCases) {
        SCOPED_TRACE(c.name);
        // Starts each case without an identity; otherwise one accepted earlier would still be
        // registered when a later case is refused.
        vek_stratum_session_init(&session, nullptr);
        EXPECT_EQ(vek_stratum_register_identity(&session, c.bytes.data()), c.status);
        EXPECT_EQ(session.identity_registered, c.status == 0 ? 1u : 0u);
        // A refused identity must leave no partial copy, so after a refusal the session should
        // still hold 69 zeros.
        identity69 expected = c.status == 0 ? c.bytes : identity69{};
        EXPECT_EQ(0, std::memcmp(session.identity, expected.data(), 69));
    }
}

TEST_F(Session, RefusedIdentityKeepsTheOneRegisteredBefore) {
    for (const identity_case &c : kIdentityCases) {
        SCOPED_TRACE(c.name);
        vek_stratum_session_init(&session, nullptr);
        // Puts a known valid identity in place before each case, so a refusal can be seen to
        // preserve it and an acceptance to overwrite it fully, including the bytes where the
        // earlier one was zero.
        ASSERT_EQ(vek_stratum_register_identity(&session, kOtherIdentity.data()), 0);
        EXPECT_EQ(vek_stratum_register_identity(&session, c.bytes.data()), c.status);
        EXPECT_EQ(session.identity_registered, 1u);
        const identity69 &expected = c.status == 0 ? c.bytes : kOtherIdentity;
        EXPECT_EQ(0, std::memcmp(session.identity, expected.data(), 69));
    }
}

TEST_F(Session, IdentityNeedsASessionAndBytes) {
    EXPECT_EQ(vek_stratum_register_identity(nullptr, kIdentity.data()), 1);
    EXPECT_EQ(vek_stratum_register_identity(&session, nullptr), 1);
    // Confirms that the refused null pointer did not set the flag on a session that had no
    // identity.
    EXPECT_EQ(session.identity_registered, 0u);
}

TEST_F(Session, LaterIdentityReplacesTheFirstAndKeepsTheNonces) {
    make_ready();
    ASSERT_EQ(submit(11), 0);
    ASSERT_EQ(vek_stratum_register_identity(&session, kOtherIdentity.data()), 0);
    EXPECT_EQ(session.nonce_count, 1u);
    EXPECT_EQ(session.nonces[0], 11u);
    // Nonce 11 was sent under the first identity but is still a duplicate under the second,
    // because the history is kept per session and not per identity.
    EXPECT_EQ(submit(11), 8);
    ASSERT_EQ(submit(12), 0);
    ASSERT_EQ(chain.submits.size(), 2u);
    // The chain gets the identity that is registered at the time of each submit: the first call
    // carried the old one, the second the new one.
    EXPECT_EQ(chain.submits[0].identity, kIdentity);
    EXPECT_EQ(chain.submits[1].identity, kOtherIdentity);
}

// ---------------------------------------------------------------------------
// Submit: readiness, arguments, the chain's tip and the nonce history.
// ---------------------------------------------------------------------------

enum class job_state { never_set, valid, invalidated };

TEST_F(Session, SubmitNeedsSubscriptionValidJobAndIdentityInThatOrder) {
    struct readiness_case {
        const char *name;
        bool subscribed;
        bool registered;
        job_state job;
        int32_t status;
    };
    // Status 6 covers both a missing subscription and a job that is not valid, and status 2 a
    // missing identity. The row with a subscription, no identity and no job fixes the order: it
    // fails two checks and must answer 6, so the job is checked before the identity.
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
        // Without this, the job set in an earlier row would still be valid and the rows for a job
        // never set would not test what they say. A zeroed record has its valid flag at 0.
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
            // Readiness is decided from the session and the job alone, so a refusal here must not
            // have asked even for the tip, nor used up the nonce.
            EXPECT_TRUE(chain.calls.empty());
            EXPECT_EQ(session.nonce_count, 0u);
        } else {
            EXPECT_EQ(chain.calls, (std::vector<std::string>{"tip", "submit"}));
        }
    }
}

TEST_F(Session, SubmitNeedsEveryRecordAndTheTipAndSubmitOperations) {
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
    // Each row takes away one thing. The template slot is the one submit does not need, so its
    // absence must not matter; the row comes last because it succeeds and records a nonce.
    const slot_case cases[] = {
        {"no session", false, true, true, true, true, true, 1},
        {"no job", true, false, true, true, true, true, 1},
        {"no table", true, true, false, true, true, true, 1},
        {"no tip operation", true, true, true, false, true, true, 1},
        {"no submit operation", true, true, true, true, true, false, 1},
        {"no template operation is fine", true, true, true, true, false, true, 0},
    };
    uint64_t nonce = 100;
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        chain.calls.clear();
        uint64_t count_before = session.nonce_count;
        // A fresh table for each row, so clearing a slot neither carries over to the next row nor
        // touches the fixture's table.
        vek_chain_ops table = chain.ops();
        if (!c.has_tip) table.tip = nullptr;
        if (!c.has_template) table.template_ = nullptr;
        if (!c.has_submit) table.submit = nullptr;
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
    // SetUp ran init with a null context, so the session is set up again with a recognisable one
    // before it is made ready.
    vek_stratum_session_init(&session, &context_target);
    make_ready();
    ASSERT_EQ(submit(0xFEDCBA9876543210), 0);
    ASSERT_EQ(chain.submits.size(), 1u);
    const FakeChain::submitted &s = chain.submits[0];
    EXPECT_EQ(s.base_id, chain.tip_id);
    EXPECT_EQ(s.job_id, id_of(0xB2));
    // Compares addresses, not contents: the chain must be given the job's own buffer rather than a
    // copy of a megabyte.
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
    // Only 0, 7 and 9 pass through unchanged. A chain answer of 8 or 10 becomes 5, so for the
    // caller 8 still means a nonce repeated in this session and 10 a full nonce history.
    const result_case cases[] = {
        {0, 0}, {7, 7},   {9, 9},  {10, 5}, {2, 5},  {-1, 5},        {1, 5},         {8, 5},
        {5, 5}, {641, 5}, {32, 5}, {39, 5}, {41, 5}, {INT32_MIN, 5}, {INT32_MAX, 5},
    };
    make_ready();
    // Each row needs a nonce not used before, or it would be refused with 8 without reaching the
    // chain. The 15 rows fit within the 64 nonces a session holds.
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
    // The list includes 7 and 10, which have meanings of their own elsewhere in the interface;
    // from the tip operation they too must come out as 5. The fake still writes the matching tip
    // id, so the failure has to be recognised by the result.
    for (int32_t tip_result : {1, 2, 5, 7, 10, -1, INT32_MIN}) {
        SCOPED_TRACE("tip result " + std::to_string(tip_result));
        chain.calls.clear();
        chain.tip_result = tip_result;
        EXPECT_EQ(submit(5), 5);
        EXPECT_EQ(chain.calls, std::vector<std::string>{"tip"});
        EXPECT_EQ(session.nonce_count, 0u);
    }
}

TEST_F(Session, JobOffTheTipIsStaleAndRecordsNothing) {
    make_ready();
    // Flipping one bit in the first, a middle and the last byte shows that the ids are compared
    // over their full 32 bytes and not just at the start.
    for (size_t differing_byte : {size_t{0}, size_t{17}, size_t{31}}) {
        SCOPED_TRACE("tip differs at byte " + std::to_string(differing_byte));
        chain.calls.clear();
        // Restores the id the job was built on before the next flip, so each round differs in
        // exactly one byte.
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
    // The trailing tip belongs to the refused call: the tip is asked for before the history is
    // searched, and the duplicate stops it before submit.
    EXPECT_EQ(chain.calls, (std::vector<std::string>{"tip", "submit", "tip"}));
}

TEST_F(Session, NonceStaysUsedAfterTheChainRefusedIt) {
    for (int32_t chain_result : {5, 7, 9, -3}) {
        SCOPED_TRACE("chain result " + std::to_string(chain_result));
        // Empties the nonce history so that 42 is new again in each round. The chain object is not
        // affected, which is why its submits are cleared separately below.
        vek_stratum_session_init(&session, nullptr);
        make_ready();
        chain.submits.clear();
        chain.submit_result = chain_result;
        // The exact status depends on the scripted result and is covered by another test; what
        // matters here is that the chain refused the nonce after receiving it.
        EXPECT_NE(submit(42), 0);
        chain.submit_result = 0;
        EXPECT_EQ(submit(42), 8);
        EXPECT_EQ(chain.submits.size(), 1u);
    }
}

TEST_F(Session, NonceHistoryBelongsToTheSessionNotTheJob) {
    make_ready();
    ASSERT_EQ(submit(42), 0);
    // Block, length and job id all differ from g_job, but the base is the same tip, so the submit
    // gets past the stale check and reaches the nonce history.
    ASSERT_EQ(set_job(&g_other_job, 500, 0x77, chain.tip_id, id_of(0xD4)), 0);
    EXPECT_EQ(submit(42, &g_other_job), 8);
    EXPECT_EQ(submit(43, &g_other_job), 0);

    // Only a new init empties the history.
    vek_stratum_session_init(&session, nullptr);
    make_ready();
    // Init touched the session only, so g_other_job is still valid and on the tip, and nonce 42 is
    // accepted again.
    EXPECT_EQ(submit(42, &g_other_job), 0);
}

TEST_F(Session, SixtyFifthDistinctNonceExceedsCapacityWhileDuplicatesStillAnswerFirst) {
    make_ready();
    // Fills the history with 1000 to 1063, one nonce in each of its 64 slots.
    for (uint64_t i = 0; i < 64; i++) ASSERT_EQ(submit(1000 + i), 0) << "nonce " << i;
    EXPECT_EQ(session.nonce_count, 64u);

    // A full history refuses a new nonce with 10, while 1000 and 1063, the first and last slots,
    // still answer 8. The search therefore runs over the full list before the capacity is
    // considered.
    EXPECT_EQ(submit(2000), 10);
    EXPECT_EQ(submit(1000), 8);
    EXPECT_EQ(submit(1063), 8);
    EXPECT_EQ(submit(2001), 10);
    EXPECT_EQ(session.nonce_count, 64u);
    EXPECT_EQ(chain.submits.size(), 64u);
    for (uint64_t i = 0; i < 64; i++) EXPECT_EQ(session.nonces[i], 1000 + i);

    // A full session still asks the tip first.
    chain.tip_result = 5;
    // Nonce 2000 gave 10 a moment ago; with the tip failing it gives 5, which places the tip check
    // ahead of both nonce checks.
    EXPECT_EQ(submit(2000), 5);
}

// ---------------------------------------------------------------------------
// Job set and invalidate.
// ---------------------------------------------------------------------------

TEST_F(Session, JobSetStoresEveryField) {
    // Three different fills, so storing one id in the place of another would be noticed.
    id32 base = id_of(0x01), job_id = id_of(0x02), target = id_of(0x03);
    std::vector<uint8_t> block(777);
    // Multiplying by 13, an odd number, keeps the pattern from repeating until 256 bytes have
    // passed: it starts 1, 14, 27. A shifted or partly copied block would not match.
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(vek_stratum_job_set(&g_job, base.data(), job_id.data(), target.data(),
                                  0xA0B0C0D0E0F00102, block.data(), block.size()),
              0);
    EXPECT_EQ(0, std::memcmp(g_job.base_id, base.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.job_id, job_id.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.chain_target, target.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.block, block.data(), block.size()));
    EXPECT_EQ(g_job.block_length, 777u);
    EXPECT_EQ(g_job.header_value, 0xA0B0C0D0E0F00102u);
    EXPECT_EQ(g_job.valid, 1u);
}

TEST_F(Session, JobSetBoundsLeaveTheJobAsItWasOnFailure) {
    struct bound_case {
        uint64_t length;
        int32_t status;
    };
    const bound_case cases[] = {
        {0, 2}, {1, 0}, {kCapacity - 1, 0}, {kCapacity, 0}, {kCapacity + 1, 10}, {UINT64_MAX, 10},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE("block length " + std::to_string(c.length));
        // Each round starts from the same valid job, because a successful round replaces it. The
        // second call uses another fill and base id, so even a partial write after a refusal would
        // differ from the snapshot.
        ASSERT_EQ(set_job(&g_job, 50, 0x99, id_of(0x10)), 0);
        g_snapshot = g_job;
        EXPECT_EQ(set_job(&g_job, c.length, 0x42, id_of(0x20)), c.status);
        if (c.status != 0) {
            EXPECT_TRUE(same_record(g_job, g_snapshot));
        } else {
            EXPECT_EQ(g_job.block_length, c.length);
            // Looks at the last byte of the block, where a copy one byte short would show; for a
            // length of 1 it is also the first byte.
            EXPECT_EQ(g_job.block[c.length - 1], 0x42);
            EXPECT_EQ(g_job.base_id[0], 0x20);
        }
    }
}

TEST_F(Session, JobSetNeedsEveryPointer) {
    id32 id = id_of(0x31);
    uint8_t block[4] = {1, 2, 3, 4};
    // Starts from a valid job so that the comparison at the end can show that none of the refused
    // calls cleared or changed it.
    ASSERT_EQ(set_job(&g_job, 50, 0x99, id_of(0x10)), 0);
    g_snapshot = g_job;
    EXPECT_EQ(vek_stratum_job_set(nullptr, id.data(), id.data(), id.data(), 1, block, 4), 1);
    EXPECT_EQ(vek_stratum_job_set(&g_job, nullptr, id.data(), id.data(), 1, block, 4), 1);
    EXPECT_EQ(vek_stratum_job_set(&g_job, id.data(), nullptr, id.data(), 1, block, 4), 1);
    EXPECT_EQ(vek_stratum_job_set(&g_job, id.data(), id.data(), nullptr, 1, block, 4), 1);
    EXPECT_EQ(vek_stratum_job_set(&g_job, id.data(), id.data(), id.data(), 1, nullptr, 4), 1);
    // Pointers are checked before the length.
    EXPECT_EQ(vek_stratum_job_set(&g_job, id.data(), id.data(), id.data(), 1, nullptr, 0), 1);
    EXPECT_TRUE(same_record(g_job, g_snapshot));
}

TEST_F(Session, ShorterBlockLeavesZerosPastItsEnd) {
    // Fills the whole buffer with a non-zero byte first, so that leftovers of the longer block
    // would be visible behind the shorter one.
    ASSERT_EQ(set_job(&g_job, kCapacity, 0xEE, id_of(0x10)), 0);
    ASSERT_EQ(set_job(&g_job, 100, 0x11, id_of(0x10)), 0);
    EXPECT_EQ(g_job.block_length, 100u);
    for (size_t i = 0; i < 100; i++) ASSERT_EQ(g_job.block[i], 0x11) << "byte " << i;
    for (size_t i = 100; i < kCapacity; i++) ASSERT_EQ(g_job.block[i], 0) << "byte " << i;
}

// A zero fill of the whole record before copying would erase inputs that lie
// in the job itself, leaving a valid job of zeros.
TEST_F(Session, JobSetFromItsOwnFieldsKeepsTheBlock) {
    ASSERT_EQ(set_job(&g_job, 4000, 0x6B, id_of(0x10), id_of(0x20)), 0);
    // Turns the flag off so that the call has to set it again. It is the one field expected to
    // change, which is why the snapshot's flag is raised before the comparison.
    vek_stratum_job_invalidate(&g_job);
    g_snapshot = g_job;
    EXPECT_EQ(vek_stratum_job_set(&g_job, g_job.base_id, g_job.job_id, g_job.chain_target,
                                  g_job.header_value, g_job.block, g_job.block_length),
              0);
    EXPECT_EQ(g_job.valid, 1u);
    g_snapshot.valid = 1;
    EXPECT_TRUE(same_record(g_job, g_snapshot));

    // A block taken from further along the job's own buffer.
    ASSERT_EQ(vek_stratum_job_set(&g_job, g_job.base_id, g_job.job_id, g_job.chain_target, 5,
                                  g_job.block + 1000, 2000),
              0);
    for (size_t i = 0; i < 2000; i++) ASSERT_EQ(g_job.block[i], 0x6B) << "byte " << i;
    // The source was bytes 1000 to 2999 and the destination is 0 to 1999, so the ranges overlap.
    // Bytes 2000 to 2999 were read as input and must still end up as zeros, which means the
    // clearing has to follow the copy.
    for (size_t i = 2000; i < 4000; i++) ASSERT_EQ(g_job.block[i], 0) << "byte " << i;
    EXPECT_EQ(g_job.base_id[0], 0x10);
    EXPECT_EQ(g_job.job_id[31], 0x20);
}

TEST_F(Session, InvalidateClearsOnlyTheValidFlag) {
    ASSERT_EQ(set_job(&g_job, 300, 0x5A, id_of(0x10)), 0);
    g_snapshot = g_job;
    vek_stratum_job_invalidate(&g_job);
    EXPECT_EQ(g_job.valid, 0u);
    // Applies the one expected change to the snapshot, so the comparison proves that ids, target,
    // block and length survived.
    g_snapshot.valid = 0;
    EXPECT_TRUE(same_record(g_job, g_snapshot));
    vek_stratum_job_invalidate(nullptr);  // tolerated, nothing to do
}

// ---------------------------------------------------------------------------
// Refresh.
// ---------------------------------------------------------------------------

TEST_F(Session, RefreshFillsTheJobFromATemplateOnTheTip) {
    // Leaves a longer block of 0xEE in the job, so the refresh has to clear bytes 300 to 4999 and
    // not merely overwrite the first 300.
    ASSERT_EQ(set_job(&g_job, 5000, 0xEE, id_of(0x10)), 0);
    for (size_t i = 0; i < chain.template_block.size(); i++) {
        chain.template_block[i] = static_cast<uint8_t>(i ^ 0x5C);
    }
    EXPECT_EQ(refresh(&g_job, &ops), 0);
    EXPECT_EQ(chain.calls, (std::vector<std::string>{"tip", "template"}));
    EXPECT_EQ(chain.template_capacity, kCapacity);
    EXPECT_EQ(0, std::memcmp(g_job.base_id, chain.template_base_id.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.job_id, chain.template_job_id.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.chain_target, chain.template_target.data(), 32));
    EXPECT_EQ(g_job.header_value, chain.template_header_value);
    EXPECT_EQ(g_job.block_length, chain.template_block.size());
    EXPECT_EQ(0, std::memcmp(g_job.block, chain.template_block.data(), 300));
    for (size_t i = 300; i < 5000; i++) ASSERT_EQ(g_job.block[i], 0) << "byte " << i;
    EXPECT_EQ(g_job.valid, 1u);
}

TEST_F(Session, RefreshOfAWholeMebibyteBlock) {
    chain.template_block.assign(kCapacity, 0x3C);
    EXPECT_EQ(refresh(&g_job, &ops), 0);
    EXPECT_EQ(g_job.block_length, kCapacity);
    // One byte over the capacity makes the fake answer 10 by itself, and refresh must hand that on
    // as 10.
    chain.template_block.push_back(0x3C);
    EXPECT_EQ(refresh(&g_job, &ops), 10);
}

TEST_F(Session, FailedRefreshLeavesTheJobAsItWas) {
    struct refresh_case {
        const char *name;
        int32_t tip;
        int32_t fetch;
        bool template_off_tip;
        size_t block_size;
        int32_t status;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> both = {"tip", "template"};
    // A failing tip always becomes 5, even when it reported 10, and the template is then not
    // fetched. From the template operation 10 is kept and other failures become 5. A template that
    // succeeds can still be refused: 7 when its base is not the tip, 2 when its block is empty.
    const refresh_case cases[] = {
        {"tip 10", 10, 0, false, 300, 5, {"tip"}},
        {"tip 1", 1, 0, false, 300, 5, {"tip"}},
        {"tip negative", -1, 0, false, 300, 5, {"tip"}},
        {"template 10", 0, 10, false, 300, 10, both},
        {"template 2", 0, 2, false, 300, 5, both},
        {"template 7", 0, 7, false, 300, 5, both},
        {"template 9", 0, 9, false, 300, 5, both},
        {"template negative", 0, -10, false, 300, 5, both},
        {"template off the tip", 0, 0, true, 300, 7, both},
        {"template with an empty block", 0, 0, false, 0, 2, both},
    };
    // Run for both states, so a failed refresh is shown neither to invalidate a good job nor to
    // revive an invalidated one.
    for (bool valid_before : {true, false}) {
        for (const refresh_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (valid_before ? ", valid job" : ", invalid job"));
            ASSERT_EQ(set_job(&g_job, 2000, 0x99, chain.tip_id, id_of(0x77)), 0);
            if (!valid_before) vek_stratum_job_invalidate(&g_job);
            // Taken after the optional invalidation, so the flag is part of what has to stay
            // unchanged.
            g_snapshot = g_job;
            chain.calls.clear();
            chain.tip_result = c.tip;
            chain.template_result = c.fetch;
            chain.template_base_id = id_of(0xA1);
            // Only the last of the 32 bytes departs from the tip, 0xA2 instead of 0xA1, so a
            // comparison that stopped early would accept the template. The line above undoes this
            // for the other rows.
            if (c.template_off_tip) chain.template_base_id[31] = 0xA2;
            chain.template_block.assign(c.block_size, 0x12);

            EXPECT_EQ(refresh(&g_job, &ops), c.status);
            EXPECT_EQ(chain.calls, c.calls);
            EXPECT_TRUE(same_record(g_job, g_snapshot));
        }
    }
}

TEST_F(Session, RefreshNeedsTheJobAndTheTipAndTemplateOperations) {
    struct slot_case {
        const char *name;
        bool has_job;
        bool has_table;
        bool has_tip;
        bool has_template;
        bool has_submit;
        int32_t status;
    };
    // The counterpart of the submit table: here it is the submit slot that may be empty, and the
    // template slot that is required.
    const slot_case cases[] = {
        {"no job", false, true, true, true, true, 1},
        {"no table", true, false, true, true, true, 1},
        {"no tip operation", true, true, false, true, true, 1},
        {"no template operation", true, true, true, false, true, 1},
        {"no submit operation is fine", true, true, true, true, false, 0},
    };
    for (const slot_case &c : cases) {
        SCOPED_TRACE(c.name);
        chain.calls.clear();
        vek_chain_ops table = chain.ops();
        if (!c.has_tip) table.tip = nullptr;
        if (!c.has_template) table.template_ = nullptr;
        if (!c.has_submit) table.submit = nullptr;
        EXPECT_EQ(refresh(c.has_job ? &g_job : nullptr, c.has_table ? &table : nullptr), c.status);
        if (c.status != 0) {
            EXPECT_TRUE(chain.calls.empty());
        }
    }
}

TEST_F(Session, RefreshedJobIsSubmittedAgainstTheTip) {
    ASSERT_EQ(vek_stratum_subscribe(&session, 1), 0);
    ASSERT_EQ(vek_stratum_register_identity(&session, kIdentity.data()), 0);
    ASSERT_EQ(refresh(&g_job, &ops), 0);
    EXPECT_EQ(submit(9), 0);

    // The chain moves on: the job is stale until it is refreshed.
    chain.tip_id = id_of(0xA9);
    chain.template_base_id = id_of(0xA9);
    EXPECT_EQ(submit(10), 7);
    ASSERT_EQ(refresh(&g_job, &ops), 0);
    // Nonce 10 is accepted although it was tried before, because the stale refusal came ahead of
    // the history and did not record it.
    EXPECT_EQ(submit(10), 0);
    EXPECT_EQ(chain.submits.back().base_id, id_of(0xA9));
}

}  // namespace
