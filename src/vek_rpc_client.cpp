// Chain RPC client: one request frame out, one response frame back, checked
// field by field before a single byte reaches the caller.
#include "vek_rpc_client.h"

#include <cstdlib>
#include <cstring>

#include "vek_layout.h"
#include "vek_wire.h"

static_assert(VEK_RPC_MAX_PAYLOAD == kRpcMaxPayload);

// Size of a successful reply, for the methods whose reply has one fixed size.
// The template is checked by template_ok instead; any other method has no
// rule of its own.
namespace {
struct reply_size_rule {
    uint16_t method;
    size_t size;
};
}  // namespace
static constexpr reply_size_rule kReplySizes[] = {
    {VEK_RPC_INFO, kInfoReplySize},
    {VEK_RPC_SUBMIT_WORK, kWorkReplySize},
    {VEK_RPC_SUBMIT_SHARE, kShareReplySize},
};

// A submit-work payload holds at least its fixed part, everything before the
// block (the node judges the block itself).
static constexpr size_t kWorkPayloadMinSize = kWorkBlockOffset;

static bool reply_size_ok(uint16_t method, size_t length) {
    for (const reply_size_rule &rule : kReplySizes) {
        if (rule.method == method) return rule.size == length;
    }
    return true;
}

// A template must meet the template rule and open its block with the block
// magic and version; everything after the client relies on these.
static bool template_ok(const uint8_t *payload, size_t length) {
    TemplateView view = {};
    if (template_parse(payload, length, &view) != TemplateCheck::kOk) return false;
    if (memcmp(view.block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic) != 0) return false;
    return load_be16(view.block + kBlockVersionOffset) == kBlockVersion;
}

// Ids run 1, 2, ... and wrap from the largest value to 1: 0 is never sent.
// The counter moves before the exchange, whatever its outcome.
static uint64_t take_request_id(vek_rpc_client *client) {
    if (client->next_request_id == 0) {
        client->next_request_id = 2;
        return 1;
    }
    return client->next_request_id++;
}

static void write_request(uint8_t *frame, uint16_t method, uint64_t id, const uint8_t *payload,
                          size_t payload_length) {
    memcpy(frame + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic);
    store_be16(frame + kRpcVersionOffset, kRpcVersion);
    store_be16(frame + kRpcKindOffset, kRpcKindRequest);
    store_be16(frame + kRpcMethodOffset, method);
    store_be16(frame + kRpcStatusOffset, 0);
    store_be64(frame + kRpcRequestIdOffset, id);
    // Below the payload limit, so the length always fits 32 bits.
    store_be32(frame + kRpcPayloadLengthOffset, static_cast<uint32_t>(payload_length));
    if (payload_length > 0) memcpy(frame + kRpcHeaderSize, payload, payload_length);
}

// Checks one received response frame against the request it answers. The
// order of the checks is part of the contract: the first failure decides.
// Copies the payload out only when everything holds.
static unsigned check_response(const uint8_t *frame, size_t received, uint16_t method, uint64_t id,
                               uint8_t *response, size_t capacity, size_t *response_length) {
    if (received < kRpcHeaderSize || received > kRpcHeaderSize + capacity) return VEK_RPC_INVALID;
    if (memcmp(frame + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic) != 0) return VEK_RPC_INVALID;
    if (load_be16(frame + kRpcVersionOffset) != kRpcVersion) return VEK_RPC_INVALID;
    if (load_be16(frame + kRpcKindOffset) != kRpcKindResponse) return VEK_RPC_INVALID;
    if (load_be16(frame + kRpcMethodOffset) != method) return VEK_RPC_INVALID;
    if (load_be64(frame + kRpcRequestIdOffset) != id) return VEK_RPC_INVALID;
    size_t payload_length = received - kRpcHeaderSize;
    if (load_be32(frame + kRpcPayloadLengthOffset) != payload_length) return VEK_RPC_INVALID;

    // A refusal is a bare status; a status with a payload, or one the node
    // may not use, is a malformed answer.
    unsigned status = load_be16(frame + kRpcStatusOffset);
    if (status != VEK_RPC_OK) {
        if (payload_length > 0 || status > kRpcHighestNodeStatus) return VEK_RPC_INVALID;
        return status;
    }

    const uint8_t *payload = frame + kRpcHeaderSize;
    if (payload_length > capacity) return VEK_RPC_CAPACITY;
    if (payload_length > 0 && response == nullptr) return VEK_RPC_CAPACITY;
    if (!reply_size_ok(method, payload_length)) return VEK_RPC_INVALID;
    if (method == VEK_RPC_MINING_TEMPLATE && !template_ok(payload, payload_length)) {
        return VEK_RPC_INVALID;
    }
    if (payload_length > 0) memcpy(response, payload, payload_length);
    *response_length = payload_length;
    return VEK_RPC_OK;
}

