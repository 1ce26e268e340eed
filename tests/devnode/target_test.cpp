// The devnode's 256-bit target arithmetic against OpenSSL's big numbers and
// hand-written byte strings.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "devnode_target.h"
#include "oracle.h"

namespace {

using vek_test::id32;
using vek_test::oracle_target_for;

// Byte i comes from characters 2i and 2i+1, so the first pair is the most significant byte. The
// text needs at least 64 hex digits: with 62, the last substr() is empty and std::stoul throws,
// which fails the test.
id32 from_hex(const std::string &text) {
    id32 out{};
    for (size_t i = 0; i < 32; i++)
        out[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    return out;
}

TEST(DevnodeTarget, FromDifficultyIsFloorOfMaxOverHashes) {
    // The values mix exact divisions with ones that need rounding down: 3 divides 2^256 - 1, while
    // 7 leaves a remainder of 1. 0xFFFFFFFF and 0x100000000 straddle the 32-bit boundary, and the
    // last value is the largest a uint64_t holds.
    const uint64_t cases[] = {1,
                              2,
                              3,
                              7,
                              16,
                              255,
                              256,
                              257,
                              50'000'000,
                              1'000'000'007,
                              0xFFFFFFFFull,
                              0x100000000ull,
                              0xFFFFFFFFFFFFFFFFull};
    for (uint64_t hashes : cases) {
        SCOPED_TRACE(hashes);
        id32 target{};
        devnode_target_from_difficulty(hashes, target.data());
        EXPECT_EQ(oracle_target_for(hashes), target);
    }
}

TEST(DevnodeTarget, ShareTargetIsTenTimesCapped) {
    struct share_case {
        std::string chain;
        std::string share;
    };
    const std::string ff31 = std::string(62, 'f');
    // The third and fourth rows sit either side of the cap. 0xcc times 10 is 0x7f8, so each byte
    // carries 7 and the top byte becomes 12 * 10 + 7 = 0x7f, just within it. Ending in 0xcd
    // instead makes the carry 8 and the top byte 0x80, so the result is capped. For 0x80 followed
    // by zeros, the product modulo 2^256 would be zero, so the carry out of the top byte has to
    // count too.
    const share_case cases[] = {
        {std::string(64, '0'), std::string(64, '0')},
        {std::string(62, '0') + "01", std::string(62, '0') + "0a"},
        {"0c" + std::string(62, 'c'), "7f" + std::string(60, 'f') + "f8"},
        {"0c" + std::string(60, 'c') + "cd", "7f" + ff31},
        {"80" + std::string(62, '0'), "7f" + ff31},
        {std::string(64, 'f'), "7f" + ff31},
        {"0000ffff" + std::string(56, '0'), "0009fff6" + std::string(56, '0')},
    };
    for (const share_case &c : cases) {
        SCOPED_TRACE(c.chain);
        id32 chain = from_hex(c.chain);
        id32 share{};
        devnode_share_target(chain.data(), share.data());
        EXPECT_EQ(from_hex(c.share), share);
    }
}

TEST(DevnodeTarget, ComparisonUsabilityAndParsing) {
    id32 target = from_hex("00ff" + std::string(60, '0'));
    id32 equal = target;
    id32 below = target;
    below[31] = 0;
    below[1] = 0xfe;
    // Differs from the target in the last byte only, so the comparison must run through all 32
    // bytes to refuse it.
    id32 above = target;
    above[31] = 1;
    EXPECT_TRUE(devnode_meets_target(equal.data(), target.data()));
    EXPECT_TRUE(devnode_meets_target(below.data(), target.data()));
    EXPECT_FALSE(devnode_meets_target(above.data(), target.data()));

    // The usable range runs from 1 up to 0x7fff...ff, the same ceiling the share target is capped
    // at; zero and anything with the top bit set are refused.
    EXPECT_TRUE(devnode_target_usable(from_hex("7f" + std::string(62, 'f')).data()));
    EXPECT_TRUE(devnode_target_usable(from_hex(std::string(63, '0') + "1").data()));
    EXPECT_FALSE(devnode_target_usable(from_hex(std::string(64, '0')).data()));
    EXPECT_FALSE(devnode_target_usable(from_hex("80" + std::string(62, '0')).data()));

    id32 parsed{};
    ASSERT_TRUE(devnode_parse_target_hex(("aB" + std::string(62, '0')).c_str(), parsed.data()));
    EXPECT_EQ(0xab, parsed[0]);
    // A refused string must leave the output as it was. The bad digit comes last, so a parser that
    // stored bytes as it read them would already have replaced 0xab with zero.
    id32 untouched = parsed;
    EXPECT_FALSE(devnode_parse_target_hex(std::string(65, '0').c_str(), parsed.data()));
    EXPECT_FALSE(devnode_parse_target_hex((std::string(63, '0') + "x").c_str(), parsed.data()));
    EXPECT_FALSE(devnode_parse_target_hex(nullptr, parsed.data()));
    EXPECT_EQ(untouched, parsed);
}

}  // namespace
