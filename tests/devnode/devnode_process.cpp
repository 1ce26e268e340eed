/*
 * Starts the program under test with its standard output and error on pipes, and turns what it
 * writes into lines and text that a test can wait for and count. Both ways of running it, to its
 * end or as a live object, go through the same three helpers: one spawns, one polls the pipes, one
 * reaps. A live process is started first, then queried, then stopped; reading happens only inside
 * those calls, on the caller's thread. The end of both pipes is taken as the sign that the program
 * has exited.
 */
#include "devnode_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace devnode_test {

namespace {

using steady = std::chrono::steady_clock;

// Close-on-exec keeps the pipe descriptors themselves out of the program; the dup2 copies on
// descriptors 1 and 2 survive the exec. On success the caller owns both read ends, on failure
// every pipe end is closed here.
bool spawn(const std::vector<std::string> &args, pid_t *pid, int *out_fd, int *err_fd) {
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) == -1) return false;
    if (pipe2(err_pipe, O_CLOEXEC) == -1) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return false;
    }
    // argv takes mutable pointers, so the strings are copied first. Neither program nor copies may
    // change once their data() pointers are stored.
    std::vector<char *> argv;
    std::string program = VEK_DEVNODE_BINARY;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    int spawned = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end, the read end would never report end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return false;
    }
    *out_fd = out_pipe[0];
    *err_fd = err_pipe[0];
    return true;
}

// Never negative, because poll takes a negative timeout as "wait for ever". Fractions are cut:
// with 0.9 ms left this gives 0.
int remaining_ms(steady::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One poll over the open pipes, reading what is ready into the texts. A pipe
// at end of file is closed and set to -1. Returns false when both are closed.
bool read_pipes(int *out_fd, int *err_fd, std::string *out, std::string *err, int timeout_ms) {
    // poll skips a negative descriptor and leaves its revents at 0, so a closed pipe can keep its
    // slot.
    pollfd fds[2] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}};
    if (*out_fd == -1 && *err_fd == -1) return false;
    int ready = poll(fds, 2, timeout_ms);
    // A timeout or an interrupted poll counts as still open; the callers check their own deadline.
    if (ready <= 0) return true;
    int *owners[2] = {out_fd, err_fd};
    std::string *texts[2] = {out, err};
    for (int i = 0; i < 2; i++) {
        // Any event leads to a read, not just POLLIN: a hangup may arrive alone, and the read then
        // returns 0.
        if (fds[i].fd == -1 || fds[i].revents == 0) continue;
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
            texts[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(*owners[i]);
            *owners[i] = -1;
        }
    }
    return *out_fd != -1 || *err_fd != -1;
}

