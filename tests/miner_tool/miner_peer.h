// The other end of the miner under test: a scripted server socket on
// 127.0.0.1 with an ephemeral port, and the vek-miner process itself.
// Every wait takes a deadline; nothing here sleeps.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oracle.h"

namespace miner_test {

using vek_test::id32;
using header168 = std::array<uint8_t, 168>;  // a block header

// Monotonic milliseconds; deadlines are absolute in this clock.
int64_t now_ms();

struct scripted_server {
    int listen_fd = -1;
    int conn_fd = -1;  // the accepted miner, -1 when none
    uint16_t port = 0;

    scripted_server();  // listens; port stays 0 on failure
    ~scripted_server();
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    [[nodiscard]] bool accept_miner(int64_t deadline);
    void drop_miner();
    [[nodiscard]] bool send_bytes(const std::vector<uint8_t> &bytes);
    // Reads exactly n bytes; false on time-out, close or error.
    [[nodiscard]] bool read_exact(uint8_t *out, size_t n, int64_t deadline);
    // Reads one miner frame (ADDRESS, SUBMIT or HASH_PROGRESS, sized by its
    // type byte); empty on time-out, close, or an unknown type.
    std::vector<uint8_t> read_frame(int64_t deadline);
    // True when the miner closes the connection before the deadline; frames
    // it sends meanwhile are discarded.
    [[nodiscard]] bool wait_closed(int64_t deadline);
};

struct miner_process {
    pid_t pid = -1;
    int stdout_fd = -1;       // read end of the miner's stdout
    std::string stderr_path;  // the miner's stderr, kept in a file
    std::string output;       // stdout read so far

    ~miner_process();  // kills a miner still running, removes the stderr file

    [[nodiscard]] bool start(const std::vector<std::string> &args);
    // Reads stdout until end of file; false on time-out.
    [[nodiscard]] bool read_all_output(int64_t deadline);
    // Waits for the exit; returns the wait status, or -1 on time-out.
    int wait_exit(int64_t deadline);
    std::string stderr_text() const;
};

// JOB frames come from vek_test::oracle_job_frame.

// Hand-built RESULT: 0 "VEKM",1,3,0,0; 8 status BE32.
std::vector<uint8_t> result_frame(uint32_t status);

// A 32-byte value: `lead` bytes given, the rest `fill`.
id32 bytes_of(std::vector<uint8_t> lead, uint8_t fill);

// A block of `length` bytes from a seed; its first 168 bytes are the header.
std::vector<uint8_t> make_block(uint32_t seed, size_t length);
header168 header_of(const std::vector<uint8_t> &block);

}  // namespace miner_test
