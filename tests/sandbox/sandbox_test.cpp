// The sandbox without root. The test forks a child that is not root (run as
// root, it drops to an unprivileged uid first) and enters the sandbox as the
// suite does when a normal user runs it: through a user namespace where the
// kernel allows one, and, where it does not, with a reason to skip instead
// of a failure. Each child sends its verdict (empty: passed) through a
// pipe.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t k_unprivileged = 65534;  // nobody
constexpr auto k_verdict_wait = 180s;

std::string errno_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

bool write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string drop_to_unprivileged() {
    if (geteuid() != 0) return "";  // a normal user's suite: already unprivileged
    if (setgroups(0, nullptr) == -1) return errno_text("setgroups");
    if (setgid(k_unprivileged) == -1) return errno_text("setgid");
    if (setuid(k_unprivileged) == -1) return errno_text("setuid");
    if (geteuid() == 0) return "still root";
    // Changing uid made the process undumpable, which leaves its /proc files
    // to root; a process that started as the user is dumpable.
    if (prctl(PR_SET_DUMPABLE, 1) == -1) return errno_text("PR_SET_DUMPABLE");
    return "";
}

void send_verdict(int fd, const std::string &verdict) {
    size_t done = 0;
    while (done < verdict.size()) {
        ssize_t n = write(fd, verdict.data() + done, verdict.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

// Reads the child's verdict until it closes the pipe, then reaps it.
std::string await_verdict(pid_t pid, int fd) {
    std::string verdict;
    auto deadline = std::chrono::steady_clock::now() + k_verdict_wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
            kill(pid, SIGKILL);
            verdict += " (no verdict in time)";
            break;
        }
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) verdict.append(chunk, static_cast<size_t>(n));
        if (n == 0 || (n == -1 && errno != EINTR)) break;
    }
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (verdict.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        verdict = "child ended with status " + std::to_string(status);
    }
    return verdict;
}

// Runs body in a forked child and returns its verdict. prepare, if given,
// runs in the parent once the child has signalled it (a byte on the second
// pipe) and before the child goes on.
std::string in_child(const std::function<std::string(int ready_fd, int go_fd)> &body,
                     const std::function<std::string(pid_t)> &prepare = nullptr) {
    int verdict_pipe[2], ready_pipe[2], go_pipe[2];
    if (pipe2(verdict_pipe, O_CLOEXEC) == -1 || pipe2(ready_pipe, O_CLOEXEC) == -1 ||
        pipe2(go_pipe, O_CLOEXEC) == -1) {
        return errno_text("pipe");
    }
    pid_t pid = fork();
    if (pid == -1) return errno_text("fork");
    if (pid == 0) {
        close(verdict_pipe[0]);
        close(ready_pipe[0]);
        close(go_pipe[1]);
        send_verdict(verdict_pipe[1], body(ready_pipe[1], go_pipe[0]));
        vek_test::leave_sandbox();  // _exit() runs no exit handlers
        _exit(0);
    }
    close(verdict_pipe[1]);
    close(ready_pipe[1]);
    close(go_pipe[0]);
    std::string prepared;
    if (prepare) {
        char byte = 0;
        if (read(ready_pipe[0], &byte, 1) == 1) {
            prepared = prepare(pid);
        }
        char go = prepared.empty() ? 'g' : 's';
        if (write(go_pipe[1], &go, 1) != 1) prepared = errno_text("go pipe");
    }
    close(ready_pipe[0]);
    close(go_pipe[1]);
    std::string verdict = await_verdict(pid, verdict_pipe[0]);
    return prepared.empty() ? verdict : "parent: " + prepared + "; child: " + verdict;
}

