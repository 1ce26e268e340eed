#include "vek_socket.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>

int64_t socket_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t socket_remaining_ms(int64_t deadline) {
    int64_t left = deadline - socket_now_ms();
    return left > 0 ? left : 0;
}

SocketOutcome socket_recv_some(int fd, uint8_t *buffer, size_t length, size_t *got) {
    *got = 0;
    for (;;) {
        ssize_t n = recv(fd, buffer, length, 0);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return SocketOutcome::kData;
        }
        if (n == 0) return SocketOutcome::kPeerClosed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return SocketOutcome::kWouldBlock;
        return SocketOutcome::kFailed;
    }
}

SocketOutcome socket_send_some(int fd, const uint8_t *bytes, size_t length, size_t *sent,
                               int flags) {
    *sent = 0;
    for (;;) {
        ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL | flags);
        if (n > 0) {
            *sent = static_cast<size_t>(n);
            return SocketOutcome::kData;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SocketOutcome::kWouldBlock;
        return SocketOutcome::kFailed;
    }
}

// The send rule, for one buffer or several: partial sends continued, EINTR
// repeated, anything else (a full buffer included) a failure.
static bool send_pieces(int fd, const iovec *pieces, size_t count, int flags) {
    if (count > kSendPiecesMax) return false;
    iovec left[kSendPiecesMax];
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        if (pieces[i].iov_len != 0) left[used++] = pieces[i];
    }
    size_t first = 0;
    while (first < used) {
        msghdr message{};
        message.msg_iov = left + first;
        message.msg_iovlen = used - first;
        ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | flags);
        if (n == -1 && errno == EINTR) continue;
        // A full buffer fails too: nothing is queued for later.
        if (n <= 0) return false;
        // Past the pieces that went out whole, into the one cut short.
        auto sent = static_cast<size_t>(n);
        while (first < used && sent >= left[first].iov_len) {
            sent -= left[first].iov_len;
            first++;
        }
        if (first < used) {
            left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + sent;
            left[first].iov_len -= sent;
        }
    }
    return true;
}

bool socket_send_all(int fd, const uint8_t *bytes, size_t length, int flags) {
    const iovec piece = {const_cast<uint8_t *>(bytes), length};
    return send_pieces(fd, &piece, 1, flags);
}

bool socket_send_pieces(int fd, const iovec *pieces, size_t count) {
    return send_pieces(fd, pieces, count, 0);
}

bool socket_wait(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = socket_remaining_ms(deadline);
        pollfd ready = {fd, events, 0};
        int n = poll(&ready, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n == -1 && errno == EINTR) continue;
        return n > 0;
    }
}

// The deadline of the next wait: stall_ms from now when given, never past
// the deadline.
static int64_t wait_deadline(int64_t deadline, int64_t stall_ms) {
    if (stall_ms <= 0) return deadline;
    int64_t stall = socket_now_ms() + stall_ms;
    return stall < deadline ? stall : deadline;
}

SocketOutcome socket_send_within(int fd, const uint8_t *bytes, size_t length, int64_t deadline,
                                 int64_t stall_ms) {
    size_t sent = 0;
    while (sent < length) {
        size_t n = 0;
        SocketOutcome outcome = socket_send_some(fd, bytes + sent, length - sent, &n);
        if (outcome == SocketOutcome::kWouldBlock) {
            if (!socket_wait(fd, POLLOUT, wait_deadline(deadline, stall_ms))) {
                return SocketOutcome::kWouldBlock;
            }
            continue;
        }
        if (outcome != SocketOutcome::kData) return outcome;
        sent += n;
    }
    return SocketOutcome::kData;
}

SocketOutcome socket_recv_within(int fd, uint8_t *buffer, size_t length, size_t *got,
                                 int64_t deadline) {
    for (;;) {
        SocketOutcome outcome = socket_recv_some(fd, buffer, length, got);
        if (outcome != SocketOutcome::kWouldBlock) return outcome;
        if (!socket_wait(fd, POLLIN, deadline)) return SocketOutcome::kWouldBlock;
    }
}

SocketOutcome socket_recv_exact(int fd, uint8_t *buffer, size_t count, int64_t deadline,
                                size_t *got, int64_t stall_ms) {
    size_t have = 0;
    SocketOutcome outcome = SocketOutcome::kData;
    while (have < count) {
        size_t n = 0;
        outcome = socket_recv_within(fd, buffer + have, count - have, &n,
                                     wait_deadline(deadline, stall_ms));
        if (outcome != SocketOutcome::kData) break;
        have += n;
    }
    if (got != nullptr) *got = have;
    return outcome;
}

SocketOutcome socket_connect_within(int fd, const sockaddr *address, socklen_t length,
                                    int64_t deadline, int *error) {
    *error = 0;
    if (connect(fd, address, length) == 0) return SocketOutcome::kData;
    if (errno != EINPROGRESS) {
        *error = errno;
        return SocketOutcome::kFailed;
    }
    if (!socket_wait(fd, POLLOUT, deadline)) return SocketOutcome::kWouldBlock;
    int so_error = 0;
    socklen_t size = sizeof so_error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size) == -1) {
        *error = errno;
        return SocketOutcome::kFailed;
    }
    if (so_error != 0) {
        *error = so_error;
        return SocketOutcome::kFailed;
    }
    return SocketOutcome::kData;
}

int socket_set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
    return 0;
}
