/*
 * Supplies one-shot TCP and Unix socket queries, text lookups, program runs and a host process
 * with its own namespaces. Both kinds of query build an address and a socket, then hand them to
 * exchange, which owns the descriptor from there; http_ok_body or haproxy_stat picks the wanted
 * part out of the answer. Failed lookups and queries come back as an empty value, while
 * run_command and NsHost return assertion results that carry the reason. On an NsHost, start has
 * to succeed before enter, command or link_to, because these put the holder's pid into nsenter's
 * and ip's arguments.
 */
#include "ops_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "sandbox.h"
#include "server_process.h"
#include "vek_socket.h"

namespace vek_test {
namespace {

// Connects fd (non-blocking) to addr, sends text, reads until end of stream.
std::optional<std::string> exchange(int fd, const sockaddr *addr, socklen_t length,
                                    const std::string &text, std::chrono::milliseconds timeout) {
    // One deadline covers connecting, sending and every read, so a peer that trickles data cannot
    // stretch the exchange beyond timeout.
    std::int64_t deadline = socket_now_ms() + static_cast<std::int64_t>(timeout.count());
    std::optional<std::string> result;
    int error = 0;
    if (socket_connect_within(fd, addr, length, deadline, &error) == SocketOutcome::kData &&
        socket_send_within(fd, reinterpret_cast<const std::uint8_t *>(text.data()), text.size(),
                           deadline) == SocketOutcome::kData) {
        std::string answer;
        std::uint8_t buffer[8192];
        for (;;) {
            std::size_t n = 0;
            SocketOutcome outcome = socket_recv_within(fd, buffer, sizeof buffer, &n, deadline);
            if (outcome == SocketOutcome::kData) {
                answer.append(reinterpret_cast<const char *>(buffer), n);
                continue;
            }
            // Only an orderly close yields a result. On a time-out or error the part read so far
            // is dropped, so callers never take a cut answer for a whole one; a close with no data
            // gives an empty string, not nullopt.
            if (outcome == SocketOutcome::kPeerClosed) result = answer;
            break;
        }
    }
    // Closes the caller's descriptor whatever happened above, so callers must not use or close it
    // afterwards.
    close(fd);
    return result;
}

}  // namespace

std::optional<std::string> http_get(const std::string &host, std::uint16_t port,
                                    const std::string &path, std::chrono::milliseconds timeout) {
    return http_get_from("", host, port, path, timeout);
}

std::optional<std::string> http_get_from(const std::string &source, const std::string &host,
                                         std::uint16_t port, const std::string &path,
                                         std::chrono::milliseconds timeout) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton takes dotted IPv4 text only, so a name such as "localhost" ends here with nullopt.
    // Both addresses are parsed before the socket exists, which leaves these early returns nothing
    // to close.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!source.empty() && inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) {
        return std::nullopt;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return std::nullopt;
    // The port in local stays 0, so the kernel picks a free one and only the source address is
    // fixed.
    if (!source.empty() &&
        bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == -1) {
        close(fd);
        return std::nullopt;
    }
    // path goes in as it is, so query values need url_encode first. Asking for a close matters
    // because a connection kept open would run exchange into its deadline and lose the answer.
    std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    return exchange(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, request, timeout);
}

std::optional<std::string> http_ok_body(const std::optional<std::string> &answer) {
    // In "HTTP/1.1 200" the code occupies positions 9 to 11, so 12 characters are the least that
    // the comparison below can read.
    if (!answer || answer->compare(0, 7, "HTTP/1.") != 0 || answer->size() < 12) {
        return std::nullopt;
    }
    if (answer->compare(9, 3, "200") != 0) return std::nullopt;
    std::size_t end = answer->find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return answer->substr(end + 4);
}

std::optional<std::string> unix_socket_exchange(const std::string &path, const std::string &text,
                                                std::chrono::milliseconds timeout) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, which the copy below includes; a path that
    // exactly fills sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return std::nullopt;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) return std::nullopt;
    return exchange(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr, text, timeout);
}

