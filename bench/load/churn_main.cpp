// vek-load-churn: miners that come and go. At a steady rate a new miner
// connects, registers, takes its JOB, sends a few SUBMITs at once, waits for
// their RESULTs and leaves. Every few seconds it samples the server's RSS
// and open descriptors from /proc; at the end one summary line compares the
// first sample with the last, taken once every miner has left.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "load_common.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kNsPerMs = 1000000ULL;
// Frame layout of the miner protocol (header: "VEKM", version, type, two
// reserved bytes).
constexpr size_t kHeaderSize = 8;
constexpr uint8_t kTypeJob = 1;
constexpr uint8_t kTypeSubmit = 2;
constexpr uint8_t kTypeResult = 3;
constexpr uint8_t kTypeAddress = 5;
// Size of a JOB without its block. The block's bytes follow directly, and their count is the
// big-endian 32-bit number at offset 104, so a JOB with a 200-byte block takes 316 bytes.
constexpr size_t kJobSize = 116;
constexpr size_t kJobIdOffset = 8;
constexpr size_t kJobBlockLengthOffset = 104;
constexpr size_t kResultSize = 12;
// 8 bytes of header, 32 of job id and 8 of nonce.
constexpr size_t kSubmitSize = 48;
// 8 bytes of header and 69 characters of address text, without a terminating zero.
constexpr size_t kAddressSize = 77;
// A miner that has not finished by then is counted as timed out and closed.
constexpr uint64_t kSessionLimitNs = 30 * kNsPerSecond;
// Largest block a JOB of the load node carries, with room to spare.
constexpr size_t kReadLimit = 1 << 20;

struct Options {
    std::string server = "127.0.0.1:18475";
    double rate = 300;      // new miners per second
    double duration = 600;  // seconds of churn
    unsigned submits = 3;   // SUBMITs per miner
    double sample_seconds = 30;
    long server_pid = 0;
    std::string label = "vek-stratum";
};

// A session only moves forward: kConnecting until its ADDRESS is sent, kJob until its SUBMITs are
// sent, then kResults until as many RESULTs have come back.
enum class Stage { kConnecting, kJob, kResults };

// One miner's connection. It is allocated in start_session and owned through Churn::sessions_; fd
// == -1 marks it as closed and ready for run() to delete.
struct Session {
    int fd = -1;
    Stage stage = Stage::kConnecting;
    uint64_t started_ns = 0;
    std::vector<uint8_t> in;  // bytes received and not yet taken
    unsigned results = 0;     // RESULTs received
    unsigned submits = 0;     // SUBMITs sent
};

// Counters over the whole run. result_kinds is indexed by the RESULT's wire status, with the last
// entry collecting whatever lies beyond the known ones.
struct Totals {
    uint64_t started = 0, completed = 0, connect_failed = 0, closed_early = 0, timed_out = 0;
    uint64_t submits_sent = 0, results = 0, result_kinds[kResultKinds] = {};
    uint64_t protocol_errors = 0;
};

// One reading of the server; -1 stands for a figure that was not obtained, so it can't be mistaken
// for a real zero.
struct Sample {
    double t = 0;
    long rss_kb = -1;
    long fds = -1;
};

bool parse_options(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Options come in name and value pairs, so a name in last place has no value and gets the
        // usage text, like --help. Both return false, which main turns into exit status 2.
        if (a == "--help" || i + 1 >= argc) {
            std::fprintf(stderr,
                         "usage: vek-load-churn [--server 127.0.0.1:18475] [--rate 300] "
                         "[--duration 600] [--submits 3] [--sample-seconds 30] [--server-pid PID] "
                         "[--label TEXT]\n");
            return false;
        }
        const char *v = argv[++i];
        if (a == "--server") {
            o->server = v;
        } else if (a == "--rate") {
            o->rate = std::atof(v);
        } else if (a == "--duration") {
            o->duration = std::atof(v);
        } else if (a == "--submits") {
            o->submits = static_cast<unsigned>(std::atoi(v));
        } else if (a == "--sample-seconds") {
            o->sample_seconds = std::atof(v);
        } else if (a == "--server-pid") {
            o->server_pid = std::atol(v);
        } else if (a == "--label") {
            o->label = v;
        } else {
            std::fprintf(stderr, "vek-load-churn: unknown option %s\n", a.c_str());
            return false;
        }
    }
    // atof and atoi give 0 for text that isn't a number, so this check also turns away values such
    // as "--rate abc". It keeps a zero rate out of the division in run() as well.
    return o->rate > 0 && o->duration > 0 && o->submits > 0 && o->sample_seconds > 0;
}

