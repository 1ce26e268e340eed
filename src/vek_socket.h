// Socket chores shared by the server, the chain transport and the companion
// tools: the send rule, the one receive step and its outcomes, waits against
// a deadline, exact receives, and non-blocking set-up. Each caller keeps its
// own log lines, error texts and time-outs; only the system calls live here.
//
// Deadlines are milliseconds on the monotonic clock (socket_now_ms). A wait
// that reaches its deadline still looks once, without waiting, so bytes that
// are already there are taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>

// What one step on a socket came to. On kFailed errno tells why.
enum class SocketOutcome {
    kData,        // bytes moved (a count > 0), or a whole transfer is done
    kWouldBlock,  // nothing to do until the socket is ready; for a call with
                  // a deadline, the deadline passed first
    kPeerClosed,  // end of stream (receives only)
    kFailed,      // the connection is unusable
};

// Milliseconds on the monotonic clock.
[[nodiscard]] int64_t socket_now_ms();
// Milliseconds left until deadline, at least 0.
[[nodiscard]] int64_t socket_remaining_ms(int64_t deadline);

// One receive of at most length bytes, repeated after EINTR. *got receives
// the byte count on kData, else 0. A length of 0 reads as kPeerClosed.
[[nodiscard]] SocketOutcome socket_recv_some(int fd, uint8_t *buffer, size_t length, size_t *got);

// One send of at most length (> 0) bytes with MSG_NOSIGNAL (a reset peer
// fails the send instead of raising SIGPIPE) and flags, repeated after
// EINTR. *sent receives the byte count on kData, else 0; a full send buffer
// is kWouldBlock; a send of 0 bytes or any other error is kFailed.
[[nodiscard]] SocketOutcome socket_send_some(int fd, const uint8_t *bytes, size_t length,
                                             size_t *sent, int flags = 0);

// The send rule of a writer that never queues: partial sends continued, EINTR
// repeated; a send of 0 bytes, a full buffer (EAGAIN) or any other error
// fails. True when every byte went out; a length of 0 succeeds without a call.
// flags are added to every send (MSG_MORE: the kernel holds the bytes until a
// send without it or a push, so that small frames leave in one segment).
[[nodiscard]] bool socket_send_all(int fd, const uint8_t *bytes, size_t length, int flags = 0);

// The most pieces socket_send_pieces takes.
inline constexpr size_t kSendPiecesMax = 4;

// The same rule for up to kSendPiecesMax pieces that leave as one stream, in
// order, each attempt one sendmsg over what is left of all of them: a frame
// and the bytes behind it go out in one call without being copied together.
// True when every byte went out; pieces of length 0 are skipped, and nothing
// at all to send succeeds without a call. More than kSendPiecesMax pieces
// fail without a call.
[[nodiscard]] bool socket_send_pieces(int fd, const iovec *pieces, size_t count);

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline
// passes. A signal only shortens one wait, not the deadline. False on the
// deadline or a failed poll.
[[nodiscard]] bool socket_wait(int fd, short events, int64_t deadline);

// Sends every byte of a non-blocking socket before the deadline, waiting
// while its buffer is full. kData when all went out, kWouldBlock when the
// deadline passed first, kFailed otherwise. With stall_ms, each wait also
// ends stall_ms after it began (a stall: no progress for that long).
[[nodiscard]] SocketOutcome socket_send_within(int fd, const uint8_t *bytes, size_t length,
                                               int64_t deadline, int64_t stall_ms = 0);

// One receive on a non-blocking socket that waits, before the deadline, for
// something to arrive: kData with *got > 0, kPeerClosed, kWouldBlock when the
// deadline passed first, or kFailed.
[[nodiscard]] SocketOutcome socket_recv_within(int fd, uint8_t *buffer, size_t length, size_t *got,
                                               int64_t deadline);

// Receives exactly count bytes on a non-blocking socket before the deadline.
// kData when all arrived (at once for a count of 0); otherwise the outcome
// that stopped it, with the bytes so far in buffer and their count in *got
// when got is not null. With stall_ms, each wait also ends stall_ms after
// it began.
[[nodiscard]] SocketOutcome socket_recv_exact(int fd, uint8_t *buffer, size_t count,
                                              int64_t deadline, size_t *got = nullptr,
                                              int64_t stall_ms = 0);

// Connects a non-blocking socket to address before the deadline. kData once
// connected; kWouldBlock when the deadline passed first; kFailed with *error
// the reason (an errno value) when connect or the connection attempt failed.
[[nodiscard]] SocketOutcome socket_connect_within(int fd, const sockaddr *address, socklen_t length,
                                                  int64_t deadline, int *error);

// Connection attempts to a host's several addresses start this far apart,
// or at once when the attempt before has failed: the usual practice of
// dual-stack clients, which lets an address that swallows its connection
// attempts cost the others this delay rather than the whole deadline.
inline constexpr int64_t kConnectStaggerMs = 250;
// Addresses of one list that get an attempt; the rest are ignored.
inline constexpr size_t kConnectAddressesMax = 16;

// Connects a non-blocking socket to the first address of list to accept,
// before the deadline. The addresses are tried alternating between the
// families in the order the list gives them first (IPv6, IPv4, IPv6, ...
// when it starts with IPv6), each attempt kConnectStaggerMs after the one
// before it while those are still pending. The first to connect wins and
// every other attempt is closed. Returns the socket (non-blocking,
// close-on-exec), or -1 with nothing left open.
[[nodiscard]] int socket_connect_first(const addrinfo *list, int64_t deadline);

// Whether a connected socket is still fit for the next request of a
// strict request-response exchange: the peer has sent nothing since the
// last answer (no bytes, no end of stream) and no error is pending. Asks the
// kernel without waiting. A connection that a peer, proxy or firewall has
// closed while it was idle shows here, before anything is sent on it.
[[nodiscard]] bool socket_idle_and_open(int fd);

// Adds O_NONBLOCK to a descriptor's flags; 0 on success, else errno.
[[nodiscard]] int socket_set_nonblocking(int fd);
