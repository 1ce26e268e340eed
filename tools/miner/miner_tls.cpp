#include "miner_tls.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

struct miner_tls_context {
    SSL_CTX *ssl = nullptr;  // owned; freed by miner_tls_context_free
    std::string name;        // what the certificate must name: a host name or an address
    bool name_is_address = false;
};

struct miner_tls_link {
    SSL *ssl = nullptr;  // owned; the fd under it is the caller's
    bool read_wants_write = false;
    bool write_wants_read = false;
};

namespace {

// The reason of the oldest queued OpenSSL error, and the queue emptied, so
// the next call starts clean.
std::string take_error(const char *fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    const char *reason = ERR_reason_error_string(code);
    if (reason != nullptr) return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

bool is_address(const std::string &name) {
    unsigned char bytes[sizeof(in6_addr)];
    return inet_pton(AF_INET, name.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

bool load_trust(SSL_CTX *ssl, const std::string &ca_file, std::string *why) {
    if (ca_file.empty()) {
        if (SSL_CTX_set_default_verify_paths(ssl) == 1) return true;
        *why = "cannot load the system's trust store: " + take_error("unknown error");
        return false;
    }
    // Opened here first so a missing or unreadable file is named with the
    // system's reason rather than OpenSSL's error code.
    FILE *file = std::fopen(ca_file.c_str(), "r");
    if (file == nullptr) {
        *why = "--ca " + ca_file + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    // Only the given file: an operator who names the pool's CA trusts no
    // other, so a certificate from any public CA does not pass for the pool.
    if (SSL_CTX_load_verify_locations(ssl, ca_file.c_str(), nullptr) != 1) {
        *why = "--ca " + ca_file + ": no certificate could be read from it (" +
               take_error("not PEM") + ")";
        return false;
    }
    return true;
}

// Sets up one connection's SSL: the name to verify, and SNI when the name
// is a host name (an address is never sent as SNI).
SSL *new_ssl(const miner_tls_context *context, int fd, std::string *why) {
    SSL *ssl = SSL_new(context->ssl);
    if (ssl == nullptr) {
        *why = "SSL_new: " + take_error("out of memory");
        return nullptr;
    }
    bool ok = SSL_set_fd(ssl, fd) == 1;
    if (ok && context->name_is_address) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), context->name.c_str()) == 1;
    } else if (ok) {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl, context->name.c_str()) == 1 &&
             SSL_set_tlsext_host_name(ssl, context->name.c_str()) == 1;
    }
    if (!ok) {
        *why = "cannot set up TLS for " + context->name + ": " + take_error("unknown error");
        SSL_free(ssl);
        return nullptr;
    }
    SSL_set_connect_state(ssl);
    return ssl;
}

// Waits for fd to be ready for `events` or for a stop; false, with the
// reason in `why` (empty on a stop), when it is not.
bool wait_for(int fd, short events, int wake_fd, const std::atomic<bool> *stop, int64_t deadline,
              std::string *why) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    for (;;) {
        if (stop->load()) {
            why->clear();
            return false;
        }
        int64_t left = deadline - socket_now_ms();
        if (left <= 0) {
            *why = "TLS handshake: no answer within " +
                   std::to_string(kMinerHandshakeTimeoutMs / 1000) + " s";
            return false;
        }
        int ready = poll(fds, 2, static_cast<int>(left));
        if (ready == -1 && errno != EINTR) {
            *why = std::string("TLS handshake: poll: ") + std::strerror(errno);
            return false;
        }
        if (ready <= 0) continue;
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            // The wake count itself means nothing here; the loop looks at
            // the stop flag, and the network loop drains it again later.
            while (read(wake_fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
            }
        }
        if (fds[0].revents != 0) return true;
    }
}

}  // namespace

