/*
 * Turns a checked request frame into a complete response frame held in memory, leaving all socket
 * work to the caller. The server checks the header as soon as it has arrived, sizes its buffer
 * from the announced payload length, and parses and answers once the whole frame is in. Answering
 * either reports a forced status or passes the request to the chain, and both paths end in the
 * same frame writer. No state is kept here between calls; what lasts lives in the chain.
 */
#include "devnode_rpc.h"

#include <cstring>
#include <new>

#include "devnode_log.h"
#include "vek_rpc_client.h"
#include "vek_wire.h"

// The method is not checked here: an unknown one still gets a response, while a header refused
// here makes the server close the connection.
const char *devnode_rpc_check_header(const uint8_t header[kRpcHeaderSize]) {
    if (std::memcmp(header + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic) != 0) {
        return "bad magic";
    }
    if (load_be16(header + kRpcVersionOffset) != kRpcVersion) {
        return "bad version";
    }
    if (load_be16(header + kRpcKindOffset) != kRpcKindRequest) {
        return "not a request";
    }
    if (load_be16(header + kRpcStatusOffset) != 0) {
        return "non-zero status in a request";
    }
    // The server grows its receive buffer by this length, so the limit must hold before any
    // payload is read.
    if (load_be32(header + kRpcPayloadLengthOffset) > kRpcMaxPayload) {
        return "payload over the limit";
    }
    return nullptr;
}

size_t devnode_rpc_payload_length(const uint8_t header[kRpcHeaderSize]) {
    return load_be32(header + kRpcPayloadLengthOffset);
}

devnode_request devnode_rpc_parse(const uint8_t *frame) {
    devnode_request request;
    request.method = load_be16(frame + kRpcMethodOffset);
    request.id = load_be64(frame + kRpcRequestIdOffset);
    // Borrowed, not copied: the frame buffer must stay unchanged until the request has been
    // answered.
    request.payload = frame + kRpcHeaderSize;
    request.payload_length = devnode_rpc_payload_length(frame);
    return request;
}

static bool write_frame(const devnode_request &request, unsigned status, const uint8_t *payload,
                        size_t length, std::vector<uint8_t> *out) {
    try {
        out->resize(kRpcHeaderSize + length);
    } catch (const std::bad_alloc &) {
        return false;
    }
    uint8_t *frame = out->data();
    std::memcpy(frame + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic);
    store_be16(frame + kRpcVersionOffset, kRpcVersion);
    store_be16(frame + kRpcKindOffset, kRpcKindResponse);
    store_be16(frame + kRpcMethodOffset, request.method);
    store_be16(frame + kRpcStatusOffset, static_cast<uint16_t>(status));
    store_be64(frame + kRpcRequestIdOffset, request.id);
    store_be32(frame + kRpcPayloadLengthOffset, static_cast<uint32_t>(length));
    // Answers without a payload pass a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (length > 0) {
        std::memcpy(frame + kRpcHeaderSize, payload, length);
    }
    return true;
}

// Info and template requests carry nothing; a payload means a confused client.
static bool refuse_payload(const devnode_request &request) {
    if (request.payload_length == 0) {
        return false;
    }
    devnode_log("REQUEST method 0x%04x with a %zu-byte payload: status %u.", request.method,
                request.payload_length, VEK_RPC_INVALID);
    return true;
}

bool devnode_rpc_answer(devnode_chain *chain, const devnode_request &request,
                        unsigned forced_status, uint64_t requests, std::vector<uint8_t> *out) {
    // Decided before the chain is touched, so a share answered this way is neither judged nor
    // recorded, and sending it again is no duplicate.
    if (forced_status != 0) {
        return write_frame(request, forced_status, nullptr, 0, out);
    }
    switch (request.method) {
        case VEK_RPC_INFO: {
            if (refuse_payload(request)) {
                return write_frame(request, VEK_RPC_INVALID, nullptr, 0, out);
            }
            uint8_t info[kInfoReplySize];
            devnode_chain_info(chain, requests, info);
            return write_frame(request, VEK_RPC_OK, info, sizeof info, out);
        }
        case VEK_RPC_MINING_TEMPLATE: {
            if (refuse_payload(request)) {
                return write_frame(request, VEK_RPC_INVALID, nullptr, 0, out);
            }
            // The frame gets its own copy, so spoiling the answer afterwards leaves the chain's
            // template as it was.
            const std::vector<uint8_t> &bytes = devnode_chain_serve_template(chain);
            return write_frame(request, VEK_RPC_OK, bytes.data(), bytes.size(), out);
        }
        case VEK_RPC_SUBMIT_WORK: {
            uint8_t reply[kWorkReplySize];
            unsigned status =
                devnode_chain_submit_work(chain, request.payload, request.payload_length, reply);
            // The reply is filled in only on success; after a refusal it is uninitialised, so a
            // stale block, for example, is answered with the header alone.
            return write_frame(request, status, reply, status == VEK_RPC_OK ? sizeof reply : 0,
                               out);
        }
        case VEK_RPC_SUBMIT_SHARE: {
            uint8_t reply[kShareReplySize];
            unsigned status =
                devnode_chain_submit_share(chain, request.payload, request.payload_length, reply);
            return write_frame(request, status, reply, status == VEK_RPC_OK ? sizeof reply : 0,
                               out);
        }
        default:
            devnode_log("REQUEST unknown method 0x%04x: status %u.", request.method,
                        VEK_RPC_INVALID);
            return write_frame(request, VEK_RPC_INVALID, nullptr, 0, out);
    }
}
