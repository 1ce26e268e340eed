// The session interface: the job record, set and invalidated.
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

// Writes job records through set and invalidate, then compares them with the inputs or with a
// snapshot taken before the call. The records are shared by the whole program and zeroed by the
// fixture before each test. Comparing snapshots covers every byte of the record, so a refused call
// that touched any field shows up. Other tests pass inputs that lie inside the job being written,
// where the order of clearing and copying decides the result.
TEST_F(Session, JobSetStoresEveryField) {
    id32 base = id_of(0x01), job_id = id_of(0x02), target = id_of(0x03);
    std::vector<uint8_t> block(777);
    // The pattern takes 256 different values before it repeats, because 13 is odd, so a copy
    // shifted by fewer than 256 bytes would not match.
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
    // The source buffer holds kCapacity + 1 bytes, and set_job fills no more than that. For
    // UINT64_MAX the call therefore has to refuse on the length alone, before it reads the block.
    const bound_case cases[] = {
        {0, 2}, {1, 0}, {kCapacity - 1, 0}, {kCapacity, 0}, {kCapacity + 1, 10}, {UINT64_MAX, 10},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE("block length " + std::to_string(c.length));
        ASSERT_EQ(set_job(&g_job, 50, 0x99, id_of(0x10)), 0);
        g_snapshot = g_job;
        EXPECT_EQ(set_job(&g_job, c.length, 0x42, id_of(0x20)), c.status);
        if (c.status != 0) {
            EXPECT_TRUE(same_record(g_job, g_snapshot));
        } else {
            EXPECT_EQ(g_job.block_length, c.length);
            // Length 0 is refused and takes the other branch, so this index cannot wrap below
            // zero.
            EXPECT_EQ(g_job.block[c.length - 1], 0x42);
            EXPECT_EQ(g_job.base_id[0], 0x20);
        }
    }
}

TEST_F(Session, JobSetNeedsEveryPointer) {
    id32 id = id_of(0x31);
    uint8_t block[4] = {1, 2, 3, 4};
    ASSERT_EQ(set_job(&g_job, 50, 0x99, id_of(0x10)), 0);
    g_snapshot = g_job;
    // Each call has one null pointer and is otherwise valid, so a status of 1 can only come from
    // that argument.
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
    // Fills the whole buffer first, so the zeros expected from byte 100 on must come from the
    // second, shorter set.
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
    // Clears the flag first so that a successful set has something to change: the result must
    // equal the snapshot except for valid, which goes back to 1.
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
    // Source bytes 1000 to 2999 overlap destination bytes 0 to 1999. If the tail from byte 2000
    // were cleared before the copy, the second half of the source would be lost and bytes 1000 to
    // 1999 would read zero here.
    for (size_t i = 0; i < 2000; i++) ASSERT_EQ(g_job.block[i], 0x6B) << "byte " << i;
    for (size_t i = 2000; i < 4000; i++) ASSERT_EQ(g_job.block[i], 0) << "byte " << i;
    EXPECT_EQ(g_job.base_id[0], 0x10);
    EXPECT_EQ(g_job.job_id[31], 0x20);
}

TEST_F(Session, InvalidateClearsOnlyTheValidFlag) {
    ASSERT_EQ(set_job(&g_job, 300, 0x5A, id_of(0x10)), 0);
    g_snapshot = g_job;
    vek_stratum_job_invalidate(&g_job);
    EXPECT_EQ(g_job.valid, 0u);
    // Applies the one permitted change to the snapshot, so the comparison fails on any other.
    g_snapshot.valid = 0;
    EXPECT_TRUE(same_record(g_job, g_snapshot));
    vek_stratum_job_invalidate(nullptr);  // tolerated, nothing to do
}

}  // namespace
}  // namespace session_test
