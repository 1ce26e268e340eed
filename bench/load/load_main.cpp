// vek-load-miners: many miners against one stratum server, from several
// worker processes, and one summary line at the end.
//
// The parent forks the workers, waits until every miner is established (or
// failed), then starts the SUBMITs in all workers at once, probes the
// telemetry port while they run, upgrades the server in place when asked
// to (load_upgrade.cpp), reads the server's RSS and CPU time from /proc,
// and after the drain sums up what the workers saw.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <map>
#include <vector>

#include "load_common.h"
#include "load_upgrade.h"

namespace {

constexpr uint64_t kNsPerSecond = 1000000000ULL;
constexpr uint64_t kNsPerMs = 1000000ULL;
// The workers start sending together, this long after the last one is ready.
constexpr uint64_t kStartDelayNs = 200 * kNsPerMs;
// A telemetry answer that takes longer counts as failed.
constexpr int kTelemetryTimeoutMs = 10000;
constexpr size_t kTelemetryReplyCapacity = 4096;

struct Options {
    std::string server = "127.0.0.1:18475";
    unsigned telemetry_port = 18476;  // 0: no probe
    uint64_t miners = 100;
    unsigned processes = 2;
    double rate = 0;
    double duration = 30;
    double connect_rate = 4000;
    double connect_timeout = 120;
    double drain = 10;
    double progress_seconds = 5;
    double telemetry_interval = 0.5;
    double good_every = 0;  // seconds; 0: no proof meets the target in above/stale modes
    SubmitMode mode = SubmitMode::kQualifying;
    const char *mode_name = "qualifying";
    bool flood = false;
    long server_pid = 0;
    std::string label = "-";
    double fanout_floor_us = 0;    // vek-load-floor's fan-out cost per socket; 0: unknown
    double fanout_slowest_us = 0;  // its slowest round's cost per socket; 0: unknown
    double frame_floor_us = 0;     // vek-load-floor's cost per SUBMIT frame; 0: unknown
    std::string raw_path;          // --raw: per-job fan-outs and latency buckets; empty: none
    UpgradeOptions upgrade;        // --upgrades and what they need
};

volatile sig_atomic_t g_interrupted = 0;

void on_signal(int) {
    g_interrupted = 1;
}

void usage(FILE *out) {
    std::fprintf(
        out,
        "usage: vek-load-miners [options]\n"
        "  --server HOST:PORT        the stratum server, loopback only (127.0.0.1:18475)\n"
        "  --telemetry-port P        probe GET /status there while SUBMITs run; 0: none (18476)\n"
        "  --miners N                miner connections (100)\n"
        "  --processes P             worker processes sharing them (2)\n"
        "  --rate R                  SUBMITs per second, all miners together (0)\n"
        "  --duration S              seconds of SUBMITs (30)\n"
        "  --mode M                  qualifying: proofs that meet the share target only;\n"
        "                            above: proofs that miss it; stale: a job id that is\n"
        "                            not the current one (qualifying)\n"
        "  --good-every S            above/stale modes: each miner's first SUBMIT and one at\n"
        "                            least every S seconds meet the share target, as a miner\n"
        "                            at work; 0: none (0)\n"
        "  --flood                   one more miner streams HASH_PROGRESS without pause\n"
        "  --progress-seconds S      HASH_PROGRESS interval per miner; 0: none (5)\n"
        "  --connect-rate R          new connections per second (4000)\n"
        "  --connect-timeout S       a miner not established by then has failed (120)\n"
        "  --drain S                 wait at most this long for the last RESULTs (10)\n"
        "  --server-pid PID          read the server's RSS and CPU time from /proc\n"
        "  --label TEXT              first field of the summary\n"
        "  --fanout-floor-us US      the machine's floor for one JOB to one socket, from\n"
        "                            vek-load-floor; adds the fan-out floor and ratio\n"
        "  --fanout-floor-slowest-us US\n"
        "                            the floor loop's slowest fan-out round per socket;\n"
        "                            adds its spread, the slowest round over the fastest\n"
        "  --frame-floor-us US       the machine's floor for one SUBMIT frame, from\n"
        "                            vek-load-floor; adds the frame floor and ratio\n"
        "  --raw FILE                also write the figures behind the summary to FILE:\n"
        "                            each job's fan-out and the RESULT latency buckets;\n"
        "                            with --upgrades their moments and the longest RESULT\n"
        "                            latency of every 100 ms\n"
        "  --upgrades N              upgrade the server in place N times while the miners\n"
        "                            work: install --upgrade-image at --upgrade-path (a new\n"
        "                            file renamed over the old) and send it SIGUSR2 (0)\n"
        "  --upgrade-every S         the first upgrade S seconds after the SUBMITs start,\n"
        "                            then every S seconds; --duration must reach S past\n"
        "                            the last (5)\n"
        "  --upgrade-image PATH      the program to install before each upgrade\n"
        "  --upgrade-path PATH       where the server runs from\n"
        "  --server-log PATH         the server's log: its upgrade lines time each upgrade\n"
        "                            and are counted\n");
}

bool parse_options(int argc, char **argv, Options *o) {
    auto is_flag = [o](const std::string &a) {
        if (a != "--flood") return false;
        o->flood = true;
        return true;
    };
    auto take = [o](const std::string &a, const char *v) {
        uint64_t n = 0;
        bool ok = true;
        if (a == "--server") {
            o->server = v;
        } else if (a == "--telemetry-port") {
            ok = parse_u64(v, &n) && n <= 65535;
            o->telemetry_port = static_cast<unsigned>(n);
        } else if (a == "--miners") {
            ok = parse_u64(v, &o->miners);
        } else if (a == "--processes") {
            ok = parse_u64(v, &n) && n >= 1 && n <= 64;
            o->processes = static_cast<unsigned>(n);
        } else if (a == "--rate") {
            ok = parse_double(v, &o->rate);
        } else if (a == "--duration") {
            ok = parse_double(v, &o->duration) && o->duration > 0;
        } else if (a == "--connect-rate") {
            ok = parse_double(v, &o->connect_rate) && o->connect_rate > 0;
        } else if (a == "--connect-timeout") {
            ok = parse_double(v, &o->connect_timeout);
        } else if (a == "--drain") {
            ok = parse_double(v, &o->drain);
        } else if (a == "--good-every") {
            ok = parse_double(v, &o->good_every) && o->good_every >= 0;
        } else if (a == "--progress-seconds") {
            ok = parse_double(v, &o->progress_seconds);
        } else if (a == "--server-pid") {
            ok = parse_u64(v, &n) && n > 0;
            o->server_pid = static_cast<long>(n);
        } else if (a == "--label") {
            o->label = v;
        } else if (a == "--raw") {
            o->raw_path = v;
        } else if (a == "--upgrades") {
            ok = parse_u64(v, &o->upgrade.count);
        } else if (a == "--upgrade-every") {
            ok = parse_double(v, &o->upgrade.every) && o->upgrade.every > 0;
        } else if (a == "--upgrade-image") {
            o->upgrade.image = v;
        } else if (a == "--upgrade-path") {
            o->upgrade.path = v;
        } else if (a == "--server-log") {
            o->upgrade.log_path = v;
        } else if (a == "--fanout-floor-us") {
            ok = parse_double(v, &o->fanout_floor_us);
        } else if (a == "--fanout-floor-slowest-us") {
            ok = parse_double(v, &o->fanout_slowest_us);
        } else if (a == "--frame-floor-us") {
            ok = parse_double(v, &o->frame_floor_us);
        } else if (a == "--mode") {
            std::string m = v;
            if (m == "qualifying") {
                o->mode = SubmitMode::kQualifying;
                o->mode_name = "qualifying";
            } else if (m == "above") {
                o->mode = SubmitMode::kAbove;
                o->mode_name = "above";
            } else if (m == "stale") {
                o->mode = SubmitMode::kStale;
                o->mode_name = "stale";
            } else {
                ok = false;
            }
        } else {
            return OptionValue::kUnknown;
        }
        return ok ? OptionValue::kTaken : OptionValue::kBad;
    };
    return parse_command_line(argc, argv, "vek-load-miners", usage, is_flag, take);
}

// HOST:PORT with a dotted IPv4 host inside 127.0.0.0/8: the generator never
// sends to anything but this machine's loopback.
bool parse_loopback(const std::string &text, uint32_t *ip, uint16_t *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    in_addr address{};
    if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &address) != 1) return false;
    if ((ntohl(address.s_addr) >> 24) != 127) return false;
    uint64_t p = 0;
    if (!parse_u64(text.substr(colon + 1).c_str(), &p) || p == 0 || p > 65535) return false;
    *ip = address.s_addr;
    *port = static_cast<uint16_t>(p);
    return true;
}