Sample sample_server(long pid, double t) {
    Sample s;
    s.t = t;
    uint64_t rss_kib = 0;
    uint64_t descriptors = 0;
    // With no --server-pid the pid stays 0 and the run goes on without resource figures. Both
    // figures are stored only if both could be read.
    if (pid > 0 && read_process_resources(pid, &rss_kib, &descriptors)) {
        s.rss_kb = static_cast<long>(rss_kib);
        s.fds = static_cast<long>(descriptors);
    }
    return s;
}

void put_header(uint8_t *frame, uint8_t type) {
    std::memcpy(frame, "VEKM", 4);
    frame[4] = 1;
    frame[5] = type;
    frame[6] = 0;
    frame[7] = 0;
}

// Writes the lowest byte last: 0x0102 leaves 2 in p[7], 1 in p[6] and zeros before them.
void put_be64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

bool send_whole(int fd, const uint8_t *bytes, size_t length) {
    // The socket buffer of a fresh connection takes a few frames at once;
    // anything short is a failure of the run, not something to wait for.
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(length);
}

// Single-threaded driver of all the miners: run() starts them on schedule and passes epoll events
// to on_event, which reads bytes and lets take_frames act on them. The Options are held by
// reference and must outlive the object; ip is in network byte order, port in host order.
class Churn {
   public:
    Churn(const Options &o, uint32_t ip, uint16_t port) : o_(o), ip_(ip), port_(port) {}
    int run();

   private:
    void start_session(uint64_t now);
    void finish(Session *s, bool completed);
    void on_event(Session *s, uint32_t events, uint64_t now);
    bool take_frames(Session *s);
    bool send_submits(Session *s, const uint8_t *job_id);
    void report_sample(const Sample &s);

    const Options &o_;
    uint32_t ip_;
    uint16_t port_;
    int ep_ = -1;
    // Sessions with an open socket. start_session raises it and finish lowers it; run() can't end
    // its loop until it is back to 0.
    uint64_t live_ = 0;
    // Shared by all the sessions and never reset, so no two SUBMITs of a run carry the same nonce.
    uint64_t nonce_ = 1;
    uint64_t address_seed_ = 0;
    std::vector<Session *> sessions_;  // live ones, in start order (for time-outs)
    Totals t_;
    std::vector<Sample> samples_;
};

void Churn::start_session(uint64_t now) {
    t_.started++;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        t_.connect_failed++;
        return;
    }
    int on = 1;
    // Turns off Nagle's algorithm, so a small frame isn't held back until earlier data is
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = ip_;
    addr.sin_port = htons(port_);
    // On a non-blocking socket EINPROGRESS is the usual answer: the outcome arrives later as an
    // epoll event. Other errors end the attempt before a Session exists, so live_ stays untouched.
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == -1 &&
        errno != EINPROGRESS) {
        close(fd);
        t_.connect_failed++;
        return;
    }
    auto *s = new Session;
    s->fd = fd;
    s->started_ns = now;
    struct epoll_event ev = {};
    // EPOLLOUT is what reports the end of the connect; on_event drops it once the ADDRESS has been
    // sent.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.ptr = s;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    sessions_.push_back(s);
    live_++;
}

// Closes the socket but leaves the Session allocated, because sessions_ still points to it; the
// sweep in run() deletes it. Apart from completed, the caller counts the reason. Call it once per
// session, since live_ drops each time.
void Churn::finish(Session *s, bool completed) {
    if (completed) {
        t_.completed++;
    }
    epoll_ctl(ep_, EPOLL_CTL_DEL, s->fd, nullptr);
    close(s->fd);
    s->fd = -1;
    live_--;
}

