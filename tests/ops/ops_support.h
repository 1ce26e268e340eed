// What the operations tests share: a plain HTTP GET for Prometheus's API,
// HAProxy's checks and the servers' telemetry, a command runner, and a host
// of its own (a network and mount namespace) for one server instance when a
// test runs several.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vek_test {

using namespace std::chrono_literals;

// GET path from host:port with HTTP/1.0 (the answer ends with the
// connection); the whole answer, header included. nullopt on any failure or
// time-out.
std::optional<std::string> http_get(const std::string &host, std::uint16_t port,
                                    const std::string &path,
                                    std::chrono::milliseconds timeout = 5s);
// The same from a given local source address (one of the namespace's own,
// for example 127.0.0.2), for rules that tell sources apart.
std::optional<std::string> http_get_from(const std::string &source, const std::string &host,
                                         std::uint16_t port, const std::string &path,
                                         std::chrono::milliseconds timeout = 5s);
// The body of a 200 answer; nullopt for anything else.
std::optional<std::string> http_ok_body(const std::optional<std::string> &answer);
// Sends text to a Unix stream socket and reads until the peer closes.
std::optional<std::string> unix_socket_exchange(const std::string &path, const std::string &text,
                                                std::chrono::milliseconds timeout = 5s);

// One cell of HAProxy's "show stat" from its stats socket: column of the
// row proxy/server (server "FRONTEND" or "BACKEND" for the proxy itself).
// nullopt when the socket does not answer or has no such row or column.
std::optional<std::string> haproxy_stat(const std::string &stats_socket, const std::string &proxy,
                                        const std::string &server, const std::string &column);

// docs/examples/haproxy.cfg as shipped from its defaults section on: what a
// test puts below a global section of its own (the example's global names
// system paths and a user). Fails the test when the example has no such
// section.
std::string haproxy_example_from_defaults();

// The raw value of key in a JSON text: a number, a bare word, or a string
// with its quotation marks; the first occurrence.
std::optional<std::string> json_value(const std::string &body, const std::string &key);
// Percent-encodes a URL query value.
std::string url_encode(const std::string &text);

// The first of /usr/bin, /usr/sbin, /bin, /sbin holding an executable name;
// empty when none does.
std::string find_program(const std::string &name);

// How many of the lines contain text; how often part occurs in text.
std::size_t count_lines(const std::vector<std::string> &lines, const std::string &text);
std::size_t count_text(const std::string &text, const std::string &part);

// The text of a file; empty when it cannot be read.
std::string read_text(const std::string &path);
// text with every `from` replaced by `to`; fails the test when there is none
// (an example file that no longer holds what a test rewrites).
std::string replace_all(std::string text, const std::string &from, const std::string &to);

// Runs argv[0] (a path) with its arguments, waits up to timeout and
// succeeds on exit status 0; the failure shows the command and its output.
// Standard output and error are returned in output when given.
::testing::AssertionResult run_command(const std::vector<std::string> &argv,
                                       std::chrono::milliseconds timeout = 30s,
                                       std::string *output = nullptr);

// A blocking TCP socket (close-on-exec) in the network namespace of
// process pid: made by a short-lived thread that joins that namespace, so
// the test's own threads stay where they are. -1 on failure.
int tcp_socket_in(pid_t pid);

// One host for one server instance: a child process, started from inside
// the test's sandbox, that holds a network namespace (loopback up, nothing
// else until the test adds a link) and a mount namespace whose
// /etc/vek-stratum holds the given configuration and whose /var/log/stratum
// is an empty directory, both in memory. Programs run on it through nsenter.
// The holder dies with the test process; the destructor kills it.
class NsHost {
   public:
    NsHost() = default;
    ~NsHost();
    NsHost(const NsHost &) = delete;
    NsHost &operator=(const NsHost &) = delete;

    [[nodiscard]] ::testing::AssertionResult start(const std::string &config_text);
    pid_t pid() const { return pid_; }
    // nsenter's arguments (without argv[0]) that run program on this host.
    std::vector<std::string> enter(const std::string &program) const;
    // The same, as a whole command line ("nsenter ... --").
    std::vector<std::string> command(const std::vector<std::string> &argv) const;
    // Links this host to the test's namespace over a veth pair: `link` on the
    // test's side with the address gateway, eth0 here with address, a /32
    // route each way, and a default route here through gateway. ip is the
    // ip program's path.
    [[nodiscard]] ::testing::AssertionResult link_to(const std::string &ip, const std::string &link,
                                                     const std::string &gateway,
                                                     const std::string &address) const;

   private:
    pid_t pid_ = -1;
};

}  // namespace vek_test
