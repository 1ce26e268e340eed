// The session interface through the chain RPC adapter: the fuzzed bytes are
// a script of session calls (subscribe, register, set, refresh, invalidate,
// submit, in any order and with any arguments) and, interleaved, the chain
// node's answers to the RPC requests those calls make, from a failed
// exchange or raw bytes to well-formed templates and submit replies. The
// session's contract is checked beside the sanitizers: only its own status
// codes come back, the nonce history never passes 64, and a failed call
// leaves the job as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "session_stack.h"
#include "vek_layout.h"
#include "vek_stratum.h"
#include "vek_wire.h"

namespace {

constexpr size_t kMaxCalls = 12;

vek_stratum_job job;

// The input read front to back, one byte per choice, so that a script can
// be written by hand (fuzz/make_corpus.py does). Past the end every byte
// reads as zero.
struct script_reader {
    const uint8_t *at;
    size_t left;

    uint8_t byte() {
        if (left == 0) return 0;
        left--;
        return *at++;
    }
    bool flag() { return (byte() & 1) != 0; }
    uint64_t be(size_t width) {
        uint64_t value = 0;
        for (size_t i = 0; i < width; i++) value = value << 8 | byte();
        return value;
    }
    void copy(uint8_t *out, size_t n) {
        for (size_t i = 0; i < n; i++) out[i] = byte();
    }
};

// A chain answer for the request, taken from the script:
//   0                          the exchange fails
//   1 n bytes[n]               raw bytes as the response (cut to the room)
//   2 status n bytes[n]        a well-framed answer with any status and payload
//                              (cut to the room)
//   3 size base job fill       a well-formed template: block of 168 + size % 65
//                              bytes (size 0: 1 MiB, 1: 1 MiB + 1, 2: the most
//                              a template holds), base id 32 x (base % 4), job
//                              id 32 x job, header bytes fill; where it
//                              does not fit (a submission), a bare status 1
//   4 s                        a submit-work reply: status 0 with 80 bytes when
//                              s < 128, else status s % 13 with none
// (the mode is the first byte modulo 5).
int exchange(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
             size_t capacity, size_t *response_length) {
    auto *script = static_cast<script_reader *>(context);
    if (request_length < kRpcHeaderSize) std::abort();
    size_t payload = 0;
    uint16_t status = 0;
    switch (script->byte() % 5) {
        case 0:
            return 0;
        case 1: {
            size_t n = script->byte();
            if (n > capacity) n = capacity;
            script->copy(response, n);
            *response_length = n;
            return 1;
        }
        case 2:
            status = script->byte();
            payload = script->byte();
            if (kRpcHeaderSize + payload > capacity) payload = capacity - kRpcHeaderSize;
            script->copy(response + kRpcHeaderSize, payload);
            break;
        case 3: {
            uint8_t size = script->byte();
            size_t block = kBlockHeaderSize + size % 65;
            if (size == 0) block = VEK_STRATUM_BLOCK_CAPACITY;
            if (size == 1) block = VEK_STRATUM_BLOCK_CAPACITY + 1;
            if (size == 2) block = kBlockMaxSize;
            payload = kTemplateHeaderSize + block;
            if (kRpcHeaderSize + payload > capacity) {  // a template to a submission
                payload = 0;
                status = VEK_RPC_INVALID;
                break;
            }
            uint8_t *t = response + kRpcHeaderSize;
            std::memset(t + kTemplateBaseIdOffset, script->byte() % 4, kIdSize);
            std::memset(t + kTemplateJobIdOffset, script->byte(), kIdSize);
            store_be32(t + kTemplateBlockLengthOffset, static_cast<uint32_t>(block));
            uint8_t *b = t + kTemplateBlockOffset;
            std::memset(b, script->byte(), kBlockHeaderSize);
            std::memcpy(b + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
            store_be16(b + kBlockVersionOffset, kBlockVersion);
            std::memset(b + kBlockHeaderSize, 0x6B, block - kBlockHeaderSize);
            break;
        }
        case 4: {
            uint8_t s = script->byte();
            if (s < 128) {
                payload = kWorkReplySize;
                std::memset(response + kRpcHeaderSize, 0x3D, payload);
            } else {
                status = s % 13;
            }
            break;
        }
    }
    if (kRpcHeaderSize + payload > capacity) std::abort();
    fuzz_response_header(response, load_be16(request + kRpcMethodOffset), status,
                         load_be64(request + kRpcRequestIdOffset), payload);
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

// A well-formed identity when the script's flag is odd, else 69 bytes from it.
int32_t register_call(script_reader &script, vek_stratum_session *session) {
    uint8_t identity[VEK_STRATUM_IDENTITY_SIZE] = {};
    if (script.flag()) {
        std::memcpy(identity, "vek0_", 5);
        std::memset(identity + 5, 'a', VEK_STRATUM_IDENTITY_SIZE - 6);
    } else {
        script.copy(identity, sizeof identity);
    }
    return vek_stratum_register_identity(session, identity);
}

int32_t job_set_call(script_reader &script) {
    static std::vector<uint8_t> block(VEK_STRATUM_BLOCK_CAPACITY + 1);
    uint8_t ids[3][32];
    std::memset(ids[0], script.byte() % 4, 32);
    std::memset(ids[1], script.byte(), 32);
    std::memset(ids[2], script.byte(), 32);
    uint64_t header_value = script.be(8);
    size_t length = script.byte();
    if (length == 255) length = VEK_STRATUM_BLOCK_CAPACITY + 1;
    std::memset(block.data(), script.byte(), length);
    return vek_stratum_job_set(&job, ids[0], ids[1], ids[2], header_value, block.data(), length);
}

// Each call that takes an operations table or a session refuses one it
// cannot use before anything changes.
void check_argument_checks(session_stack &stack) {
    vek_chain_ops partial = stack.ops;
    partial.tip = nullptr;
    if (vek_stratum_job_refresh(&job, &partial) != VEK_STRATUM_BAD_ARGUMENT ||
        vek_stratum_submit(&stack.session, &job, 0, &partial) != VEK_STRATUM_BAD_ARGUMENT ||
        vek_stratum_submit(nullptr, &job, 0, &stack.ops) != VEK_STRATUM_BAD_ARGUMENT ||
        vek_stratum_register_identity(&stack.session, nullptr) != VEK_STRATUM_BAD_ARGUMENT) {
        std::abort();
    }
}

// Calls, each chosen by a byte modulo 8:
//   0                      session init
//   1 f [v v]              subscribe: version 1 when f is odd, else v v
//   2 f [bytes 69]         register: a well-formed identity when f is odd,
//                          else the next 69 bytes
//   3 base job target value(8) n fill
//                          job set: ids of 32 x base % 4, job, target; a block
//                          of n bytes of fill (n 255: 1 MiB + 1)
//   4                      job refresh (two chain answers: tip, template)
//   5                      job invalidate
//   6 nonce(8)             submit (chain answers: tip, then submit-work)
//   7                      argument checks
//
// *job_call is set for the calls that must leave the job as it was when they
// fail.
int32_t run_call(script_reader &script, session_stack &stack, bool *job_call) {
    switch (script.byte() % 8) {
        case 0:
            vek_stratum_session_init(&stack.session, nullptr);
            return VEK_STRATUM_OK;
        case 1: {
            uint16_t version = script.flag() ? 1 : static_cast<uint16_t>(script.be(2));
            return vek_stratum_subscribe(&stack.session, version);
        }
        case 2:
            return register_call(script, &stack.session);
        case 3:
            *job_call = true;
            return job_set_call(script);
        case 4:
            *job_call = true;
            return vek_stratum_job_refresh(&job, &stack.ops);
        case 5:
            vek_stratum_job_invalidate(&job);
            if (job.valid != 0) std::abort();
            return VEK_STRATUM_OK;
        case 6:
            *job_call = true;
            return vek_stratum_submit(&stack.session, &job, script.be(8), &stack.ops);
        default:
            check_argument_checks(stack);
            return VEK_STRATUM_OK;
    }
}

// The session's contract after each call.
void check_contract(int32_t status, const vek_stratum_session &session, bool job_call,
                    const job_fields &before) {
    if (!session_status(status)) std::abort();
    if (session.nonce_count > VEK_STRATUM_MAX_NONCES) std::abort();
    if (job_call && status != VEK_STRATUM_OK && !same_fields(before, fields_of(job))) {
        std::abort();
    }
    if (job.valid != 0 &&
        (job.block_length == 0 || job.block_length > VEK_STRATUM_BLOCK_CAPACITY)) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    script_reader script = {data, size};
    session_stack stack;
    session_stack_init(&stack, &script, exchange);
    job.valid = 0;
    job.block_length = 0;
    for (size_t call = 0; call < kMaxCalls && script.left > 0; call++) {
        job_fields before = fields_of(job);
        bool job_call = false;
        int32_t status = run_call(script, stack, &job_call);
        check_contract(status, stack.session, job_call, before);
    }
    return 0;
}