// The server's resident set in bytes and its user + system CPU time in
// clock ticks; false when the process cannot be read.
bool read_server(long pid, uint64_t *rss_bytes, uint64_t *cpu_ticks) {
    if (pid <= 0) return false;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[2048];
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    // The command name may hold spaces; the fields after it start past ')'.
    const char *p = std::strrchr(line, ')');
    if (p == nullptr) return false;
    p += 2;
    // Fields from 3 (state): utime is 14, stime 15, rss (pages) 24.
    unsigned long long utime = 0, stime = 0, rss_pages = 0;
    int field = 3;
    while (*p != '\0' && field <= 24) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (field == 14) utime = v;
        if (field == 15) stime = v;
        if (field == 24) rss_pages = v;
        const char *space = std::strchr(p, ' ');
        if (space == nullptr) break;
        p = space + 1;
        field++;
    }
    *rss_bytes = rss_pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    *cpu_ticks = utime + stime;
    return true;
}

// Nanoseconds the server has spent runnable but waiting for a CPU; 0 when
// the kernel does not tell.
uint64_t read_run_queue_wait(long pid) {
    if (pid <= 0) return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/schedstat", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return 0;
    unsigned long long running = 0, waiting = 0;
    int fields = std::fscanf(f, "%llu %llu", &running, &waiting);
    std::fclose(f);
    return fields == 2 ? waiting : 0;
}

