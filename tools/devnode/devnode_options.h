// Command line of vek-devnode. Every knob has a default that gives a quiet,
// well-behaved node; the fault options turn it into a misbehaving one for
// failover rehearsal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "vek_layout.h"

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 18444;
inline constexpr size_t kDefaultBodyBytes = 64;
inline constexpr size_t kMaxBodyBytes = kBlockMaxSize - kBlockHeaderSize;  // 1051781
inline constexpr uint32_t kDefaultJobIntervalSeconds = 30;
inline constexpr size_t kHostTextSize = 256;

// How --bad-template spoils every template answer, as a node with a broken
// encoder would: kNone leaves them as made.
enum class devnode_spoil : uint8_t {
    kNone,
    kLength,   // block_length one more than the block that follows
    kShort,    // a block shorter than its 168-byte header
    kMagic,    // block magic "VEKX" instead of "VEKB"
    kVersion,  // block version 2 instead of 3
};

// Each devnode_spoil, in its order: the word --bad-template takes and what
// the log says it does.
struct devnode_spoil_name {
    const char *word;
    const char *text;
};
extern const devnode_spoil_name kDevnodeSpoils[static_cast<size_t>(devnode_spoil::kVersion) + 1];

// Which requests are answered badly. A request is counted when its frame
// header is well formed; the count starts at 1 and spans all connections.
struct devnode_fault_options {
    unsigned fail_status;      // 0: no failure answers; else the status answered
    uint32_t fail_for_s;       // 0: for the whole run; else only this long from start
    uint64_t fail_every;       // 1: every request; N: requests N, 2N, ...
    uint32_t stall_ms;         // 0: no stalls; else how long a stalled answer waits
    uint64_t stall_every;      // stall requests N, 2N, ...
    uint64_t drop_every;       // 0: never; N: close the connection at requests N, 2N, ...
    uint32_t drop_after_s;     // 0: never; else fail this long after start: every open
                               // connection closed, every later request dropped
    uint32_t idle_close_ms;    // 0: never; else close a connection this long after its
                               // last answer went out, unless its next request has begun
    uint32_t submit_delay_ms;  // 0: none; else hold every share and block answer this long
    devnode_spoil spoil;       // --bad-template: kNone, or how every template is spoiled
};

struct devnode_options {
    char host[kHostTextSize];     // listen address (name or IPv4 literal)
    uint16_t port;                // 0: the system picks one, logged at start
    uint8_t target[kTargetSize];  // chain target of every template
    size_t body_bytes;            // block body after the 168-byte header
    uint32_t job_interval_s;      // 0: new jobs only after a block
    devnode_fault_options faults;
};

enum class devnode_parse_result { run, help, error };

// Fills options from argv. On error writes one line to err and returns error;
// --help returns help without printing (see devnode_print_usage).
[[nodiscard]] devnode_parse_result devnode_parse_options(int argc, char **argv,
                                                         devnode_options *options, FILE *err);

void devnode_print_usage(FILE *out);
