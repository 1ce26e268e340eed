// Stratum session: one miner's subscription, identity and nonce history, and
// the jobs it mines, checked against the chain through a vek_chain_ops table.
//
// Nothing here allocates, logs or keeps state outside the caller's records.
// Every check runs before the first write, so a failure leaves the records as
// they were; the one exception is a submit that got as far as recording its
// nonce, which stays used whatever the chain answers.
#include "vek_stratum.h"

#include <cstring>

#include "vek_chain_answer.h"
#include "vek_layout.h"

namespace {

static_assert(VEK_STRATUM_IDENTITY_SIZE == kAddressSize);
static_assert(sizeof(vek_stratum_job::base_id) == kIdSize);
static_assert(sizeof(vek_stratum_job::job_id) == kIdSize);
static_assert(sizeof(vek_stratum_job::chain_target) == kTargetSize);
// Every job's block fits one submit-work payload.
static_assert(VEK_STRATUM_BLOCK_CAPACITY <= kWorkMaxBlock);

// The identity is zero-terminated at its last byte.
constexpr size_t kIdentityTerminator = VEK_STRATUM_IDENTITY_SIZE - 1;

// Chain submit results that reach the caller unchanged: the node's verdicts
// on the proof (taken, stale, above target), as the adapter hands them on.
// Bit n set means result n passes; every other result is a chain error.
// Results of 32 and above are tested before shifting.
constexpr uint32_t submit_pass_through() {
    uint32_t mask = 0;
    for (const ChainAnswer &answer : kChainAnswers) {
        if (chain_answer_is_verdict(answer)) mask |= 1u << answer.session;
    }
    return mask;
}
constexpr uint32_t kSubmitPassThrough = submit_pass_through();
static_assert(kSubmitPassThrough == ((1u << VEK_STRATUM_OK) | (1u << VEK_STRATUM_STALE) |
                                     (1u << VEK_STRATUM_ABOVE_TARGET)));
static_assert(kSubmitPassThrough == 641);

int32_t submit_status(int32_t chain_result) {
    uint32_t result = static_cast<uint32_t>(chain_result);
    if (result < 32 && ((kSubmitPassThrough >> result) & 1u) != 0) {
        return static_cast<int32_t>(result);
    }
    return VEK_STRATUM_CHAIN_ERROR;
}

bool identity_well_formed(const uint8_t *identity) {
    return std::memcmp(identity, kAddressPrefix, kAddressPrefixSize) == 0 &&
           identity[kIdentityTerminator] == 0;
}

// nonce_count never exceeds 64 through this module; the bound only keeps a
// record damaged by its owner from steering the scan out of the array.
bool nonce_used(const vek_stratum_session *session, uint64_t nonce) {
    uint64_t used = session->nonce_count;
    if (used > VEK_STRATUM_MAX_NONCES) used = VEK_STRATUM_MAX_NONCES;
    for (uint64_t i = 0; i < used; i++) {
        if (session->nonces[i] == nonce) return true;
    }
    return false;
}

}  // namespace

void vek_stratum_session_init(vek_stratum_session *session, void *caller_context) {
    if (session == nullptr) return;
    std::memset(session, 0, sizeof *session);
    session->caller_context = caller_context;
}

int32_t vek_stratum_subscribe(vek_stratum_session *session, uint16_t version) {
    if (session == nullptr) return VEK_STRATUM_BAD_ARGUMENT;
    if (version != 1) return VEK_STRATUM_UNSUPPORTED_VERSION;
    session->subscribed = 1;
    return VEK_STRATUM_OK;
}

// Bytes 5 to 67 are the miner's own and are not examined. A miner address
// ("vek0_" and 64 hex digits) has a digit at byte 68 and is refused.
int32_t vek_stratum_register_identity(vek_stratum_session *session, const uint8_t *identity) {
    if (session == nullptr || identity == nullptr) return VEK_STRATUM_BAD_ARGUMENT;
    if (!identity_well_formed(identity)) return VEK_STRATUM_INVALID;
    std::memcpy(session->identity, identity, VEK_STRATUM_IDENTITY_SIZE);
    session->identity_registered = 1;
    return VEK_STRATUM_OK;
}

