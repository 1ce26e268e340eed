// The session interface through the chain RPC adapter: the fuzzed bytes are
// a script of session calls (subscribe, register, set, refresh, invalidate,
// submit, in any order and with any arguments) and, interleaved, the chain
// node's answers to the RPC requests those calls make, from a failed
// exchange or raw bytes to well-formed templates and submit replies. The
// session's contract is checked beside the sanitizers: only its own status
// codes come back, the nonce history never passes 64, and a failed call
// leaves the job as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vek_chain_rpc_adapter.h"
#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_stratum.h"
#include "vek_wire.h"

namespace {

constexpr size_t kMaxCalls = 12;
constexpr size_t kSmallPayload = 300;

vek_stratum_job job;

// A chain answer for the request, taken from the script.
int exchange(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
             size_t capacity, size_t *response_length) {
    auto *script = static_cast<FuzzedDataProvider *>(context);
    if (request_length < kRpcHeaderSize) std::abort();
    uint16_t method = load_be16(request + kRpcMethodOffset);
    uint64_t id = load_be64(request + kRpcRequestIdOffset);
    size_t payload = 0;
    uint16_t status = 0;
    switch (script->ConsumeIntegralInRange<int>(0, 4)) {
        case 0:  // the exchange fails
            return 0;
        case 1: {  // raw bytes
            std::vector<uint8_t> raw = script->ConsumeBytes<uint8_t>(
                script->ConsumeIntegralInRange<size_t>(0, kSmallPayload));
            if (raw.size() > capacity) std::abort();
            if (!raw.empty()) std::memcpy(response, raw.data(), raw.size());
            *response_length = raw.size();
            return 1;
        }
        case 2: {  // a well-framed answer with any status and payload
            status = script->ConsumeIntegral<uint8_t>();
            std::vector<uint8_t> raw = script->ConsumeBytes<uint8_t>(
                script->ConsumeIntegralInRange<size_t>(0, kSmallPayload));
            payload = raw.size();
            if (!raw.empty()) std::memcpy(response + kRpcHeaderSize, raw.data(), payload);
            break;
        }
        case 3: {  // a well-formed template
            uint8_t *t = response + kRpcHeaderSize;
            size_t block = kBlockHeaderSize;
            // Mostly small blocks: a large one moves megabytes per call.
            switch (script->ConsumeIntegralInRange<int>(0, 15)) {
                case 0: block = VEK_STRATUM_BLOCK_CAPACITY; break;
                case 1: block = VEK_STRATUM_BLOCK_CAPACITY + 1; break;
                case 2: block = kBlockMaxSize; break;
                default: block += script->ConsumeIntegralInRange<size_t>(0, 64); break;
            }
            payload = kTemplateHeaderSize + block;
            if (kRpcHeaderSize + payload > capacity) {
                payload = 0;
                status = 1;
                break;
            }
            // Small alphabets, so that a tip and a template can agree.
            std::memset(t + kTemplateBaseIdOffset, script->ConsumeIntegralInRange<int>(0, 3), kIdSize);
            std::memset(t + kTemplateJobIdOffset, script->ConsumeIntegral<uint8_t>(), kIdSize);
            store_be32(t + kTemplateBlockLengthOffset, static_cast<uint32_t>(block));
            uint8_t *b = t + kTemplateBlockOffset;
            std::memset(b, script->ConsumeIntegral<uint8_t>(), kBlockHeaderSize);
            std::memcpy(b + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
            store_be16(b + kBlockVersionOffset, kBlockVersion);
            std::memset(b + kBlockHeaderSize, 0x6B, block - kBlockHeaderSize);
            break;
        }
        case 4:  // a well-formed submit-work reply
            payload = kWorkReplySize;
            status = script->ConsumeBool() ? 0 : script->ConsumeIntegralInRange<uint16_t>(0, 12);
            if (status != 0) payload = 0;
            std::memset(response + kRpcHeaderSize, 0x3D, payload);
            break;
    }
    if (kRpcHeaderSize + payload > capacity) std::abort();
    std::memcpy(response + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic);
    store_be16(response + kRpcVersionOffset, kRpcVersion);
    store_be16(response + kRpcKindOffset, kRpcKindResponse);
    store_be16(response + kRpcMethodOffset, method);
    store_be16(response + kRpcStatusOffset, status);
    store_be64(response + kRpcRequestIdOffset, id);
    store_be32(response + kRpcPayloadLengthOffset, static_cast<uint32_t>(payload));
    *response_length = kRpcHeaderSize + payload;
    return 1;
}

bool session_status(int32_t status) {
    return status >= VEK_STRATUM_OK && status <= VEK_STRATUM_CAPACITY && status != 4;
}

struct job_fields {
    uint8_t base_id[32];
    uint8_t job_id[32];
    uint8_t chain_target[32];
    uint64_t block_length;
    uint64_t header_value;
    uint32_t valid;
    uint8_t block_head[64];
};

job_fields fields_of(const vek_stratum_job &j) {
    job_fields f;
    std::memcpy(f.base_id, j.base_id, 32);
    std::memcpy(f.job_id, j.job_id, 32);
    std::memcpy(f.chain_target, j.chain_target, 32);
    f.block_length = j.block_length;
    f.header_value = j.header_value;
    f.valid = j.valid;
    std::memcpy(f.block_head, j.block, sizeof f.block_head);
    return f;
}

bool same_fields(const job_fields &a, const job_fields &b) {
    return std::memcmp(a.base_id, b.base_id, 32) == 0 && std::memcmp(a.job_id, b.job_id, 32) == 0 &&
           std::memcmp(a.chain_target, b.chain_target, 32) == 0 &&
           a.block_length == b.block_length && a.header_value == b.header_value &&
           a.valid == b.valid && std::memcmp(a.block_head, b.block_head, sizeof a.block_head) == 0;
}

std::vector<uint8_t> padded(FuzzedDataProvider *script, size_t size) {
    std::vector<uint8_t> bytes = script->ConsumeBytes<uint8_t>(size);
    bytes.resize(size, 0);
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider script(data, size);
    vek_rpc_client rpc;
    vek_rpc_client_init(&rpc, &script, exchange);
    vek_chain_rpc_adapter adapter;
    vek_chain_rpc_adapter_init(&adapter, &rpc);
    vek_chain_ops ops;
    vek_chain_rpc_adapter_bind(&adapter, &ops);

    vek_stratum_session session;
    vek_stratum_session_init(&session, nullptr);
    job.valid = 0;
    job.block_length = 0;

    for (size_t call = 0; call < kMaxCalls && script.remaining_bytes() > 0; call++) {
        job_fields before = fields_of(job);
        int32_t status = VEK_STRATUM_OK;
        bool job_call = false;
        switch (script.ConsumeIntegralInRange<int>(0, 7)) {
            case 0:
                vek_stratum_session_init(&session, nullptr);
                break;
            case 1:
                status = vek_stratum_subscribe(&session, script.ConsumeBool()
                                                             ? 1
                                                             : script.ConsumeIntegral<uint16_t>());
                break;
            case 2: {
                std::vector<uint8_t> identity = padded(&script, VEK_STRATUM_IDENTITY_SIZE);
                if (script.ConsumeBool()) {
                    std::memcpy(identity.data(), "vek0_", 5);
                    identity[VEK_STRATUM_IDENTITY_SIZE - 1] = 0;
                }
                status = vek_stratum_register_identity(&session, identity.data());
                break;
            }
            case 3: {
                std::vector<uint8_t> ids = padded(&script, 3 * 32);
                uint64_t header_value = script.ConsumeIntegral<uint64_t>();
                uint64_t length = script.ConsumeIntegralInRange<uint64_t>(0, 400);
                if (script.ConsumeIntegralInRange<int>(0, 15) == 0) {
                    length = VEK_STRATUM_BLOCK_CAPACITY + script.ConsumeIntegralInRange<uint64_t>(0, 1);
                }
                std::vector<uint8_t> block = padded(&script, length);
                status = vek_stratum_job_set(&job, ids.data(), ids.data() + 32, ids.data() + 64,
                                             header_value, block.data(), length);
                job_call = true;
                break;
            }
            case 4:
                status = vek_stratum_job_refresh(&job, &ops);
                job_call = true;
                break;
            case 5:
                vek_stratum_job_invalidate(&job);
                if (job.valid != 0) std::abort();
                break;
            case 6:
                status = vek_stratum_submit(&session, &job, script.ConsumeIntegral<uint64_t>(), &ops);
                job_call = true;
                break;
            case 7: {  // argument checks: null records and missing operations
                vek_chain_ops partial = ops;
                partial.tip = nullptr;
                if (vek_stratum_job_refresh(&job, &partial) != VEK_STRATUM_BAD_ARGUMENT ||
                    vek_stratum_submit(&session, &job, 0, &partial) != VEK_STRATUM_BAD_ARGUMENT ||
                    vek_stratum_submit(nullptr, &job, 0, &ops) != VEK_STRATUM_BAD_ARGUMENT ||
                    vek_stratum_register_identity(&session, nullptr) != VEK_STRATUM_BAD_ARGUMENT) {
                    std::abort();
                }
                break;
            }
        }
        if (!session_status(status)) std::abort();
        if (session.nonce_count > VEK_STRATUM_MAX_NONCES) std::abort();
        if (job_call && status != VEK_STRATUM_OK && !same_fields(before, fields_of(job))) {
            std::abort();
        }
        if (job.valid != 0 && (job.block_length == 0 || job.block_length > VEK_STRATUM_BLOCK_CAPACITY)) {
            std::abort();
        }
    }
    return 0;
}
