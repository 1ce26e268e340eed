// A companion program (vek-devnode, vek-miner) started by an end-to-end test
// inside the sandbox, next to the server of server_process.h.
//
// Standard output and standard error go to files in the sandbox's files
// directory and are read afresh on every call, so a program that writes a
// line per share never stalls on a full pipe while the test looks elsewhere.
// The child asks the kernel for SIGKILL when the test process dies, and the
// destructor kills a program that is still running: none outlives its test.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace vek_test {

class ProgramProcess {
   public:
    // name prefixes the output files and labels failure messages.
    explicit ProgramProcess(std::string name);
    ProgramProcess(const ProgramProcess &) = delete;
    ProgramProcess &operator=(const ProgramProcess &) = delete;

    // Starts path with args (not counting argv[0]); call enter_sandbox first.
    [[nodiscard]] ::testing::AssertionResult start(const std::string &path,
                                                   const std::vector<std::string> &args);

    // Waits until count standard output lines contain text. Stops early when
    // the program exits; the failure message shows its latest output.
    [[nodiscard]] ::testing::AssertionResult wait_for_text(const std::string &text,
                                                           std::size_t count,
                                                           std::chrono::milliseconds timeout);
    // Waits for a standard output line that contains text and stores the
    // first such line in line.
    [[nodiscard]] ::testing::AssertionResult wait_for_line_with(const std::string &text,
                                                                std::string *line,
                                                                std::chrono::milliseconds timeout);

    std::vector<std::string> lines() const;  // complete standard output lines so far
    std::string stdout_text() const;
    std::string stderr_text() const;

    bool signal(int sig) const;  // false when not running or kill failed
    // Waits for the program to end and returns its exit status (128 + signal
    // number when a signal ended it). On time-out the program is killed with
    // SIGKILL, a test failure is recorded and -1 is returned.
    int wait_exit(std::chrono::milliseconds timeout);

    // The last lines of standard output and all of standard error.
    std::string describe() const;

   private:
    std::string name_;
    std::string stdout_path_;  // empty before start()
    std::string stderr_path_;
    ChildProcess child_;
};

// The word after key in line: letters, digits and '_', so a hex id stops at
// its "...", a number at the next space or full stop. Empty when key is
// missing.
std::string field_after(const std::string &line, const std::string &key);

}  // namespace vek_test
