// Chain RPC adapter: the three chain operations of a session, over the chain
// RPC client.
//
// The node has no request for the tip alone, so the tip operation fetches a
// whole mining template and keeps its base id. Each operation holds one
// buffer of the largest RPC payload (1052017 bytes) on the calling thread's
// stack for the length of the call; the adapter itself allocates nothing.
#include "vek_chain_rpc_adapter.h"

#include <cstring>

#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_wire.h"

namespace {

static_assert(kWorkBlockOffset + kWorkMaxBlock == kRpcMaxPayload);
// The block length field is written as a 32-bit number.
static_assert(kWorkMaxBlock < (uint64_t{1} << 24));

// A zero status never gets here: the reply is used instead.
int32_t session_status(unsigned rpc_status) {
    return chain_answer(rpc_status).session;
}

vek_rpc_client *client_of(void *context) {
    if (context == nullptr) return nullptr;
    return static_cast<vek_chain_rpc_adapter *>(context)->rpc;
}

// Fetches a mining template into reply, which holds kRpcMaxPayload bytes,
// and describes it in *view. The client has already held the template to the
// template rule; it is judged again here because every read below depends
// on it.
int32_t fetch_template(vek_rpc_client *rpc, uint8_t *reply, TemplateView *view) {
    size_t length = 0;
    unsigned status = vek_rpc_client_mining_template(rpc, reply, kRpcMaxPayload, &length);
    if (status != VEK_RPC_OK) return session_status(status);
    if (template_parse(reply, length, view) != TemplateCheck::kOk) return VEK_STRATUM_INVALID;
    return VEK_STRATUM_OK;
}

}  // namespace

// C language linkage, so that their types are exactly those of the table's
// slots.
extern "C" {

static int32_t rpc_tip(void *context, uint8_t *tip_id) {
    vek_rpc_client *rpc = client_of(context);
    if (rpc == nullptr || tip_id == nullptr) return VEK_STRATUM_BAD_ARGUMENT;

    uint8_t reply[kRpcMaxPayload];
    TemplateView view = {};
    int32_t status = fetch_template(rpc, reply, &view);
    if (status != VEK_STRATUM_OK) return status;
    std::memcpy(tip_id, view.base_id, kIdSize);
    return VEK_STRATUM_OK;
}

// Nothing but *block_length (zeroed first, whatever else is wrong) is written
// unless the template fits the caller and its block fits a submit-work
// payload.
static int32_t rpc_template(void *context, uint8_t *base_id, uint8_t *job_id, uint8_t *chain_target,
                            uint64_t *header_value, uint8_t *block, uint64_t block_capacity,
                            uint64_t *block_length) {
    if (block_length != nullptr) *block_length = 0;
    vek_rpc_client *rpc = client_of(context);
    if (rpc == nullptr || base_id == nullptr || job_id == nullptr || chain_target == nullptr ||
        header_value == nullptr || block == nullptr || block_length == nullptr) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }

    uint8_t reply[kRpcMaxPayload];
    TemplateView view = {};
    int32_t status = fetch_template(rpc, reply, &view);
    if (status != VEK_STRATUM_OK) return status;
    // A block found on this template could never be submitted back in one
    // payload, so it is as unusable as a malformed template, whatever room
    // the caller has: the node's fault, not the caller's.
    if (view.block_length > kWorkMaxBlock) return VEK_STRATUM_INVALID;
    if (block_capacity < view.block_length) return VEK_STRATUM_CAPACITY;

    std::memcpy(base_id, view.base_id, kIdSize);
    std::memcpy(job_id, view.job_id, kIdSize);
    std::memcpy(block, view.block, view.block_length);
    std::memcpy(chain_target, view.chain_target, kTargetSize);
    *header_value = load_be64(view.block + kBlockHeaderValueOffset);
    *block_length = view.block_length;
    return VEK_STRATUM_OK;
}

// Builds the submit-work payload from the job's own ids and block, with the
// nonce written over the block's nonce field. Blocks shorter than a header
// or too long for one payload are refused before anything is sent.
static int32_t rpc_submit(void *context, const uint8_t *base_id, const uint8_t *job_id,
                          const uint8_t *block, uint64_t block_length, const uint8_t *identity,
                          uint64_t nonce) {
    vek_rpc_client *rpc = client_of(context);
    if (rpc == nullptr || base_id == nullptr || job_id == nullptr || block == nullptr ||
        identity == nullptr) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }
    if (block_length < kBlockHeaderSize || block_length > kWorkMaxBlock) {
        return VEK_STRATUM_BAD_ARGUMENT;
    }

    uint8_t payload[kRpcMaxPayload];
    size_t payload_length = write_work_payload(payload, base_id, job_id, identity, block,
                                               static_cast<uint32_t>(block_length), nonce);

    uint8_t reply[kWorkReplySize];
    size_t reply_length = 0;
    unsigned status = vek_rpc_client_submit_work(rpc, payload, payload_length, reply, sizeof reply,
                                                 &reply_length);
    if (status != VEK_RPC_OK) return session_status(status);
    return reply_length == kWorkReplySize ? VEK_STRATUM_OK : VEK_STRATUM_INVALID;
}

}  // extern "C"

void vek_chain_rpc_adapter_init(vek_chain_rpc_adapter *adapter, vek_rpc_client *rpc) {
    if (adapter != nullptr) adapter->rpc = rpc;
}

// The adapter is stored even when null; every operation then answers 1.
void vek_chain_rpc_adapter_bind(vek_chain_rpc_adapter *adapter, vek_chain_ops *ops) {
    if (ops == nullptr) return;
    ops->context = adapter;
    ops->tip = rpc_tip;
    ops->template_ = rpc_template;
    ops->submit = rpc_submit;
}
