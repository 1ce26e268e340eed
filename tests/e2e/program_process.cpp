/*
 * Runs a child program with its output sent to two files named after it, and answers questions
 * about it by rereading those files. start() has to come first, inside the sandbox, because it
 * sets the paths the readers use; until then they return empty text. Both waits give the child a
 * predicate that splits standard output afresh on each check, and describe() to explain a failure.
 * field_after() then picks single values out of the lines found.
 */
#include "program_process.h"

#include <cctype>

#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

constexpr std::chrono::milliseconds k_poll_interval{10};
// Enough of a chatty program's output to see where it stood.
constexpr std::size_t k_described_lines = 60;

}  // namespace

ProgramProcess::ProgramProcess(std::string name) : name_(name), child_(name, k_poll_interval) {}

::testing::AssertionResult ProgramProcess::start(const std::string &path,
                                                 const std::vector<std::string> &args) {
    std::string dir = sandbox_files_dir();
    if (dir.empty()) {
        return ::testing::AssertionFailure() << name_ << ": enter the sandbox first";
    }
    // The name alone tells the files apart, so two programs in one sandbox need different names.
    stdout_path_ = dir + "/" + name_ + ".out";
    stderr_path_ = dir + "/" + name_ + ".err";
    // argv[0] is the path itself, so callers pass only the real arguments.
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.start(path, argv, stdout_path_, stderr_path_, true);
}

::testing::AssertionResult ProgramProcess::wait_for_text(const std::string &text, std::size_t count,
                                                         std::chrono::milliseconds timeout) {
    // Counts matching lines, not occurrences, from the start of the output. Lines printed before
    // the call count too, so the wait can succeed at once.
    auto found = [&] {
        std::size_t n = 0;
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos) {
                n++;
            }
        }
        return n >= count;
    };
    return child_.wait_until(found, std::to_string(count) + " line(s) containing \"" + text + "\"",
                             timeout, [this] { return describe(); });
}

::testing::AssertionResult ProgramProcess::wait_for_line_with(const std::string &text,
                                                              std::string *line,
                                                              std::chrono::milliseconds timeout) {
    // *line is written only on a match and keeps its old value when the wait fails.
    auto found = [&] {
        for (const std::string &candidate : lines()) {
            if (candidate.find(text) != std::string::npos) {
                *line = candidate;
                return true;
            }
        }
        return false;
    };
    return child_.wait_until(found, "a line containing \"" + text + "\"", timeout,
                             [this] { return describe(); });
}

std::vector<std::string> ProgramProcess::lines() const {
    return split_lines(stdout_text());
}

std::string ProgramProcess::stdout_text() const {
    // A file that cannot be read counts as empty, so a wait sees no match yet instead of an error.
    return stdout_path_.empty() ? std::string() : read_file(stdout_path_).value_or("");
}

std::string ProgramProcess::stderr_text() const {
    return stderr_path_.empty() ? std::string() : read_file(stderr_path_).value_or("");
}

bool ProgramProcess::signal(int sig) const {
    return child_.signal(sig);
}

int ProgramProcess::wait_exit(std::chrono::milliseconds timeout) {
    return child_.wait_exit(timeout, [this] { return describe(); });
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

// Uses the first place key occurs, even inside a longer word, so a short key may need its leading
// space, as in " id=". With key "port=", "port=5000." gives "5000".
std::string field_after(const std::string &line, const std::string &key) {
    std::size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    std::size_t end = at;
    // The cast matters because std::isalnum is undefined for negative char values other than EOF.
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) != 0 || line[end] == '_')) {
        end++;
    }
    return line.substr(at, end - at);
}

}  // namespace vek_test
