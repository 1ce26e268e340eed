// TCP transport for the chain RPC: a non-blocking socket per chain node,
// opened on the first exchange and kept until something fails. Every wait
// is a poll against a deadline, so no node, however it misbehaves, holds
// the caller longer than the bounds below.
//
// Of the frame format it knows the 24-byte header: the payload length of a
// response, and the fields that tie a response to its request (magic,
// version, kind, method, request id). The method also decides on a repeat.
#include "vek_rpc_linux.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_socket.h"
#include "vek_timing.h"
#include "vek_wire.h"

// The caller's whole tick waits on an exchange, so every wait is bounded
// (the bounds are in vek_timing.h). Resolving and connecting (all
// addresses of the host together, their attempts staggered) get
// kConnectTimeoutMs. A send or receive that makes no progress for
// kStallTimeoutMs has stalled: the attempt fails, and a repeatable request
// goes once more on a new connection, which rescues a connection the node or
// a middlebox has silently forgotten. The whole exchange, connect, send,
// receive and the repeat included, still ends by kExchangeTimeoutMs, however
// slowly the node trickles.

// A resolution that outlives its deadline keeps running in the resolver's
// own thread; its request stays here until it ends and is freed at the next
// resolution or close. When all slots are still busy, resolution fails at
// once rather than pile up more.
static constexpr size_t kAbandonedLookups = 8;

// Only requests that change nothing on the node are worth a second attempt;
// a submission sent twice could be counted twice.
static constexpr uint16_t kRepeatableMethods[] = {VEK_RPC_INFO, VEK_RPC_MINING_TEMPLATE};

namespace {
// One name lookup for getaddrinfo_a: everything it reads lives here, so the
// record can outlive the call that started it.
struct lookup {
    gaicb request;
    addrinfo hints;
    char port_text[sizeof "65535"];
    char host[1];  // allocated to the host's length
};
}  // namespace

static lookup *abandoned[kAbandonedLookups];

static void free_lookup(lookup *l) {
    if (l->request.ar_result != nullptr) freeaddrinfo(l->request.ar_result);
    free(l);
}

// Frees every abandoned lookup that has ended. True when a slot is free.
static bool reap_abandoned() {
    bool room = false;
    for (lookup *&l : abandoned) {
        if (l != nullptr && gai_error(&l->request) != EAI_INPROGRESS) {
            free_lookup(l);
            l = nullptr;
        }
        if (l == nullptr) room = true;
    }
    return room;
}

static void abandon(lookup *l) {
    if (gai_cancel(&l->request) == EAI_CANCELED || gai_error(&l->request) != EAI_INPROGRESS) {
        free_lookup(l);
        return;
    }
    for (lookup *&slot : abandoned) {
        if (slot == nullptr) {
            slot = l;
            return;
        }
    }
}

static void close_connection(vek_rpc_linux *transport) {
    if (transport->fd != -1) {
        close(transport->fd);
        transport->fd = -1;
    }
}

