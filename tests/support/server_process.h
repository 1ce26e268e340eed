// The real vek-stratum program, started by a test inside the sandbox.
//
// Standard output and standard error go to files that start() makes in the
// sandbox's files directory (see sandbox.h; call enter_sandbox first). The
// accessors read those files afresh on every call, so they always show what
// the server has written so far. Messages are the log lines without their
// "[YYYY-MM-DDTHH:MM:SSZ] " prefix.
//
// Typical use:
//   VEK_ENTER_SANDBOX();
//   ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
//   ServerProcess server;
//   ASSERT_TRUE(server.start());
//   ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));
//   ... talk to it ...
//   ASSERT_TRUE(server.signal(SIGTERM));
//   EXPECT_EQ(server.wait_exit(), 0);
//   EXPECT_TRUE(server.no_sanitizer_report());
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace vek_test {

using namespace std::chrono_literals;

constexpr std::uint16_t k_miner_port = 18475;
constexpr std::uint16_t k_telemetry_port = 18476;
constexpr const char *k_config_path = "/etc/vek-stratum/config.json";
constexpr const char *k_log_path = "/var/log/stratum/stratum.log";
// Nothing listens on this port inside the sandbox unless a test opens it.
constexpr std::uint16_t k_idle_chain_port = 18444;
constexpr std::chrono::milliseconds k_default_wait = 10s;

// Writes text as the configuration file; false when it cannot be written.
[[nodiscard]] bool write_config(const std::string &text);
// The configuration text for one chain server per (host, port), in order.
std::string chain_config(const std::vector<std::pair<std::string, std::uint16_t>> &servers);
// Reads a whole file; nullopt when it cannot be opened.
std::optional<std::string> read_file(const std::string &path);
// Splits text into its complete lines (a trailing piece without a line feed is
// left out: the writer has not finished it yet).
std::vector<std::string> split_lines(const std::string &text);
// True when line starts with "[YYYY-MM-DDTHH:MM:SSZ] ".
bool has_timestamp_prefix(const std::string &line);
// The message of a log line; the line unchanged when it has no prefix.
std::string strip_timestamp(const std::string &line);
// Succeeds when expected occurs in lines as a subsequence (in this order,
// other lines allowed between); the failure message shows all lines.
::testing::AssertionResult contains_in_order(const std::vector<std::string> &lines,
                                             const std::vector<std::string> &expected);
std::size_t count_of(const std::vector<std::string> &lines, const std::string &message);

// Starts the server with its standard output a FIFO (made at fifo) that the
// test reads from *reader (opened non-blocking, close-on-exec, before the
// server starts, so that the server's open never waits), and its standard
// error the file err: what a pipe to a log collector is to the server.
::testing::AssertionResult start_with_fifo_output(ChildProcess &server, const std::string &fifo,
                                                  const std::string &err, int *reader);

class ServerProcess {
   public:
    ServerProcess();
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    // Starts the program (again, after it has exited: the output files start
    // empty); fails if it is already running or cannot start. binary: the
    // program's path, when it is to run from a copy of its own.
    [[nodiscard]] ::testing::AssertionResult start();
    [[nodiscard]] ::testing::AssertionResult start(const std::string &binary);

    // Waits until standard output holds a line whose message is exactly message
    // (wait_for_line) or contains text (wait_for_text), or holds count such
    // lines (wait_for_count). Stops early when the server exits. The failure
    // message shows standard output and standard error as they were.
    [[nodiscard]] ::testing::AssertionResult wait_for_line(
        const std::string &message, std::chrono::milliseconds timeout = k_default_wait);
    [[nodiscard]] ::testing::AssertionResult wait_for_text(
        const std::string &text, std::chrono::milliseconds timeout = k_default_wait);
    [[nodiscard]] ::testing::AssertionResult wait_for_count(
        const std::string &message, std::size_t count,
        std::chrono::milliseconds timeout = k_default_wait);

    std::vector<std::string> raw_lines() const;           // standard output lines as written
    std::vector<std::string> lines() const;               // their messages
    std::size_t count(const std::string &message) const;  // lines whose message is exactly this
    std::string stdout_text() const;
    std::string stderr_text() const;
    std::vector<std::string> log_file_raw_lines() const;  // the log file's lines as written
    std::vector<std::string> log_file_lines() const;      // their messages
    bool log_file_exists() const;

    // Every standard output line has the timestamp prefix.
    ::testing::AssertionResult lines_well_formed() const;
    // Standard error holds no AddressSanitizer, LeakSanitizer or UBSan report.
    ::testing::AssertionResult no_sanitizer_report() const;

    bool signal(int sig) const;  // false when not running or kill failed
    // Waits for the program to end and returns its exit status (128 + signal
    // number when a signal ended it). On time-out the program is killed with
    // SIGKILL, a test failure is recorded and -1 is returned.
    int wait_exit(std::chrono::milliseconds timeout = k_default_wait);
    bool running() const { return child_.running(); }  // started and not yet seen to exit
    pid_t pid() const { return child_.pid(); }

    std::string describe() const;  // standard output and error, for failure messages

   private:
    ::testing::AssertionResult wait_until(const std::function<bool()> &done,
                                          const std::string &what,
                                          std::chrono::milliseconds timeout);

    std::string dir_;  // output directory, made by start(); empty before
    std::string stdout_path_;
    std::string stderr_path_;
    ChildProcess child_;
};

}  // namespace vek_test
