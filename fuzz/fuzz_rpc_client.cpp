// The chain RPC client's response checks through a fake exchange: the
// fuzzed bytes are the node's whole response frame. The first input byte
// picks the method, the room the caller gives and how the exchange behaves;
// the second is a small capacity. The client's contract is checked beside
// the sanitizers: a refusal leaves the caller's buffer untouched with a
// length of 0, and an accepted reply is exactly the frame's payload and
// obeys the method's own rule (fixed size, or a whole template).
//
// Input: [selector] [capacity] [response frame ...]
//   selector bits 0-1  method: info, mining template, submit work, submit share
//            bit  2    the exchange fails (transport error)
//            bit  3    the exchange reports the frame's full length even when
//                      it is longer than the room it was given
//            bits 4-6  room: 0-3 the method's natural size (for a template a
//                      generous 8 KiB, more than any input), 4-5 the capacity
//                      byte, 6 none (null buffer), 7 the largest payload (the
//                      server's room, rare: each call then moves 1 MiB)
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_wire.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGenerousTemplateRoom = 8192;
constexpr uint16_t kMethods[] = {VEK_RPC_INFO, VEK_RPC_MINING_TEMPLATE, VEK_RPC_SUBMIT_WORK,
                                 VEK_RPC_SUBMIT_SHARE};

struct fake_exchange {
    const uint8_t *frame;
    size_t frame_size;
    bool fail;
    bool report_full_length;
    uint16_t method;
    size_t calls;
    size_t delivered; /* the length the exchange reported */
};

// Checks the request the client sends, then hands back the fuzzed frame.
int exchange(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
             size_t capacity, size_t *response_length) {
    auto *fake = static_cast<fake_exchange *>(context);
    fake->calls++;
    if (request_length < kRpcHeaderSize ||
        std::memcmp(request + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic) != 0 ||
        load_be16(request + kRpcVersionOffset) != kRpcVersion ||
        load_be16(request + kRpcKindOffset) != kRpcKindRequest ||
        load_be16(request + kRpcMethodOffset) != fake->method ||
        load_be16(request + kRpcStatusOffset) != 0 ||
        load_be64(request + kRpcRequestIdOffset) != 1 ||
        load_be32(request + kRpcPayloadLengthOffset) != request_length - kRpcHeaderSize) {
        std::abort();
    }
    if (fake->fail) return 0;
    size_t copied = fake->frame_size < capacity ? fake->frame_size : capacity;
    if (copied > 0) std::memcpy(response, fake->frame, copied);
    *response_length = fake->report_full_length ? fake->frame_size : copied;
    fake->delivered = *response_length;
    return 1;
}

uint8_t room[kRpcMaxPayload];

size_t natural_size(uint16_t method) {
    switch (method) {
        case VEK_RPC_INFO:
            return kInfoReplySize;
        case VEK_RPC_SUBMIT_WORK:
            return kWorkReplySize;
        case VEK_RPC_SUBMIT_SHARE:
            return kShareReplySize;
        default:
            return kGenerousTemplateRoom;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    uint8_t selector = data[0];
    uint16_t method = kMethods[selector & 3];
    fake_exchange fake = {data + 2, size - 2, (selector & 4) != 0, (selector & 8) != 0, method,
                          0,        0};

    size_t capacity = natural_size(method);
    uint8_t *response = room;
    switch ((selector >> 4) & 7) {
        case 4:
        case 5:
            capacity = data[1];
            break;
        case 6:
            capacity = 0;
            response = nullptr;
            break;
        case 7:
            capacity = kRpcMaxPayload;
            break;
        default:
            break;
    }
    // Only the bytes a reply could reach are marked and checked.
    size_t marked = capacity < size + 64 ? capacity : size + 64;
    if (response != nullptr) std::memset(room, kSentinel, marked);

    vek_rpc_client client;
    vek_rpc_client_init(&client, &fake, exchange);
    size_t length = 12345;
    unsigned status = 0;
    uint8_t payload[kWorkBlockOffset + kBlockHeaderSize] = {};
    switch (method) {
        case VEK_RPC_INFO:
            status = vek_rpc_client_info(&client, response, capacity, &length);
            break;
        case VEK_RPC_MINING_TEMPLATE:
            status = vek_rpc_client_mining_template(&client, response, capacity, &length);
            break;
        case VEK_RPC_SUBMIT_WORK:
            status = vek_rpc_client_submit_work(&client, payload, sizeof payload, response,
                                                capacity, &length);
            break;
        case VEK_RPC_SUBMIT_SHARE:
            // The share reply has a fixed room of its own: 32 bytes.
            capacity = kShareReplySize;
            response = room;
            marked = capacity;
            std::memset(room, kSentinel, marked);
            status = vek_rpc_client_submit_share(&client, payload, kSharePayloadSize, response);
            length = status == VEK_RPC_OK ? kShareReplySize : 0;
            break;
    }

    if (fake.calls != 1 || status > VEK_RPC_TRANSPORT) std::abort();
    if (fake.fail && status != VEK_RPC_TRANSPORT) std::abort();
    if (status != VEK_RPC_OK) {
        if (length != 0) std::abort();
        for (size_t i = 0; response != nullptr && i < marked; i++) {
            if (room[i] != kSentinel) std::abort();
        }
        return 0;
    }
    // Accepted: the payload of the frame as delivered, which fitted the room.
    if (length > capacity || fake.delivered != kRpcHeaderSize + length) std::abort();
    if (length > 0 && std::memcmp(response, fake.frame + kRpcHeaderSize, length) != 0) std::abort();
    if (method != VEK_RPC_MINING_TEMPLATE && method != VEK_RPC_SUBMIT_SHARE &&
        length != natural_size(method)) {
        std::abort();
    }
    if (method == VEK_RPC_SUBMIT_SHARE && length != kShareReplySize) std::abort();
    if (method == VEK_RPC_MINING_TEMPLATE) {
        if (length < kTemplateMinSize ||
            load_be32(response + kTemplateBlockLengthOffset) != length - kTemplateHeaderSize ||
            std::memcmp(response + kTemplateBlockOffset, kBlockMagic, sizeof kBlockMagic) != 0) {
            std::abort();
        }
    }
    return 0;
}