// Blocks without a deadline, so callers first kill the program or see both pipes end. Death by a
// signal gives -1, which no exit status (0 to 255) can equal.
int reap(pid_t pid) {
    int status = 0;
    pid_t done;
    do {
        done = waitpid(pid, &status, 0);
    } while (done == -1 && errno == EINTR);
    if (done == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

finished_run run_to_end(const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    finished_run run;
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    if (!spawn(args, &pid, &out_fd, &err_fd)) return run;
    auto deadline = steady::now() + timeout;
    // Reading goes on while the program runs; otherwise it could block on a full pipe and never
    // exit.
    while (read_pipes(&out_fd, &err_fd, &run.out, &run.err, remaining_ms(deadline))) {
        if (steady::now() >= deadline) {
            kill(pid, SIGKILL);
            break;
        }
    }
    if (out_fd != -1) close(out_fd);
    if (err_fd != -1) close(err_fd);
    int status = reap(pid);
    // After a kill the deadline has passed, so exit_status keeps its -1.
    if (steady::now() < deadline) run.exit_status = status;
    return run;
}

// Covers a test that returned early or a stop that timed out: pid_ is still set then. After a
// completed stop it is -1 and nothing is signalled.
devnode_process::~devnode_process() {
    if (pid_ != -1) {
        kill(pid_, SIGKILL);
        (void)reap(pid_);
    }
    if (out_fd_ != -1) close(out_fd_);
    if (err_fd_ != -1) close(err_fd_);
}

// Cuts complete lines out of the stream: "ab\ncd" adds the line "ab" and leaves "cd" in
// out_partial_ until its newline arrives.
bool devnode_process::pump(steady::time_point deadline) {
    std::string fresh;
    bool open = read_pipes(&out_fd_, &err_fd_, &fresh, &err_, remaining_ms(deadline));
    out_partial_ += fresh;
    size_t start = 0;
    for (size_t end; (end = out_partial_.find('\n', start)) != std::string::npos; start = end + 1) {
        lines_.push_back(out_partial_.substr(start, end - start));
    }
    out_partial_.erase(0, start);
    return open;
}

std::string devnode_process::dump() {
    std::string text = "devnode output:\n";
    for (const std::string &line : lines_) text += "  " + line + "\n";
    if (!err_.empty()) text += "devnode stderr:\n" + err_;
    return text;
}

::testing::AssertionResult devnode_process::start(const std::vector<std::string> &args) {
    std::vector<std::string> full = {"--listen", "127.0.0.1:0"};
    full.insert(full.end(), args.begin(), args.end());
    if (!spawn(full, &pid_, &out_fd_, &err_fd_)) {
        return ::testing::AssertionFailure() << "cannot start " << VEK_DEVNODE_BINARY;
    }
    ::testing::AssertionResult listening = wait_for("LISTEN devnode on 127.0.0.1:");
    if (!listening) return listening;
    for (const std::string &line : lines_) {
        // " port=" is 6 characters long, so at + 6 is the first digit, and strtoul ends at the
        // first character that is not one.
        size_t at = line.find(" port=");
        if (at != std::string::npos) {
            port_ = static_cast<std::uint16_t>(std::strtoul(line.c_str() + at + 6, nullptr, 10));
            break;
        }
    }
    if (port_ == 0)
        return ::testing::AssertionFailure() << "no port in the LISTEN line\n" << dump();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult devnode_process::wait_for(const std::string &text, std::size_t count,
                                                     std::chrono::milliseconds timeout) {
    auto deadline = steady::now() + timeout;
    for (;;) {
        if (this->count(text) >= count) return ::testing::AssertionSuccess();
        bool open = pump(deadline);
        // Counted again before failing, since the last read may bring both the awaited line and
        // the end of the pipes.
        if (this->count(text) >= count) return ::testing::AssertionSuccess();
        if (!open || steady::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << (open ? "timed out" : "devnode exited") << " waiting for " << count
                   << " line(s) with \"" << text << "\"\n"
                   << dump();
        }
    }
}

std::vector<std::string> devnode_process::lines() {
    // Whatever is already in the pipe: poll with no wait until it is empty.
    size_t before;
    do {
        before = lines_.size() + err_.size() + out_partial_.size();
    } while (pump(steady::now()) && lines_.size() + err_.size() + out_partial_.size() != before);
    return lines_;
}

// A line counts once, however often text occurs in it.
std::size_t devnode_process::count(const std::string &text) {
    (void)lines();
    std::size_t n = 0;
    for (const std::string &line : lines_) {
        if (line.find(text) != std::string::npos) n++;
    }
    return n;
}

std::string devnode_process::err() {
    (void)lines();
    return err_;
}

::testing::AssertionResult devnode_process::stop(int signal_number) {
    if (pid_ == -1) return ::testing::AssertionFailure() << "not running";
    kill(pid_, signal_number);
    auto deadline = steady::now() + kWait;
    while (pump(deadline)) {
        // pid_ stays set on this path, so the destructor still kills and reaps the program.
        if (steady::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "devnode did not end after signal " << signal_number << "\n"
                   << dump();
        }
    }
    int status = reap(pid_);
    // Cleared before the checks below, so that no later call signals a reaped pid, which the
    // system may reuse.
    pid_ = -1;
    if (status != 0)
        return ::testing::AssertionFailure() << "exit status " << status << "\n" << dump();
    if (!err_.empty()) return ::testing::AssertionFailure() << "stderr not empty\n" << dump();
    return ::testing::AssertionSuccess();
}

}  // namespace devnode_test
