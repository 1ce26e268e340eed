// vek-load-floor: what the two hot paths of the server cost at the least on
// this machine, measured right before a load scenario with its own sizes, so
// that the scenario's figures can be stated as ratios to it.
//
// Over as many loopback connections as asked for (or as the descriptor
// limit allows), a minimal single-threaded loop does, per connection:
//   fan-out  one send of a whole JOB (frame and block as one buffer), then
//            its log line written and flushed on both log streams;
//   frame    one receive of a SUBMIT, one send of its RESULT, then its log
//            line written and flushed on both log streams.
// The other end of every connection is in a reader process waiting in
// epoll, as a miner of the load generator is (see "the readers" below).
// The fan-out is timed on the wall clock, as the fan-out of the server is
// (from the first miner's first byte to the last miner's last); the frame
// loop in CPU time, as the server's cost per frame is its CPU time over
// the frames it handled, so that time taken by other work on a busy
// machine counts in neither.
// Each loop runs several rounds; the fastest counts (the floor is what the
// machine can do, and the other rounds lost time to other work). Every
// reader has read all it was sent before the next loop starts. The slowest
// fan-out round is reported too: how far the same loop strays from its own
// best on this machine in this run, which bounds what a ratio to the floor
// can show.
//
// One line on standard output:
//   load-floor sockets=N fanout_us_per_socket=X frame_us=Y fanout_slowest_us_per_socket=Z
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "load_common.h"

namespace {

// A SUBMIT sent on loopback is in its socket at once; this only bounds a
// broken run.
constexpr int kArrivalTimeoutMs = 10000;

struct Options {
    uint64_t sockets = 1000;
    uint64_t job_bytes = 116 + 512;
    uint64_t job_line_bytes = 80;
    uint64_t submit_bytes = 48;
    uint64_t result_bytes = 12;
    uint64_t frame_line_bytes = 80;
    uint64_t rounds = 15;  // as many as the fan-outs of a 30 s scenario with a job every 2 s
    uint64_t readers = 2;
    std::string log = "/var/log/stratum/floor.log";
    std::string out = "/dev/null";
};

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: vek-load-floor [options]\n"
                 "  --sockets N           loopback socket pairs (1000); fewer when the\n"
                 "                        descriptor limit does not allow N\n"
                 "  --job-bytes N         bytes of one JOB, frame and block (628)\n"
                 "  --job-line-bytes N    bytes of its log line, line feed included (80)\n"
                 "  --submit-bytes N      bytes of one SUBMIT (48)\n"
                 "  --result-bytes N      bytes of one RESULT (12)\n"
                 "  --frame-line-bytes N  bytes of a SUBMIT's log line (80)\n"
                 "  --rounds N            rounds of each loop; the fastest counts (15)\n"
                 "  --readers N           processes reading the miners' ends, as the load\n"
                 "                        generator's workers do (2)\n"
                 "  --log PATH            the log file stream (/var/log/stratum/floor.log)\n"
                 "  --out PATH            the standard output stream of the server (/dev/null)\n");
}

// The options that take a count; each must be above 0.
struct CountOption {
    const char *name;
    uint64_t Options::*field;
};
constexpr CountOption kCountOptions[] = {
    {"--sockets", &Options::sockets},
    {"--job-bytes", &Options::job_bytes},
    {"--job-line-bytes", &Options::job_line_bytes},
    {"--submit-bytes", &Options::submit_bytes},
    {"--result-bytes", &Options::result_bytes},
    {"--frame-line-bytes", &Options::frame_line_bytes},
    {"--rounds", &Options::rounds},
    {"--readers", &Options::readers},
};

bool parse_options(int argc, char **argv, Options *o) {
    auto no_flag = [](const std::string &) { return false; };
    auto take = [o](const std::string &a, const char *v) {
        for (const CountOption &count : kCountOptions) {
            if (a != count.name) continue;
            uint64_t &field = o->*count.field;
            return parse_u64(v, &field) && field > 0 ? OptionValue::kTaken : OptionValue::kBad;
        }
        if (a == "--log") {
            o->log = v;
        } else if (a == "--out") {
            o->out = v;
        } else {
            return OptionValue::kUnknown;
        }
        return OptionValue::kTaken;
    };
    return parse_command_line(argc, argv, "vek-load-floor", usage, no_flag, take);
}

// The server's side of each connection is non-blocking, as the server's
// miner sockets are.
bool nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// ---- the readers ------------------------------------------------------------
// The miners' ends live in reader processes that wait in epoll and read
// whatever arrives, as the load generator's workers do. A send to a socket
// whose reader waits wakes that reader, and the waking is done by the
// sender: without readers the floor would leave out a cost that every
// server sending to listening miners pays (a fifth of the server's time in
// a 19,000-miner fan-out on a virtual machine). It also keeps one end of
// each connection out of this process, so the descriptor limit allows as
// many connections as the scenario has miners.
//
// Each reader takes commands on its control socket, a command byte and an
// 8-byte count, and answers each with one byte once done:
//   'S'  send one SUBMIT of `count` bytes on each of its connections;
//   'W'  wait until `count` bytes in all have arrived on its connections.
// The control socket closing ends the reader.
struct Command {
    char kind;
    uint64_t count;
};

