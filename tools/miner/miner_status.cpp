/*
 * Counts submission results and reports progress, either as one line redrawn in place on a
 * terminal or as a plain line at a longer interval elsewhere. After miner_status_init,
 * miner_status_due_in tells how long to wait and miner_status_tick, given the running hash total,
 * measures the rate and prints. line_open marks a live line that has no newline yet, so notes and
 * the summary erase it before they print. Nothing here locks, so the calls on one status belong on
 * one thread.
 */
#include "miner_status.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

constexpr int64_t kTerminalIntervalMs = 1000;
constexpr int64_t kLogIntervalMs = 5000;

enum class outcome { accepted, above_target, stale, error };

// RESULT status -> what it counts as, indexed by status; every status past
// the end of the table is an error.
constexpr outcome kResultOutcomes[] = {
    outcome::accepted,      // 0
    outcome::above_target,  // 1
    outcome::stale,         // 2
    outcome::error,         // 3
    outcome::error,         // 4: the server found the submission invalid
};

// Returns to the first column and erases to the end of the line. line_open is set only on a
// terminal, so this writes no escape codes to a log.
void close_line(miner_status *status) {
    if (status->line_open) {
        std::fputs("\r\033[K", stdout);
        status->line_open = false;
    }
}

}  // namespace

// Status 2 counts as stale; a status of 7 lies past the table and counts as an error.
void miner_stats_count_result(miner_stats *stats, uint32_t status, bool block_candidate) {
    outcome kind = status < sizeof(kResultOutcomes) / sizeof(kResultOutcomes[0])
                       ? kResultOutcomes[status]
                       : outcome::error;
    switch (kind) {
        case outcome::accepted:
            stats->accepted++;
            // A block is counted in accepted as well, and only once the server has accepted it.
            if (block_candidate) stats->blocks++;
            break;
        case outcome::above_target:
            stats->above_target++;
            break;
        case outcome::stale:
            stats->stale++;
            break;
        case outcome::error:
            stats->errors++;
            break;
    }
}

void miner_status_init(miner_status *status, bool quiet) {
    status->quiet = quiet;
    status->terminal = isatty(STDOUT_FILENO) == 1;
    status->interval_ms = status->terminal ? kTerminalIntervalMs : kLogIntervalMs;
    status->line_open = false;
    // Negative means no measurement has begun; the first tick then sets the baseline and prints
    // nothing.
    status->last_ms = -1;
    status->last_hashes = 0;
    status->rate = 0;
}

// INT64_MAX means no deadline, so a caller must clamp it before narrowing it to a poll timeout.
// With a last tick at 10000, an interval of 1000 and now at 10400, the result is 600.
int64_t miner_status_due_in(const miner_status *status, int64_t now_ms) {
    if (status->quiet) return INT64_MAX;
    if (status->last_ms < 0) return 0;
    int64_t due = status->last_ms + status->interval_ms - now_ms;
    return due > 0 ? due : 0;
}

void miner_status_tick(miner_status *status, int64_t now_ms, uint64_t hashes,
                       const miner_stats &stats) {
    if (status->quiet) return;
    if (status->last_ms < 0) {
        // The first call only starts the measurement.
        status->last_ms = now_ms;
        status->last_hashes = hashes;
        return;
    }
    // An early call leaves the baseline alone, and this also keeps the divisor below above zero.
    if (now_ms - status->last_ms < status->interval_ms) return;
    // 3000000 new hashes in 1500 ms give 2000000 H/s, whatever the nominal interval.
    status->rate = static_cast<double>(hashes - status->last_hashes) * 1000.0 /
                   static_cast<double>(now_ms - status->last_ms);
    status->last_ms = now_ms;
    status->last_hashes = hashes;
    std::string line = miner_format_status(status->rate, stats);
    if (status->terminal) {
        std::printf("\r\033[K%s", line.c_str());
        status->line_open = true;
    } else {
        std::printf("%s\n", line.c_str());
    }
    // The terminal line has no newline, so without a flush it could stay in the buffer.
    std::fflush(stdout);
}

void miner_status_note(miner_status *status, bool error, const char *format, ...) {
    if (status->quiet && !error) return;
    close_line(status);
    FILE *out = error ? stderr : stdout;
    // Pushes out the erase sequence and earlier output first, so a message on stderr does not land
    // on the live line.
    std::fflush(stdout);
    std::fputs("vek-miner: ", out);
    va_list args;
    va_start(args, format);
    std::vfprintf(out, format, args);
    va_end(args);
    std::fputc('\n', out);
    std::fflush(out);
    // The live line comes back at the next tick rather than being reprinted
    // stale here.
}

// Printed even when quiet. The average covers the whole elapsed time, including any spent without
// a job.
void miner_status_final(miner_status *status, uint64_t hashes, int64_t elapsed_ms,
                        const miner_stats &stats) {
    close_line(status);
    double rate = elapsed_ms > 0
                      ? static_cast<double>(hashes) * 1000.0 / static_cast<double>(elapsed_ms)
                      : 0.0;
    std::printf("vek-miner stopped: average %s  submitted %llu\n",
                miner_format_status(rate, stats).c_str(),
                static_cast<unsigned long long>(stats.submitted));
    std::fflush(stdout);
}

std::string miner_format_rate(double rate) {
    static const char *const kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s"};
    size_t unit = 0;
    // Stops at the last unit: 2500000 becomes "2.50 MH/s", while 5e15 stays "5000.00 TH/s".
    while (rate >= 1000.0 && unit + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        rate /= 1000.0;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f %s", rate, kUnits[unit]);
    return text;
}

std::string miner_format_status(double rate, const miner_stats &stats) {
    char text[256];
    std::snprintf(text, sizeof(text),
                  "%s  accepted %llu  above target %llu  stale %llu  errors %llu  blocks %llu",
                  miner_format_rate(rate).c_str(), static_cast<unsigned long long>(stats.accepted),
                  static_cast<unsigned long long>(stats.above_target),
                  static_cast<unsigned long long>(stats.stale),
                  static_cast<unsigned long long>(stats.errors),
                  static_cast<unsigned long long>(stats.blocks));
    return text;
}

// The monotonic clock is not moved by changes to the wall time; its values are good only for
// differences.
int64_t miner_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
