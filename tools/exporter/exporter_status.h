// The server's status line, fetched with GET /status on its telemetry port
// and read into a record. Nothing here keeps state between two fetches: the
// exporter asks afresh on every scrape of its own /metrics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// One status line, every key the server writes.
struct exporter_status {
    std::string service;
    std::string status;
    bool chain_connected = false;
    std::string chain_host;
    std::uint64_t chain_port = 0;
    bool work_available = false;
    std::uint64_t miners = 0;
    std::uint64_t hashrate = 0;  // hashes per second, summed over the miners
    std::string job_id;          // 64 hex digits; all "0" without work
    std::string base_id;
    std::string target;
    std::uint64_t uptime_seconds = 0;
};

// Reads one status line (the JSON object, with or without its line feed).
// nullopt unless it is one flat JSON object holding every key above with a
// value of the right kind; other keys are ignored, so a later server that
// adds one is still read.
[[nodiscard]] std::optional<exporter_status> exporter_parse_status(const std::string &line);

// Splits an HTTP/1.x answer into its status code and body; nullopt when the
// header is incomplete or not HTTP.
struct exporter_http_answer {
    int code = 0;
    std::string body;
};
[[nodiscard]] std::optional<exporter_http_answer> exporter_parse_http(const std::string &answer);

// Connects to host:port, sends GET /status and reads the whole answer; the
// whole exchange, name resolution aside, must end within timeout_ms. On
// failure returns nullopt with a short reason in error.
[[nodiscard]] std::optional<std::string> exporter_fetch(const std::string &host, std::uint16_t port,
                                                        unsigned timeout_ms, std::string *error);
