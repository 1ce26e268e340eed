// Command line of vek-miner.
#pragma once

#include <string>

#include "vek_layout.h"

inline constexpr const char *kMinerDefaultHost = "127.0.0.1";
inline constexpr const char *kMinerDefaultPort = "18475";
// The TLS port of the pool's edge (docs/examples/haproxy.cfg), the default
// for --tls without --server.
inline constexpr const char *kMinerDefaultTlsPort = "18477";
inline constexpr unsigned kMinerMaxThreads = 1024;
inline constexpr unsigned kMinerDefaultProgressSeconds = 5;
inline constexpr unsigned kMinerDefaultBenchSeconds = 5;
inline constexpr unsigned kMinerMaxSeconds = 3600;

struct miner_options {
    std::string host = kMinerDefaultHost;
    std::string port = kMinerDefaultPort;
    std::string address;   // 69 characters once parsed (given or generated)
    unsigned threads = 0;  // 0 until parsed; then 1..kMinerMaxThreads
    unsigned progress_seconds = kMinerDefaultProgressSeconds;
    unsigned bench_seconds = 0;  // non-zero: benchmark for that long, no server
    bool quiet = false;
    bool help = false;
    bool tls = false;           // --tls: encrypt, and verify the pool first
    std::string ca_file;        // --ca: the only trusted CAs; empty: the system's store
    std::string servername;     // --servername: the name to verify and send as SNI
    bool server_given = false;  // --server was on the command line
};

// Parses argv into options, filling the defaults (all cores, a random
// address). On failure returns false with a one-line reason in `error`.
[[nodiscard]] bool miner_options_parse(int argc, char **argv, miner_options *options,
                                       std::string *error);

// Splits "HOST:PORT" or "[V6HOST]:PORT".
[[nodiscard]] bool miner_split_server(const std::string &text, std::string *host,
                                      std::string *port);

// "vek0_" and 64 random lower-case hex digits.
std::string miner_random_address();

extern const char kMinerUsage[];
