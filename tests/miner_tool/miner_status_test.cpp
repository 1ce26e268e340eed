// RESULT counting and the figures of the status line.
#include <gtest/gtest.h>

#include <utility>

#include "miner_status.h"

TEST(MinerStats, ResultStatusesCountInTheirColumns) {
    struct row {
        uint32_t status;
        bool block_candidate;
        miner_stats expected;
    };
    // The arguments follow the order of the columns in the rows below: accepted, above target,
    // stale, errors, blocks.
    auto s = [](uint64_t accepted, uint64_t above, uint64_t stale, uint64_t errors,
                uint64_t blocks) {
        miner_stats stats;
        stats.accepted = accepted;
        stats.above_target = above;
        stats.stale = stale;
        stats.errors = errors;
        stats.blocks = blocks;
        return stats;
    };
    // The candidate flag matters for status 0 alone: {0, true} counts one accepted and one block,
    // {1, true} no block. Statuses from 3 up to the largest 32-bit value land in errors.
    const row rows[] = {
        {0, false, s(1, 0, 0, 0, 0)}, {0, true, s(1, 0, 0, 0, 1)},
        {1, true, s(0, 1, 0, 0, 0)},  {2, true, s(0, 0, 1, 0, 0)},
        {3, true, s(0, 0, 0, 1, 0)},  {4, false, s(0, 0, 0, 1, 0)},
        {5, true, s(0, 0, 0, 1, 0)},  {0xffffffffu, false, s(0, 0, 0, 1, 0)},
    };
    for (const row &r : rows) {
        // Starting from fresh counters, a row also shows that the other columns stay at zero.
        miner_stats stats;
        miner_stats_count_result(&stats, r.status, r.block_candidate);
        EXPECT_EQ(stats.accepted, r.expected.accepted) << r.status;
        EXPECT_EQ(stats.above_target, r.expected.above_target) << r.status;
        EXPECT_EQ(stats.stale, r.expected.stale) << r.status;
        EXPECT_EQ(stats.errors, r.expected.errors) << r.status;
        EXPECT_EQ(stats.blocks, r.expected.blocks) << r.status;
    }
}

TEST(MinerStats, RatesReadInTheirUnits) {
    // Units step by 1000: 999 stays in H/s and 7350000 / 1e6 gives 7.35 MH/s. TH/s is the largest
    // unit here, so 3e15 / 1e12 prints as 3000.00.
    const std::pair<double, const char *> rows[] = {
        {0, "0.00 H/s"},        {999, "999.00 H/s"},  {1500, "1.50 kH/s"},
        {7350000, "7.35 MH/s"}, {2.5e9, "2.50 GH/s"}, {3e15, "3000.00 TH/s"},
    };
    for (const auto &[rate, text] : rows) EXPECT_EQ(miner_format_rate(rate), text);
}
