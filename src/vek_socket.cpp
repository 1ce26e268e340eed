/*
 * Moves bytes over sockets and opens connections, built in layers: single receive and send steps
 * that turn errno into an outcome, a poll wait, and loops that alternate the two. The waiting
 * transfers try the system call first and poll only after it would block. Deadlines are absolute,
 * so signals and partial transfers do not extend the total time. The waiting loops need a
 * non-blocking descriptor, since a blocking call would not return at the deadline. Descriptors
 * passed in stay open and belong to the caller; socket_connect_first opens its own and closes
 * those it does not return.
 */
#include "vek_socket.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

int64_t socket_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before the multiplication, so a 32-bit tv_sec cannot overflow. Nanoseconds are cut
    // down, not rounded: 5 s and 1999999 ns give 5001.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t socket_remaining_ms(int64_t deadline) {
    int64_t left = deadline - socket_now_ms();
    // The floor matters to socket_wait: poll takes a negative timeout as no timeout at all.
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
        // errno means something only after -1. A return of 0 leaves an older value there, so it
        // must not be tested for a retry.
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SocketOutcome::kWouldBlock;
        return SocketOutcome::kFailed;
    }
}

// The send rule, for one buffer or several: partial sends continued, EINTR
// repeated, anything else (a full buffer included) a failure.
static bool send_pieces(int fd, const iovec *pieces, size_t count, int flags) {
    if (count > kSendPiecesMax) return false;
    // A private copy, because partial sends trim the entries and the caller's array is const.
    iovec left[kSendPiecesMax];
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        // Sending only empty pieces would return 0, which counts as a failure below; dropping them
        // lets an empty send succeed without entering the loop.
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
        // With pieces of 10 and 100 bytes and 30 sent, the first is passed, leaving 20; the second
        // then resumes 20 bytes in with 80 to go.
        while (first < used && sent >= left[first].iov_len) {
            sent -= left[first].iov_len;
            first++;
        }
        // Once everything is out, first equals used and left[first] is no longer a valid entry.
        if (first < used) {
            left[first].iov_base = static_cast<uint8_t *>(left[first].iov_base) + sent;
            left[first].iov_len -= sent;
        }
    }
    return true;
}

bool socket_send_all(int fd, const uint8_t *bytes, size_t length, int flags) {
    // iov_base has no const form; sendmsg only reads through it.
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
        // poll takes an int, so a longer wait is capped rather than cast to a value that might be
        // negative.
        int n = poll(&ready, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (n == -1 && errno == EINTR) continue;
        // Errors and hang-ups also count as ready, so true promises no success: the caller's next
        // system call finds out which it was.
        return n > 0;
    }
}

// The deadline of the next wait: stall_ms from now when given, never past
// the deadline.
static int64_t wait_deadline(int64_t deadline, int64_t stall_ms) {
    if (stall_ms <= 0) return deadline;
    int64_t stall = socket_now_ms() + stall_ms;
    // At time 1000 with a stall of 200, a deadline of 5000 gives 1200 and a deadline of 1100 stays
    // 1100.
    return stall < deadline ? stall : deadline;
}

