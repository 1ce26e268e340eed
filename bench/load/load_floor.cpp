// vek-load-floor: what the two hot paths of the server cost at the least on
// this machine, measured right before a load scenario with its own sizes, so
// that the scenario's figures can be stated as ratios to it.
//
// Over as many loopback socket pairs as asked for (or as the descriptor
// limit allows), a minimal single-threaded loop does, per socket:
//   fan-out  one send of a whole JOB (frame and block as one buffer), then
//            its log line written and flushed on both log streams;
//   frame    one receive of a SUBMIT, one send of its RESULT, then its log
//            line written and flushed on both log streams.
// The fan-out is timed on the wall clock, as the fan-out of the server is
// (from the first miner's first byte to the last miner's last); the frame
// loop in CPU time, as the server's cost per frame is its CPU time over
// the frames it handled, so that time taken by other work on a busy
// machine counts in neither.
// Each loop runs several rounds; the fastest counts (the floor is what the
// machine can do, and the other rounds lost time to other work). The peers
// are drained between rounds, outside the measured time.
//
// One line on standard output:
//   load-floor sockets=N fanout_us_per_socket=X frame_us=Y
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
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
    uint64_t rounds = 5;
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
                 "  --rounds N            rounds of each loop; the fastest counts (5)\n"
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

// The server's side of each pair is non-blocking, as the server's miner
// sockets are; the peer's side too, so that draining never waits.
struct Pair {
    int near = -1;
    int far = -1;
};

bool nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Opens up to `wanted` pairs over one loopback listener; as many as the
// descriptor limit allows, with a few descriptors to spare.
std::vector<Pair> open_pairs(uint64_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    getrlimit(RLIMIT_NOFILE, &limit);
    uint64_t room = limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 2 : 0;
    uint64_t count = wanted < room ? wanted : room;

    std::vector<Pair> pairs;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1) return pairs;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
        listen(listener, 4096) == -1 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == -1) {
        close(listener);
        return pairs;
    }
    pairs.reserve(count);
    for (uint64_t i = 0; i < count; i++) {
        Pair p;
        p.far = socket(AF_INET, SOCK_STREAM, 0);
        if (p.far == -1) break;
        if (connect(p.far, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
            close(p.far);
            break;
        }
        p.near = accept(listener, nullptr, nullptr);
        if (p.near == -1 || !nonblocking(p.near) || !nonblocking(p.far)) {
            close(p.far);
            if (p.near != -1) close(p.near);
            break;
        }
        pairs.push_back(p);
    }
    close(listener);
    return pairs;
}

// Reads whatever the peers have been sent; false when a peer is gone.
bool drain(const std::vector<Pair> &pairs, int side_far) {
    std::vector<uint8_t> buffer(1 << 16);
    for (const Pair &p : pairs) {
        int fd = side_far ? p.far : p.near;
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n > 0) continue;
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) break;
            return false;
        }
    }
    return true;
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
uint64_t fanout_round(const std::vector<Pair> &pairs, const std::vector<uint8_t> &job,
                      const std::string &line, FILE *out, FILE *log) {
    uint64_t start = now_ns();
    for (const Pair &p : pairs) {
        ssize_t n = send(p.near, job.data(), job.size(), MSG_NOSIGNAL);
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
uint64_t frame_round(const std::vector<Pair> &pairs, uint64_t submit_bytes,
                     const std::vector<uint8_t> &result, const std::string &line, FILE *out,
                     FILE *log) {
    std::vector<uint8_t> frame(submit_bytes);
    uint64_t start = cpu_ns();
    for (const Pair &p : pairs) {
        ssize_t got = recv(p.near, frame.data(), frame.size(), 0);
        if (got != static_cast<ssize_t>(frame.size())) return 0;
        ssize_t n = send(p.near, result.data(), result.size(), MSG_NOSIGNAL);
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
    std::vector<Pair> pairs = open_pairs(o.sockets);
    if (pairs.empty()) {
        std::fprintf(stderr, "vek-load-floor: no loopback socket pair: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<uint8_t> job(o.job_bytes, 0x5a);
    std::vector<uint8_t> submit(o.submit_bytes, 0x11);
    std::vector<uint8_t> result(o.result_bytes, 0x22);
    const std::string job_line = log_text(o.job_line_bytes);
    const std::string frame_line = log_text(o.frame_line_bytes);

    uint64_t best_fanout = 0;
    uint64_t best_frame = 0;
    for (uint64_t r = 0; r < o.rounds; r++) {
        uint64_t t = fanout_round(pairs, job, job_line, out, log);
        if (t == 0 || !drain(pairs, 1)) {
            std::fprintf(stderr, "vek-load-floor: a JOB did not go out whole\n");
            return 1;
        }
        if (best_fanout == 0 || t < best_fanout) best_fanout = t;

        for (const Pair &p : pairs) {
            if (send(p.far, submit.data(), submit.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(submit.size())) {
                std::fprintf(stderr, "vek-load-floor: a SUBMIT did not go out whole\n");
                return 1;
            }
        }
        // Every SUBMIT is in its socket before the clock starts.
        for (const Pair &p : pairs) {
            pollfd ready = {p.near, POLLIN, 0};
            if (poll(&ready, 1, kArrivalTimeoutMs) != 1) {
                std::fprintf(stderr, "vek-load-floor: a SUBMIT did not arrive\n");
                return 1;
            }
        }
        t = frame_round(pairs, o.submit_bytes, result, frame_line, out, log);
        if (t == 0 || !drain(pairs, 1)) {
            std::fprintf(stderr, "vek-load-floor: a SUBMIT or RESULT did not go through whole\n");
            return 1;
        }
        if (best_frame == 0 || t < best_frame) best_frame = t;
    }
    double n = static_cast<double>(pairs.size());
    std::printf("load-floor sockets=%zu fanout_us_per_socket=%.3f frame_us=%.3f\n", pairs.size(),
                static_cast<double>(best_fanout) / 1e3 / n,
                static_cast<double>(best_frame) / 1e3 / n);
    for (const Pair &p : pairs) {
        close(p.near);
        close(p.far);
    }
    std::fclose(out);
    std::fclose(log);
    return 0;
}