constexpr int kReaderEvents = 256;

// The reader's side: connects `count` sockets to the listener, then serves
// commands until the control socket closes. Exits the process; at once when
// a connection fails, which the parent sees as one it never accepts.
[[noreturn]] void reader_main(const sockaddr_in &address, uint64_t count, int control) {
    int epoll = epoll_create1(0);
    if (epoll == -1) _exit(1);
    std::vector<int> fds;
    fds.reserve(count);
    for (uint64_t i = 0; i < count; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd == -1 ||
            connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == -1 ||
            !nonblocking(fd))
            _exit(1);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        fds.push_back(fd);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = control;
    epoll_ctl(epoll, EPOLL_CTL_ADD, control, &event);

    std::vector<uint8_t> buffer(1 << 16);
    uint64_t received = 0;
    uint64_t waiting_for = 0;  // a 'W' is open while above 0
    epoll_event events[kReaderEvents];
    for (;;) {
        int n = epoll_wait(epoll, events, kReaderEvents, -1);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) _exit(1);
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd != control) {
                for (;;) {
                    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        received += static_cast<uint64_t>(got);
                        continue;
                    }
                    if (got == -1 && (errno == EAGAIN || errno == EINTR)) break;
                    _exit(1);
                }
                continue;
            }
            Command c{};
            if (read(control, &c, sizeof c) != sizeof c) _exit(0);
            if (c.kind == 'S') {
                std::vector<uint8_t> submit(c.count, 0x11);
                for (int s : fds) {
                    if (send(s, submit.data(), submit.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(submit.size()))
                        _exit(1);
                }
                if (write(control, "S", 1) != 1) _exit(1);
            } else {
                waiting_for = c.count;
            }
        }
        if (waiting_for > 0 && received >= waiting_for) {
            waiting_for = 0;
            if (write(control, "W", 1) != 1) _exit(1);
        }
    }
}

struct Readers {
    std::vector<int> near;         // this process's ends, in accept order
    std::vector<int> control;      // one per reader
    std::vector<uint64_t> counts;  // connections per reader
    std::vector<pid_t> pids;
    uint64_t sent_per_connection = 0;  // bytes sent on each connection in all
};

// Starts `processes` readers sharing `wanted` connections, as many as the
// descriptor limit allows here, and accepts their connections.
bool start_readers(uint64_t wanted, uint64_t processes, Readers *r) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    uint64_t room = limit.rlim_cur > 64 ? limit.rlim_cur - 64 : 0;
    uint64_t count = wanted < room ? wanted : room;
    uint64_t total = 0;  // connections the readers make

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
        listen(listener, 65535) == -1 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == -1) {
        close(listener);
        return false;
    }
    for (uint64_t i = 0; i < processes; i++) {
        uint64_t share = count / processes + (i < count % processes ? 1 : 0);
        int pair[2];
        if (share == 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) break;
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            close(pair[0]);
            for (int fd : r->control) close(fd);
            reader_main(address, share, pair[1]);
        }
        close(pair[1]);
        if (pid == -1) {
            close(pair[0]);
            break;
        }
        r->pids.push_back(pid);
        r->control.push_back(pair[0]);
        r->counts.push_back(share);
        total += share;
    }
    // The readers connect while this process accepts.
    r->near.reserve(total);
    while (r->near.size() < total) {
        pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, kArrivalTimeoutMs) != 1) break;
        int fd = accept(listener, nullptr, nullptr);
        if (fd == -1 || !nonblocking(fd)) break;
        r->near.push_back(fd);
    }
    close(listener);
    return total > 0 && r->near.size() == total;
}

// Sends every reader its command, count_for(i) for reader i, and awaits
// every answer.
template <typename CountFor>
bool command_all(const Readers &r, char kind, CountFor count_for) {
    for (size_t i = 0; i < r.control.size(); i++) {
        Command c{};
        c.kind = kind;
        c.count = count_for(i);
        if (write(r.control[i], &c, sizeof c) != sizeof c) return false;
    }
    for (int fd : r.control) {
        pollfd ready = {fd, POLLIN, 0};
        char answer = 0;
        if (poll(&ready, 1, kArrivalTimeoutMs) != 1 || read(fd, &answer, 1) != 1 || answer != kind)
            return false;
    }
    return true;
}

// Every reader sends one SUBMIT of `bytes` on each of its connections.
bool readers_submit(const Readers &r, uint64_t bytes) {
    return command_all(r, 'S', [bytes](size_t) { return bytes; });
}

// Every reader has read all it was sent, `bytes` more on each connection.
bool readers_received(Readers *r, uint64_t bytes) {
    r->sent_per_connection += bytes;
    return command_all(*r, 'W', [r](size_t i) { return r->counts[i] * r->sent_per_connection; });
}