SocketOutcome socket_send_within(int fd, const uint8_t *bytes, size_t length, int64_t deadline,
                                 int64_t stall_ms) {
    size_t sent = 0;
    while (sent < length) {
        size_t n = 0;
        SocketOutcome outcome = socket_send_some(fd, bytes + sent, length - sent, &n);
        if (outcome == SocketOutcome::kWouldBlock) {
            // Computed anew for each wait, so progress renews the stall allowance but not the
            // deadline. Bytes already sent are not reported on failure, so the caller cannot
            // resume the stream from here.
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
        // Asking only for what is missing leaves bytes of a following message in the kernel.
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
    // On a timeout *error stays 0 and the attempt is still pending on the caller's descriptor.
    if (!socket_wait(fd, POLLOUT, deadline)) return SocketOutcome::kWouldBlock;
    int so_error = 0;
    socklen_t size = sizeof so_error;
    // Writable only means the attempt has ended; SO_ERROR holds how it ended.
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

// The addresses of list in the order they are tried: alternating between
// the families, each family in its own order, starting with the family of
// the first address. *count receives how many (at most
// kConnectAddressesMax).
static void attempt_order(const addrinfo *list, const addrinfo **order, size_t *count) {
    const addrinfo *first_family[kConnectAddressesMax];
    const addrinfo *other_family[kConnectAddressesMax];
    size_t firsts = 0;
    size_t others = 0;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        // Any family other than the first address's goes into the second group, so the two arrays
        // need not be IPv6 and IPv4.
        if (a->ai_family == list->ai_family) {
            if (firsts < kConnectAddressesMax) first_family[firsts++] = a;
        } else if (others < kConnectAddressesMax) {
            other_family[others++] = a;
        }
    }
    size_t n = 0;
    // First family A, B, C and other family x give A, x, B, C: when one group runs out, the rest
    // of the other follows in order.
    for (size_t i = 0; n < kConnectAddressesMax && (i < firsts || i < others); i++) {
        if (i < firsts) order[n++] = first_family[i];
        if (i < others && n < kConnectAddressesMax) order[n++] = other_family[i];
    }
    *count = n;
}

// Starts one connection attempt. Returns the socket with *done true when
// it connected at once, with *done false while it is in progress; -1 when
// it failed at once.
static int start_attempt(const addrinfo *a, bool *done) {
    *done = false;
    // Setting both flags at creation leaves no moment in which another thread's fork and exec
    // could inherit the descriptor.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd == -1) return -1;
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        *done = true;
        return fd;
    }
    if (errno == EINPROGRESS) return fd;
    close(fd);
    return -1;
}

// Whether an attempt that poll reported ready has connected.
static bool attempt_connected(int fd) {
    int so_error = 0;
    socklen_t size = sizeof so_error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &size) == 0 && so_error == 0;
}

int socket_connect_first(const addrinfo *list, int64_t deadline) {
    if (list == nullptr) return -1;
    const addrinfo *order[kConnectAddressesMax];
    size_t count = 0;
    attempt_order(list, order, &count);
    pollfd pending[kConnectAddressesMax];
    size_t open = 0;
    size_t next = 0;
    int64_t next_start = socket_now_ms();
    int winner = -1;
    while (winner == -1) {
        int64_t now = socket_now_ms();
        // Starting comes before the deadline check, so the first address gets its attempt even
        // when the deadline has already passed. With nothing pending there is no reason to wait
        // out the stagger.
        if (next < count && (open == 0 || now >= next_start)) {
            bool done = false;
            int fd = start_attempt(order[next++], &done);
            next_start = now + kConnectStaggerMs;
            if (fd == -1) {
                // An immediate failure makes the next address due on the next pass.
                next_start = now;
            } else if (done) {
                winner = fd;
            } else {
                pending[open++] = {fd, POLLOUT, 0};
            }
            continue;
        }
        // Reaching this with nothing open means that no address is left to start.
        if (open == 0 || now >= deadline) break;
        int64_t wake = deadline;
        // Wakes for whichever comes first: at 1000 with a deadline of 5000 and the next start at
        // 1250, poll waits 250 ms.
        if (next < count && next_start < wake) wake = next_start;
        int64_t wait = wake > now ? wake - now : 0;
        int n = poll(pending, open, wait > INT_MAX ? INT_MAX : static_cast<int>(wait));
        if (n == -1 && errno != EINTR) break;
        // The index moves only past entries that are not ready: removal puts the last entry into
        // slot i, and that one must be looked at too. After EINTR n is -1 and the scan is skipped.
        for (size_t i = 0; n > 0 && i < open && winner == -1;) {
            if (pending[i].revents == 0) {
                i++;
                continue;
            }
            if (attempt_connected(pending[i].fd)) {
                winner = pending[i].fd;
                // Taken out of pending so that the closing loop at the end spares the winner.
                pending[i] = pending[--open];
                break;
            }
            // Failed: the next address need not wait for its turn.
            close(pending[i].fd);
            pending[i] = pending[--open];
            next_start = now;
        }
    }
    // Reached on a win, a deadline and a failed poll alike, so no losing attempt stays open.
    for (size_t i = 0; i < open; i++) close(pending[i].fd);
    return winner;
}

bool socket_idle_and_open(int fd) {
    // POLLIN catches unread bytes and POLLRDHUP a peer that has shut down its sending side; poll
    // reports errors and hang-ups unasked.
    pollfd p = {fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    for (;;) {
        int n = poll(&p, 1, 0);
        if (n == -1 && errno == EINTR) continue;
        // Only a poll that finds no event passes; a failed poll counts as unfit.
        return n == 0;
    }
}

int socket_set_nonblocking(int fd) {
    // Read first because F_SETFL replaces the whole set of status flags, and the others must
    // survive.
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags == -1) return errno;
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
    return 0;
}
