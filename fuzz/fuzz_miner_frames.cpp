// The miner frame service path: the fuzzed bytes are what one miner
// connection sends, fed through a socket pair into the server's own receive
// path (service_clients) in chunks, across as many ticks as there are
// chunks. Work is present, so ADDRESS frames get a JOB and SUBMITs for the
// current job reach classification and, when they qualify, the chain RPC
// client, whose exchange answers from the input. Everything the server
// writes back must be whole, well-formed JOB and RESULT frames.
//
// Input: [work] [chain answer] [chunk] [miner bytes ...]
//   work          bits 0-1  chain target: easy (nearly every nonce is a
//                           block), mixed (shares and blocks), hard (every
//                           nonce above the share target), unusable (2^255)
//                 bit  2    the template's block length disagrees with it
//                 bit  3    the chain target is zero
//                 bit  4    after the first chunk the miner reads nothing more:
//                           every later send fails
//                 bit  5    every other tick has spent its chain budget: proofs
//                           for the node wait, with what follows them, for the
//                           next tick
//   chain answer  0-10 that node status (0 with a reply of the right size),
//                 11 the exchange fails, 12 a response to another request
//   chunk         1 + this many bytes are delivered per tick
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "vek_layout.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

namespace {

vek_stratum_server server;
constexpr size_t kBlockLength = kBlockHeaderSize + 32;
constexpr size_t kTemplateLength = kTemplateHeaderSize + kBlockLength;
constexpr size_t kHeaderBytes = 3;

struct chain_answer {
    uint8_t status;
};
chain_answer answer;

// A well-formed response to the request, or a failed or out-of-step one.
int exchange(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
             size_t capacity, size_t *response_length) {
    auto *a = static_cast<chain_answer *>(context);
    if (request_length < kRpcHeaderSize) std::abort();
    if (a->status == 11) return 0;
    uint16_t method = load_be16(request + kRpcMethodOffset);
    size_t payload = 0;
    if (a->status == 0) {
        payload = method == VEK_RPC_SUBMIT_SHARE ? kShareReplySize : kWorkReplySize;
    }
    if (kRpcHeaderSize + payload > capacity) std::abort();
    std::memset(response, 0x5A, kRpcHeaderSize + payload);
    uint64_t id = load_be64(request + kRpcRequestIdOffset);
    fuzz_response_header(response, method, a->status == 12 ? 0 : a->status,
                         a->status == 12 ? id + 1 : id, payload);
    *response_length = kRpcHeaderSize + payload;
    return 1;
}

void setup_once() {
    if (!fuzz_server_first_init(&server)) return;
    server.config.servers =
        static_cast<vek_chain_server *>(std::calloc(1, sizeof(vek_chain_server)));
    server.config.servers[0].host = strdup("127.0.0.1");
    server.config.servers[0].port = 9;
    server.config.count = 1;
    chain_transport_select(&server, 0);
}

void set_work(uint8_t work) {
    uint8_t *t = server.template_;
    std::memset(t, 0, kTemplateLength);
    std::memset(t + kTemplateBaseIdOffset, 0x11, kIdSize);
    std::memset(t + kTemplateJobIdOffset, 0x22, kIdSize);
    store_be32(t + kTemplateBlockLengthOffset,
               static_cast<uint32_t>((work & 4) != 0 ? kBlockLength + 1 : kBlockLength));
    uint8_t *block = t + kTemplateBlockOffset;
    std::memcpy(block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
    store_be16(block + kBlockVersionOffset, kBlockVersion);
    uint8_t *target = block + kBlockChainTargetOffset;
    switch (work & 3) {
        case 0:
            std::memset(target, 0xff, kTargetSize);
            target[0] = 0x7f;
            break;
        case 1:
            target[0] = 0x08;
            break;
        case 2:
            target[3] = 0x01;
            break;
        case 3:
            target[0] = 0x80;
            break;
    }
    if ((work & 8) != 0) std::memset(target, 0, kTargetSize);
    server.template_length = kTemplateLength;
    std::memcpy(server.base_id, t + kTemplateBaseIdOffset, kIdSize);
    std::memcpy(server.job_id, t + kTemplateJobIdOffset, kIdSize);
    server.work_available = 1;
    server.chain_connected = 1;
    if (server.chain_index != 0) chain_transport_select(&server, 0);
    vek_rpc_client_init(&server.rpc, &answer, exchange);
}

// Reads everything the server wrote and checks it frame by frame. `pending`
// carries a frame split across reads.
struct outbound {
    uint8_t bytes[65536];
    size_t held = 0;
};

void check_outbound(int fd, outbound *out) {
    for (;;) {
        ssize_t n = recv(fd, out->bytes + out->held, sizeof out->bytes - out->held, 0);
        if (n <= 0) break;
        out->held += static_cast<size_t>(n);
    }
    size_t at = 0;
    while (out->held - at >= kFrameHeaderSize) {
        const uint8_t *frame = out->bytes + at;
        if (!frame_header_valid(frame)) std::abort();
        size_t frame_size = 0;
        if (frame[kFrameTypeOffset] == kFrameTypeResult) {
            if (out->held - at < kResultFrameSize) break;
            if (load_be32(frame + kResultStatusOffset) > 4) std::abort();
            frame_size = kResultFrameSize;
        } else if (frame[kFrameTypeOffset] == kFrameTypeJob) {
            if (out->held - at < kJobFrameSize) break;
            if (std::memcmp(frame + kJobIdOffset, server.template_ + kTemplateJobIdOffset,
                            kIdSize) != 0) {
                std::abort();
            }
            frame_size = kJobFrameSize + load_be32(frame + kJobBlockLengthOffset);
            if (out->held - at < frame_size) break;
        } else {
            std::abort();
        }
        at += frame_size;
    }
    std::memmove(out->bytes, out->bytes + at, out->held - at);
    out->held -= at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < kHeaderBytes) return 0;
    setup_once();
    const uint8_t work = data[0];
    set_work(work);
    answer.status = static_cast<uint8_t>(data[1] % 13);
    size_t chunk = 1 + static_cast<size_t>(data[2]);
    data += kHeaderBytes;
    size -= kHeaderBytes;

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == -1) std::abort();
    auto *client = static_cast<vek_stratum_client *>(std::calloc(1, sizeof(vek_stratum_client)));
    client->fd = pair[0];
    server.clients = client;
    server.client_count = 1;

    static outbound out;
    out.held = 0;
    bool spent = false;
    for (size_t at = 0; at < size && server.clients != nullptr; at += chunk) {
        size_t n = size - at < chunk ? size - at : chunk;
        if (send(pair[1], data + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) std::abort();
        spent = (work & 32) != 0 && !spent;
        server.now_ms = static_cast<uint64_t>(socket_now_ms() - (spent ? kChainBudgetMs : 0));
        service_clients(&server);
        check_outbound(pair[1], &out);
        if (at == 0 && (work & 16) != 0) shutdown(pair[1], SHUT_RD);
    }
    // The miner hangs up; the server notices on its next read, once it has
    // handed on what it held.
    server.now_ms = static_cast<uint64_t>(socket_now_ms());
    if (server.clients != nullptr) {
        shutdown(pair[1], SHUT_WR);
        service_clients(&server);
        check_outbound(pair[1], &out);
    }
    if (server.clients != nullptr) client_remove(&server, server.clients, nullptr);
    if (server.client_count != 0) std::abort();
    close(pair[1]);
    return 0;
}
