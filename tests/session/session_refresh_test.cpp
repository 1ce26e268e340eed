// The session interface: refreshing the job from the chain's template.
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

// Refreshes jobs from the scripted chain and checks the status, the operations called and the
// record left behind. A refresh asks for the tip and then the template, and takes the template
// only if its base id equals the tip and its block is neither empty nor larger than the job's
// buffer. Failures are compared with a snapshot, so a partly filled job would show. The calls go
// through the fixture's helper, which runs them on a large stack. The last test carries a
// refreshed job on to submit.
TEST_F(Session, RefreshFillsTheJobFromATemplateOnTheTip) {
    // Leaves 5000 old bytes in the buffer; the template has 300, so bytes 300 to 4999 read zero
    // only if the refresh clears them.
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
    // One byte over the buffer: the fake returns 10 before it writes any output, and refresh must
    // pass that 10 on.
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
    // A template result of 10 is kept, while the other template failures and every tip failure,
    // even a tip result of 10, become 5. In the last two rows both operations succeed and the
    // refusal comes from the template's contents: 7 for a base id off the tip, 2 for an empty
    // block.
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
    // Runs the table twice because a failed refresh must neither clear the flag of a valid job nor
    // set that of an invalid one.
    for (bool valid_before : {true, false}) {
        for (const refresh_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (valid_before ? ", valid job" : ", invalid job"));
            ASSERT_EQ(set_job(&g_job, 2000, 0x99, chain.tip_id, id_of(0x77)), 0);
            if (!valid_before) vek_stratum_job_invalidate(&g_job);
            g_snapshot = g_job;
            chain.calls.clear();
            chain.tip_result = c.tip;
            chain.template_result = c.fetch;
            chain.template_base_id = id_of(0xA1);
            // Only the last byte differs, 0xA2 against 0xA1, so a comparison that stopped before
            // byte 31 would accept this template.
            if (c.template_off_tip) chain.template_base_id[31] = 0xA2;
            chain.template_block.assign(c.block_size, 0x12);

            EXPECT_EQ(refresh(&g_job, &ops), c.status);
            EXPECT_EQ(chain.calls, c.calls);
            // In the rows that reach the template operation, the fake has already written its
            // outputs, so an unchanged record shows that they were kept out of the job.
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
        vek_chain_ops table = chain.ops_with(c.has_tip, c.has_template, c.has_submit);
        EXPECT_EQ(refresh(c.has_job ? &g_job : nullptr, c.has_table ? &table : nullptr), c.status);
        if (c.status != 0) {
            // The slots are checked before anything is called: with only the template operation
            // absent, even the tip must not be asked.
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
    // The template has to move together with the tip, or the refresh below would answer 7 instead
    // of 0.
    chain.template_base_id = id_of(0xA9);
    // A stale submit does not record its nonce, which is why 10 is accepted after the refresh.
    EXPECT_EQ(submit(10), 7);
    ASSERT_EQ(refresh(&g_job, &ops), 0);
    EXPECT_EQ(submit(10), 0);
    EXPECT_EQ(chain.submits.back().base_id, id_of(0xA9));
}

}  // namespace
}  // namespace session_test
