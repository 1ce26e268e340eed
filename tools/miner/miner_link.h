// The network side of the miner: one connection to the stratum server,
// driven by poll on the network thread.
//
// A connection starts with ADDRESS, then turns every JOB into the pool's
// current job, every found nonce of the current job into a SUBMIT, every
// RESULT into a count (paired with the oldest unanswered SUBMIT: RESULTs
// carry neither job nor nonce and come back in SUBMIT order), and sends
// HASH_PROGRESS for the current job at the configured interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "miner_options.h"
#include "miner_pool.h"
#include "miner_status.h"
#include "miner_tls.h"

// SUBMITs waiting for their RESULT. Past this the miner holds further finds
// back (and the pool drops them once its own queue is full) instead of
// queueing without limit behind a server that has stopped answering.
inline constexpr size_t kMinerOutstandingLimit = 1024;

inline constexpr int64_t kMinerConnectTimeoutMs = 10000;

// Everything a connection works with; owned by main, borrowed here.
struct miner_context {
    const miner_options *options;
    miner_pool *pool;
    miner_stats *stats;
    miner_status *status;
    int wake_fd;                    // eventfd written by the workers and the signal handler
    const std::atomic<bool> *stop;  // set by SIGINT/SIGTERM
    const miner_tls_context *tls;   // --tls: the trust store; nullptr for plain TCP
};

enum class miner_link_end {
    stopped,   // a stop was asked for
    closed,    // the server closed the connection
    failed,    // a socket call failed
    protocol,  // the server sent something that is not a valid frame
};

// Connects to the configured server. Returns the connected, non-blocking
// socket (the caller owns it) or -1 with the reason in `why`.
[[nodiscard]] int miner_link_connect(const miner_context &context, std::string *why);

// Serves one connection until it ends; the pool is left without a job.
// `heard` becomes true once a valid frame has arrived. With tls (from a
// finished miner_tls_handshake on fd) every byte goes through it. The
// caller still owns and releases tls and fd.
[[nodiscard]] miner_link_end miner_link_serve(const miner_context &context, int fd,
                                              miner_tls_link *tls, bool *heard, std::string *why);

// Waits up to ms milliseconds, returning early on a stop.
void miner_link_wait(const miner_context &context, int64_t ms);

const char *miner_link_end_name(miner_link_end end);
