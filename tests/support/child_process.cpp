/*
 * Runs one program at a time as a child of the test, with its output going to two files, and turns
 * its end into a single status number. A start sets pid_ and clears status_; reap does the
 * opposite once the child has ended, and both waiting calls poll through it until a deadline. So
 * pid_ other than -1 means a child not yet collected, and status_ holds the last result. A new
 * start is refused until the previous child has been reaped.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vek_test {

ChildProcess::ChildProcess(std::string label, std::chrono::milliseconds poll)
    : label_(std::move(label)), poll_(poll) {}

ChildProcess::~ChildProcess() {
    kill_and_reap();
}

// SIGKILL cannot be caught, so the blocking reap that follows ends. Reaping resets pid_, which
// makes a second call, such as the destructor's, do nothing.
void ChildProcess::kill_and_reap() {
    if (pid_ != -1) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

// The whole interval goes into the nanosecond field, which must stay below 1,000,000,000, so poll_
// has to be under one second: 20 ms gives 20,000,000.
void ChildProcess::pause_poll() const {
    timespec interval{0, static_cast<long>(std::chrono::nanoseconds(poll_).count())};
    nanosleep(&interval, nullptr);
}

::testing::AssertionResult ChildProcess::start(const std::string &path,
                                               std::vector<std::string> argv,
                                               const std::string &stdout_path,
                                               const std::string &stderr_path, bool die_with_test) {
    if (pid_ != -1) {
        return ::testing::AssertionFailure() << label_ << " already running (pid " << pid_ << ")";
    }
    if (access(path.c_str(), X_OK) == -1) {
        return ::testing::AssertionFailure()
               << label_ << " binary " << path << ": " << std::strerror(errno);
    }
    // Each open is tried only if the one before it worked, so errno still belongs to the first
    // failure when the message is built.
    int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err =
        out == -1 ? -1 : open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = err == -1 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (in == -1) {
        result = ::testing::AssertionFailure()
                 << label_ << ": opening the standard streams: " << std::strerror(errno);
    } else {
        // Everything the child needs is built before the fork: after it, the
        // child only calls async-signal-safe functions.
        std::vector<char *> args;
        // The pointers refer to this call's own copy of the strings. The path is not added, so the
        // caller's argv must begin with argument zero.
        for (std::string &arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        pid_t parent = getpid();
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // The death signal covers a test process that ends without its
            // destructors (a crash, a time-out kill); the parent check covers
            // one that died before the request.
            if (die_with_test && (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent)) {
                _exit(127);
            }
            // Only the three standard streams reach the program: descriptors
            // the test holds (a listener on a server port, say) are
            // close-on-exec or closed here.
            if (dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1) {
                _exit(126);
            }
            close_range(3, ~0U, 0);
            execv(path.c_str(), args.data());
            // A failed exec is not reported by start, which has already succeeded in the parent;
            // it shows up later as exit status 127.
            _exit(127);
        }
        if (child == -1) {
            result = ::testing::AssertionFailure() << label_ << ": fork: " << std::strerror(errno);
        } else {
            pid_ = child;
            status_.reset();
        }
    }
    for (int fd : {in, err, out}) {
        if (fd != -1) {
            close(fd);
        }
    }
    return result;
}

// Returns true once there is a status to read, false while the child runs or if none was ever
// started.
bool ChildProcess::reap(bool block) {
    if (pid_ == -1) {
        return status_.has_value();
    }
    int wstatus = 0;
    pid_t done;
    do {
        done = waitpid(pid_, &wstatus, block ? 0 : WNOHANG);
    } while (done == -1 && errno == EINTR);
    if (done == 0) {
        return false;
    }
    if (done == -1) {
        status_ = -1;
    } else if (WIFEXITED(wstatus)) {
        status_ = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        // Death by signal follows the shell convention: SIGKILL, 9, becomes 137.
        status_ = 128 + WTERMSIG(wstatus);
    } else {
        status_ = -1;
    }
    // Once collected, the pid may be reused by the system, so it must be forgotten before anything
    // can signal it.
    pid_ = -1;
    return true;
}

::testing::AssertionResult ChildProcess::wait_until(const std::function<bool()> &done,
                                                    const std::string &what,
                                                    std::chrono::milliseconds timeout,
                                                    const std::function<std::string()> &describe) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reap first, then read: a program that has exited has written everything.
        bool exited = pid_ == -1 || reap(false);
        if (done()) {
            return ::testing::AssertionSuccess();
        }
        // The condition has just been checked after the exit, and no more output can come, so
        // waiting for the deadline would be pointless.
        if (exited) {
            return ::testing::AssertionFailure()
                   << label_ << " exited (status " << status_.value_or(-1) << ") before " << what
                   << "\n"
                   << describe();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << label_
                   << " to write " << what << "\n"
                   << describe();
        }
        pause_poll();
    }
}

int ChildProcess::wait_exit(std::chrono::milliseconds timeout,
                            const std::function<std::string()> &describe) {
    if (pid_ == -1 && !status_) {
        ADD_FAILURE() << label_ << " was never started";
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            // The caller gets -1 for a time-out, although the reap here records the real ending in
            // status_.
            kill_and_reap();
            ADD_FAILURE() << label_ << " did not exit within " << timeout.count()
                          << " ms; killed with SIGKILL\n"
                          << describe();
            return -1;
        }
        pause_poll();
    }
    return status_.value_or(-1);
}

// True means only that the signal was delivered: a child that has exited but is not yet reaped
// still accepts it.
bool ChildProcess::signal(int sig) const {
    return pid_ != -1 && kill(pid_, sig) == 0;
}

}  // namespace vek_test