void stop_readers(Readers *r) {
    for (int fd : r->near) close(fd);
    for (int fd : r->control) close(fd);
    for (pid_t pid : r->pids) waitpid(pid, nullptr, 0);
}

// A log line of the given length: a timestamp prefix as the server writes
// it, filled up with text, and a line feed.
std::string log_text(uint64_t bytes) {
    std::string line = "[2000-01-01T00:00:00Z] CLIENT ";
    while (line.size() + 1 < bytes) line.push_back('x');
    line.resize(bytes - 1);
    line.push_back('\n');
    return line;
}

void write_line(FILE *stream, const std::string &line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

// One fan-out round; nanoseconds, or 0 when a send did not go through whole.
uint64_t fanout_round(const std::vector<int> &near, const std::vector<uint8_t> &job,
                      const std::string &line, FILE *out, FILE *log) {
    uint64_t start = now_ns();
    for (int fd : near) {
        ssize_t n = send(fd, job.data(), job.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(job.size())) return 0;
        write_line(out, line);
        write_line(log, line);
    }
    return now_ns() - start;
}

// CPU time of this process, user and system, in nanoseconds.
uint64_t cpu_ns() {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// One frame round over SUBMITs already waiting in every socket; CPU time,
// as the server's cost per frame is its CPU time.
uint64_t frame_round(const std::vector<int> &near, uint64_t submit_bytes,
                     const std::vector<uint8_t> &result, const std::string &line, FILE *out,
                     FILE *log) {
    std::vector<uint8_t> frame(submit_bytes);
    uint64_t start = cpu_ns();
    for (int fd : near) {
        ssize_t got = recv(fd, frame.data(), frame.size(), 0);
        if (got != static_cast<ssize_t>(frame.size())) return 0;
        ssize_t n = send(fd, result.data(), result.size(), MSG_NOSIGNAL);
        if (n != static_cast<ssize_t>(result.size())) return 0;
        write_line(out, line);
        write_line(log, line);
    }
    uint64_t spent = cpu_ns() - start;
    return spent > 0 ? spent : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) return 2;
    FILE *out = std::fopen(o.out.c_str(), "a");
    FILE *log = std::fopen(o.log.c_str(), "a");
    if (out == nullptr || log == nullptr) {
        std::fprintf(stderr, "vek-load-floor: cannot open %s or %s: %s\n", o.out.c_str(),
                     o.log.c_str(), std::strerror(errno));
        return 1;
    }
    Readers readers;
    if (!start_readers(o.sockets, o.readers, &readers)) {
        std::fprintf(stderr, "vek-load-floor: no loopback connections to readers: %s\n",
                     std::strerror(errno));
        stop_readers(&readers);
        return 1;
    }
    const std::vector<int> &near = readers.near;

    std::vector<uint8_t> job(o.job_bytes, 0x5a);
    std::vector<uint8_t> result(o.result_bytes, 0x22);
    const std::string job_line = log_text(o.job_line_bytes);
    const std::string frame_line = log_text(o.frame_line_bytes);

    uint64_t best_fanout = 0;
    uint64_t slowest_fanout = 0;
    uint64_t best_frame = 0;
    const char *failed = nullptr;
    for (uint64_t r = 0; r < o.rounds && failed == nullptr; r++) {
        uint64_t t = fanout_round(near, job, job_line, out, log);
        // Every reader has read its JOBs before the next round.
        if (t == 0 || !readers_received(&readers, o.job_bytes)) {
            failed = "a JOB did not go out whole";
            break;
        }
        if (best_fanout == 0 || t < best_fanout) best_fanout = t;
        if (t > slowest_fanout) slowest_fanout = t;

        if (!readers_submit(readers, o.submit_bytes)) {
            failed = "a SUBMIT did not go out whole";
            break;
        }
        // Every SUBMIT is in its socket before the clock starts.
        for (int fd : near) {
            pollfd ready = {fd, POLLIN, 0};
            if (poll(&ready, 1, kArrivalTimeoutMs) != 1) {
                failed = "a SUBMIT did not arrive";
                break;
            }
        }
        if (failed != nullptr) break;
        t = frame_round(near, o.submit_bytes, result, frame_line, out, log);
        if (t == 0 || !readers_received(&readers, o.result_bytes)) {
            failed = "a SUBMIT or RESULT did not go through whole";
            break;
        }
        if (best_frame == 0 || t < best_frame) best_frame = t;
    }
    if (failed != nullptr) {
        std::fprintf(stderr, "vek-load-floor: %s\n", failed);
        stop_readers(&readers);
        return 1;
    }
    double n = static_cast<double>(near.size());
    std::printf(
        "load-floor sockets=%zu fanout_us_per_socket=%.3f frame_us=%.3f "
        "fanout_slowest_us_per_socket=%.3f\n",
        near.size(), static_cast<double>(best_fanout) / 1e3 / n,
        static_cast<double>(best_frame) / 1e3 / n, static_cast<double>(slowest_fanout) / 1e3 / n);
    stop_readers(&readers);
    std::fclose(out);
    std::fclose(log);
    return 0;
}
