// The template poll: the fuzzed bytes are a run of chain answers to the
// server's mining-template requests, each handed through the real RPC client
// and the server's own poll (poll_template) into its work, and from there as
// JOBs to a registered miner on a socket pair, tick after tick. Every JOB the
// miner receives must be whole, carry the current job and its block exactly
// as the template holds it, and the work must keep its invariants after
// every answer.
//
// Input: a run of answers, each [kind] [a] [b] [c] [more bytes...]
//   kind bits 0-2  0-3  a template built from a, b, c: base id byte a, job id
//                        byte b, block length 168 + (c * 13), chain target
//                        led by a; kind bit 3 puts the next byte at a block
//                        offset given by the byte after it
//                  4    a raw payload: a is its length, the next a bytes it
//                  5    a node status (a % 13): 0 with an empty payload, 11
//                       the exchange fails, 12 an answer to another request
//                  6    the previous answer again
//                  7    a template whose block is too long to submit back
//                       (1051881 + a % 69 bytes), or when b is odd the
//                       longest block that can be (1051880)
//   kind bit 4     the miner stops reading before this answer: a JOB sent
//                  to it fails and ends its connection, and a new miner joins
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
constexpr size_t kAnswerHeader = 4;
constexpr size_t kMaxAnswers = 64;

// The answer the exchange gives to the next request.
struct chain_answer {
    uint16_t status;  // 0-10 the node's, 11 the exchange fails, 12 out of step
    const uint8_t *payload;
    size_t length;
};
chain_answer answer;

// Room for the largest template and one frame header, built once.
uint8_t *scratch;

int exchange(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
             size_t capacity, size_t *response_length) {
    auto *a = static_cast<chain_answer *>(context);
    if (request_length < kRpcHeaderSize) std::abort();
    if (load_be16(request + kRpcMethodOffset) != VEK_RPC_MINING_TEMPLATE) std::abort();
    if (a->status == 11) return 0;
    size_t payload = a->status == 0 ? a->length : 0;
    if (kRpcHeaderSize + payload > capacity) return 0;  // the transport refuses it unread
    uint64_t id = load_be64(request + kRpcRequestIdOffset);
    fuzz_response_header(response, VEK_RPC_MINING_TEMPLATE, a->status == 12 ? 0 : a->status,
                         a->status == 12 ? id + 1 : id, payload);
    if (payload != 0) std::memcpy(response + kRpcHeaderSize, a->payload, payload);
    *response_length = kRpcHeaderSize + payload;
    return 1;
}

void bind_exchange() {
    vek_rpc_client_init(&server.rpc, &answer, exchange);
}

void setup_once() {
    if (!fuzz_server_first_init(&server)) return;
    server.config.servers =
        static_cast<vek_chain_server *>(std::calloc(2, sizeof(vek_chain_server)));
    server.config.servers[0].host = strdup("127.0.0.1");
    server.config.servers[0].port = 9;
    server.config.servers[1].host = strdup("127.0.0.2");
    server.config.servers[1].port = 9;
    server.config.count = 2;
    scratch = static_cast<uint8_t *>(std::malloc(kRpcMaxPayload));
    if (scratch == nullptr) std::abort();
}

