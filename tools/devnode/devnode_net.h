// Socket calls of the devnode: the listener, accepting and the guarded close.
// Receive and send steps are the system's shared ones (vek_socket.h), so the
// rules (no SIGPIPE, EINTR repeated, the set of outcomes) live in one place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_socket.h"

inline constexpr size_t kAddressTextMax = 64;  // "a.b.c.d:port" and room to spare

// Opens a non-blocking listening IPv4 socket on host:port (port 0: any free
// one). Returns the socket or -1 after logging why; bound receives the
// address actually bound, as "a.b.c.d:port", and port_out the port.
[[nodiscard]] int devnode_listen(const char *host, uint16_t port, char bound[kAddressTextMax],
                                 uint16_t *port_out);

// Accepts one pending connection as a non-blocking socket; -1 when none is
// pending or accept failed (errno tells which). peer receives "a.b.c.d:port".
[[nodiscard]] int devnode_accept(int listener, char peer[kAddressTextMax]);

// Closes *fd if open and stores -1.
void devnode_close(int *fd);
