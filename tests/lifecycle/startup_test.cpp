// Startup of the real program: the lines it writes while it opens its log,
// loads the chain server list and opens both listeners, and every way in
// which startup can fail (exit status 1, nothing retried).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

using servers = std::vector<std::pair<std::string, std::uint16_t>>;

// A listening socket of the test on 0.0.0.0:port, so the server's bind of
// that port fails with EADDRINUSE.
class HeldPort {
   public:
    // A failure of socket, bind or listen leaves fd_ at -1 and is not thrown, so the caller must
    // check listening() before relying on the port being taken.
    explicit HeldPort(std::uint16_t port) {
        // SOCK_CLOEXEC keeps the descriptor out of any program the test executes; an inherited
        // copy would keep the port taken after the destructor has run.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ == -1) {
            return;
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        // The || makes listen run only on a bound socket. If either call fails, the descriptor is
        // closed here, because the destructor skips -1.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
            listen(fd_, 16) == -1) {
            close(fd_);
            fd_ = -1;
        }
    }
    // The port stays taken exactly as long as the object lives, so its scope must enclose the
    // server's whole run.
    ~HeldPort() {
        if (fd_ != -1) {
            close(fd_);
            fd_ = -1;
        }
    }
    // A copy would own the same descriptor, and the second destructor would close a number that
    // may by then belong to something else. Deleting the copies also leaves the class without
    // moves, so it has to be built in place.
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    bool listening() const { return fd_ != -1; }

   private:
    int fd_ = -1;  // -1 when not listening
};

// ---------------------------------------------------------------------------
// The startup lines of a good configuration.

struct startup_case {
    const char *name;
    // Written to the configuration in this order, which matters because the expected target is the
    // first entry.
    servers chain;
    const char *target_line;
    const char *count_line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures; without it the parameter would appear as raw bytes.
void PrintTo(const startup_case &c, std::ostream *out) {
    *out << c.name;
}

class StartupLines : public ::testing::TestWithParam<startup_case> {};

TEST_P(StartupLines, AreTheFirstSevenLinesInOrder) {
    const startup_case &c = GetParam();
    VEK_ENTER_SANDBOX();
    ASSERT_TRUE(write_config(chain_config(c.chain)));
    ServerProcess server;
    ASSERT_TRUE(server.start());
    // The telemetry line is the last of the seven expected, so once it has appeared the snapshot
    // taken below holds them all.
    ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));

    std::vector<std::string> expected = {
        "START VEK-Stratum development server.",
        "LOG /var/log/stratum/stratum.log.",
        "CHAIN config /etc/vek-stratum/config.json.",
        c.target_line,
        c.count_line,
        "LISTEN 0.0.0.0:18475 ready.",
        "TELEMETRY 0.0.0.0:18476 ready.",
    };
    std::vector<std::string> lines = server.lines();
    // This must be an ASSERT: with fewer lines, begin() + 7 below would run past the end of the
    // vector.
    ASSERT_GE(lines.size(), expected.size()) << server.describe();
    // Only the first seven lines are compared, so whatever the server logs after startup does not
    // matter here.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), expected)
        << server.describe();
    EXPECT_TRUE(server.lines_well_formed());

    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.no_sanitizer_report());
}