// One GET /status: microseconds from connect to the whole answer, or -1.
int64_t probe_telemetry(uint32_t ip, unsigned port) {
    uint64_t begin = now_ns();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = htons(static_cast<uint16_t>(port));
    int64_t result = -1;
    static const char kRequest[] = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof kRequest - 1)) {
        char reply[kTelemetryReplyCapacity];
        size_t got = 0;
        for (;;) {
            int waited_ms = static_cast<int>((now_ns() - begin) / kNsPerMs);
            if (waited_ms >= kTelemetryTimeoutMs) break;
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, kTelemetryTimeoutMs - waited_ms) != 1) break;
            ssize_t n = recv(fd, reply + got, sizeof reply - 1 - got, 0);
            if (n > 0) {
                got += static_cast<size_t>(n);
                if (got < sizeof reply - 1) continue;
            }
            if (n == -1 && errno == EINTR) continue;
            reply[got] = '\0';
            if (n == 0 && std::strstr(reply, "200 OK") != nullptr) {
                result = static_cast<int64_t>((now_ns() - begin) / 1000);
            }
            break;
        }
    }
    close(fd);
    return result;
}

double ms(double us) {
    return us < 0 ? -1 : us / 1000.0;
}

double percentile_of(std::vector<double> values, double fraction) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    size_t rank = static_cast<size_t>(fraction * static_cast<double>(values.size()));
    if (rank >= values.size()) rank = values.size() - 1;
    return values[rank];
}

// One run of the generator: what the options ask for, the workers, and what
// the parent measured of the server and the machine at each stage.
struct Run {
    Options o;
    uint32_t ip = 0;
    uint16_t port = 0;
    unsigned workers = 0;  // o.processes, and the flooder with --flood
    SharedState *shared = nullptr;
    size_t shared_size = 0;
    std::vector<pid_t> children;
    bool all_ready = false;  // every worker established its miners in time

    bool server_known = false;                      // the server's /proc entry could be read at all
    uint64_t rss_base = 0, cpu_base = 0;            // before any miner connected
    uint64_t rss_connected = 0, cpu_connected = 0;  // every miner connected
    uint64_t established_at_start = 0;
    double load_start = 0;

    uint64_t start = 0, end = 0;  // the SUBMIT window the workers were given
    uint64_t window_end = 0;      // when the parent stopped measuring
    uint64_t cpu_start = 0, rss_end = 0, cpu_end = 0;
    uint64_t wait_start = 0, wait_end = 0;  // run-queue wait, ns

    Upgrader *upgrader = nullptr;  // the upgrades in place, when asked for
    std::thread prober;
    LatencyHistogram *telemetry = nullptr;
    uint64_t telemetry_failed = 0;
    int worker_failures = 0;
};

