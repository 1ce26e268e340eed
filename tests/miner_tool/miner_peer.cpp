/*
 * Stands at both ends of a miner under test: a loopback server that holds one connection at a time
 * and trades raw frame bytes, and a child process whose stdout arrives through a pipe and whose
 * stderr goes to a temporary file. Reads, accepts and the wait for the exit first poll against an
 * absolute deadline, so a silent miner becomes a failed return and not a hang. A miner must have
 * been accepted before bytes are exchanged, and started before its output or exit is awaited. The
 * builders at the end give repeatable frames, ids and blocks.
 */
#include "miner_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace miner_test {

namespace {

// Waits for fd to become readable; false on time-out or error.
bool wait_readable(int fd, int64_t deadline) {
    for (;;) {
        // Worked out anew on each pass, so a poll interrupted by a signal resumes with the time
        // that is left and not with the full wait.
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready == -1 && errno == EINTR) continue;
        if (ready == -1) return false;
        // Hang-up and error conditions also count as ready; the read that follows tells them apart
        // from data.
        if (ready > 0) return true;
    }
}

// Sets the descriptor to -1 after closing, so a second call does nothing. Dropping a miner and
// then destroying the server relies on that.
void close_fd(int *fd) {
    if (*fd != -1) {
        close(*fd);
        *fd = -1;
    }
}

}  // namespace

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // The nanoseconds are cut down to whole milliseconds: 2 s and 999,999 ns give 2000.
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

scripted_server::scripted_server() {
    listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd == -1) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel test runs do not collide. getsockname
    // below reads back which one it was.
    addr.sin_port = 0;
    socklen_t length = sizeof(addr);
    if (bind(listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == -1 ||
        listen(listen_fd, 8) == -1 ||
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&addr), &length) == -1) {
        close_fd(&listen_fd);
        return;
    }
    port = ntohs(addr.sin_port);
}

scripted_server::~scripted_server() {
    close_fd(&conn_fd);
    close_fd(&listen_fd);
}

bool scripted_server::accept_miner(int64_t deadline) {
    // The previous connection goes first, so even after a time-out here the old miner is no longer
    // connected.
    close_fd(&conn_fd);
    if (!wait_readable(listen_fd, deadline)) return false;
    conn_fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_fd != -1;
}

void scripted_server::drop_miner() {
    close_fd(&conn_fd);
}

bool scripted_server::send_bytes(const std::vector<uint8_t> &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; otherwise SIGPIPE would end the test process.
        ssize_t put = send(conn_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put == -1 && errno == EINTR) continue;
        if (put <= 0) return false;
        sent += static_cast<size_t>(put);
    }
    return true;
}