bool Churn::send_submits(Session *s, const uint8_t *job_id) {
    uint8_t frames[kSubmitSize * 16];
    // The frames array holds 16 SUBMITs, so a larger --submits is cut to that. s->submits records
    // the number really sent, and that is what the RESULTs are counted against.
    unsigned n = o_.submits < 16 ? o_.submits : 16;
    for (unsigned i = 0; i < n; i++) {
        uint8_t *f = frames + i * kSubmitSize;
        put_header(f, kTypeSubmit);
        std::memcpy(f + 8, job_id, 32);
        // Unique nonces: about half of them are shares the node accepts, the
        // rest miss the share target; none repeats a forwarded proof.
        put_be64(f + 40, nonce_++);
    }
    // All the frames go out in one send: 3 SUBMITs make 144 bytes. The counters change only after
    // it succeeds, so a failed send leaves nothing to wait for.
    if (!send_whole(s->fd, frames, n * kSubmitSize)) return false;
    s->submits = n;
    t_.submits_sent += n;
    return true;
}

// Takes every whole frame from s->in. False on a protocol error or when
// the session is over.
bool Churn::take_frames(Session *s) {
    size_t used = 0;
    bool going = true;
    // used advances over whole frames, and s->in isn't changed until the loop is over, which keeps
    // f valid. An incomplete frame breaks out with going still true, so its bytes stay for the
    // next recv.
    while (going && s->in.size() - used >= kHeaderSize) {
        const uint8_t *f = s->in.data() + used;
        if (std::memcmp(f, "VEKM", 4) != 0) {
            t_.protocol_errors++;
            return false;
        }
        if (f[5] == kTypeJob) {
            if (s->in.size() - used < kJobSize) break;
            uint32_t block = (uint32_t(f[kJobBlockLengthOffset]) << 24) |
                             (uint32_t(f[kJobBlockLengthOffset + 1]) << 16) |
                             (uint32_t(f[kJobBlockLengthOffset + 2]) << 8) |
                             uint32_t(f[kJobBlockLengthOffset + 3]);
            // Checked before waiting for the block; otherwise a garbled length could make the
            // session buffer input until its time limit.
            if (block > kReadLimit) {
                t_.protocol_errors++;
                return false;
            }
            if (s->in.size() - used < kJobSize + block) break;
            // Only the first JOB is answered. Later ones, sent while the RESULTs are awaited, are
            // stepped over so that the frames behind them can be read.
            if (s->stage == Stage::kJob) {
                if (!send_submits(s, f + kJobIdOffset)) return false;
                s->stage = Stage::kResults;
            }
            used += kJobSize + block;
        } else if (f[5] == kTypeResult) {
            if (s->in.size() - used < kResultSize) break;
            uint32_t status = (uint32_t(f[8]) << 24) | (uint32_t(f[9]) << 16) |
                              (uint32_t(f[10]) << 8) | uint32_t(f[11]);
            t_.results++;
            // Statuses 0 to 4 have their own entries and anything higher shares entry 5: a status
            // of 9 is counted there instead of indexing past the array.
            t_.result_kinds[status < kResultKinds - 1 ? status : kResultKinds - 1]++;
            s->results++;
            used += kResultSize;
            if (s->results == s->submits) going = false;
        } else {
            t_.protocol_errors++;
            return false;
        }
    }
    // Drops only what was consumed. With a 316-byte JOB and 5 bytes of the next frame in the
    // buffer, those 5 move to the front.
    s->in.erase(s->in.begin(), s->in.begin() + static_cast<std::ptrdiff_t>(used));
    return going;
}

