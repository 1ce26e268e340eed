// The session interface: init, subscription and the identity rules.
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

// Drives one session record through init, subscription and identity registration, and reads the
// record's fields after each call to see what it changed. Calls build on the state the previous
// one left, so loops that need a clean start call init again. The identity table serves two tests,
// one on a fresh session and one on a session that already holds an identity, so each row is
// checked for what it stores and for what it leaves alone. The last test goes on to submit, to
// show which identity the chain receives after a replacement.
TEST_F(Session, InitClearsEveryFieldAndKeepsTheCallerContext) {
    int context_target = 0;
    // The fixture has already zeroed and initialised the session, so without this fill an init
    // that skipped a field would still pass.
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
    // The steps share one session, so their order matters: the first two refusals leave subscribed
    // at 0, and from the third step on it must stay 1. Version 257 has 1 in its low byte, so a
    // check of that byte alone would accept it.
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

// Takes the identity by value, so the shared constants stay unchanged and calls can be nested to
// alter two bytes.
identity69 with_byte(identity69 identity, size_t at, uint8_t value) {
    identity[at] = value;
    return identity;
}

// Status 0 needs the five bytes vek0_ in lower case at the start and a zero at byte 68. The prefix
// and 64 hex digits fill all 69 bytes (5 + 64), which puts the last digit, f, at byte 68, so that
// row expects 2.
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
        vek_stratum_session_init(&session, nullptr);
        EXPECT_EQ(vek_stratum_register_identity(&session, c.bytes.data()), c.status);
        EXPECT_EQ(session.identity_registered, c.status == 0 ? 1u : 0u);
        identity69 expected = c.status == 0 ? c.bytes : identity69{};
        EXPECT_EQ(0, std::memcmp(session.identity, expected.data(), 69));
    }
}

TEST_F(Session, RefusedIdentityKeepsTheOneRegisteredBefore) {
    for (const identity_case &c : kIdentityCases) {
        SCOPED_TRACE(c.name);
        // Starts each row from the other identity again, since an accepted row replaces it.
        vek_stratum_session_init(&session, nullptr);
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
    EXPECT_EQ(session.identity_registered, 0u);
}

TEST_F(Session, LaterIdentityReplacesTheFirstAndKeepsTheNonces) {
    make_ready();
    ASSERT_EQ(submit(11), 0);
    ASSERT_EQ(vek_stratum_register_identity(&session, kOtherIdentity.data()), 0);
    EXPECT_EQ(session.nonce_count, 1u);
    EXPECT_EQ(session.nonces[0], 11u);
    // The history is not kept per identity: 11 is still a duplicate under the new one.
    EXPECT_EQ(submit(11), 8);
    ASSERT_EQ(submit(12), 0);
    ASSERT_EQ(chain.submits.size(), 2u);
    EXPECT_EQ(chain.submits[0].identity, kIdentity);
    EXPECT_EQ(chain.submits[1].identity, kOtherIdentity);
}

}  // namespace
}  // namespace session_test
