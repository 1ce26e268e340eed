// The miner's encrypted connection (--tls): OpenSSL on top of the socket
// miner_link_connect made, ending at the pool's TLS terminator (HAProxy).
//
// The pool is trusted only once its certificate chains to the trust store
// (the system's, or --ca alone) and names the host: the host name of
// --server, or --servername when --server is an address; an address with no
// --servername must itself be in the certificate. Nothing is sent before the
// handshake has proved that, so the payout address in the first frame never
// leaves in the clear or to another peer. There is no way to turn the check
// off: a miner that cannot verify its pool stops instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "miner_options.h"
#include "vek_socket.h"

// As long as a TCP connect may take: a terminator that accepts and then
// stays silent is given up on like a server that never answers.
inline constexpr int64_t kMinerHandshakeTimeoutMs = 10000;

struct miner_tls_context;  // the trust store and settings, one per process
struct miner_tls_link;     // one connection's TLS state

enum class miner_tls_start {
    ok,         // handshake done, peer verified: the link is ready
    stopped,    // a stop was asked for during the handshake
    failed,     // the connection broke or timed out: worth another try
    untrusted,  // the peer is not the pool (certificate or name): stop
};

// Loads the trust store once and fixes the name the pool must prove (from
// --server and --servername). nullptr with the reason in `why` when the
// store (e.g. --ca FILE) cannot be read or holds no certificate.
[[nodiscard]] miner_tls_context *miner_tls_context_new(const miner_options &options,
                                                       std::string *why);
void miner_tls_context_free(miner_tls_context *context);
// The name the pool's certificate must carry (a host name or an address).
const std::string &miner_tls_name(const miner_tls_context *context);

// Runs the handshake on the connected, non-blocking fd until it is done,
// kMinerHandshakeTimeoutMs pass, or `stop` is set (wake_fd is polled so a
// stop interrupts the wait). On ok *link is the caller's, to be released
// with miner_tls_link_free before fd is closed; otherwise *link stays
// nullptr and `why` says what went wrong.
[[nodiscard]] miner_tls_start miner_tls_handshake(const miner_tls_context *context, int fd,
                                                  int wake_fd, const std::atomic<bool> *stop,
                                                  miner_tls_link **link, std::string *why);

// Sends a close_notify when the socket takes it at once, then frees.
void miner_tls_link_free(miner_tls_link *link);

// The socket steps of vek_socket.h, through TLS; errno-free: on kFailed
// `why` says what failed.
[[nodiscard]] SocketOutcome miner_tls_recv(miner_tls_link *link, uint8_t *buffer, size_t length,
                                           size_t *got, std::string *why);
[[nodiscard]] SocketOutcome miner_tls_send(miner_tls_link *link, const uint8_t *bytes,
                                           size_t length, size_t *sent, std::string *why);

// The poll events the link waits for: TLS may need to write while reading
// (a key update) or to read while writing, beside the caller's own wish to
// write.
short miner_tls_poll_events(const miner_tls_link *link, bool have_output);
// Whether a read should be tried after poll returned revents: POLLOUT
// counts when the last read was waiting for the socket to take bytes.
bool miner_tls_read_ready(const miner_tls_link *link, short revents);

// "TLSv1.3 TLS_AES_256_GCM_SHA384": what the handshake agreed on.
std::string miner_tls_describe(const miner_tls_link *link);