miner_tls_context *miner_tls_context_new(const miner_options &options, std::string *why) {
    miner_tls_context *context = new (std::nothrow) miner_tls_context;
    if (context == nullptr) {
        *why = "out of memory";
        return nullptr;
    }
    context->name = options.servername.empty() ? options.host : options.servername;
    context->name_is_address = is_address(context->name);
    context->ssl = SSL_CTX_new(TLS_client_method());
    if (context->ssl == nullptr) {
        *why = "SSL_CTX_new: " + take_error("out of memory");
        miner_tls_context_free(context);
        return nullptr;
    }
    SSL_CTX_set_verify(context->ssl, SSL_VERIFY_PEER, nullptr);
    // The versions the pool's frontend offers; anything older has known
    // weaknesses and no place on a new port.
    bool ok = SSL_CTX_set_min_proto_version(context->ssl, TLS1_2_VERSION) == 1;
    // The send buffer grows while a write waits (more SUBMITs are queued
    // behind it), so a retried write may come from a moved buffer, and a
    // partial write is counted like a partial send.
    SSL_CTX_set_mode(context->ssl,
                     SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
    // Frames are self-delimiting, so a stream cut without close_notify
    // loses nothing the miner would act on: it reads as the pool closing,
    // exactly as on a plain connection.
    SSL_CTX_set_options(context->ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (!ok) {
        *why = "cannot require TLS 1.2: " + take_error("unknown error");
        miner_tls_context_free(context);
        return nullptr;
    }
    if (!load_trust(context->ssl, options.ca_file, why)) {
        miner_tls_context_free(context);
        return nullptr;
    }
    return context;
}

void miner_tls_context_free(miner_tls_context *context) {
    if (context == nullptr) return;
    if (context->ssl != nullptr) SSL_CTX_free(context->ssl);
    context->ssl = nullptr;
    delete context;
}

const std::string &miner_tls_name(const miner_tls_context *context) {
    return context->name;
}

miner_tls_start miner_tls_handshake(const miner_tls_context *context, int fd, int wake_fd,
                                    const std::atomic<bool> *stop, miner_tls_link **link,
                                    std::string *why) {
    *link = nullptr;
    SSL *ssl = new_ssl(context, fd, why);
    if (ssl == nullptr) return miner_tls_start::failed;
    int64_t deadline = socket_now_ms() + kMinerHandshakeTimeoutMs;
    for (;;) {
        // SSL_ERROR_SYSCALL leaves the reason in errno, or none at all
        // for a peer that closed: errno is cleared first to tell them apart.
        ERR_clear_error();
        errno = 0;
        int rc = SSL_do_handshake(ssl);
        if (rc == 1) break;
        int error = SSL_get_error(ssl, rc);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events != 0) {
            if (wait_for(fd, events, wake_fd, stop, deadline, why)) continue;
            SSL_free(ssl);
            return stop->load() ? miner_tls_start::stopped : miner_tls_start::failed;
        }
        // A failed check of the certificate or its name ends the handshake
        // with the reason kept here; any other failure is the connection's.
        long verify = SSL_get_verify_result(ssl);
        if (error == SSL_ERROR_SSL && verify != X509_V_OK) {
            *why = X509_verify_cert_error_string(verify);
            ERR_clear_error();
            SSL_free(ssl);
            return miner_tls_start::untrusted;
        }
        if (error == SSL_ERROR_SYSCALL && errno != 0) {
            *why = std::string("TLS handshake: ") + std::strerror(errno);
        } else if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
            *why = "TLS handshake: the connection was closed";
        } else {
            *why = "TLS handshake: " + take_error("failed");
        }
        ERR_clear_error();
        SSL_free(ssl);
        return miner_tls_start::failed;
    }
    *link = new (std::nothrow) miner_tls_link;
    if (*link == nullptr) {
        *why = "out of memory";
        SSL_free(ssl);
        return miner_tls_start::failed;
    }
    (*link)->ssl = ssl;
    return miner_tls_start::ok;
}

void miner_tls_link_free(miner_tls_link *link) {
    if (link == nullptr) return;
    if (link->ssl != nullptr) {
        // Best effort on a non-blocking socket: the peer reads a clean end
        // when the alert fits in the send buffer, and the close follows
        // either way.
        ERR_clear_error();
        (void)SSL_shutdown(link->ssl);
        ERR_clear_error();
        SSL_free(link->ssl);
        link->ssl = nullptr;
    }
    delete link;
}

SocketOutcome miner_tls_recv(miner_tls_link *link, uint8_t *buffer, size_t length, size_t *got,
                             std::string *why) {
    *got = 0;
    link->read_wants_write = false;
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(link->ssl, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return SocketOutcome::kData;
    }
    switch (SSL_get_error(link->ssl, n)) {
        case SSL_ERROR_WANT_READ:
            return SocketOutcome::kWouldBlock;
        case SSL_ERROR_WANT_WRITE:
            link->read_wants_write = true;
            return SocketOutcome::kWouldBlock;
        case SSL_ERROR_ZERO_RETURN:
            return SocketOutcome::kPeerClosed;
        case SSL_ERROR_SYSCALL:
            if (errno == 0) return SocketOutcome::kPeerClosed;
            *why = std::string("receive: ") + std::strerror(errno);
            ERR_clear_error();
            return SocketOutcome::kFailed;
        default:
            *why = "receive: " + take_error("TLS failed");
            return SocketOutcome::kFailed;
    }
}

SocketOutcome miner_tls_send(miner_tls_link *link, const uint8_t *bytes, size_t length,
                             size_t *sent, std::string *why) {
    *sent = 0;
    link->write_wants_read = false;
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(link->ssl, bytes, static_cast<int>(length > INT_MAX ? INT_MAX : length));
    if (n > 0) {
        *sent = static_cast<size_t>(n);
        return SocketOutcome::kData;
    }
    switch (SSL_get_error(link->ssl, n)) {
        case SSL_ERROR_WANT_WRITE:
            return SocketOutcome::kWouldBlock;
        case SSL_ERROR_WANT_READ:
            link->write_wants_read = true;
            return SocketOutcome::kWouldBlock;
        case SSL_ERROR_SYSCALL:
            *why =
                std::string("send: ") + (errno != 0 ? std::strerror(errno) : "connection closed");
            ERR_clear_error();
            return SocketOutcome::kFailed;
        default:
            *why = "send: " + take_error("TLS failed");
            return SocketOutcome::kFailed;
    }
}

short miner_tls_poll_events(const miner_tls_link *link, bool have_output) {
    bool write = (have_output && !link->write_wants_read) || link->read_wants_write;
    return static_cast<short>(POLLIN | (write ? POLLOUT : 0));
}

bool miner_tls_read_ready(const miner_tls_link *link, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) return true;
    return link->read_wants_write && (revents & POLLOUT);
}

std::string miner_tls_describe(const miner_tls_link *link) {
    return std::string(SSL_get_version(link->ssl)) + " " +
           SSL_CIPHER_get_name(SSL_get_current_cipher(link->ssl));
}