// Starts the real server in the sandbox, waits for its last startup line in
// the log file, stops it with SIGTERM and wants exit status 0.
std::string run_server_once() {
    if (!write_text("/etc/vek-stratum/config.json",
                    "{\"chain_servers\": [{\"host\": \"127.0.0.1\", \"port\": 18444}]}\n")) {
        return "cannot write /etc/vek-stratum/config.json in the sandbox";
    }
    std::string out = vek_test::sandbox_files_dir() + "/server.out";
    pid_t server = fork();
    if (server == -1) return errno_text("fork server");
    if (server == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd != -1) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        execl(VEK_BINARY, VEK_BINARY, static_cast<char *>(nullptr));
        _exit(127);
    }
    const char *log = "/var/log/stratum/stratum.log";
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        ready = read_text(log).find("TELEMETRY 0.0.0.0:18476 ready.") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(50ms);
    }
    kill(server, SIGTERM);
    int status = 0;
    waitpid(server, &status, 0);
    if (!ready) return "the server never logged its telemetry listener: " + read_text(out);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "the server ended with status " + std::to_string(status) + ": " + read_text(out);
    }
    if (read_text(log).find("STOP complete.") == std::string::npos) return "no STOP complete.";
    return "";
}

TEST(SandboxWithoutRoot, EntersAUserNamespaceAndRunsTheServer) {
    std::string verdict = in_child([](int, int) -> std::string {
        if (std::string dropped = drop_to_unprivileged(); !dropped.empty()) return dropped;
        ::testing::AssertionResult entered = vek_test::enter_sandbox();
        if (!entered) {
            if (!vek_test::sandbox_unavailable().empty()) {
                return "SKIP: " + vek_test::sandbox_unavailable();
            }
            return std::string("enter_sandbox: ") + entered.message();
        }
        if (geteuid() != 0) return "not root inside the user namespace";
        return run_server_once();
    });
    if (verdict.rfind("SKIP: ", 0) == 0) {
        GTEST_SKIP() << verdict.substr(6);
    }
    EXPECT_EQ(verdict, "");
}

// A user namespace whose own limit is 0 stands for a kernel that allows no
// unprivileged user namespace: the sandbox then names the reason to skip.
// The child makes that namespace and keeps every capability in it, which
// setting the limit needs. Run as root, the parent maps host ids 0 to 65535
// and the child drops to nobody; run as a normal user, the parent may map
// only its own ids, to 1 inside, so the child is not root there from the
// start.
TEST(SandboxWithoutRoot, NoUserNamespaceIsAReasonToSkipNotAFault) {
    std::string verdict = in_child(
        [](int ready_fd, int go_fd) -> std::string {
            if (unshare(CLONE_NEWUSER) == -1)
                return "SKIP: " + errno_text("unshare(CLONE_NEWUSER)");
            char byte = 'r';
            if (write(ready_fd, &byte, 1) != 1 || read(go_fd, &byte, 1) != 1 || byte != 'g') {
                return "the parent did not map the user namespace";
            }
            if (!write_text("/proc/sys/user/max_user_namespaces", "0")) {
                return "SKIP: cannot set max_user_namespaces in a user namespace";
            }
            if (std::string dropped = drop_to_unprivileged(); !dropped.empty()) return dropped;
            ::testing::AssertionResult entered = vek_test::enter_sandbox();
            if (entered) return "entered the sandbox although no user namespace may be made";
            std::string why = vek_test::sandbox_unavailable();
            if (why.find("unprivileged user namespaces") == std::string::npos) {
                return "no reason to skip, only a failure: " + std::string(entered.message());
            }
            return "";
        },
        [](pid_t child) -> std::string {
            std::string base = "/proc/" + std::to_string(child);
            if (geteuid() != 0) {
                std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
                if (!write_text(base + "/setgroups", "deny")) return errno_text("setgroups");
                if (!write_text(base + "/uid_map", "1 " + uid + " 1\n")) {
                    return errno_text("uid_map");
                }
                if (!write_text(base + "/gid_map", "1 " + gid + " 1\n")) {
                    return errno_text("gid_map");
                }
                return "";
            }
            // Every host id up to 65535 keeps its number inside.
            if (!write_text(base + "/uid_map", "0 0 65536\n")) return errno_text("uid_map");
            if (!write_text(base + "/gid_map", "0 0 65536\n")) return errno_text("gid_map");
            return "";
        });
    if (verdict.rfind("SKIP: ", 0) == 0) {
        GTEST_SKIP() << verdict.substr(6);
    }
    EXPECT_EQ(verdict, "");
}

}  // namespace
