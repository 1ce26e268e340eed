// Socket plumbing shared by every part of the server: its names for the
// shared send rule and receive step (vek_socket.h), listeners, send buffers
// and descriptor hygiene.
#include <arpa/inet.h>
#include <cerrno>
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

// What SO_SNDBUF grants an unprivileged socket that asks for `wanted` bytes
// (the system caps it at net.core.wmem_max), measured once on a scratch
// socket with the largest size a JOB can need.
static int unprivileged_send_buffer() {
    static int granted = -1;
    if (granted != -1) return granted;
    granted = 0;
    const int wanted = static_cast<int>(kJobFrameSize + kBlockMaxSize);
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe == -1) return granted;
    int value = 0;
    socklen_t length = sizeof value;
    if (setsockopt(probe, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != -1 &&
        getsockopt(probe, SOL_SOCKET, SO_SNDBUF, &value, &length) != -1) {
        granted = value;
    }
    close(probe);
    return granted;
}

void fit_send_buffer(vek_stratum_client *client, size_t bytes) {
    // Fitted once for a JOB of this size or a larger one: the buffer never
    // shrank since, so no query is needed.
    if (bytes <= client->send_fitted) return;
    client->send_fitted = bytes;
    const int wanted = static_cast<int>(bytes);
    int sock = static_cast<int>(client->fd);
    int current = 0;
    socklen_t length = sizeof current;
    if (getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &current, &length) == -1) return;
    // The kernel reports twice the payload it accounts for.
    if (current / 2 >= wanted) return;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != -1) return;
    if (unprivileged_send_buffer() > current) {
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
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
    int64_t fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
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
