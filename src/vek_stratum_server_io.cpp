// Socket plumbing shared by every part of the server: its names for the
// shared send rule and receive step (vek_socket.h), listeners, send buffers
// and descriptor hygiene.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vek_layout.h"
#include "vek_stratum_server_internal.h"

int send_all(int64_t fd, const uint8_t *bytes, size_t length, int flags) {
    return socket_send_all(static_cast<int>(fd), bytes, length, flags) ? 1 : 0;
}

RecvOutcome recv_some(int64_t fd, uint8_t *buffer, size_t length, size_t *got) {
    return socket_recv_some(static_cast<int>(fd), buffer, length, got);
}

void fit_send_buffer(vek_stratum_client *client, size_t job_bytes) {
    size_t wanted = kSendBufferJobs * job_bytes + kSendResultRoom;
    // Fitted for a JOB of this size or a larger one already: the buffer
    // never shrinks, since a JOB still in it would no longer fit beside
    // the next one.
    if (wanted <= client->send_fitted) return;
    client->send_fitted = wanted;
    // The kernel doubles the value for its own bookkeeping (a third or more
    // of it goes to the buffers' overhead on loopback). Setting it also ends
    // the kernel's tuning, which would let a peer that stops reading hold
    // megabytes.
    const int value = wanted > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(wanted);
    int sock = static_cast<int>(client->fd);
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &value, sizeof value) != -1) return;
    // Without CAP_NET_ADMIN: at most net.core.wmem_max.
    (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
}

uint64_t count_open_descriptors() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        int lowest = fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (lowest == -1) return 0;
        close(lowest);
        return static_cast<uint64_t>(lowest);
    }
    uint64_t count = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(dir);
    // The directory's own descriptor was among the entries.
    return count > 0 ? count - 1 : 0;
}

int set_nonblocking(int64_t fd) {
    return socket_set_nonblocking(static_cast<int>(fd));
}

void close_fd(int64_t *fd) {
    if (*fd != -1) {
        close(static_cast<int>(*fd));
        *fd = -1;
    }
}

int64_t open_listener(uint16_t port, ListenStep *failed_step, int *error) {
    // Close-on-exec, as every descriptor of the server: only an upgrade in
    // place hands descriptors on, and it says which.
    int64_t fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd == -1) {
        *failed_step = ListenStep::kSocket;
        *error = errno;
        return -1;
    }

    int reuse = 1;
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);

    ListenStep step = ListenStep::kReuse;
    int result = setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (result != -1) {
        step = ListenStep::kBind;
        result = bind(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&address),
                      sizeof address);
    }
    if (result != -1) {
        step = ListenStep::kListen;
        result = listen(static_cast<int>(fd), kListenBacklog);
    }
    if (result != -1) {
        step = ListenStep::kNonblocking;
        int nonblocking_error = set_nonblocking(fd);
        if (nonblocking_error != 0) {
            errno = nonblocking_error;
            result = -1;
        }
    }
    if (result == -1) {
        *failed_step = step;
        *error = errno;
        close_fd(&fd);
        return -1;
    }
    return fd;
}
