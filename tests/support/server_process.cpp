/*
 * Starts the server with its standard output and error going to files in a directory of its own,
 * and answers questions about it by reading those files again at each call. Raw text is split into
 * complete lines, the timestamps are stripped, and the counts and waits compare what remains.
 * Nothing read is cached, so a wait sees lines as they arrive. Failed waits carry both outputs in
 * full. The free functions write the configuration and do the line handling without needing a
 * server.
 */
#include "server_process.h"

#include "sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vek_test {
namespace {

constexpr std::chrono::milliseconds k_poll_interval{5};
// "[YYYY-MM-DDTHH:MM:SSZ] "
constexpr std::size_t k_prefix_length = 23;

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
    // Closing flushes the buffer, so a failed open, write or final flush all show in the check
    // that follows.
    out.close();
    return !out.fail();
}

// Hosts go into the JSON unescaped, so they must hold no quotation mark or backslash. An empty
// list still gives valid JSON with an empty array.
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

// No value means the file could not be opened; an empty file gives an empty string.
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
    // Only text ended by a newline counts as a line: "a\nb" gives just "a". A line the server is
    // still writing therefore stays out until its newline arrives, and is never matched half done.
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool has_timestamp_prefix(const std::string &line) {
    // A 'd' stands for any digit and every other character for itself. Only the shape is checked,
    // so a month of 99 passes.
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

// A line without the prefix comes back whole, so it can still be matched.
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
        // Steps past the matched line, so one line cannot satisfy two entries: expecting "a" twice
        // needs two such lines. Other lines may stand in between.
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

ServerProcess::ServerProcess() : child_("server", k_poll_interval) {}

// The child goes first, since it may still be writing to the files. rmdir removes only an empty
// directory, so both files must be unlinked before it.
ServerProcess::~ServerProcess() {
    child_.kill_and_reap();
    if (!dir_.empty()) {
        unlink(stdout_path_.c_str());
        unlink(stderr_path_.c_str());
        rmdir(dir_.c_str());
    }
}

::testing::AssertionResult ServerProcess::start() {
    return start(VEK_BINARY);
}

::testing::AssertionResult ServerProcess::start(const std::string &binary) {
    if (dir_.empty()) {
        // Made here rather than at construction, so that a fixture member built
        // before its SetUp entered the sandbox still keeps its files in memory.
        std::string base = sandbox_files_dir();
        std::string pattern = (base.empty() ? std::string("/tmp") : base) + "/vek-server-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            return ::testing::AssertionFailure()
                   << "mkdtemp " << pattern << ": " << std::strerror(errno);
        }
        // mkdtemp has replaced the X's in place, so pattern now holds the real name. dir_ is set
        // only on success: after a failure a later start tries again and the destructor has
        // nothing to remove. Later starts reuse the same directory and paths.
        dir_ = pattern;
        stdout_path_ = dir_ + "/stdout";
        stderr_path_ = dir_ + "/stderr";
    }
    return child_.start(binary, {"vek-stratum"}, stdout_path_, stderr_path_, false);
}

::testing::AssertionResult ServerProcess::wait_until(const std::function<bool()> &done,
                                                     const std::string &what,
                                                     std::chrono::milliseconds timeout) {
    // Passed as a function, so the output is read when the report is made, not when the wait
    // begins.
    return child_.wait_until(done, what, timeout, [this] { return describe(); });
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
    // Counts from the beginning of the output, not from this call: to wait for a second
    // occurrence, pass 2, as 1 is already met by the first. At least n is enough, because several
    // lines may arrive between two looks.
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
    // Before the first start the path is empty and nothing opens, so the output reads as empty.
    return read_file(stdout_path_).value_or("");
}

std::string ServerProcess::stderr_text() const {
    return read_file(stderr_path_).value_or("");
}

std::vector<std::string> ServerProcess::log_file_raw_lines() const {
    // A missing log file gives no lines, just as an empty one does; log_file_exists tells the two
    // apart.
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
    // The undefined behaviour sanitizer by default prints "runtime error:" and lets the program go
    // on, so a clean exit status does not rule out a report; the text has to be searched.
    for (const char *marker :
         {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        if (err.find(marker) != std::string::npos) {
            return ::testing::AssertionFailure() << "sanitizer report in standard error:\n" << err;
        }
    }
    return ::testing::AssertionSuccess();
}

bool ServerProcess::signal(int sig) const {
    return child_.signal(sig);
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    return child_.wait_exit(timeout, [this] { return describe(); });
}

std::string ServerProcess::describe() const {
    return "--- standard output ---\n" + stdout_text() + "--- standard error ---\n" +
           stderr_text() + "-----------------------";
}

::testing::AssertionResult start_with_fifo_output(ChildProcess &server, const std::string &fifo,
                                                  const std::string &err, int *reader) {
    // The path must be new, as mkfifo fails on an existing one. The read end is then opened
    // without blocking, since a plain open would wait here for a writer that has not been started
    // yet.
    if (mkfifo(fifo.c_str(), 0600) != 0) {
        return ::testing::AssertionFailure() << "mkfifo " << fifo << ": " << std::strerror(errno);
    }
    *reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (*reader == -1) {
        return ::testing::AssertionFailure() << "open " << fifo << ": " << std::strerror(errno);
    }
    // The reader is already open, so the server's end finds one. The descriptor is the caller's to
    // close, even when this start fails.
    return server.start(VEK_BINARY, {"vek-stratum"}, fifo, err, true);
}

}  // namespace vek_test
