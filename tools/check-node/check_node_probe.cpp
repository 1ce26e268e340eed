// The watched exchange and the reading of a refused answer.
#include "check_node_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "vek_layout.h"
#include "vek_wire.h"

namespace {

// Sits between the RPC client and the transport, recording each exchange, and explains from such a
// record why an answer is refused. node_probe_init installs watched_exchange as the client's
// exchange function with the probe as its context; each call forwards to the transport and appends
// to probe->exchanges. malformed_reason reads one record and passes a successful template on to
// template_reason. local_port gives 0 for a missing socket, a failed getsockname or an address
// family other than IPv4 and IPv6.
uint16_t local_port(int fd) {
    if (fd == -1) return 0;
    sockaddr_storage address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == -1) return 0;
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    }
    return 0;
}

// The exchange function the client calls: the server's transport, timed and
// recorded.
int watched_exchange(void *context, const uint8_t *request, size_t request_length,
                     uint8_t *response, size_t capacity, size_t *response_length) {
    auto *probe = static_cast<node_probe *>(context);
    probe_exchange exchange;
    // A request too short for a header leaves method and request_id at 0 instead of being read
    // past its end.
    if (request_length >= kRpcHeaderSize) {
        exchange.method = load_be16(request + kRpcMethodOffset);
        exchange.request_id = load_be64(request + kRpcRequestIdOffset);
    }
    // Taken before the call, since the transport may close or replace its socket during it; a
    // different nonzero port afterwards shows a new connection.
    exchange.port_before = local_port(probe->transport.fd);
    auto start = std::chrono::steady_clock::now();
    int answered = vek_rpc_linux_exchange(&probe->transport, request, request_length, response,
                                          capacity, response_length);
    std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    exchange.elapsed_ms = elapsed.count();
    exchange.answered = answered != 0;
    // The response buffer is the caller's, so the bytes are copied, and *response_length is read
    // only when the transport reports an answer. A failed exchange is still recorded, with an
    // empty frame.
    if (exchange.answered) exchange.frame.assign(response, response + *response_length);
    exchange.port_after = local_port(probe->transport.fd);
    probe->exchanges.push_back(std::move(exchange));
    return answered;
}

// The parameters are unsigned long long so that the integers passed are converted to what %llu and
// %04llx expect. A format with one number ignores b, and snprintf cuts a line at 159 characters.
std::string text(const char *format, unsigned long long a, unsigned long long b = 0) {
    char line[160];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

// What a template breaks of the template rule, and of the block's own
// magic and version, as the client checks them.
std::optional<std::string> template_reason(const uint8_t *payload, size_t length) {
    TemplateView view = {};
    switch (template_parse(payload, length, &view)) {
        case TemplateCheck::kOk:
            break;
        case TemplateCheck::kShort:
            return text("a %llu-byte template, shorter than its %llu-byte header", length,
                        kTemplateHeaderSize);
        case TemplateCheck::kLengthMismatch:
            return text("block_length says %llu bytes, but %llu follow", view.announced_length,
                        view.block_length);
        case TemplateCheck::kNoBlockHeader:
            return text("a block of %llu bytes, shorter than its %llu-byte header",
                        view.block_length, kBlockHeaderSize);
    }
    // The fixed offsets from here on rely on template_parse having answered kOk, which means the
    // block holds at least a whole header.
    if (std::memcmp(view.block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic) != 0) {
        // A printable byte takes one character and any other takes four, as 0x00 becomes \x00, so
        // four per byte plus the terminator is enough.
        char magic[sizeof kBlockMagic * 4 + 1];
        size_t used = 0;
        for (size_t i = 0; i < sizeof kBlockMagic; i++) {
            uint8_t c = view.block[kBlockMagicOffset + i];
            used += static_cast<size_t>(std::snprintf(magic + used, sizeof magic - used,
                                                      c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c));
        }
        return std::string("block magic ") + magic + ", not VEKB";
    }
    uint16_t version = load_be16(view.block + kBlockVersionOffset);
    if (version != kBlockVersion) {
        return text("block version %llu, not %llu", version, kBlockVersion);
    }
    return std::nullopt;
}

}  // namespace