// Does the whole work of every method. Both frames live only for the call.
static unsigned call(vek_rpc_client *client, uint16_t method, const uint8_t *payload,
                     size_t payload_length, uint8_t *response, size_t capacity,
                     size_t *response_length) {
    if (response_length != nullptr) *response_length = 0;
    if (client == nullptr || client->exchange == nullptr || response_length == nullptr) {
        return VEK_RPC_INVALID;
    }
    if (payload_length > kRpcMaxPayload || capacity > kRpcMaxPayload) return VEK_RPC_INVALID;
    if (payload_length > 0 && payload == nullptr) return VEK_RPC_INVALID;

    size_t request_size = kRpcHeaderSize + payload_length;
    size_t response_size = kRpcHeaderSize + capacity;
    uint8_t *request = static_cast<uint8_t *>(malloc(request_size));
    uint8_t *frame = static_cast<uint8_t *>(malloc(response_size));
    if (request == nullptr || frame == nullptr) {
        free(request);
        free(frame);
        return VEK_RPC_CAPACITY;
    }

    uint64_t id = take_request_id(client);
    write_request(request, method, id, payload, payload_length);

    size_t received = 0;
    unsigned result;
    if (client->exchange(client->transport, request, request_size, frame, response_size,
                         &received) == 0) {
        result = VEK_RPC_TRANSPORT;
    } else {
        result = check_response(frame, received, method, id, response, capacity, response_length);
    }
    free(request);
    free(frame);
    return result;
}

void vek_rpc_client_init(vek_rpc_client *client, void *transport, vek_rpc_exchange_fn exchange) {
    if (client == nullptr) return;
    client->transport = transport;
    client->exchange = exchange;
    client->next_request_id = 1;
}

unsigned vek_rpc_client_info(vek_rpc_client *client, uint8_t *response, size_t capacity,
                             size_t *response_length) {
    return call(client, VEK_RPC_INFO, nullptr, 0, response, capacity, response_length);
}

unsigned vek_rpc_client_mining_template(vek_rpc_client *client, uint8_t *response, size_t capacity,
                                        size_t *response_length) {
    return call(client, VEK_RPC_MINING_TEMPLATE, nullptr, 0, response, capacity, response_length);
}

unsigned vek_rpc_client_submit_work(vek_rpc_client *client, const uint8_t *payload,
                                    size_t payload_length, uint8_t *response, size_t capacity,
                                    size_t *response_length) {
    if (payload_length < kWorkPayloadMinSize) {
        if (response_length != nullptr) *response_length = 0;
        return VEK_RPC_INVALID;
    }
    return call(client, VEK_RPC_SUBMIT_WORK, payload, payload_length, response, capacity,
                response_length);
}

unsigned vek_rpc_client_submit_share(vek_rpc_client *client, const uint8_t *payload,
                                     size_t payload_length, uint8_t *response) {
    if (payload_length != kSharePayloadSize || payload == nullptr || response == nullptr) {
        return VEK_RPC_INVALID;
    }
    size_t length = 0;
    unsigned status = call(client, VEK_RPC_SUBMIT_SHARE, payload, payload_length, response,
                           kShareReplySize, &length);
    if (status == VEK_RPC_OK && length != kShareReplySize) return VEK_RPC_INVALID;
    return status;
}
