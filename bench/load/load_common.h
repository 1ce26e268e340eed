// Shared by the load benchmark's programs: the command-line parsing, the
// monotonic clock, a latency histogram, and the records each worker process
// of the load generator fills in shared memory for the parent to sum up.
#pragma once

#include <dirent.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

// A process's resident memory (VmRSS, KiB) and its open descriptors (the
// entries of /proc/PID/fd); false when either cannot be read.
inline bool read_process_resources(long pid, uint64_t *rss_kib, uint64_t *descriptors) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    FILE *f = std::fopen(path, "r");
    if (f == nullptr) return false;
    char line[256];
    bool rss = false;
    while (!rss && std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long kib = 0;
        rss = std::sscanf(line, "VmRSS: %llu kB", &kib) == 1;
        if (rss) *rss_kib = kib;
    }
    std::fclose(f);
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR *dir = opendir(path);
    if (dir == nullptr) return false;
    *descriptors = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++*descriptors;
    }
    closedir(dir);
    return rss;
}

// A whole decimal number; false on anything else or out of range.
inline bool parse_u64(const char *text, uint64_t *out) {
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = v;
    return true;
}

// A number, 0 or more; false on anything else or out of range.
inline bool parse_double(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// What an option's handler made of its value.
enum class OptionValue { kTaken, kBad, kUnknown };

// Walks the command line: --help prints the usage on standard output and
// exits 0; an option for which is_flag(name) holds takes no value (is_flag
// records it); every other one takes the next argument, handed to
// take(name, value). A missing value, an unknown option (with the usage) or
// a bad value is said on standard error after "PROGRAM: " and returns false.
template <typename IsFlag, typename Take>
bool parse_command_line(int argc, char **argv, const char *program, void (*usage)(FILE *),
                        IsFlag is_flag, Take take) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (is_flag(a)) continue;
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", program, a.c_str());
            return false;
        }
        const char *v = argv[++i];
        OptionValue taken = take(a, v);
        if (taken == OptionValue::kUnknown) {
            std::fprintf(stderr, "%s: unknown option %s\n", program, a.c_str());
            usage(stderr);
            return false;
        }
        if (taken == OptionValue::kBad) {
            std::fprintf(stderr, "%s: bad value for %s: %s\n", program, a.c_str(), v);
            return false;
        }
    }
    return true;
}

// A figure for a summary: "n/a" when there is none (negative).
inline std::string figure(double value, int decimals) {
    if (value < 0) return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

inline uint64_t now_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// Latencies in microseconds, log-linear: 32 exact buckets below 32 us, then
// 32 buckets per power of two, so every figure is within about 3% of the
// true value. Plain counters: each histogram has one writer.
inline constexpr unsigned kHistogramSubBits = 5;
inline constexpr unsigned kHistogramSub = 1u << kHistogramSubBits;
inline constexpr unsigned kHistogramBuckets = kHistogramSub * 44;  // up to 2^43 us

struct LatencyHistogram {
    uint64_t counts[kHistogramBuckets];
    uint64_t total;
    uint64_t max_us;
};

inline unsigned histogram_bucket(uint64_t us) {
    if (us < kHistogramSub) return static_cast<unsigned>(us);
    unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(us));
    unsigned shift = msb - kHistogramSubBits;
    unsigned index =
        (shift + 1) * kHistogramSub + static_cast<unsigned>((us >> shift) - kHistogramSub);
    return index < kHistogramBuckets ? index : kHistogramBuckets - 1;
}

// The middle of a bucket's range, in microseconds.
inline double histogram_bucket_value(unsigned index) {
    if (index < kHistogramSub) return index;
    unsigned shift = index / kHistogramSub - 1;
    uint64_t low = static_cast<uint64_t>(index % kHistogramSub + kHistogramSub) << shift;
    return static_cast<double>(low) + static_cast<double>((1ULL << shift) - 1) / 2.0;
}

inline void histogram_add(LatencyHistogram *h, uint64_t us) {
    h->counts[histogram_bucket(us)]++;
    h->total++;
    if (us > h->max_us) h->max_us = us;
}

inline void histogram_merge(LatencyHistogram *into, const LatencyHistogram &from) {
    for (unsigned i = 0; i < kHistogramBuckets; i++) into->counts[i] += from.counts[i];
    into->total += from.total;
    if (from.max_us > into->max_us) into->max_us = from.max_us;
}

// The value below which `fraction` of the samples lie, in microseconds; -1
// without samples.
inline double histogram_percentile(const LatencyHistogram &h, double fraction) {
    if (h.total == 0) return -1;
    uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(h.total));
    if (rank >= h.total) rank = h.total - 1;
    uint64_t seen = 0;
    for (unsigned i = 0; i < kHistogramBuckets; i++) {
        seen += h.counts[i];
        if (seen > rank) {
            double v = histogram_bucket_value(i);
            return v < static_cast<double>(h.max_us) ? v : static_cast<double>(h.max_us);
        }
    }
    return static_cast<double>(h.max_us);
}

// RESULT wire statuses 0..4; anything else is counted as the last entry.
inline constexpr unsigned kResultKinds = 6;

// JOBs seen by one worker, each by the first 8 bytes of its id.
inline constexpr unsigned kJobSlots = 256;
struct JobSeen {
    uint64_t id;        // first 8 bytes of the job id, big-endian
    uint64_t first_ns;  // earliest first byte of the JOB frame at any miner
    uint64_t last_ns;   // latest last byte of the block at any miner
    uint64_t receipts;  // miners that got the whole JOB as a job change
    uint64_t initial;   // miners that got it as the answer to their ADDRESS
};