// Worker w's share: the miners, SUBMIT rate and connect rate split evenly;
// the one past o.processes is the flooder.
WorkerPlan plan_for(const Run &run, unsigned w, uint64_t connect_deadline) {
    const Options &o = run.o;
    WorkerPlan plan{};
    plan.index = w;
    plan.server_ip = run.ip;
    plan.server_port = run.port;
    plan.mode = o.mode;
    plan.good_every_ns = static_cast<uint64_t>(o.good_every * 1e9);
    plan.connect_deadline_ns = connect_deadline;
    if (w < o.processes) {
        plan.miners = o.miners / o.processes + (w < o.miners % o.processes ? 1 : 0);
        double share =
            o.miners > 0 ? static_cast<double>(plan.miners) / static_cast<double>(o.miners) : 0;
        plan.submit_rate = o.rate * share;
        plan.connect_rate = o.connect_rate / o.processes;
        plan.progress_seconds = o.progress_seconds;
    } else {
        plan.miners = 1;
        plan.connect_rate = 1;
        plan.flood = true;
    }
    return plan;
}

// Forks the workers; a fork that fails tells those already started to stop.
void start_workers(Run *run) {
    uint64_t connect_deadline =
        now_ns() + static_cast<uint64_t>(run->o.connect_timeout * kNsPerSecond);
    for (unsigned w = 0; w < run->workers; w++) {
        WorkerPlan plan = plan_for(*run, w, connect_deadline);
        pid_t pid = fork();
        if (pid == -1) {
            std::perror("vek-load-miners: fork");
            store_flag(&run->shared->stop, 1);
            break;
        }
        if (pid == 0) {
            signal(SIGINT, SIG_IGN);
            _exit(run_worker(plan, run->shared, worker_timeline(run->shared, run->workers, w)));
        }
        run->children.push_back(pid);
    }
}

// Connecting: until every worker is ready. Then the SUBMIT window is set,
// and the workers are told to go, or to stop when not all came up.
void await_connected(Run *run) {
    bool all_ready = false;
    while (!all_ready && g_interrupted == 0 && run->children.size() == run->workers) {
        all_ready = true;
        for (unsigned w = 0; w < run->workers; w++) {
            if (load_flag(&worker_report(run->shared, w)->ready) == 0) all_ready = false;
        }
        if (!all_ready) usleep(10000);
    }
    run->all_ready = all_ready;
    read_server(run->o.server_pid, &run->rss_connected, &run->cpu_connected);
    for (unsigned w = 0; w < run->workers; w++) {
        run->established_at_start += worker_report(run->shared, w)->established;
    }

    run->start = now_ns() + kStartDelayNs;
    run->end = run->start + static_cast<uint64_t>(run->o.duration * kNsPerSecond);
    store_time(&run->shared->start_ns, run->start);
    store_time(&run->shared->end_ns, run->end);
    store_time(&run->shared->drain_ns,
               run->end + static_cast<uint64_t>(run->o.drain * kNsPerSecond));
    if (all_ready) {
        store_flag(&run->shared->go, 1);
    } else {
        store_flag(&run->shared->stop, 1);
    }
}

// The telemetry prober's loop: one GET /status every telemetry_interval
// until the window ends.
void probe_until_end(Run *run) {
    uint64_t next_probe = run->start;
    while (g_interrupted == 0 && now_ns() < run->end) {
        uint64_t now = now_ns();
        if (now < next_probe) {
            usleep(static_cast<useconds_t>((next_probe - now) / 1000));
            continue;
        }
        next_probe = now + static_cast<uint64_t>(run->o.telemetry_interval * kNsPerSecond);
        int64_t us = probe_telemetry(run->ip, run->o.telemetry_port);
        if (us < 0) {
            run->telemetry_failed++;
        } else {
            histogram_add(run->telemetry, static_cast<uint64_t>(us));
        }
    }
}

