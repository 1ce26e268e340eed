// A program a test starts and owns: the server (server_process.h) and the
// companion programs of the end-to-end tests run on it.
//
// Standard input is /dev/null; standard output and standard error go to two
// files the owner names, emptied on every start, and the owner reads them
// afresh whenever it looks, so a program that writes a lot never stalls on
// a full pipe. No other descriptor of the test reaches the program. The
// destructor kills a program that is still running: none outlives its owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek_test {

class ChildProcess {
   public:
    // label names the program in failure messages; poll is the pause between
    // two looks while waiting.
    ChildProcess(std::string label, std::chrono::milliseconds poll);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Runs the program at path with argv (argv[0] included). With
    // die_with_test the kernel sends it SIGKILL when the test process dies,
    // even one that never runs its destructors. Fails when the program is
    // already running or cannot be started.
    [[nodiscard]] ::testing::AssertionResult start(const std::string &path,
                                                   std::vector<std::string> argv,
                                                   const std::string &stdout_path,
                                                   const std::string &stderr_path,
                                                   bool die_with_test);

    // Waits until done() holds; what names it in the failure message, which
    // ends with describe(). Stops early when the program exits.
    [[nodiscard]] ::testing::AssertionResult wait_until(
        const std::function<bool()> &done, const std::string &what,
        std::chrono::milliseconds timeout, const std::function<std::string()> &describe);

    // Waits for the program to end and returns its exit status (128 + signal
    // number when a signal ended it). On time-out the program is killed with
    // SIGKILL, a test failure ending with describe() is recorded and -1 is
    // returned.
    int wait_exit(std::chrono::milliseconds timeout, const std::function<std::string()> &describe);

    bool signal(int sig) const;                  // false when not running or kill failed
    void kill_and_reap();                        // SIGKILL to a program still running
    bool running() const { return pid_ != -1; }  // started and not yet seen to exit
    pid_t pid() const { return pid_; }

   private:
    bool reap(bool block);  // collects the exit status; true once it is in
    void pause_poll() const;

    std::string label_;
    std::chrono::milliseconds poll_;
    pid_t pid_ = -1;             // -1 when not running
    std::optional<int> status_;  // exit status once reaped
};

}  // namespace vek_test