void Churn::on_event(Session *s, uint32_t events, uint64_t now) {
    (void)now;
    if (s->fd == -1) return;
    if (s->stage == Stage::kConnecting) {
        // Tested before EPOLLOUT because a failed connect can report the socket as writable too.
        if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
            t_.connect_failed++;
            finish(s, false);
            return;
        }
        if ((events & EPOLLOUT) == 0) return;
        uint8_t frame[kAddressSize];
        put_header(frame, kTypeAddress);
        char text[70];
        // "vek0_" and 64 zero-padded hex digits make 69 characters, and text has one more byte for
        // the terminator, which the frame leaves out. The rising seed gives each miner its own
        // address.
        std::snprintf(text, sizeof text, "vek0_%064llx",
                      static_cast<unsigned long long>(address_seed_++));
        std::memcpy(frame + kHeaderSize, text, 69);
        if (!send_whole(s->fd, frame, sizeof frame)) {
            t_.connect_failed++;
            finish(s, false);
            return;
        }
        s->stage = Stage::kJob;
        struct epoll_event ev = {};
        // epoll is level-triggered here and an idle socket is nearly always writable, so keeping
        // EPOLLOUT would make epoll_wait return at once over and over.
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.ptr = s;
        epoll_ctl(ep_, EPOLL_CTL_MOD, s->fd, &ev);
        return;
    }
    uint8_t buffer[65536];
    for (;;) {
        ssize_t n = recv(s->fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            s->in.insert(s->in.end(), buffer, buffer + n);
            if (!take_frames(s)) {
                // take_frames returns false for errors as well as for a finished session; only a
                // full count of RESULTs makes it completed.
                bool done = s->stage == Stage::kResults && s->results == s->submits;
                finish(s, done);
                return;
            }
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n == -1 && errno == EINTR) continue;
        // Reached when recv returns 0, meaning the server closed first, or fails with an error
        // that isn't worth retrying.
        t_.closed_early++;
        finish(s, false);
        return;
    }
}

void Churn::report_sample(const Sample &s) {
    std::printf(
        "churn-sample t=%.0fs rss_kb=%ld fds=%ld started=%llu completed=%llu live=%llu "
        "submits=%llu results=%llu\n",
        s.t, s.rss_kb, s.fds, static_cast<unsigned long long>(t_.started),
        static_cast<unsigned long long>(t_.completed), static_cast<unsigned long long>(live_),
        static_cast<unsigned long long>(t_.submits_sent),
        static_cast<unsigned long long>(t_.results));
    // Shows the line at once even when the output goes to a file or pipe, where stdout is buffered
    // in blocks.
    std::fflush(stdout);
}