// Measuring: the server's CPU time over exactly the SUBMIT window, and
// telemetry answers meanwhile; the upgrades in place are made from here.
void measure_window(Run *run) {
    while (now_ns() < run->start) usleep(1000);
    uint64_t rss_unused = 0;
    read_server(run->o.server_pid, &rss_unused, &run->cpu_start);
    run->wait_start = read_run_queue_wait(run->o.server_pid);
    // Telemetry is probed from a thread of its own, so that an answer that
    // never comes does not stretch the measured window.
    run->telemetry = static_cast<LatencyHistogram *>(std::calloc(1, sizeof(LatencyHistogram)));
    if (run->all_ready && run->o.telemetry_port != 0) {
        run->prober = std::thread(probe_until_end, run);
    }
    run->upgrader->set_start(run->start);
    while (run->all_ready && g_interrupted == 0 && now_ns() < run->end) {
        uint64_t wake = std::min(run->upgrader->step(now_ns()), run->end);
        uint64_t now = now_ns();
        if (wake > now) {
            usleep(static_cast<useconds_t>(std::min<uint64_t>((wake - now) / 1000, 100000)));
        }
    }
    run->upgrader->finish();
    run->window_end = now_ns();
    read_server(run->o.server_pid, &run->rss_end, &run->cpu_end);
    run->wait_end = read_run_queue_wait(run->o.server_pid);
    if (g_interrupted != 0) store_flag(&run->shared->stop, 1);
}

// Waits for every worker (passing an interruption on as a stop) and for the
// prober.
void collect_workers(Run *run) {
    for (pid_t pid : run->children) {
        int status = 0;
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
            if (g_interrupted != 0) store_flag(&run->shared->stop, 1);
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run->worker_failures++;
    }
    if (run->prober.joinable()) run->prober.join();
}

// The generator's own CPU time, its whole life: on a small machine it
// competes with the server it measures.
double generator_cpu_seconds() {
    rusage children_usage{};
    getrusage(RUSAGE_CHILDREN, &children_usage);
    return static_cast<double>(children_usage.ru_utime.tv_sec + children_usage.ru_stime.tv_sec) +
           static_cast<double>(children_usage.ru_utime.tv_usec + children_usage.ru_stime.tv_usec) /
               1e6;
}

// One job as all the normal miners together saw it.
struct JobTotal {
    uint64_t first = 0, last = 0, receipts = 0;
};

// What the workers saw, summed: the flooder's SUBMITs and RESULTs count, its
// connection and its jobs do not.
struct Totals {
    WorkerReport report{};
    LatencyHistogram *latency = nullptr;  // RESULT latency, calloc'ed
    ResultTimeline *timeline = nullptr;   // when RESULTs came, all workers; calloc'ed
    std::map<uint64_t, JobTotal> jobs;
};

void sum_reports(const Run &run, Totals *totals) {
    WorkerReport &total = totals->report;
    totals->latency = static_cast<LatencyHistogram *>(std::calloc(1, sizeof(LatencyHistogram)));
    totals->timeline = static_cast<ResultTimeline *>(std::calloc(1, sizeof(ResultTimeline)));
    for (unsigned w = 0; w < run.workers; w++) {
        const WorkerReport &r = *worker_report(run.shared, w);
        bool flooder = w >= run.o.processes;
        if (!flooder) {
            total.miners += r.miners;
            total.established += r.established;
            total.failed += r.failed;
            total.dropped += r.dropped;
            total.reset += r.reset;
        }
        total.submits_sent += r.submits_sent;
        total.submits_blocked += r.submits_blocked;
        total.results += r.results;
        total.results_unmatched += r.results_unmatched;
        for (unsigned k = 0; k < kResultKinds; k++) total.result_kinds[k] += r.result_kinds[k];
        total.progress_sent += r.progress_sent;
        total.protocol_errors += r.protocol_errors;
        histogram_merge(totals->latency, r.result_latency);
        timeline_merge(totals->timeline, *worker_timeline(run.shared, run.workers, w));
        uint32_t count = r.job_count < kJobSlots ? r.job_count : kJobSlots;
        for (uint32_t j = 0; j < count; j++) {
            const JobSeen &s = r.jobs[j];
            if (s.receipts == 0 || flooder) continue;
            JobTotal &t = totals->jobs[s.id];
            if (t.first == 0 || s.first_ns < t.first) t.first = s.first_ns;
            if (s.last_ns > t.last) t.last = s.last_ns;
            t.receipts += s.receipts;
        }
    }
}

