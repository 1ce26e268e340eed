/*
 * Wraps the IPv4 socket calls so that descriptors come back non-blocking and close-on-exec, with
 * their addresses as text. Failures are reported as -1, and listening also logs the reason.
 */
#include "devnode_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devnode_log.h"

static constexpr int kListenBacklog = 128;

static void address_text(const sockaddr_in &address, char out[kAddressTextMax]) {
    // The "?" stands in when the address can't be converted, so the output is still a terminated
    // string.
    char ip[INET_ADDRSTRLEN] = "?";
    if (inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip) == nullptr) {
        std::snprintf(ip, sizeof ip, "?");
    }
    std::snprintf(out, kAddressTextMax, "%s:%u", ip,
                  static_cast<unsigned>(ntohs(address.sin_port)));
}

int devnode_listen(const char *host, uint16_t port, char bound[kAddressTextMax],
                   uint16_t *port_out) {
    addrinfo hints = {};
    // Restricting the lookup to IPv4 is what makes copying the result into a sockaddr_in valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    int resolved = getaddrinfo(host, nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        devnode_log("ERROR cannot resolve listen host %s: %s.", host, gai_strerror(resolved));
        return -1;
    }
    sockaddr_in address;
    std::memcpy(&address, found->ai_addr, sizeof address);
    freeaddrinfo(found);
    // The lookup was given no service name, so the port has to be filled in here, in network byte
    // order.
    address.sin_port = htons(port);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        devnode_log("ERROR socket failed: %s.", std::strerror(errno));
        return -1;
    }
    int one = 1;
    socklen_t length = sizeof address;
    // The chain stops at the first failure, so errno belongs to that call. getsockname overwrites
    // address with what was really bound, which is how port 0 turns into the port the system
    // chose.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1 ||
        bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
        listen(fd, kListenBacklog) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == -1) {
        // Logged before closing, because close may change errno.
        devnode_log("ERROR cannot listen on %s:%u: %s.", host, static_cast<unsigned>(port),
                    std::strerror(errno));
        devnode_close(&fd);
        return -1;
    }
    address_text(address, bound);
    *port_out = ntohs(address.sin_port);
    return fd;
}

int devnode_accept(int listener, char peer[kAddressTextMax]) {
    sockaddr_in address = {};
    socklen_t length = sizeof address;
    int fd;
    do {
        fd = accept4(listener, reinterpret_cast<sockaddr *>(&address), &length,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd == -1 && errno == EINTR);
    // On failure peer is left unwritten, so callers may read it only when a descriptor came back.
    if (fd != -1) {
        address_text(address, peer);
    }
    return fd;
}

// Storing -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
// had been given the same number.
void devnode_close(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}
