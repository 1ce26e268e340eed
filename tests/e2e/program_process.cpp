#include "program_process.h"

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

#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

constexpr long k_poll_interval_ns = 10'000'000;
// Enough of a chatty program's output to see where it stood.
constexpr std::size_t k_described_lines = 60;

void pause_poll() {
    timespec interval{0, k_poll_interval_ns};
    nanosleep(&interval, nullptr);
}

}  // namespace

ProgramProcess::ProgramProcess(std::string name) : name_(std::move(name)) {}

ProgramProcess::~ProgramProcess() {
    if (pid_ != -1) {
        kill(pid_, SIGKILL);
        reap(true);
    }
}

::testing::AssertionResult ProgramProcess::start(const std::string &path,
                                                 const std::vector<std::string> &args) {
    if (pid_ != -1) {
        return ::testing::AssertionFailure() << name_ << " already running (pid " << pid_ << ")";
    }
    std::string dir = sandbox_files_dir();
    if (dir.empty()) {
        return ::testing::AssertionFailure() << name_ << ": enter the sandbox first";
    }
    if (access(path.c_str(), X_OK) == -1) {
        return ::testing::AssertionFailure()
               << name_ << " binary " << path << ": " << std::strerror(errno);
    }
    stdout_path_ = dir + "/" + name_ + ".out";
    stderr_path_ = dir + "/" + name_ + ".err";
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err =
        out == -1 ? -1 : open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = err == -1 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (in == -1) {
        result = ::testing::AssertionFailure()
                 << name_ << ": opening the standard streams: " << std::strerror(errno);
    } else {
        // Everything the child needs is built before the fork: after it, the
        // child only calls async-signal-safe functions.
        std::vector<std::string> full{path};
        full.insert(full.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &arg : full) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        pid_t parent = getpid();
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // The death signal covers a test process that ends without its
            // destructors (a crash, a time-out kill); the parent check covers
            // one that died before the request.
            if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) {
                _exit(127);
            }
            if (dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1) {
                _exit(126);
            }
            close_range(3, ~0U, 0);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (child == -1) {
            result = ::testing::AssertionFailure() << name_ << ": fork: " << std::strerror(errno);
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

bool ProgramProcess::reap(bool block) {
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
    } else {
        status_ = 128 + WTERMSIG(wstatus);
    }
    pid_ = -1;
    return true;
}

template <typename Done>
::testing::AssertionResult ProgramProcess::wait_until(Done done, const std::string &what,
                                                      std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reap first, then read: a program that has exited has written everything.
        bool exited = pid_ == -1 || reap(false);
        if (done()) {
            return ::testing::AssertionSuccess();
        }
        if (exited) {
            return ::testing::AssertionFailure()
                   << name_ << " exited (status " << status_.value_or(-1) << ") before " << what
                   << "\n"
                   << describe();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << name_
                   << " to write " << what << "\n"
                   << describe();
        }
        pause_poll();
    }
}

::testing::AssertionResult ProgramProcess::wait_for_text(const std::string &text, std::size_t count,
                                                         std::chrono::milliseconds timeout) {
    auto found = [&] {
        std::size_t n = 0;
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos) {
                n++;
            }
        }
        return n >= count;
    };
    return wait_until(found, std::to_string(count) + " line(s) containing \"" + text + "\"",
                      timeout);
}

::testing::AssertionResult ProgramProcess::wait_for_line_with(const std::string &text,
                                                              std::string *line,
                                                              std::chrono::milliseconds timeout) {
    auto found = [&] {
        for (const std::string &candidate : lines()) {
            if (candidate.find(text) != std::string::npos) {
                *line = candidate;
                return true;
            }
        }
        return false;
    };
    return wait_until(found, "a line containing \"" + text + "\"", timeout);
}

std::vector<std::string> ProgramProcess::lines() const {
    return split_lines(stdout_text());
}

std::string ProgramProcess::stdout_text() const {
    return stdout_path_.empty() ? std::string() : read_file(stdout_path_).value_or("");
}

std::string ProgramProcess::stderr_text() const {
    return stderr_path_.empty() ? std::string() : read_file(stderr_path_).value_or("");
}

bool ProgramProcess::signal(int sig) const {
    return pid_ != -1 && kill(pid_, sig) == 0;
}

int ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ == -1 && !status_) {
        ADD_FAILURE() << name_ << " was never started";
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            reap(true);
            ADD_FAILURE() << name_ << " did not exit within " << timeout.count()
                          << " ms; killed with SIGKILL\n"
                          << describe();
            return -1;
        }
        pause_poll();
    }
    return status_.value_or(-1);
}

std::string ProgramProcess::describe() const {
    std::vector<std::string> all = lines();
    std::size_t first = all.size() > k_described_lines ? all.size() - k_described_lines : 0;
    std::string text = "--- " + name_ + " standard output";
    text += first > 0 ? " (last " + std::to_string(k_described_lines) + " lines) ---\n" : " ---\n";
    for (std::size_t i = first; i < all.size(); i++) {
        text += "  | " + all[i] + "\n";
    }
    text += "--- " + name_ + " standard error ---\n" + stderr_text() + "-----------------------";
    return text;
}

}  // namespace vek_test