// Fan-out of the jobs that changed after the start and reached every
// miner still connected, each from the first byte of its JOB at any
// miner to the last byte of its block at any miner. A job that reached
// only some (one that changed during the drain) is counted apart.
std::vector<double> fanout_of(const Run &run, const Totals &totals, size_t *jobs_partial) {
    std::vector<double> fanout_ms;
    const WorkerReport &total = totals.report;
    uint64_t live = total.established - std::min(total.established, total.dropped);
    for (const auto &[id, t] : totals.jobs) {
        if (t.first < run.start) continue;
        if (t.receipts < live) {
            (*jobs_partial)++;
            continue;
        }
        fanout_ms.push_back(static_cast<double>(t.last - t.first) / 1e6);
    }
    return fanout_ms;
}

std::string count(uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}

// The summary's server fields: memory per connection, CPU and run-queue
// wait over the window (n/a when the server could not be read).
std::string server_text(const Run &run, double window) {
    if (!run.server_known || run.established_at_start == 0 || window <= 0) {
        return "server_rss_per_conn_b=n/a server_rss_mb=n/a server_cpu_cores=n/a "
               "server_cpu_wait=n/a";
    }
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double per_conn = (static_cast<double>(run.rss_connected) - static_cast<double>(run.rss_base)) /
                      static_cast<double>(run.established_at_start);
    return "server_rss_per_conn_b=" + figure(per_conn, 0) +
           " server_rss_mb=" + figure(static_cast<double>(run.rss_end) / 1048576.0, 1) +
           " server_cpu_cores=" +
           figure(static_cast<double>(run.cpu_end - run.cpu_start) / ticks / window, 2) +
           " server_cpu_wait=" +
           figure(static_cast<double>(run.wait_end - run.wait_start) / 1e9 / window, 2);
}

// The summary's telemetry fields.
std::string telemetry_text(const Run &run) {
    if (run.o.telemetry_port == 0) return "telemetry=off";
    const LatencyHistogram &telemetry = *run.telemetry;
    return "telemetry_answered=" + count(telemetry.total) +
           " telemetry_failed=" + count(run.telemetry_failed) +
           " telemetry_p50_ms=" + figure(ms(histogram_percentile(telemetry, 0.5)), 1) +
           " telemetry_p99_ms=" + figure(ms(histogram_percentile(telemetry, 0.99)), 1) +
           " telemetry_max_ms=" +
           figure(telemetry.total > 0 ? ms(static_cast<double>(telemetry.max_us)) : -1.0, 1);
}

// The floor fields: the fan-out floor for the miners that were connected
// and the fan-out p99 over it; the server's CPU time per frame it was sent
// in the window (SUBMITs and HASH_PROGRESS) and that over the frame floor.
std::string floor_text(const Run &run, const WorkerReport &total, double fanout_p50_ms,
                       double fanout_p99_ms, double window) {
    uint64_t live = total.established - std::min(total.established, total.dropped);
    // A floor given in the options (0 there: unknown), or -1 (n/a).
    auto known = [](double v) { return v > 0 ? v : -1.0; };
    // A floor per socket for the miners that were connected, in ms.
    auto for_live = [live](double us) {
        return us > 0 && live > 0 ? us * static_cast<double>(live) / 1000.0 : -1.0;
    };
    // a over b; -1 when either is unknown.
    auto ratio = [](double a, double b) { return a >= 0 && b > 0 ? a / b : -1.0; };
    double fanout_floor_ms = for_live(run.o.fanout_floor_us);
    double fanout_ratio = ratio(fanout_p99_ms, fanout_floor_ms);
    // The median too: on a busy machine one fan-out held up by other work
    // is the p99 of a 30 s run.
    double fanout_p50_ratio = ratio(fanout_p50_ms, fanout_floor_ms);
    // The floor loop against itself: the ratio its own slowest round gets.
    // A fan-out p99 is a slowest too, so a fanout_ratio near this spread is
    // the machine's noise, not the server; and the p99 over the floor's
    // slowest round compares like with like.
    double fanout_floor_spread =
        ratio(known(run.o.fanout_slowest_us), known(run.o.fanout_floor_us));
    double fanout_slowest_ratio = ratio(fanout_p99_ms, for_live(run.o.fanout_slowest_us));
    uint64_t frames = total.submits_sent + total.progress_sent;
    double us_per_frame = -1.0;
    // Without SUBMITs the server's time goes to JOBs, not to frames.
    if (run.server_known && run.o.rate > 0 && frames > 0 && window > 0) {
        double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
        us_per_frame = static_cast<double>(run.cpu_end - run.cpu_start) / ticks * 1e6 /
                       static_cast<double>(frames);
    }
    double frame_floor_us = known(run.o.frame_floor_us);
    double frame_ratio = ratio(us_per_frame, frame_floor_us);
    return "fanout_floor_ms=" + figure(fanout_floor_ms, 2) +
           " fanout_ratio=" + figure(fanout_ratio, 2) +
           " fanout_p50_ratio=" + figure(fanout_p50_ratio, 2) +
           " fanout_floor_spread=" + figure(fanout_floor_spread, 2) +
           " fanout_slowest_ratio=" + figure(fanout_slowest_ratio, 2) +
           " server_us_per_frame=" + figure(us_per_frame, 2) +
           " frame_floor_us=" + figure(frame_floor_us, 2) +
           " frame_ratio=" + figure(frame_ratio, 2);
}

