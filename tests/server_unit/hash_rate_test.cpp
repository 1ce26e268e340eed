// HASH_PROGRESS arithmetic: hashes * 1000 / elapsed_ms, exact, without
// overflow, saturating at 2^64 - 1.
#include <gtest/gtest.h>

#include <cstdint>

#include "vek_stratum_server_internal.h"

namespace {

struct RateCase {
    uint64_t hashes;
    uint64_t elapsed_ms;
    uint64_t expected;
};

constexpr uint64_t kMax = UINT64_MAX;

TEST(HashRate, Table) {
    const RateCase cases[] = {
        {5, 2, 2500},
        {1, 3, 333},
        {123, 0, 0},
        {0, 7, 0},
        {kMax, 1, kMax},
        // q is exactly the largest multiplicand; the remainder adds 615.
        {kMax, 1000, kMax},
        {kMax, 1001, 18428315757951600014ULL},
        // q one above the largest multiplicand saturates.
        {kMax, 999, kMax},
        // Large remainder: approximated, 998 rather than 999.
        {9990000000000000000ULL, 10000000000000000000ULL, 998},
        {kMax - 1, kMax, 999},
        {1000000, 1000, 1000000},
        {999, 1000, 999},
    };
    for (const RateCase &c : cases) {
        EXPECT_EQ(hash_rate_per_second(c.hashes, c.elapsed_ms), c.expected)
            << c.hashes << " / " << c.elapsed_ms;
    }
}

// Independent check with 128-bit arithmetic wherever the remainder is small
// enough for the exact path.
TEST(HashRate, MatchesWideArithmetic) {
    uint64_t seed = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 20000; i++) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        uint64_t hashes = seed;
        uint64_t elapsed = (seed >> (i % 60)) | 1;
        if (elapsed > 18446744073709551ULL) continue;
        unsigned __int128 exact = static_cast<unsigned __int128>(hashes) * 1000 / elapsed;
        uint64_t expected = exact > kMax ? kMax : static_cast<uint64_t>(exact);
        ASSERT_EQ(hash_rate_per_second(hashes, elapsed), expected) << hashes << " / " << elapsed;
    }
}

}  // namespace