void node_probe_init(node_probe *probe, const char *host, uint16_t port) {
    vek_rpc_linux_init(&probe->transport, host, port);
    // The probe itself is the context that watched_exchange casts back, so it must stay at this
    // address while the client is in use.
    vek_rpc_client_init(&probe->client, probe, watched_exchange);
    probe->exchanges.clear();
}

void node_probe_close(node_probe *probe) {
    vek_rpc_linux_close(&probe->transport);
}

uint16_t node_probe_local_port(const node_probe *probe) {
    return local_port(probe->transport.fd);
}

std::optional<std::string> malformed_reason(const probe_exchange &exchange, size_t capacity) {
    const std::vector<uint8_t> &f = exchange.frame;
    // This has to come first: the header loads below and the subtraction that gives payload_length
    // both rely on a whole header being there.
    if (f.size() < kRpcHeaderSize) return text("a frame of %llu bytes", f.size());
    if (std::memcmp(&f[kRpcMagicOffset], kRpcMagic, sizeof kRpcMagic) != 0) {
        return std::string("a frame without the magic VEKC");
    }
    uint16_t version = load_be16(&f[kRpcVersionOffset]);
    if (version != kRpcVersion) {
        return text("frame version %llu; the server speaks version %llu", version, kRpcVersion);
    }
    uint16_t kind = load_be16(&f[kRpcKindOffset]);
    if (kind != kRpcKindResponse) {
        return text("a frame of kind %llu, not %llu (a response)", kind, kRpcKindResponse);
    }
    uint16_t method = load_be16(&f[kRpcMethodOffset]);
    if (method != exchange.method) {
        return text("an answer for method 0x%04llx to a request of method 0x%04llx", method,
                    exchange.method);
    }
    uint64_t id = load_be64(&f[kRpcRequestIdOffset]);
    if (id != exchange.request_id) {
        return text("an answer for request id %llu to request %llu", id, exchange.request_id);
    }
    size_t payload_length = f.size() - kRpcHeaderSize;
    unsigned status = load_be16(&f[kRpcStatusOffset]);
    // A refusal is settled in this branch and does not reach the capacity or reply size rules:
    // with no payload and a known status it is well formed, so the result is nullopt.
    if (status != VEK_RPC_OK) {
        if (payload_length > 0) {
            return text("status %llu with a %llu-byte payload; a refusal carries none", status,
                        payload_length);
        }
        if (status > kRpcHighestNodeStatus) {
            return text("status %llu, which the server does not know (a node's are 0 to %llu)",
                        status, kRpcHighestNodeStatus);
        }
        return std::nullopt;
    }
    if (payload_length > capacity) {
        return text("a %llu-byte reply, more than the %llu the server reads", payload_length,
                    capacity);
    }
    // data() plus the offset stays valid for an empty payload, where indexing f at kRpcHeaderSize
    // would be out of range.
    const uint8_t *payload = f.data() + kRpcHeaderSize;
    switch (exchange.method) {
        case VEK_RPC_MINING_TEMPLATE:
            return template_reason(payload, payload_length);
        case VEK_RPC_SUBMIT_SHARE:
            if (payload_length != kShareReplySize) {
                return text("a %llu-byte share reply, not %llu", payload_length, kShareReplySize);
            }
            return std::nullopt;
        case VEK_RPC_SUBMIT_WORK:
            if (payload_length != kWorkReplySize) {
                return text("a %llu-byte block reply, not %llu", payload_length, kWorkReplySize);
            }
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

std::string format_ms(double ms) {
    char line[32];
    // Precision follows size: 0.42 prints as 0.42 ms, 3.14 as 3.1 ms and 1500 as 1500 ms. The
    // limits test the unrounded value, so 9.97 prints as 10.0 ms.
    std::snprintf(line, sizeof line, ms < 1 ? "%.2f ms" : ms < 10 ? "%.1f ms" : "%.0f ms", ms);
    return line;
}