// The result is the record a zero fill followed by the copies would leave,
// but the inputs are copied before anything is cleared, so they may lie in
// the job itself (a caller revalidating a job from its own fields).
int32_t vek_stratum_job_set(vek_stratum_job *job, const uint8_t *base_id, const uint8_t *job_id,
                            const uint8_t *chain_target, uint64_t header_value,
                            const uint8_t *block, uint64_t block_length) {
    if (job == nullptr || base_id == nullptr || job_id == nullptr || chain_target == nullptr ||
        block == nullptr) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }
    if (block_length == 0) return VEK_STRATUM_INVALID;
    if (block_length > VEK_STRATUM_BLOCK_CAPACITY) return VEK_STRATUM_CAPACITY;

    uint8_t ids[3][kIdSize];
    std::memcpy(ids[0], base_id, kIdSize);
    std::memcpy(ids[1], job_id, kIdSize);
    std::memcpy(ids[2], chain_target, kTargetSize);

    std::memmove(job->block, block, block_length);
    std::memset(job->block + block_length, 0, VEK_STRATUM_BLOCK_CAPACITY - block_length);
    std::memcpy(job->base_id, ids[0], kIdSize);
    std::memcpy(job->job_id, ids[1], kIdSize);
    std::memcpy(job->chain_target, ids[2], kTargetSize);
    job->block_length = block_length;
    job->header_value = header_value;
    job->valid = 1;
    return VEK_STRATUM_OK;
}

// Stages the block in a 1 MiB buffer on this call's stack, so that the job is
// written only once the template is known to build on the tip. Through the
// chain RPC adapter the template operation holds another 1052017 bytes below
// this frame: a refreshing thread needs a stack of a few MiB.
int32_t vek_stratum_job_refresh(vek_stratum_job *job, const vek_chain_ops *ops) {
    if (job == nullptr || ops == nullptr || ops->tip == nullptr || ops->template_ == nullptr) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }

    uint8_t tip_id[kIdSize] = {};
    if (ops->tip(ops->context, tip_id) != 0) return VEK_STRATUM_CHAIN_ERROR;

    uint8_t base_id[kIdSize] = {};
    uint8_t job_id[kIdSize] = {};
    uint8_t chain_target[kTargetSize] = {};
    uint64_t header_value = 0;
    uint64_t block_length = 0;
    uint8_t staging[VEK_STRATUM_BLOCK_CAPACITY];
    int32_t result = ops->template_(ops->context, base_id, job_id, chain_target, &header_value,
                                    staging, VEK_STRATUM_BLOCK_CAPACITY, &block_length);
    if (result == VEK_STRATUM_CAPACITY) return VEK_STRATUM_CAPACITY;
    if (result != 0) return VEK_STRATUM_CHAIN_ERROR;

    // The chain moved between the two calls.
    if (std::memcmp(base_id, tip_id, kIdSize) != 0) return VEK_STRATUM_STALE;

    return vek_stratum_job_set(job, base_id, job_id, chain_target, header_value, staging,
                               block_length);
}

void vek_stratum_job_invalidate(vek_stratum_job *job) {
    if (job != nullptr) job->valid = 0;
}

// The order of the checks is part of the interface: readiness before the
// chain is asked, the tip before the history, and the nonce recorded before
// the chain sees it, so a nonce counts as used whatever the chain answers.
int32_t vek_stratum_submit(vek_stratum_session *session, const vek_stratum_job *job, uint64_t nonce,
                           const vek_chain_ops *ops) {
    if (session == nullptr || job == nullptr || ops == nullptr || ops->tip == nullptr ||
        ops->submit == nullptr) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }
    if (session->subscribed == 0 || job->valid == 0) return VEK_STRATUM_NOT_READY;
    if (session->identity_registered == 0) return VEK_STRATUM_INVALID;

    uint8_t tip_id[kIdSize] = {};
    if (ops->tip(ops->context, tip_id) != 0) return VEK_STRATUM_CHAIN_ERROR;
    if (std::memcmp(job->base_id, tip_id, kIdSize) != 0) return VEK_STRATUM_STALE;

    if (nonce_used(session, nonce)) return VEK_STRATUM_DUPLICATE;
    if (session->nonce_count >= VEK_STRATUM_MAX_NONCES) return VEK_STRATUM_CAPACITY;
    session->nonces[session->nonce_count] = nonce;
    session->nonce_count++;

    return submit_status(ops->submit(ops->context, job->base_id, job->job_id, job->block,
                                     job->block_length, session->identity, nonce));
}