// One worker process's figures. Written by that worker only; the parent
// reads them after the worker has set `finished`.
struct WorkerReport {
    uint32_t ready;        // connecting done (established, failed or timed out)
    uint32_t finished;     // the figures below are final
    uint64_t miners;       // connections this worker was asked to open
    uint64_t established;  // registered and holding their first whole JOB
    uint64_t failed;       // never established
    uint64_t dropped;      // closed by the server after being established
    uint64_t reset;        // of those, reset (ECONNRESET, EPOLLERR) rather than closed
    uint64_t submits_sent;
    uint64_t submits_blocked;    // not sent: the socket was full or too many unanswered
    uint64_t results;            // RESULTs received
    uint64_t results_unmatched;  // RESULTs with no SUBMIT of their miner left unanswered
    uint64_t result_kinds[kResultKinds];
    uint64_t progress_sent;    // HASH_PROGRESS frames, the flooding miner's included
    uint64_t protocol_errors;  // frames the generator could not make sense of
    LatencyHistogram result_latency;
    uint32_t job_count;
    JobSeen jobs[kJobSlots];
};

// When RESULTs came, counted from the start of the SUBMITs, in one worker:
// a bit per millisecond in which any of its miners had one, and the
// longest latency of those received in each 100 ms. The parent merges the
// workers' timelines to find the stretches without any RESULT (the pause of
// an upgrade in place) and the latencies around each upgrade. RESULTs past
// the timeline's end are left out of it only.
inline constexpr uint64_t kTimelineSeconds = 900;
inline constexpr uint64_t kTimelineMs = kTimelineSeconds * 1000;
inline constexpr uint64_t kTimelineSlotMs = 100;
inline constexpr uint64_t kTimelineSlots = kTimelineMs / kTimelineSlotMs;
struct ResultTimeline {
    uint64_t arrived[kTimelineMs / 64];       // bit ms % 64 of word ms / 64
    uint32_t max_latency_us[kTimelineSlots];  // per slot; 0: none, or under 1 us
};

inline void timeline_add(ResultTimeline *timeline, uint64_t since_start_ns, uint64_t latency_us) {
    uint64_t ms = since_start_ns / 1000000;
    if (ms >= kTimelineMs) return;
    timeline->arrived[ms / 64] |= 1ULL << (ms % 64);
    uint32_t &slot = timeline->max_latency_us[ms / kTimelineSlotMs];
    uint32_t us = latency_us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(latency_us);
    if (us > slot) slot = us;
}

inline void timeline_merge(ResultTimeline *into, const ResultTimeline &from) {
    for (uint64_t i = 0; i < kTimelineMs / 64; i++) into->arrived[i] |= from.arrived[i];
    for (uint64_t i = 0; i < kTimelineSlots; i++) {
        if (from.max_latency_us[i] > into->max_latency_us[i])
            into->max_latency_us[i] = from.max_latency_us[i];
    }
}

inline bool timeline_arrived(const ResultTimeline &timeline, uint64_t ms) {
    return ms < kTimelineMs && (timeline.arrived[ms / 64] >> (ms % 64) & 1) != 0;
}

// The head of the shared mapping: the parent's start signal. One report per
// worker follows it, then one timeline per worker.
struct SharedState {
    uint32_t go;        // set by the parent once every worker is ready
    uint32_t stop;      // set by the parent to end the run early
    uint64_t start_ns;  // when SUBMITs start (CLOCK_MONOTONIC)
    uint64_t end_ns;    // when SUBMITs stop
    uint64_t drain_ns;  // when waiting for the last RESULTs ends
};
static_assert(sizeof(SharedState) % alignof(WorkerReport) == 0);

static_assert(sizeof(WorkerReport) % alignof(ResultTimeline) == 0);

inline size_t shared_state_size(unsigned workers) {
    return sizeof(SharedState) + workers * (sizeof(WorkerReport) + sizeof(ResultTimeline));
}

inline WorkerReport *worker_report(SharedState *shared, unsigned index) {
    return reinterpret_cast<WorkerReport *>(shared + 1) + index;
}

inline ResultTimeline *worker_timeline(SharedState *shared, unsigned workers, unsigned index) {
    return reinterpret_cast<ResultTimeline *>(worker_report(shared, workers)) + index;
}

inline uint32_t load_flag(const uint32_t *flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}
inline void store_flag(uint32_t *flag, uint32_t value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}
inline uint64_t load_time(const uint64_t *t) {
    return __atomic_load_n(t, __ATOMIC_ACQUIRE);
}
inline void store_time(uint64_t *t, uint64_t value) {
    __atomic_store_n(t, value, __ATOMIC_RELEASE);
}

// What a worker is told to do.
enum class SubmitMode { kQualifying, kAbove, kStale };

struct WorkerPlan {
    unsigned index;      // worker number, 0-based
    uint32_t server_ip;  // network byte order, loopback only
    uint16_t server_port;
    uint64_t miners;          // connections to open
    double submit_rate;       // this worker's SUBMITs per second
    double connect_rate;      // this worker's new connections per second
    double progress_seconds;  // HASH_PROGRESS interval per miner
    SubmitMode mode;
    bool flood;  // one miner streaming HASH_PROGRESS without pause
    // In the above and stale modes: each miner's first SUBMIT, and then one
    // at least this often, is a proof that meets the share target for the
    // current job, so the server's limit on refused proofs (none meeting the
    // target within a minute) never cuts it; 0: none.
    uint64_t good_every_ns;
    uint64_t connect_deadline_ns;
};

// Runs one worker to the end and returns its exit status. The worker writes
// only its own report and timeline.
int run_worker(const WorkerPlan &plan, SharedState *shared, ResultTimeline *timeline);