int Churn::run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ == -1) return 1;
    const uint64_t begin = now_ns();
    samples_.push_back(sample_server(o_.server_pid, 0));
    report_sample(samples_.back());
    const uint64_t churn_end = begin + static_cast<uint64_t>(o_.duration * kNsPerSecond);
    // Nanoseconds between two starts: 3333333 at 300 miners per second.
    const uint64_t interval = static_cast<uint64_t>(kNsPerSecond / o_.rate);
    const uint64_t sample_every = static_cast<uint64_t>(o_.sample_seconds * kNsPerSecond);
    uint64_t next_start = begin;
    uint64_t next_sample = begin + sample_every;
    struct epoll_event events[256];
    for (;;) {
        uint64_t now = now_ns();
        while (now < churn_end && next_start <= now) {
            start_session(now);
            // Steps from the planned time, not from now, so delays don't lower the rate: a pass
            // that comes 10 ms late at 300 per second starts the miners it missed in one go.
            next_start += interval;
        }
        if (now >= churn_end && live_ == 0) break;
        // Sessions past their time: counted and closed, oldest first.
        size_t keep = 0;
        // Compacts the list in place, keeping start order. keep never passes the element being
        // read, so no session is overwritten before it has been looked at.
        for (Session *s : sessions_) {
            if (s->fd != -1 && now - s->started_ns > kSessionLimitNs) {
                t_.timed_out++;
                finish(s, false);
            }
            if (s->fd == -1) {
                delete s;
            } else {
                sessions_[keep++] = s;
            }
        }
        sessions_.resize(keep);
        if (now >= next_sample) {
            samples_.push_back(
                sample_server(o_.server_pid, static_cast<double>(now - begin) / kNsPerSecond));
            report_sample(samples_.back());
            next_sample += sample_every;
        }
        // New miners fall due between events, so the wait is short while churning. Afterwards only
        // events, samples and the session limit matter, and 100 ms is often enough.
        int wait_ms = 1;
        if (now >= churn_end) wait_ms = 100;
        int n = epoll_wait(ep_, events, 256, wait_ms);
        for (int i = 0; i < n; i++) {
            on_event(static_cast<Session *>(events[i].data.ptr), events[i].events, now_ns());
        }
    }
    // The loop ends before its sweep, so sessions closed by the last batch of events are still in
    // the list.
    for (Session *s : sessions_) delete s;
    sessions_.clear();
    // The server takes a tick to see the last miners leave.
    uint64_t settle = now_ns() + 2 * kNsPerSecond;
    while (now_ns() < settle) usleep(50000);
    const double elapsed = static_cast<double>(now_ns() - begin) / kNsPerSecond;
    samples_.push_back(sample_server(o_.server_pid, elapsed));
    report_sample(samples_.back());
    long rss_max = -1, fds_max = -1;
    for (const Sample &s : samples_) {
        if (s.rss_kb > rss_max) rss_max = s.rss_kb;
        if (s.fds > fds_max) fds_max = s.fds;
    }
    const Sample &first = samples_.front();
    const Sample &last = samples_.back();
    // The first sample taken while miners churn: what the server settles at
    // once its buffers and tables have been touched.
    const Sample &warm = samples_.size() > 2 ? samples_[1] : first;
    std::printf(
        "load-churn %s rate=%.0f/s duration=%.0fs submits_per_miner=%u | miners started=%llu "
        "completed=%llu connect_failed=%llu closed_early=%llu timed_out=%llu | submits=%llu "
        "results=%llu unanswered=%llu accepted=%llu above=%llu stale=%llu error=%llu invalid=%llu "
        "| rss_kb start=%ld warm=%ld end=%ld max=%ld | fds start=%ld end=%ld max=%ld | "
        "protocol_errors=%llu\n",
        o_.label.c_str(), o_.rate, o_.duration, o_.submits,
        static_cast<unsigned long long>(t_.started), static_cast<unsigned long long>(t_.completed),
        static_cast<unsigned long long>(t_.connect_failed),
        static_cast<unsigned long long>(t_.closed_early),
        static_cast<unsigned long long>(t_.timed_out),
        static_cast<unsigned long long>(t_.submits_sent),
        static_cast<unsigned long long>(t_.results),
        static_cast<unsigned long long>(t_.submits_sent - t_.results),
        static_cast<unsigned long long>(t_.result_kinds[0]),
        static_cast<unsigned long long>(t_.result_kinds[1]),
        static_cast<unsigned long long>(t_.result_kinds[2]),
        static_cast<unsigned long long>(t_.result_kinds[3]),
        static_cast<unsigned long long>(t_.result_kinds[4]), first.rss_kb, warm.rss_kb, last.rss_kb,
        rss_max, first.fds, last.fds, fds_max, static_cast<unsigned long long>(t_.protocol_errors));
    // One miner that failed, was cut off or timed out is enough for exit status 1. The RESULT
    // statuses play no part, so refused shares don't fail the run.
    bool clean =
        t_.started == t_.completed && t_.submits_sent == t_.results && t_.protocol_errors == 0;
    return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) return 2;
    std::string host = o.server.substr(0, o.server.find(':'));
    uint16_t port = static_cast<uint16_t>(std::atoi(o.server.c_str() + host.size() + 1));
    struct in_addr ip = {};
    if (inet_pton(AF_INET, host.c_str(), &ip) != 1 || (ntohl(ip.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "vek-load-churn: --server must be 127.x.x.x:PORT, not %s\n",
                     o.server.c_str());
        return 2;
    }
    Churn churn(o, ip.s_addr, port);
    return churn.run();
}
