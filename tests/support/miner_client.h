// Test clients for the server's two ports, and miner frames built by hand.
//
// The frame builders and parsers write every byte at its literal offset,
// independently of the server's own layout code, so a test that uses them
// checks the wire format rather than repeating it.
//
//   header         0 "VEKM"   4 version   5 type   6 reserved (2 bytes)
//   SUBMIT    48:  8 job_id (32)   40 nonce (8)
//   RESULT    12:  8 status (4)
//   HASH_PROG 56:  8 job_id (32)   40 hashes (8)   48 elapsed_ms (8)
//   ADDRESS   77:  8 address text (69)
//   JOB      116:  8 job_id (32)   40 share target (32)   72 chain target (32)
//                  104 block_length (4)   108 nonce (8)   116 block
// Multi-byte numbers are big-endian.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oracle.h"

namespace vek_test {

using namespace std::chrono_literals;

// bytes and id32 come from oracle.h.

constexpr std::uint8_t k_type_job = 1;
constexpr std::uint8_t k_type_submit = 2;
constexpr std::uint8_t k_type_result = 3;
constexpr std::uint8_t k_type_hash_progress = 4;
constexpr std::uint8_t k_type_address = 5;

// The 8-byte frame header.
bytes frame_header(std::uint8_t type, std::uint8_t version = 1, std::uint16_t reserved = 0);
// ADDRESS: the header and text as given (69 bytes make a well-formed frame).
bytes address_frame(std::string_view text);
bytes submit_frame(const id32 &job_id, std::uint64_t nonce);
bytes hash_progress_frame(const id32 &job_id, std::uint64_t hashes, std::uint64_t elapsed_ms);
// A valid miner address: "vek0_" and 64 lower-case hex digits made from seed.
std::string miner_address(unsigned seed = 0);

// The status of a 12-byte RESULT; nullopt unless the size and header are right.
std::optional<std::uint32_t> parse_result(const bytes &frame);

struct job_frame {
    id32 job_id{};                   // bytes 8..39
    id32 share_target{};             // bytes 40..71
    id32 chain_target{};             // bytes 72..103
    std::uint32_t block_length = 0;  // bytes 104..107
    std::uint64_t nonce = 0;         // bytes 108..115
    bytes block;                     // the block_length bytes after the frame
};
// The fixed 116 bytes of a JOB (block left empty); nullopt unless the size
// and header are right.
std::optional<job_frame> parse_job_header(const bytes &frame);

class MinerClient {
   public:
    MinerClient() = default;
    ~MinerClient();
    MinerClient(const MinerClient &) = delete;
    MinerClient &operator=(const MinerClient &) = delete;
    MinerClient(MinerClient &&other) noexcept;
    MinerClient &operator=(MinerClient &&other) noexcept;

    // Connects to 127.0.0.1:port. A receive_buffer above 0 is set as SO_RCVBUF
    // before connecting (so the window the server sees is small from the start).
    [[nodiscard]] bool connect(std::chrono::milliseconds timeout = 5s, int receive_buffer = 0,
                               std::uint16_t port = 18475);
    // Connects from the loopback address source (127.0.0.2, say: every
    // 127.x address is this host's) to 127.0.0.1:port.
    [[nodiscard]] bool connect_from(const std::string &source, std::uint16_t port = 18475,
                                    std::chrono::milliseconds timeout = 5s);
    [[nodiscard]] bool send(const bytes &data);
    // Exactly n bytes, or nullopt on time-out, end of stream or error.
    std::optional<bytes> recv_exact(std::size_t n, std::chrono::milliseconds timeout = 5s);
    // Bytes that arrive within the time, without waiting for a count; empty
    // when nothing came.
    bytes recv_available(std::chrono::milliseconds timeout);
    std::optional<std::uint32_t> recv_result(std::chrono::milliseconds timeout = 5s);
    std::optional<job_frame> recv_job(std::chrono::milliseconds timeout = 5s);
    // True once the server has closed the connection (end of stream or reset).
    // Bytes that arrive before that are appended to received when given.
    bool wait_closed(std::chrono::milliseconds timeout = 5s, bytes *received = nullptr);
    void close();
    int fd() const { return fd_; }

   private:
    int fd_ = -1;  // -1 when not connected
};

class TelemetryClient {
   public:
    TelemetryClient() = default;
    ~TelemetryClient();
    TelemetryClient(const TelemetryClient &) = delete;
    TelemetryClient &operator=(const TelemetryClient &) = delete;

    [[nodiscard]] bool connect(std::chrono::milliseconds timeout = 5s, std::uint16_t port = 18476);
    [[nodiscard]] bool send(std::string_view data);
    // Everything the server sends until it closes; nullopt on time-out or error.
    std::optional<std::string> read_until_eof(std::chrono::milliseconds timeout = 5s);
    void close();
    int fd() const { return fd_; }

   private:
    int fd_ = -1;  // -1 when not connected
};

// Connects, sends request, reads the whole answer.
std::optional<std::string> telemetry_request(std::string_view request,
                                             std::chrono::milliseconds timeout = 5s);

}  // namespace vek_test