INSTANTIATE_TEST_SUITE_P(
    Lifecycle, StartupLines,
    ::testing::Values(startup_case{"OneServer",
                                   {{"127.0.0.1", k_idle_chain_port}},
                                   "CHAIN target 127.0.0.1:18444.",
                                   "CHAIN servers loaded=1."},
                      // The first entry is selected; the count covers duplicates too.
                      startup_case{"ThreeServersFirstSelected",
                                   {{"127.0.0.1", 18450},
                                    {"127.0.0.1", k_idle_chain_port},
                                    {"127.0.0.1", k_idle_chain_port}},
                                   "CHAIN target 127.0.0.1:18450.",
                                   "CHAIN servers loaded=3."}),
    [](const ::testing::TestParamInfo<startup_case> &info) {
        // The name becomes the test's suffix, as in
        // Lifecycle/StartupLines.AreTheFirstSevenLinesInOrder/OneServer, so it must be unique in
        // the suite and hold only letters, digits and underscores.
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------
// Startup failures: the whole of standard output and standard error is fixed,
// and the process exits with status 1.

constexpr const char *k_good_config =
    "{\"chain_servers\": [{\"host\": \"127.0.0.1\", \"port\": 18444}]}";

struct failure_case {
    const char *name;
    const char *config;       // null: no configuration file
    bool log_directory;       // false: /var/log/stratum is missing
    std::uint16_t held_port;  // 0: no port held by the test
    // The complete output in order, not a prefix: one extra line, such as a second attempt, fails
    // the case.
    std::vector<std::string> stdout_messages;
    const char *stderr_text;
};

// Shared by the four cases whose configuration is missing or unusable. It has no CHAIN target and
// no LISTEN line, so the refusal must come before any listener opens.
const std::vector<std::string> k_config_refused = {
    "START VEK-Stratum development server.",
    "LOG /var/log/stratum/stratum.log.",
    "CHAIN config /etc/vek-stratum/config.json.",
    "ERROR unable to load Chain configuration: /etc/vek-stratum/config.json.",
    "STOP startup failed.",
    "STOP complete.",
};

void PrintTo(const failure_case &c, std::ostream *out) {
    *out << c.name;
}

class StartupFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(StartupFailure, LogsItsLinesAndExitsWithStatusOne) {
    const failure_case &c = GetParam();
    sandbox_options options;
    options.log_directory = c.log_directory;
    // The options have to be filled in before this point, since they decide whether the sandbox
    // has a log directory.
    VEK_ENTER_SANDBOX(options);
    if (c.config != nullptr) {
        ASSERT_TRUE(write_config(c.config));
    }
    // Declared outside the if so that the port stays held to the end of the test, and before the
    // server so that it is released after the server object is gone. The optional lets emplace
    // build the uncopyable HeldPort in place.
    std::optional<HeldPort> held;
    if (c.held_port != 0) {
        held.emplace(c.held_port);
        ASSERT_TRUE(held->listening()) << "the test could not listen on port " << c.held_port;
    }

    ServerProcess server;
    ASSERT_TRUE(server.start());
    // No signal is sent: the server has to give up by itself.
    EXPECT_EQ(server.wait_exit(), 1);

    EXPECT_TRUE(server.no_sanitizer_report());
    EXPECT_EQ(server.lines(), c.stdout_messages) << server.describe();
    EXPECT_TRUE(server.lines_well_formed());
    EXPECT_EQ(server.stderr_text(), c.stderr_text);
    if (c.log_directory) {
        // Every line from START on went to the log file as well, "STOP complete." last.
        EXPECT_EQ(server.log_file_raw_lines(), server.raw_lines());
    } else {
        // Without the directory the server must not create the path itself; its complaint goes to
        // standard error instead.
        EXPECT_FALSE(server.log_file_exists());
    }
}

// Each case breaks one thing. InvalidJson lacks the closing "]}", and 65536 is one above the
// largest 16-bit port. The last three use the good configuration, so only the log or a port can
// fail. With 18475 held, bind reports errno 98, EADDRINUSE on Linux, and no "closed" line follows
// because no listener was open; with 18476 held, the listener on 18475 is already open and its
// closing is logged between the two STOP lines.
INSTANTIATE_TEST_SUITE_P(
    Lifecycle, StartupFailure,
    ::testing::Values(
        failure_case{"InvalidJson",
                     "{\"chain_servers\": [{\"host\": \"127.0.0.1\", \"port\": 18444}", true, 0,
                     k_config_refused, ""},
        failure_case{"MissingConfigFile", nullptr, true, 0, k_config_refused, ""},
        failure_case{"EmptyServerList", "{\"chain_servers\": []}", true, 0, k_config_refused, ""},
        failure_case{"PortOutOfRange",
                     "{\"chain_servers\": [{\"host\": \"127.0.0.1\", \"port\": 65536}]}", true, 0,
                     k_config_refused, ""},
        failure_case{"MissingLogDirectory",
                     k_good_config,
                     false,
                     0,
                     {"STOP complete."},
                     "Unable to open local log: /var/log/stratum/stratum.log\n"},
        failure_case{"MinerPortHeld",
                     k_good_config,
                     true,
                     18475,
                     {
                         "START VEK-Stratum development server.",
                         "LOG /var/log/stratum/stratum.log.",
                         "CHAIN config /etc/vek-stratum/config.json.",
                         "CHAIN target 127.0.0.1:18444.",
                         "CHAIN servers loaded=1.",
                         "ERROR bind 0.0.0.0:18475 failed: errno=98.",
                         "STOP startup failed.",
                         "STOP complete.",
                     },
                     ""},
        // The miner listener was open, so close reports it.
        failure_case{"TelemetryPortHeld",
                     k_good_config,
                     true,
                     18476,
                     {
                         "START VEK-Stratum development server.",
                         "LOG /var/log/stratum/stratum.log.",
                         "CHAIN config /etc/vek-stratum/config.json.",
                         "CHAIN target 127.0.0.1:18444.",
                         "CHAIN servers loaded=1.",
                         "LISTEN 0.0.0.0:18475 ready.",
                         "ERROR unable to open telemetry listener on port 18476.",
                         "STOP startup failed.",
                         "LISTEN port 18475 closed.",
                         "STOP complete.",
                     },
                     ""}),
    [](const ::testing::TestParamInfo<failure_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace vek_test
