// What the miner tells its user: the share counters and the status line.
//
// The counters belong to the network thread, which alone pairs RESULTs with
// SUBMITs and alone prints; the worker threads contribute only the hash
// count, read from the pool. On a terminal the status line is rewritten in
// place every second; into a pipe or file it is a plain line every few
// seconds, so logs stay readable.
#pragma once

#include <cstdint>
#include <string>

struct miner_stats {
    uint64_t submitted = 0;     // SUBMIT frames sent
    uint64_t accepted = 0;      // RESULT 0
    uint64_t above_target = 0;  // RESULT 1
    uint64_t stale = 0;         // RESULT 2
    uint64_t errors = 0;        // RESULT 3, 4 and any status the miner does not know
    uint64_t blocks = 0;        // accepted, and the block id met the chain target
};

// Counts one RESULT for the SUBMIT at the head of the outstanding queue.
void miner_stats_count_result(miner_stats *stats, uint32_t status, bool block_candidate);

struct miner_status {
    bool quiet = false;
    bool terminal = false;   // stdout is a TTY: rewrite one line with \r
    bool line_open = false;  // a \r line is on screen without its newline
    int64_t interval_ms = 0;
    int64_t last_ms = -1;  // monotonic time of the last line, -1 before the first
    uint64_t last_hashes = 0;
    double rate = 0;  // hashes per second over the last interval
};

void miner_status_init(miner_status *status, bool quiet);

// Prints the status line when its interval has passed.
void miner_status_tick(miner_status *status, int64_t now_ms, uint64_t hashes,
                       const miner_stats &stats);

// Milliseconds until the next status line is due (0 when quiet: never due).
int64_t miner_status_due_in(const miner_status *status, int64_t now_ms);

// An event worth a line of its own ("connected to ..."); printed even when
// quiet when it is an error.
void miner_status_note(miner_status *status, bool error, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// The closing summary, printed once at exit whatever the mode.
void miner_status_final(miner_status *status, uint64_t hashes, int64_t elapsed_ms,
                        const miner_stats &stats);

// "12.34 MH/s" and the like.
std::string miner_format_rate(double hashes_per_second);

// The body of the status line: rate and counters.
std::string miner_format_status(double hashes_per_second, const miner_stats &stats);

// Monotonic milliseconds.
int64_t miner_now_ms();
