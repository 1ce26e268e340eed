// The real vek-devnode program, started by a test on 127.0.0.1 with a port
// the system picks (read back from the first log line). Standard output and
// standard error come back through pipes; every wait has a deadline and ends
// early when the program exits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace devnode_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kWait = 10s;

// Everything a program that ran to its end wrote, and how it ended.
struct finished_run {
    int exit_status = -1;  // -1: killed by a signal or did not end in time
    std::string out;
    std::string err;
};

// Runs vek-devnode with args (no --listen added) to its end.
finished_run run_to_end(const std::vector<std::string> &args,
                        std::chrono::milliseconds timeout = kWait);

class devnode_process {
   public:
    devnode_process() = default;
    ~devnode_process();
    devnode_process(const devnode_process &) = delete;
    devnode_process &operator=(const devnode_process &) = delete;

    // Starts vek-devnode with "--listen 127.0.0.1:0" and args, and waits for
    // its LISTEN line to learn the port.
    [[nodiscard]] ::testing::AssertionResult start(const std::vector<std::string> &args = {});

    std::uint16_t port() const { return port_; }

    // Waits until at least count output lines contain text.
    [[nodiscard]] ::testing::AssertionResult wait_for(const std::string &text,
                                                      std::size_t count = 1,
                                                      std::chrono::milliseconds timeout = kWait);

    // Lines written so far (whatever is already in the pipe is read first).
    // The node logs an event before it answers the request behind it, so once
    // a test holds the answer, the line is there to be counted.
    std::vector<std::string> lines();
    std::size_t count(const std::string &text);  // lines containing text
    std::string err();

    // Sends signal_number, reads the output to its end and reaps the program.
    // Succeeds when it exits with status 0 and wrote nothing to stderr.
    [[nodiscard]] ::testing::AssertionResult stop(int signal_number);

   private:
    // Reads what the pipes hold, waiting at most until deadline for more;
    // returns false once both pipes are at end of file.
    bool pump(std::chrono::steady_clock::time_point deadline);
    std::string dump();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::uint16_t port_ = 0;
    std::string out_partial_;
    std::vector<std::string> lines_;
    std::string err_;
};

}  // namespace devnode_test
