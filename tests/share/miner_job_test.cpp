// JOB frames against a frame laid out by hand with literal offsets, and the
// share target rule against OpenSSL's big numbers.
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "vek_miner_job.h"

namespace {

using Target = vek_test::id32;
using Frame = std::array<uint8_t, 116>;
using vek_test::bytes;

// The C++ standard fixes the output of mt19937 for a given seed, so a failing case can be repeated
// with the same bytes. The cast keeps the low eight bits of each number.
bytes random_bytes(uint32_t seed, size_t n) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Byte 0 is the most significant. The middle value fills the 30 bytes between head and tail, which
// is enough to write down the boundary values.
Target target_of(uint8_t head, uint8_t middle, uint8_t tail) {
    Target t;
    t.fill(middle);
    t[0] = head;
    t[31] = tail;
    return t;
}

// The bytes 7F FF ... FF are 2^255 - 1 in big-endian order, the largest share target.
const Target kCap = target_of(0x7F, 0xFF, 0xFF);

// min(10 * chain, 2^255 - 1), computed with OpenSSL's big numbers.
Target bignum_share_target(const Target &chain) {
    return vek_test::oracle_share_target(chain.data());
}

Target share_target(const Target &chain) {
    Target out;
    // A recognisable filling, so an output byte the function failed to write would not pass for a
    // computed zero.
    out.fill(0x5A);
    vek_miner_job_share_target(chain.data(), out.data());
    return out;
}

TEST(ShareTarget, PublishedCases) {
    Target ten_times_tail = target_of(0x7F, 0xFF, 0xF8);
    Target one = target_of(0, 0, 0x01), ten = target_of(0, 0, 0x0A);
    struct Case {
        const char *name;
        Target chain, share;
    };
    // The boundary follows from the multiplication by ten. For 0C CC ... CC the last byte gives
    // 204 * 10 = 2040 = 0x7F8, so F8 with carry 7; each middle byte gives 2047, so FF with carry
    // 7; the head gives 120 + 7 = 0x7F. One more in the chain target adds ten and passes the cap.
    const Case cases[] = {
        {"zero", target_of(0, 0, 0), target_of(0, 0, 0)},
        {"one", one, ten},
        {"largest uncapped", target_of(0x0C, 0xCC, 0xCC), ten_times_tail},
        {"one more is capped", target_of(0x0C, 0xCC, 0xCD), kCap},
        {"top bit set", target_of(0x80, 0x00, 0x00), kCap},
        {"all ones", target_of(0xFF, 0xFF, 0xFF), kCap},
        {"carry through every byte", target_of(0x00, 0x1A, 0x1A),
         bignum_share_target(target_of(0x00, 0x1A, 0x1A))},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(share_target(c.chain), c.share) << c.name;
        EXPECT_EQ(bignum_share_target(c.chain), c.share) << c.name << " (oracle)";
    }
}

// Targets around the cap: leading zero bytes from none to all, so that both
// capped and uncapped products and every carry pattern occur.
TEST(ShareTarget, MatchesBigNumberArithmetic) {
    std::mt19937 rng(255);
    for (int i = 0; i < 2000; ++i) {
        Target chain;
        for (auto &x : chain) x = static_cast<uint8_t>(rng());
        // Gives 0 to 32 leading zero bytes; 32 makes the whole target zero.
        size_t zeros = static_cast<size_t>(rng() % 33);
        std::fill(chain.begin(), chain.begin() + zeros, 0);
        // A random head byte is mostly far above the cap. Reducing it to 0 to 13 in half of the
        // cases without leading zeros brings products close to both sides of the boundary, which
        // lies at a head of 0x0C.
        if (zeros == 0 && i % 2 == 0) chain[0] = static_cast<uint8_t>(chain[0] % 0x0E);
        ASSERT_EQ(share_target(chain), bignum_share_target(chain)) << "case " << i;
    }
}

TEST(ShareTarget, NullPointersDoNothing) {
    Target out;
    out.fill(0x5A);
    vek_miner_job_share_target(nullptr, out.data());
    EXPECT_EQ(out, target_of(0x5A, 0x5A, 0x5A));
    Target chain = target_of(0, 0, 1);
    vek_miner_job_share_target(chain.data(), nullptr);
    EXPECT_EQ(chain, target_of(0, 0, 1));
}

// The frame the shared oracle lays out with literal offsets.
Frame expected_frame(const bytes &tpl, uint64_t template_length) {
    return vek_test::oracle_job_header(tpl.data(), template_length);
}

TEST(MinerJob, FrameMatchesTheHandBuiltLayout) {
    struct Case {
        size_t length;
        uint8_t chain_head;  // first chain target byte, to get capped and uncapped shares
    };
    // The target starts at template byte 188, so its head decides most cases: 0x00 and 0x01 stay
    // below the cap, 0x7F and 0xFF exceed it, and 0x0C depends on the random byte that follows.
    const Case cases[] = {{236, 0x00}, {237, 0x0C}, {300, 0x7F}, {1000, 0x01}, {4096, 0xFF}};
    for (const Case &c : cases) {
        bytes tpl = random_bytes(static_cast<uint32_t>(c.length), c.length);
        tpl[188] = c.chain_head;
        Frame want = expected_frame(tpl, c.length);
        // Two fillings, so a byte the builder skipped cannot match by chance.
        for (uint8_t fill : {0x00, 0xFF}) {
            Frame job;
            job.fill(fill);
            uint32_t block_length = 0xA5A5A5A5;
            ASSERT_EQ(1, vek_miner_job_build(tpl.data(), c.length, job.data(), &block_length));
            EXPECT_EQ(job, want) << "length " << c.length << " fill " << int(fill);
            EXPECT_EQ(block_length, c.length - 68);
        }
    }
}

TEST(MinerJob, OnlyJobIdTargetAndNonceBytesOfTheTemplateMatter) {
    bytes tpl = random_bytes(5, 400);
    bytes other = random_bytes(6, 400);
    std::memcpy(other.data() + 32, tpl.data() + 32, 32);
    // Copies the 32 target bytes and the eight after them, bytes 188 to 227. Both templates are
    // 400 bytes long, because the length also enters the frame.
    std::memcpy(other.data() + 188, tpl.data() + 188, 40);
    Frame a, b;
    uint32_t la = 0, lb = 0;
    ASSERT_EQ(1, vek_miner_job_build(tpl.data(), tpl.size(), a.data(), &la));
    ASSERT_EQ(1, vek_miner_job_build(other.data(), other.size(), b.data(), &lb));
    EXPECT_EQ(a, b);
    EXPECT_EQ(la, lb);
}

// The builder reads template bytes 32..63 and 188..227 only, so a 236-byte
// buffer stands in for templates of any accepted length.
TEST(MinerJob, TemplateLengthBounds) {
    struct Case {
        uint64_t length;
        int32_t result;
        uint8_t length_bytes[4];  // frame bytes 104..107 when built
    };
    // The frame carries the length minus 68 as four big-endian bytes: 236 - 68 = 168 = 0xA8, and
    // 1052017 - 68 = 0x00100D2D. The largest accepted length, 4294967363, gives 0xFFFFFFFF; one
    // more would no longer fit in 32 bits.
    const Case cases[] = {
        {0, 0, {}},
        {67, 0, {}},
        {68, 0, {}},
        {235, 0, {}},
        {236, 1, {0x00, 0x00, 0x00, 0xA8}},
        {237, 1, {0x00, 0x00, 0x00, 0xA9}},
        {1052017, 1, {0x00, 0x10, 0x0D, 0x2D}},
        {4294967363ULL, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {4294967364ULL, 0, {}},
        {0xFFFFFFFFFFFFFFFFULL, 0, {}},
    };
    bytes tpl = random_bytes(8, 236);
    for (const Case &c : cases) {
        Frame job;
        job.fill(0xA5);
        uint32_t block_length = 0xA5A5A5A5;
        EXPECT_EQ(c.result, vek_miner_job_build(tpl.data(), c.length, job.data(), &block_length))
            << "length " << c.length;
        // A refused length must leave both outputs as they were, so the frame and the separate
        // block length keep their 0xA5 filling.
        if (c.result == 0) {
            Frame untouched;
            untouched.fill(0xA5);
            EXPECT_EQ(job, untouched) << "length " << c.length;
            EXPECT_EQ(block_length, 0xA5A5A5A5u) << "length " << c.length;
            continue;
        }
        EXPECT_EQ(job, expected_frame(tpl, c.length)) << "length " << c.length;
        EXPECT_EQ(0, std::memcmp(job.data() + 104, c.length_bytes, 4)) << "length " << c.length;
        EXPECT_EQ(block_length, c.length - 68) << "length " << c.length;
    }
}

TEST(MinerJob, NullArgumentsWriteNothing) {
    bytes tpl = random_bytes(9, 236);
    Frame untouched;
    untouched.fill(0xA5);
    // One frame and one length serve the three calls, so a write by any of them would still be
    // visible in the checks at the end.
    Frame job = untouched;
    uint32_t block_length = 0xA5A5A5A5;
    EXPECT_EQ(0, vek_miner_job_build(nullptr, 236, job.data(), &block_length));
    EXPECT_EQ(0, vek_miner_job_build(tpl.data(), 236, nullptr, &block_length));
    EXPECT_EQ(0, vek_miner_job_build(tpl.data(), 236, job.data(), nullptr));
    EXPECT_EQ(job, untouched);
    EXPECT_EQ(block_length, 0xA5A5A5A5u);
}

}  // namespace