std::optional<std::string> haproxy_stat(const std::string &stats_socket, const std::string &proxy,
                                        const std::string &server, const std::string &column) {
    std::optional<std::string> csv = unix_socket_exchange(stats_socket, "show stat\n");
    if (!csv) return std::nullopt;
    std::istringstream lines(*csv);
    std::string line;
    std::vector<std::string> header;
    while (std::getline(lines, line)) {
        // The "# " is cut off so that the first column's name compares equal to a plain "pxname".
        bool is_header = line.rfind("# ", 0) == 0;
        std::vector<std::string> cells;
        std::istringstream row(is_header ? line.substr(2) : line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        if (is_header) {
            header = cells;
            continue;
        }
        // The first two cells identify the row. The size test also skips the blank line that ends
        // the output.
        if (cells.size() < 2 || cells[0] != proxy || cells[1] != server) continue;
        // The column's position in the header is its position in the row: if header[4] is the
        // wanted name, cells[4] is returned. Both sizes bound the search because getline yields no
        // cell after a trailing comma.
        for (std::size_t i = 0; i < header.size() && i < cells.size(); i++) {
            if (header[i] == column) return cells[i];
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::size_t count_lines(const std::vector<std::string> &lines, const std::string &text) {
    std::size_t n = 0;
    // A line counts once, however often text occurs in it.
    for (const std::string &line : lines) n += line.find(text) != std::string::npos;
    return n;
}

std::size_t count_text(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

std::string haproxy_example_from_defaults() {
    std::string example = read_text(std::string(VEK_SOURCE_DIR) + "/docs/examples/haproxy.cfg");
    // The newlines on both sides make this match a whole line, not the word inside a comment. The
    // + 1 below drops the leading newline from the result.
    std::size_t defaults = example.find("\ndefaults\n");
    EXPECT_NE(defaults, std::string::npos) << "no defaults section in the example";
    return defaults == std::string::npos ? "" : example.substr(defaults + 1);
}

// A plain text search without regard to nesting, meant for compact JSON with no space after the
// colon. In {"a":12,"b":"x"}, a gives 12 and b gives "x" with its quotation marks.
std::optional<std::string> json_value(const std::string &body, const std::string &key) {
    std::string marker = "\"" + key + "\":";
    std::size_t at = body.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    // Adding 1 keeps the closing quotation mark, but turns npos into 0 when there is none, hence
    // the test for 0 below.
    std::size_t end = body[at] == '"' ? body.find('"', at + 1) + 1 : body.find_first_of(",}]", at);
    if (end == std::string::npos || end == 0) return std::nullopt;
    return body.substr(at, end - at);
}

std::string url_encode(const std::string &text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned: a negative char would be invalid for isalnum and as an
    // index into hex. '{' is 0x7B and becomes %7B.
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string find_program(const std::string &name) {
    for (const char *dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string path = dir + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "\"" << from << "\" not in the example";
    // Continues behind the inserted text, so a replacement that contains from is not replaced
    // again. from must not be empty, or the loop would find it forever.
    for (; at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

::testing::AssertionResult run_command(const std::vector<std::string> &argv,
                                       std::chrono::milliseconds timeout, std::string *output) {
    // The pid and the serial keep the output files of different runs and test processes apart.
    static unsigned serial = 0;
    std::string base = sandbox_files_dir() + "/command-" + std::to_string(getpid()) + "-" +
                       std::to_string(serial++);
    std::string text;
    // This joined form is for the failure message only; the program gets argv itself, with no
    // shell in between.
    for (const std::string &arg : argv) text += (text.empty() ? "" : " ") + arg;
    ChildProcess child(argv.front(), 10ms);
    if (auto started = child.start(argv.front(), argv, base + ".out", base + ".err", true);
        !started) {
        return started;
    }
    auto describe = [&] {
        return "--- standard output ---\n" + read_file(base + ".out").value_or("") +
               "--- standard error ---\n" + read_file(base + ".err").value_or("");
    };
    int status = child.wait_exit(timeout, describe);
    // Filled in before the status is judged, so the caller also has the output of a command that
    // failed.
    if (output != nullptr)
        *output = read_file(base + ".out").value_or("") + read_file(base + ".err").value_or("");
    if (status != 0) {
        return ::testing::AssertionFailure()
               << "`" << text << "` exited with status " << status << "\n"
               << describe();
    }
    return ::testing::AssertionSuccess();
}

int tcp_socket_in(pid_t pid) {
    int fd = -1;
    // setns changes the network namespace of the calling thread alone, and a socket stays in the
    // namespace it was created in. The join below makes reading fd safe.
    std::thread maker([&] {
        std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
        int ns = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns == -1) return;
        // The thread ends here, so its namespace goes with it.
        if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        close(ns);
    });
    maker.join();
    return fd;
}

NsHost::~NsHost() {
    // The check matters beyond tidiness: kill with pid -1 would signal every process the caller
    // may signal. waitpid then reaps the holder.
    if (pid_ != -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> NsHost::enter(const std::string &program) const {
    // The "--" stops nsenter from reading the program's own options as its own.
    return {"--target", std::to_string(pid_), "--net", "--mount", "--", program};
}

std::vector<std::string> NsHost::command(const std::vector<std::string> &argv) const {
    std::vector<std::string> all{find_program("nsenter")};
    std::vector<std::string> entering = enter(argv.front());
    all.insert(all.end(), entering.begin(), entering.end());
    all.insert(all.end(), argv.begin() + 1, argv.end());
    return all;
}

::testing::AssertionResult NsHost::link_to(const std::string &ip, const std::string &link,
                                           const std::string &gateway,
                                           const std::string &address) const {
    // The order counts: the pair must exist before it gets addresses, and the default route needs
    // eth0 up and the gateway reachable. The first three commands run in the test's namespace, the
    // rest on this host. A failure stops the sequence without undoing earlier steps.
    const std::string pid = std::to_string(pid_);
    for (const std::vector<std::string> &argv : std::vector<std::vector<std::string>>{
             {ip, "link", "add", link, "type", "veth", "peer", "name", "eth0", "netns", pid},
             {ip, "address", "add", gateway, "peer", address + "/32", "dev", link},
             {ip, "link", "set", link, "up"},
             command({ip, "address", "add", address, "peer", gateway + "/32", "dev", "eth0"}),
             command({ip, "link", "set", "eth0", "up"}),
             command({ip, "route", "add", "default", "via", gateway, "dev", "eth0"}),
         }) {
        if (auto ran = run_command(argv); !ran) return ran;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult NsHost::start(const std::string &config_text) {
    if (pid_ != -1) return ::testing::AssertionFailure() << "host already started";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) == -1)
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    // Taken before the fork so the child can tell whether its parent has already died.
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        // Only system calls from here: each step's number goes back on the
        // pipe when it fails.
        close(ready[0]);
        // Steps report a letter and errno. No step may use 'o', which the parent reads as the
        // start of "ok".
        auto fail = [&](char step) {
            char report[2] = {step, static_cast<char>(errno)};
            (void)!write(ready[1], report, 2);
            _exit(1);
        };
        // The death signal is not sent for a parent that died before prctl, so getppid checks for
        // that. Linux ties it to the thread that forked, which must therefore outlive the host.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) == -1 || getppid() != parent) fail('a');
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) == -1) fail('b');
        // Without this, the mounts below could propagate back to the namespace the child came
        // from.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) fail('c');
        if (mount("tmpfs", "/etc/vek-stratum", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1)
            fail('d');
        if (mount("tmpfs", "/var/log", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == -1) fail('e');
        // Must follow the mount on /var/log, which would otherwise hide the new directory.
        if (mkdir("/var/log/stratum", 0755) == -1) fail('f');
        int config =
            open("/etc/vek-stratum/config.json", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (config == -1 || write(config, config_text.data(), config_text.size()) !=
                                static_cast<ssize_t>(config_text.size())) {
            fail('g');
        }
        close(config);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::memcpy(request.ifr_name, "lo", 3);
        // The flags are read first so that setting IFF_UP keeps the others.
        if (s == -1 || ioctl(s, SIOCGIFFLAGS, &request) == -1) fail('h');
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(s, SIOCSIFFLAGS, &request) == -1) fail('i');
        close(s);
        if (write(ready[1], "ok", 2) != 2) _exit(1);
        close(ready[1]);
        // The process lives on only to hold the namespaces; pause returns after a handled signal,
        // hence the loop.
        for (;;) pause();
    }
    // With the parent's write end closed, a child that dies silently gives end of stream at once
    // instead of a ten-second wait.
    close(ready[1]);
    if (child == -1) {
        close(ready[0]);
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    // Stored before the report is read, so the destructor also cleans up a child that failed or
    // hung. It also means a failed start cannot be repeated on the same object.
    pid_ = child;
    char report[2] = {0, 0};
    pollfd p{ready[0], POLLIN, 0};
    ssize_t n = poll(&p, 1, 10000) == 1 ? read(ready[0], report, 2) : -1;
    close(ready[0]);
    // A report of 'd' with errno 2 reads "step 'd' failed: No such file or directory"; a time-out
    // or an early end shows '?' and "no report".
    if (n != 2 || report[0] != 'o') {
        return ::testing::AssertionFailure()
               << "namespace host did not come up: step '" << (n == 2 ? report[0] : '?')
               << "' failed: " << (n == 2 ? std::strerror(report[1]) : "no report");
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vek_test