// The figures behind the summary, for plotting (bench/load/plot.sh): one
// "fanout START_S MS" line per whole job, START_S its first byte's time
// after the miners were established, then one "latency MS COUNT" line per
// non-empty RESULT latency bucket, MS the bucket's middle; with upgrades,
// their moments and the RESULT latency over time (upgrade_write_raw).
bool write_raw(const Run &run, const Totals &totals) {
    FILE *out = std::fopen(run.o.raw_path.c_str(), "w");
    if (out == nullptr) {
        std::perror(("vek-load-miners: " + run.o.raw_path).c_str());
        return false;
    }
    const WorkerReport &total = totals.report;
    uint64_t live = total.established - std::min(total.established, total.dropped);
    std::vector<std::pair<double, double>> jobs;
    for (const auto &[id, t] : totals.jobs) {
        if (t.first < run.start || t.receipts < live) continue;
        jobs.emplace_back(static_cast<double>(t.first - run.start) / 1e9,
                          static_cast<double>(t.last - t.first) / 1e6);
    }
    std::sort(jobs.begin(), jobs.end());
    std::fprintf(out, "# vek-load-miners %s\n", run.o.label.c_str());
    for (const auto &[start, fanout] : jobs) std::fprintf(out, "fanout %.3f %.3f\n", start, fanout);
    const LatencyHistogram &latency = *totals.latency;
    for (unsigned i = 0; i < kHistogramBuckets; i++) {
        if (latency.counts[i] == 0) continue;
        std::fprintf(out, "latency %.3f %llu\n", histogram_bucket_value(i) / 1000.0,
                     static_cast<unsigned long long>(latency.counts[i]));
    }
    if (run.o.upgrade.count > 0) {
        upgrade_write_raw(out, *run.upgrader, *totals.timeline, run.start, run.window_end);
    }
    return std::fclose(out) == 0;
}

