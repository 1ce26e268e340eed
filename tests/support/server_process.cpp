#include "server_process.h"

#include "sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vek_test {
namespace {

constexpr long k_poll_interval_ns = 5'000'000;
// "[YYYY-MM-DDTHH:MM:SSZ] "
constexpr std::size_t k_prefix_length = 23;

void pause_poll() {
    timespec interval{0, k_poll_interval_ns};
    nanosleep(&interval, nullptr);
}

std::string join(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += "  | " + line + "\n";
    }
    return text;
}

}  // namespace

bool write_config(const std::string &text) {
    std::ofstream out(k_config_path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

std::string chain_config(const std::vector<std::pair<std::string, std::uint16_t>> &servers) {
    std::string text = "{\n  \"chain_servers\": [";
    for (std::size_t i = 0; i < servers.size(); i++) {
        text += i == 0 ? "\n" : ",\n";
        text += "    {\"host\": \"" + servers[i].first +
                "\", \"port\": " + std::to_string(servers[i].second) + "}";
    }
    text += "\n  ]\n}\n";
    return text;
}

std::optional<std::string> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_timestamp_prefix(const std::string &line) {
    static const char pattern[] = "[dddd-dd-ddTdd:dd:ddZ] ";
    if (line.size() < k_prefix_length) {
        return false;
    }
    for (std::size_t i = 0; i < k_prefix_length; i++) {
        char c = line[i];
        if (pattern[i] == 'd' ? !(c >= '0' && c <= '9') : c != pattern[i]) {
            return false;
        }
    }
    return true;
}

std::string strip_timestamp(const std::string &line) {
    return has_timestamp_prefix(line) ? line.substr(k_prefix_length) : line;
}

::testing::AssertionResult contains_in_order(const std::vector<std::string> &lines,
                                             const std::vector<std::string> &expected) {
    std::size_t at = 0;
    for (const std::string &want : expected) {
        while (at < lines.size() && lines[at] != want) {
            at++;
        }
        if (at == lines.size()) {
            return ::testing::AssertionFailure()
                   << "\"" << want << "\" not found in order; expected in order:\n"
                   << join(expected) << "lines:\n"
                   << join(lines);
        }
        at++;
    }
    return ::testing::AssertionSuccess();
}

std::size_t count_of(const std::vector<std::string> &lines, const std::string &message) {
    std::size_t n = 0;
    for (const std::string &line : lines) {
        n += line == message ? 1 : 0;
    }
    return n;
}

ServerProcess::ServerProcess() = default;

ServerProcess::~ServerProcess() {
    if (pid_ != -1) {
        kill(pid_, SIGKILL);
        reap(true);
    }
    if (!dir_.empty()) {
        unlink(stdout_path_.c_str());
        unlink(stderr_path_.c_str());
        rmdir(dir_.c_str());
    }
}

::testing::AssertionResult ServerProcess::start() {
    if (pid_ != -1) {
        return ::testing::AssertionFailure() << "server already running (pid " << pid_ << ")";
    }
    if (dir_.empty()) {
        // Made here rather than at construction, so that a fixture member built
        // before its SetUp entered the sandbox still keeps its files in memory.
        std::string base = sandbox_files_dir();
        std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/vek-server-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return ::testing::AssertionFailure()
                   << "mkdtemp " << pattern << ": " << std::strerror(errno);
        }
        dir_ = pattern;
        stdout_path_ = dir_ + "/stdout";
        stderr_path_ = dir_ + "/stderr";
    }
    if (access(VEK_BINARY, X_OK) == -1) {
        return ::testing::AssertionFailure()
               << "server binary " << VEK_BINARY << ": " << std::strerror(errno);
    }
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err =
        out == -1 ? -1 : open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int in = err == -1 ? -1 : open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (in == -1) {
        result = ::testing::AssertionFailure()
                 << "opening the server's standard streams: " << std::strerror(errno);
    } else {
        std::fflush(nullptr);
        pid_t child = fork();
        if (child == 0) {
            // Only the three standard streams reach the server: descriptors the
            // test holds (a listener on a server port, say) are close-on-exec or
            // closed here.
            if (dup2(in, 0) == -1 || dup2(out, 1) == -1 || dup2(err, 2) == -1) {
                _exit(126);
            }
            close_range(3, ~0U, 0);
            execl(VEK_BINARY, "vek-stratum", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (child == -1) {
            result = ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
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

bool ServerProcess::reap(bool block) {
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
        status_ = 128 + WTERMSIG(wstatus);
    } else {
        status_ = -1;
    }
    pid_ = -1;
    return true;
}

template <typename Done>
::testing::AssertionResult ServerProcess::wait_until(Done done, const std::string &what,
                                                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Reap first, then read: a server that has exited has written everything.
        bool exited = pid_ == -1 || reap(false);
        if (done()) {
            return ::testing::AssertionSuccess();
        }
        if (exited) {
            return ::testing::AssertionFailure() << "server exited (status " << status_.value_or(-1)
                                                 << ") before " << what << "\n"
                                                 << describe();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return ::testing::AssertionFailure()
                   << "timed out after " << timeout.count() << " ms waiting for " << what << "\n"
                   << describe();
        }
        pause_poll();
    }
}

::testing::AssertionResult ServerProcess::wait_for_line(const std::string &message,
                                                        std::chrono::milliseconds timeout) {
    return wait_for_count(message, 1, timeout);
}

::testing::AssertionResult ServerProcess::wait_for_text(const std::string &text,
                                                        std::chrono::milliseconds timeout) {
    auto found = [&] {
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    return wait_until(found, "a line containing \"" + text + "\"", timeout);
}

::testing::AssertionResult ServerProcess::wait_for_count(const std::string &message, std::size_t n,
                                                         std::chrono::milliseconds timeout) {
    return wait_until([&] { return count(message) >= n; },
                      std::to_string(n) + " line(s) \"" + message + "\"", timeout);
}

std::vector<std::string> ServerProcess::raw_lines() const {
    return split_lines(stdout_text());
}

std::vector<std::string> ServerProcess::lines() const {
    std::vector<std::string> messages;
    for (const std::string &line : raw_lines()) {
        messages.push_back(strip_timestamp(line));
    }
    return messages;
}

std::size_t ServerProcess::count(const std::string &message) const {
    return count_of(lines(), message);
}

std::string ServerProcess::stdout_text() const {
    return read_file(stdout_path_).value_or("");
}

std::string ServerProcess::stderr_text() const {
    return read_file(stderr_path_).value_or("");
}

std::vector<std::string> ServerProcess::log_file_raw_lines() const {
    return split_lines(read_file(k_log_path).value_or(""));
}

std::vector<std::string> ServerProcess::log_file_lines() const {
    std::vector<std::string> messages;
    for (const std::string &line : log_file_raw_lines()) {
        messages.push_back(strip_timestamp(line));
    }
    return messages;
}

bool ServerProcess::log_file_exists() const {
    struct stat info {};
    return stat(k_log_path, &info) == 0;
}

::testing::AssertionResult ServerProcess::lines_well_formed() const {
    std::vector<std::string> all = raw_lines();
    for (std::size_t i = 0; i < all.size(); i++) {
        if (!has_timestamp_prefix(all[i])) {
            return ::testing::AssertionFailure()
                   << "standard output line " << i + 1
                   << " lacks the [YYYY-MM-DDTHH:MM:SSZ] prefix: \"" << all[i] << "\"\n"
                   << describe();
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServerProcess::no_sanitizer_report() const {
    std::string err = stderr_text();
    for (const char *marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (err.find(marker) != std::string::npos) {
            return ::testing::AssertionFailure() << "sanitizer report in standard error:\n" << err;
        }
    }
    return ::testing::AssertionSuccess();
}

bool ServerProcess::signal(int sig) const {
    return pid_ != -1 && kill(pid_, sig) == 0;
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ == -1 && !status_) {
        ADD_FAILURE() << "wait_exit: the server was never started";
        return -1;
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            reap(true);
            ADD_FAILURE() << "server did not exit within " << timeout.count()
                          << " ms; killed with SIGKILL\n"
                          << describe();
            return -1;
        }
        pause_poll();
    }
    return status_.value_or(-1);
}

std::string ServerProcess::describe() const {
    return "--- standard output ---\n" + stdout_text() + "--- standard error ---\n" +
           stderr_text() + "-----------------------";
}

}  // namespace vek_test
