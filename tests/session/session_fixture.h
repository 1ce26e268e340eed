// What the session tests share: the session interface against a scripted
// chain operations table (FakeChain), the job records they fill, and the
// Session fixture with a fresh session per test.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "oracle.h"
#include "vek_stratum.h"

void run_on_large_stack(const std::function<void()> &body);  // large_stack.cpp

namespace session_test {

using vek_test::id32;
using identity69 = std::array<uint8_t, 69>;

inline constexpr uint64_t kCapacity = 1048576;  // the job's block buffer

inline id32 id_of(uint8_t byte) {
    id32 id;
    id.fill(byte);
    return id;
}

// The text's bytes, then zeros up to 69 bytes.
inline identity69 identity_of(const std::string &text) {
    identity69 identity{};
    std::memcpy(identity.data(), text.data(), text.size() < 69 ? text.size() : 69);
    return identity;
}

inline const std::string kHex64 =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// "vek0_" and 63 characters: 68 characters, the zero at byte 68.
inline const identity69 kIdentity = identity_of("vek0_" + kHex64.substr(0, 63));
inline const identity69 kOtherIdentity = identity_of("vek0_other-miner");

// The chain as a table of operations with scripted results. Every operation
// records that it ran and what it was given; the template operation writes
// its outputs even when it then reports a failure, so a caller that used
// them anyway would show it.
struct FakeChain {
    int32_t tip_result = 0;
    id32 tip_id = id_of(0xA1);

    int32_t template_result = 0;
    id32 template_base_id = id_of(0xA1);
    id32 template_job_id = id_of(0xB2);
    id32 template_target = id_of(0xC3);
    uint64_t template_header_value = 0x0102030405060708;
    std::vector<uint8_t> template_block = std::vector<uint8_t>(300, 0x5A);

    int32_t submit_result = 0;

    struct submitted {
        id32 base_id;
        id32 job_id;
        const uint8_t *block;
        uint64_t block_length;
        identity69 identity;
        uint64_t nonce;
    };
    std::vector<std::string> calls;  // operation names in call order
    std::vector<const void *> contexts;
    uint64_t template_capacity = 0;
    std::vector<submitted> submits;

    vek_chain_ops ops() {
        vek_chain_ops table{};
        table.context = this;
        table.tip = &FakeChain::tip;
        table.template_ = &FakeChain::fetch_template;
        table.submit = &FakeChain::submit;
        return table;
    }

    // The table without the operations whose flag is false.
    vek_chain_ops ops_with(bool has_tip, bool has_template, bool has_submit) {
        vek_chain_ops table = ops();
        if (!has_tip) table.tip = nullptr;
        if (!has_template) table.template_ = nullptr;
        if (!has_submit) table.submit = nullptr;
        return table;
    }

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
        if (chain->template_block.size() > block_capacity) return 10;
        std::memcpy(base_id, chain->template_base_id.data(), 32);
        std::memcpy(job_id, chain->template_job_id.data(), 32);
        std::memcpy(chain_target, chain->template_target.data(), 32);
        *header_value = chain->template_header_value;
        if (!chain->template_block.empty()) {
            std::memcpy(block, chain->template_block.data(), chain->template_block.size());
        }
        *block_length = chain->template_block.size();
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
        std::memcpy(s.identity.data(), identity, 69);
        s.nonce = nonce;
        chain->submits.push_back(s);
        return chain->submit_result;
    }
};

// Jobs are just over 1 MiB each: static storage (one copy for the whole
// program), cleared by every fixture.
inline vek_stratum_job g_job;
inline vek_stratum_job g_other_job;
inline vek_stratum_job g_snapshot;
inline uint8_t g_block_source[kCapacity + 1];

inline bool same_record(const vek_stratum_job &a, const vek_stratum_job &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

class Session : public ::testing::Test {
   protected:
    void SetUp() override {
        std::memset(&g_job, 0, sizeof g_job);
        std::memset(&g_other_job, 0, sizeof g_other_job);
        std::memset(&g_snapshot, 0, sizeof g_snapshot);
        vek_stratum_session_init(&session, nullptr);
        ops = chain.ops();
    }

    // Sets job to a block of length bytes of fill, building on the chain's tip.
    static int32_t set_job(vek_stratum_job *job, uint64_t length, uint8_t fill, const id32 &base_id,
                           const id32 &job_id = id_of(0xB2)) {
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
        ASSERT_EQ(set_job(&g_job, 300, 0x5A, chain.tip_id), 0);
    }

    int32_t submit(uint64_t nonce, const vek_stratum_job *job = &g_job) {
        return vek_stratum_submit(&session, job, nonce, &ops);
    }

    int32_t refresh(vek_stratum_job *job, const vek_chain_ops *table) {
        int32_t result = -100;
        run_on_large_stack([&] { result = vek_stratum_job_refresh(job, table); });
        return result;
    }

    FakeChain chain;
    vek_chain_ops ops{};
    vek_stratum_session session{};
};

}  // namespace session_test