// Resolves host and port into *list before the deadline. A numeric address
// is taken as it is; a name goes to the resolver, which is given up on at
// the deadline.
static bool resolve(const char *host, uint16_t port, int64_t deadline, addrinfo **list) {
    char port_text[sizeof "65535"];
    snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICHOST;
    int numeric = getaddrinfo(host, port_text, &hints, list);
    if (numeric == 0) return true;
    *list = nullptr;
    if (numeric != EAI_NONAME) return false;

    if (!reap_abandoned()) return false;
    size_t host_length = strlen(host);
    lookup *l = static_cast<lookup *>(calloc(1, sizeof(lookup) + host_length));
    if (l == nullptr) return false;
    memcpy(l->host, host, host_length + 1);
    memcpy(l->port_text, port_text, sizeof port_text);
    l->hints = hints;
    l->hints.ai_flags = 0;
    l->request.ar_name = l->host;
    l->request.ar_service = l->port_text;
    l->request.ar_request = &l->hints;
    gaicb *requests[] = {&l->request};
    if (getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        free(l);
        return false;
    }
    for (;;) {
        int state = gai_error(&l->request);
        if (state != EAI_INPROGRESS) {
            if (state != 0) {
                free_lookup(l);
                return false;
            }
            *list = l->request.ar_result;
            l->request.ar_result = nullptr;
            free_lookup(l);
            return true;
        }
        int64_t left = socket_remaining_ms(deadline);
        if (left == 0) {
            abandon(l);
            return false;
        }
        timespec wait{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
        (void)gai_suspend(requests, 1, &wait);
    }
}

// Resolves host and port and connects to the first address that accepts,
// attempts a short stagger apart (socket_connect_first), so that a dead
// first address leaves the others their time; resolution and every attempt
// share one deadline. Returns the socket, or -1 with nothing left open.
static int connect_node(const char *host, uint16_t port, int64_t deadline) {
    addrinfo *list = nullptr;
    if (!resolve(host, port, deadline, &list)) return -1;
    int fd = socket_connect_first(list, deadline);
    freeaddrinfo(list);
    return fd;
}

// True when the response header names the request it answers. Anything else
// (a stray frame, a late answer to an earlier request, garbage) means the
// byte stream is out of step with the requests, and only a new connection
// puts it right.
static bool answers_request(const uint8_t *request, size_t request_length,
                            const uint8_t *response) {
    if (request_length < kRpcHeaderSize) return true;
    return memcmp(response + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic) == 0 &&
           load_be16(response + kRpcVersionOffset) == kRpcVersion &&
           load_be16(response + kRpcKindOffset) == kRpcKindResponse &&
           load_be16(response + kRpcMethodOffset) == load_be16(request + kRpcMethodOffset) &&
           load_be64(response + kRpcRequestIdOffset) == load_be64(request + kRpcRequestIdOffset);
}

// Sends the request and receives one whole response on the open connection.
// The announced payload is checked against the capacity before any of it is
// read, so an oversized answer is never taken in. *in_step is false when a
// whole response arrived that does not answer the request.
static bool transfer(int fd, const uint8_t *request, size_t request_length, uint8_t *response,
                     size_t response_capacity, size_t *response_length, int64_t deadline,
                     bool *in_step) {
    // MSG_NOSIGNAL in the shared send: a reset peer fails the send rather
    // than raise SIGPIPE in the whole server.
    if (socket_send_within(fd, request, request_length, deadline, kStallTimeoutMs) !=
        SocketOutcome::kData) {
        return false;
    }
    if (socket_recv_exact(fd, response, kRpcHeaderSize, deadline, nullptr, kStallTimeoutMs) !=
        SocketOutcome::kData) {
        return false;
    }
    size_t payload_length = load_be32(response + kRpcPayloadLengthOffset);
    // Written so that no announced length can wrap the sum (capacity >= 24).
    if (payload_length > response_capacity - kRpcHeaderSize) return false;
    if (socket_recv_exact(fd, response + kRpcHeaderSize, payload_length, deadline, nullptr,
                          kStallTimeoutMs) != SocketOutcome::kData) {
        return false;
    }
    *response_length = kRpcHeaderSize + payload_length;
    *in_step = answers_request(request, request_length, response);
    return true;
}

// One attempt. A failure after the connection exists closes it, so that the
// connection never holds half an exchange and the next attempt starts afresh.
// A response that does not answer the request is still handed back (the
// client judges it) but closes the connection as well.
static bool exchange_once(vek_rpc_linux *transport, const uint8_t *request, size_t request_length,
                          uint8_t *response, size_t response_capacity, size_t *response_length,
                          int64_t deadline) {
    // A kept connection that the node (or a proxy, NAT or firewall between)
    // closed while it was idle, or on which anything at all arrived unasked,
    // is given up before the request goes out: nothing has been sent yet, so
    // a new connection carries the request once, a submission included.
    // What this cannot see (a connection forgotten without a word, a close
    // that crosses the request on the wire) still fails the attempt.
    if (transport->fd != -1 && !socket_idle_and_open(transport->fd)) close_connection(transport);
    if (transport->fd == -1) {
        int64_t connect_deadline = socket_now_ms() + kConnectTimeoutMs;
        if (connect_deadline > deadline) connect_deadline = deadline;
        transport->fd = connect_node(transport->host, transport->port, connect_deadline);
        if (transport->fd == -1) return false;
    }
    bool in_step = true;
    if (!transfer(transport->fd, request, request_length, response, response_capacity,
                  response_length, deadline, &in_step)) {
        *response_length = 0;
        close_connection(transport);
        return false;
    }
    if (!in_step) close_connection(transport);
    return true;
}

static bool repeatable(const uint8_t *request, size_t request_length) {
    if (request_length < kRpcHeaderSize) return false;
    uint16_t method = load_be16(request + kRpcMethodOffset);
    for (uint16_t m : kRepeatableMethods) {
        if (m == method) return true;
    }
    return false;
}

void vek_rpc_linux_init(vek_rpc_linux *transport, const char *host, uint16_t port) {
    if (transport == nullptr) return;
    transport->host = host;
    transport->port = port;
    transport->fd = -1;
}

void vek_rpc_linux_close(vek_rpc_linux *transport) {
    (void)reap_abandoned();
    if (transport == nullptr) return;
    close_connection(transport);
}

int vek_rpc_linux_exchange(void *context, const uint8_t *request, size_t request_length,
                           uint8_t *response, size_t response_capacity, size_t *response_length) {
    if (response_length != nullptr) *response_length = 0;
    vek_rpc_linux *transport = static_cast<vek_rpc_linux *>(context);
    if (transport == nullptr || transport->host == nullptr || request == nullptr ||
        response == nullptr || response_length == nullptr || response_capacity < kRpcHeaderSize) {
        return 0;
    }
    int64_t deadline = socket_now_ms() + kExchangeTimeoutMs;
    if (exchange_once(transport, request, request_length, response, response_capacity,
                      response_length, deadline)) {
        return 1;
    }
    // A dropped connection is noticed only by the next exchange on it, and a
    // forgotten one only by a stall, so one repeat on a fresh connection lets
    // a read-only request survive either. The repeat shares the exchange's
    // deadline.
    if (!repeatable(request, request_length)) return 0;
    return exchange_once(transport, request, request_length, response, response_capacity,
                         response_length, deadline)
               ? 1
               : 0;
}
