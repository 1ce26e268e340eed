// Socket calls of the devnode: the listener, one receive and one send step
// with a small set of outcomes, and the guarded close. Every caller goes
// through these, so the rules (non-blocking, no SIGPIPE, EINTR repeated, -1
// after close) live in one place.
#pragma once

#include <cstddef>
#include <cstdint>

enum class io_outcome {
    data,         // some bytes moved (count > 0)
    would_block,  // nothing to do until poll says so
    closed,       // the peer closed its side (receive only)
    failed,       // the connection is unusable; errno tells why
};

inline constexpr size_t kAddressTextMax = 64;  // "a.b.c.d:port" and room to spare

// Opens a non-blocking listening IPv4 socket on host:port (port 0: any free
// one). Returns the socket or -1 after logging why; bound receives the
// address actually bound, as "a.b.c.d:port", and port_out the port.
[[nodiscard]] int devnode_listen(const char *host, uint16_t port, char bound[kAddressTextMax], uint16_t *port_out);

// Accepts one pending connection as a non-blocking socket; -1 when none is
// pending or accept failed (errno tells which). peer receives "a.b.c.d:port".
[[nodiscard]] int devnode_accept(int listener, char peer[kAddressTextMax]);

[[nodiscard]] io_outcome devnode_recv(int fd, uint8_t *buffer, size_t count, size_t *received);
[[nodiscard]] io_outcome devnode_send(int fd, const uint8_t *buffer, size_t count, size_t *sent);

// Closes *fd if open and stores -1.
void devnode_close(int *fd);