bool scripted_server::read_exact(uint8_t *out, size_t n, int64_t deadline) {
    size_t got = 0;
    while (got < n) {
        // One deadline covers all n bytes, however many pieces they arrive in.
        if (!wait_readable(conn_fd, deadline)) return false;
        ssize_t r = recv(conn_fd, out + got, n - got, 0);
        if (r == -1 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

std::vector<uint8_t> scripted_server::read_frame(int64_t deadline) {
    // The header is read first because the type at offset 5 fixes the size: type 2 means 48 bytes,
    // so 40 more are read. The other header bytes are returned as received, for the caller to
    // compare.
    std::vector<uint8_t> frame(8);
    if (!read_exact(frame.data(), 8, deadline)) return {};
    size_t size = 0;
    switch (frame[5]) {
        case 2:
            size = 48;
            break;
        case 4:
            size = 56;
            break;
        case 5:
            size = 77;
            break;
        default:
            return {};
    }
    frame.resize(size);
    if (!read_exact(frame.data() + 8, size - 8, deadline)) return {};
    return frame;
}

bool scripted_server::wait_closed(int64_t deadline) {
    uint8_t sink[4096];
    for (;;) {
        if (!wait_readable(conn_fd, deadline)) return false;
        ssize_t r = recv(conn_fd, sink, sizeof(sink), 0);
        if (r == 0) return true;
        // A reset counts as closed too: TCP sends one when the miner closes while data is still
        // unread on its side.
        if (r == -1 && errno != EINTR) return errno == ECONNRESET;
    }
}

miner_process::~miner_process() {
    // The check matters: kill with a pid of -1 would signal every process the user is allowed to
    // signal. waitpid then reaps the child so that no zombie remains.
    if (pid != -1) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close_fd(&stdout_fd);
    if (!stderr_path.empty()) unlink(stderr_path.c_str());
}

bool miner_process::start(const std::vector<std::string> &args) {
    char path[] = "/tmp/vek-miner-test-stderr-XXXXXX";
    int err_fd = mkstemp(path);
    if (err_fd == -1) return false;
    // Stored before the next step can fail, so the destructor removes the file on those paths as
    // well.
    stderr_path = path;
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the miner. The copies dup2 makes do not inherit
    // the flag, so stdout and stderr stay open across execv.
    if (pipe2(pipe_fds, O_CLOEXEC) == -1) {
        close(err_fd);
        return false;
    }
    // Everything the child needs is built before the fork: after it, the
    // child only calls async-signal-safe functions.
    std::vector<std::string> full{VEK_MINER_BINARY};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork so the child can compare: a parent that died before prctl took effect
    // would send no death signal, but getppid would then differ.
    pid_t parent = getpid();

    pid = fork();
    if (pid == 0) {
        // A test process that dies without running its destructors (a
        // crash, a time-out kill) must not leave a miner behind.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) _exit(127);
        if (dup2(pipe_fds[1], STDOUT_FILENO) == -1 || dup2(err_fd, STDERR_FILENO) == -1) {
            _exit(127);
        }
        execv(argv[0], argv.data());
        // Reached only when execv fails. _exit skips destructors and the flushing of output
        // buffers copied from the parent.
        _exit(127);
    }
    // The parent must give up its write end, or reading stdout would never reach end of file after
    // the miner exits.
    close(pipe_fds[1]);
    close(err_fd);
    stdout_fd = pipe_fds[0];
    return pid != -1;
}

bool miner_process::read_all_output(int64_t deadline) {
    char buffer[4096];
    for (;;) {
        if (!wait_readable(stdout_fd, deadline)) return false;
        ssize_t r = read(stdout_fd, buffer, sizeof(buffer));
        if (r == -1 && errno == EINTR) continue;
        if (r <= 0) return r == 0;
        output.append(buffer, static_cast<size_t>(r));
    }
}

int miner_process::wait_exit(int64_t deadline) {
    // A pidfd becomes readable when the process ends, so the exit can be awaited with the same
    // poll and deadline; waitpid has no time-out of its own.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd == -1) return -1;
    bool exited = wait_readable(pidfd, deadline);
    close(pidfd);
    if (!exited) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A reaped pid may be given to another process, so it is forgotten here and the destructor
    // does not kill a stranger. On a time-out it is kept, and the destructor still ends the miner.
    pid = -1;
    return status;
}

std::string miner_process::stderr_text() const {
    std::ifstream in(stderr_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> result_frame(uint32_t status) {
    std::vector<uint8_t> f = {'V', 'E', 'K', 'M', 1, 3, 0, 0};
    // The shifts are 24, 16, 8 and 0, so 0x01020304 is appended as 1, 2, 3, 4.
    for (int i = 0; i < 4; i++) f.push_back(static_cast<uint8_t>(status >> (24 - 8 * i)));
    return f;
}

id32 bytes_of(std::vector<uint8_t> lead, uint8_t fill) {
    id32 value;
    value.fill(fill);
    // Lead bytes past the 32nd are ignored. {0x00, 0x7f} with fill 0xff gives 00 7f followed by
    // thirty ff.
    for (size_t i = 0; i < lead.size() && i < value.size(); i++) value[i] = lead[i];
    return value;
}

std::vector<uint8_t> make_block(uint32_t seed, size_t length) {
    std::vector<uint8_t> block(length);
    // The added 1 makes seed 0 start from 1; this generator never leaves a state of zero and would
    // yield nothing but zero bytes. For one seed, a shorter block is a prefix of a longer one.
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t &b : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return block;
}

header168 header_of(const std::vector<uint8_t> &block) {
    header168 header;
    // The block must hold at least 168 bytes, since the amount copied depends on the header type
    // alone.
    std::memcpy(header.data(), block.data(), header.size());
    return header;
}

}  // namespace miner_test