// Builds a well-formed template into scratch; returns its length.
size_t build_template(uint8_t base, uint8_t job, size_t block_length, uint8_t target_lead) {
    std::memset(scratch, 0, kTemplateHeaderSize + kBlockHeaderSize);
    std::memset(scratch + kTemplateBaseIdOffset, base, kIdSize);
    std::memset(scratch + kTemplateJobIdOffset, job, kIdSize);
    store_be32(scratch + kTemplateBlockLengthOffset, static_cast<uint32_t>(block_length));
    uint8_t *block = scratch + kTemplateBlockOffset;
    std::memcpy(block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
    store_be16(block + kBlockVersionOffset, kBlockVersion);
    block[kBlockChainTargetOffset] = target_lead;
    block[kBlockChainTargetOffset + kTargetSize - 1] = 1;
    if (block_length > kBlockHeaderSize) {
        std::memset(block + kBlockHeaderSize, job ^ base, block_length - kBlockHeaderSize);
    }
    return kTemplateHeaderSize + block_length;
}

// The work's invariants: described fully while available, zero otherwise.
void check_work() {
    static const uint8_t zero[kIdSize] = {};
    if (server.work_available) {
        if (server.template_length < kTemplateHeaderSize) std::abort();
        if (load_be32(server.template_ + kTemplateBlockLengthOffset) !=
            server.template_length - kTemplateHeaderSize) {
            std::abort();
        }
        if (server.template_length - kTemplateHeaderSize > kWorkMaxBlock) std::abort();
        if (std::memcmp(server.base_id, server.template_ + kTemplateBaseIdOffset, kIdSize) != 0 ||
            std::memcmp(server.job_id, server.template_ + kTemplateJobIdOffset, kIdSize) != 0) {
            std::abort();
        }
    } else if (server.template_length != 0 || std::memcmp(server.base_id, zero, kIdSize) != 0 ||
               std::memcmp(server.job_id, zero, kIdSize) != 0) {
        std::abort();
    }
}

// The miner's side of the socket pair: reads what the server sent and
// checks it JOB by JOB against the current work.
struct miner {
    int fd = -1;
    uint8_t head[kJobFrameSize];
    size_t head_have = 0;
    size_t block_have = 0;  // bytes of the block after head, checked as they come
    size_t block_length = 0;
};

void drain(miner *m) {
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(m->fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        size_t at = 0;
        size_t got = static_cast<size_t>(n);
        while (at < got) {
            if (m->head_have < kJobFrameSize) {
                size_t take = kJobFrameSize - m->head_have;
                if (take > got - at) take = got - at;
                std::memcpy(m->head + m->head_have, buffer + at, take);
                m->head_have += take;
                at += take;
                if (m->head_have < kJobFrameSize) break;
                if (!frame_header_valid(m->head) || m->head[kFrameTypeOffset] != kFrameTypeJob) {
                    std::abort();
                }
                // A JOB leaves whole before the next poll, so it is the
                // current one.
                if (!server.work_available ||
                    std::memcmp(m->head + kJobIdOffset, server.job_id, kIdSize) != 0) {
                    std::abort();
                }
                m->block_length = load_be32(m->head + kJobBlockLengthOffset);
                if (m->block_length != server.template_length - kTemplateHeaderSize) std::abort();
                m->block_have = 0;
            }
            size_t take = m->block_length - m->block_have;
            if (take > got - at) take = got - at;
            if (std::memcmp(buffer + at, server.template_ + kTemplateBlockOffset + m->block_have,
                            take) != 0) {
                std::abort();
            }
            m->block_have += take;
            at += take;
            if (m->block_have == m->block_length) m->head_have = 0;
        }
    }
}

// A registered miner with no job yet, on a fresh socket pair.
void join(miner *m) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair) == -1) std::abort();
    auto *client = static_cast<vek_stratum_client *>(std::calloc(1, sizeof(vek_stratum_client)));
    if (client == nullptr) std::abort();
    client->fd = pair[0];
    std::memcpy(client->address, "vek0_", 5);
    std::memset(client->address + 5, 'a', kAddressSize - 5);
    client->registered = 1;
    server.clients = client;
    server.client_count = 1;
    m->fd = pair[1];
    m->head_have = 0;
}

void leave(miner *m) {
    if (server.clients != nullptr) client_remove(&server, server.clients, nullptr);
    if (server.client_count != 0) std::abort();
    if (m->fd != -1) close(m->fd);
    m->fd = -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    setup_once();
    chain_transport_select(&server, 0);
    bind_exchange();
    server.poll_count = 0;
    check_work();

    miner m;
    join(&m);
    chain_answer previous = {5, nullptr, 0};
    for (size_t answers = 0; size >= kAnswerHeader && answers < kMaxAnswers; answers++) {
        const uint8_t kind = data[0];
        const uint8_t a = data[1];
        const uint8_t b = data[2];
        const uint8_t c = data[3];
        data += kAnswerHeader;
        size -= kAnswerHeader;
        chain_answer next = {0, scratch, 0};
        switch (kind & 7) {
            case 4: {
                size_t length = a < size ? a : size;
                std::memcpy(scratch, data, length);
                next.length = length;
                data += length;
                size -= length;
                break;
            }
            case 5:
                next.status = static_cast<uint16_t>(a % 13);
                break;
            case 6:
                next = previous;
                break;
            case 7:
                next.length = build_template(
                    a, b, (b & 1) != 0 ? kWorkMaxBlock : kWorkMaxBlock + 1 + a % 69, 0x08);
                break;
            default:
                next.length = build_template(a, b, kBlockHeaderSize + size_t{c} * 13, a >> 1);
                if ((kind & 8) != 0 && size >= 2) {
                    scratch[kTemplateBlockOffset + data[1] % (next.length - kTemplateBlockOffset)] =
                        data[0];
                    data += 2;
                    size -= 2;
                }
                break;
        }
        answer = next;
        previous = next;
        if ((kind & 16) != 0) shutdown(m.fd, SHUT_RD);

        // Each poll starts a tick of its own, inside its chain budget.
        server.now_ms = static_cast<uint64_t>(socket_now_ms());
        poll_template(&server);
        // A transport failure selects the next node, which rebinds the
        // client to the real transport: bind the fuzzed node again.
        bind_exchange();
        check_work();
        drain(&m);
        send_pending_jobs(&server);
        drain(&m);
        check_work();
        if (server.clients == nullptr) {
            // A JOB could not be sent: the server let the miner go.
            if (server.client_count != 0) std::abort();
            close(m.fd);
            m.fd = -1;
            join(&m);
        }
    }
    leave(&m);
    clear_work(&server);
    return 0;
}
