// TCP transport for the chain RPC: a blocking socket per chain node, opened
// on the first exchange and kept until something fails.
//
// Of the frame format it knows only the 24-byte response header, the payload
// length in it, and the method of a request (to decide on a repeat).
#include "vek_rpc_linux.h"

#include <cerrno>
#include <cstdio>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_wire.h"

// How long one send or receive call may wait for progress. Every call gets
// the whole time again, so a node that trickles can hold an exchange longer.
static constexpr time_t kIoTimeoutSeconds = 5;

// Only requests that change nothing on the node are worth a second attempt;
// a submission sent twice could be counted twice.
static constexpr uint16_t kRepeatableMethods[] = {VEK_RPC_INFO, VEK_RPC_MINING_TEMPLATE};

static void close_connection(vek_rpc_linux *transport) {
    if (transport->fd != -1) {
        close(transport->fd);
        transport->fd = -1;
    }
}

// Resolves host and port and connects to the first address that accepts,
// in the order the resolver gives. Returns the socket, or -1 with nothing
// left open.
static int connect_node(const char *host, uint16_t port) {
    char port_text[sizeof "65535"];
    snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(port));

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    if (getaddrinfo(host, port_text, &hints, &list) != 0) return -1;

    int fd = -1;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd == -1) continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != -1) break;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd == -1) return -1;

    timeval timeout{};
    timeout.tv_sec = kIoTimeoutSeconds;
    timeout.tv_usec = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == -1 ||
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

// A reset peer must fail the send, not raise SIGPIPE in the whole server.
static bool send_request(int fd, const uint8_t *data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Receives exactly count bytes (count > 0). End of stream, an error or the
// receive time-out fails.
static bool recv_all(int fd, uint8_t *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Sends the request and receives one whole response on the open connection.
// The announced payload is checked against the capacity before any of it is
// read, so an oversized answer is never taken in.
static bool transfer(int fd, const uint8_t *request, size_t request_length, uint8_t *response,
                     size_t response_capacity, size_t *response_length) {
    if (request_length > 0 && !send_request(fd, request, request_length)) return false;
    if (!recv_all(fd, response, kRpcHeaderSize)) return false;
    size_t payload_length = load_be32(response + kRpcPayloadLengthOffset);
    // Written so that no announced length can wrap the sum (capacity >= 24).
    if (payload_length > response_capacity - kRpcHeaderSize) return false;
    if (payload_length > 0 && !recv_all(fd, response + kRpcHeaderSize, payload_length)) {
        return false;
    }
    *response_length = kRpcHeaderSize + payload_length;
    return true;
}

// One attempt. A failure after the connection exists closes it, so that the
// connection never holds half an exchange and the next attempt starts afresh.
static bool exchange_once(vek_rpc_linux *transport, const uint8_t *request, size_t request_length,
                          uint8_t *response, size_t response_capacity, size_t *response_length) {
    if (transport->fd == -1) {
        transport->fd = connect_node(transport->host, transport->port);
        if (transport->fd == -1) return false;
    }
    if (!transfer(transport->fd, request, request_length, response, response_capacity,
                  response_length)) {
        close_connection(transport);
        return false;
    }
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
    if (exchange_once(transport, request, request_length, response, response_capacity,
                      response_length)) {
        return 1;
    }
    // A dropped connection is noticed only by the next exchange on it, so
    // one repeat on a fresh connection lets a read-only request survive it.
    if (!repeatable(request, request_length)) return 0;
    return exchange_once(transport, request, request_length, response, response_capacity,
                         response_length)
               ? 1
               : 0;
}