// The one summary line, and a second one when frames could not be read.
void print_summary(const Run &run, const Totals &totals, double generator_cpu, double load_end) {
    const Options &o = run.o;
    const WorkerReport &total = totals.report;
    const LatencyHistogram &latency = *totals.latency;
    size_t jobs_partial = 0;
    std::vector<double> fanout_ms = fanout_of(run, totals, &jobs_partial);
    double window = static_cast<double>(run.window_end - run.start) / 1e9;
    uint64_t answered = latency.total;
    double fanout_p50 = percentile_of(fanout_ms, 0.5);
    double fanout_p99 = percentile_of(fanout_ms, 0.99);
    // Without SUBMITs the kind of proof they would carry means nothing.
    const char *mode = o.rate > 0 ? o.mode_name : "none";
    std::string line =
        "load-bench " + o.label + " miners=" + count(total.miners) +
        " established=" + count(total.established) + " failed=" + count(total.failed) +
        " dropped=" + count(total.dropped) + " reset=" + count(total.reset) + " | mode=" + mode +
        " rate=" + figure(o.rate, 0) + "/s duration=" + figure(o.duration, 0) +
        "s submits_sent=" + count(total.submits_sent) + " (" +
        figure(window > 0 ? static_cast<double>(total.submits_sent) / window : -1.0, 0) +
        "/s) answered=" + count(answered) +
        " unanswered=" + count(total.submits_sent - std::min(total.submits_sent, answered)) +
        " extra=" + count(total.results_unmatched) + " not_sent=" + count(total.submits_blocked) +
        " accepted=" + count(total.result_kinds[0]) + " above=" + count(total.result_kinds[1]) +
        " stale=" + count(total.result_kinds[2]) + " error=" + count(total.result_kinds[3]) +
        " invalid=" + count(total.result_kinds[4] + total.result_kinds[5]) +
        " | result_p50_ms=" + figure(ms(histogram_percentile(latency, 0.5)), 2) +
        " result_p99_ms=" + figure(ms(histogram_percentile(latency, 0.99)), 2) + " result_max_ms=" +
        figure(answered > 0 ? ms(static_cast<double>(latency.max_us)) : -1.0, 1) +
        " | jobs=" + count(fanout_ms.size()) + " fanout_p50_ms=" + figure(fanout_p50, 2) +
        " fanout_p99_ms=" + figure(fanout_p99, 2) + " fanout_max_ms=" +
        figure(fanout_ms.empty() ? -1.0 : *std::max_element(fanout_ms.begin(), fanout_ms.end()),
               2) +
        " jobs_partial=" + count(jobs_partial) + " | " +
        floor_text(run, total, fanout_p50, fanout_p99, window) + " | " + server_text(run, window) +
        " | " + telemetry_text(run) + " | progress_sent=" + count(total.progress_sent) +
        (o.flood ? " (flood)" : "") + " generator_cpu_s=" + figure(generator_cpu, 1) +
        " load1=" + figure(run.load_start, 2) + "->" + figure(load_end, 2);
    if (o.upgrade.count > 0) {
        UpgradeFigures upgrades =
            upgrade_figures(*run.upgrader, *totals.timeline, run.start, run.window_end);
        std::printf("%s", upgrade_lines(*run.upgrader, upgrades, run.start).c_str());
        line += " | " + upgrade_summary(*run.upgrader, upgrades);
    }
    std::printf("%s\n", line.c_str());
    if (total.results_unmatched > 0) {
        std::printf("load-bench: %llu RESULTs came when their miner had no SUBMIT unanswered\n",
                    static_cast<unsigned long long>(total.results_unmatched));
    }
    if (total.protocol_errors > 0) {
        std::printf("load-bench: %llu frames from the server could not be read\n",
                    static_cast<unsigned long long>(total.protocol_errors));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    Options &o = run.o;
    if (!parse_options(argc, argv, &o)) return 2;
    if (!parse_loopback(o.server, &run.ip, &run.port)) {
        std::fprintf(stderr, "vek-load-miners: --server must be 127.x.x.x:PORT, not %s\n",
                     o.server.c_str());
        return 2;
    }
    if (o.processes > o.miners && o.miners > 0) o.processes = static_cast<unsigned>(o.miners);
    run.workers = o.processes + (o.flood ? 1 : 0);

    run.shared_size = shared_state_size(run.workers);
    void *mapping =
        mmap(nullptr, run.shared_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
        std::perror("vek-load-miners: mmap");
        return 1;
    }
    run.shared = static_cast<SharedState *>(mapping);
    std::memset(run.shared, 0, run.shared_size);

    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    Upgrader upgrader(o.upgrade, o.server_pid);
    run.upgrader = &upgrader;
    std::string upgrade_error;
    if (!upgrader.prepare(o.duration, &upgrade_error)) {
        std::fprintf(stderr, "vek-load-miners: %s\n", upgrade_error.c_str());
        return 2;
    }
    run.server_known = read_server(o.server_pid, &run.rss_base, &run.cpu_base);
    double load_start[1] = {0};
    getloadavg(load_start, 1);
    run.load_start = load_start[0];

    start_workers(&run);
    await_connected(&run);
    measure_window(&run);
    collect_workers(&run);
    double generator_cpu = generator_cpu_seconds();

    Totals totals;
    sum_reports(run, &totals);
    double load_end[1] = {0};
    getloadavg(load_end, 1);
    print_summary(run, totals, generator_cpu, load_end[0]);
    bool raw_written = run.o.raw_path.empty() || write_raw(run, totals);
    std::free(totals.latency);
    std::free(totals.timeline);
    std::free(run.telemetry);
    munmap(mapping, run.shared_size);
    if (!run.all_ready) {
        std::fprintf(stderr, "vek-load-miners: stopped before the SUBMITs started\n");
        return 1;
    }
    return run.worker_failures == 0 && raw_written ? 0 : 1;
}
