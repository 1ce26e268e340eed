// docs/examples/haproxy.cfg exactly as shipped, byte for byte, on a host with
// Debian's haproxy package: `haproxy -c` accepts it without the settings it
// reads from the environment and with the check's address, and refuses a
// certificate file that is missing once TLS is turned on; HAProxy starts
// with it, as Debian's unit runs it and with neither setting, under the
// descriptor limit the file states for its maxconn, without the capability
// that would let it raise that limit (as in a container); under a limit of
// two descriptors a miner and nothing for HAProxy's own, it refuses.
//
// The test's mount namespace has a tmpfs on /run (the stats socket's
// folder, /run/haproxy, is made there) and, when the host has a syslog
// socket, an empty file over /dev/log, so nothing reaches the host.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "ops_support.h"
#include "program_process.h"
#include "sandbox.h"
#include "vek_socket.h"

namespace vek_test {
namespace {

const std::string k_example = std::string(VEK_SOURCE_DIR) + "/docs/examples/haproxy.cfg";
const std::string k_stats_socket = "/run/haproxy/admin.sock";

// The first number the pattern's group catches in the example; -1 if none.
long example_number(const std::string &pattern) {
    std::smatch match;
    const std::string text = read_text(k_example);
    if (!std::regex_search(text, match, std::regex(pattern))) return -1;
    return std::stol(match[1]);
}

// The value of a "show info" field from the stats socket; empty if none.
std::string info_field(const std::string &name) {
    std::optional<std::string> info = unix_socket_exchange(k_stats_socket, "show info\n");
    if (!info) return "";
    std::size_t at = info->find("\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    return info->substr(at, info->find('\n', at) - at);
}

class HaproxyExample : public ::testing::Test {
   protected:
    void SetUp() override {
        VEK_ENTER_SANDBOX();
        haproxy_ = find_program("haproxy");
        prlimit_ = find_program("prlimit");
        setpriv_ = find_program("setpriv");
        if (haproxy_.empty() || prlimit_.empty() || setpriv_.empty()) {
            GTEST_SKIP() << "needs haproxy (Debian package haproxy), prlimit and setpriv "
                            "(util-linux); tools/install-deps.sh installs them";
        }
        ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0)
            << "mount tmpfs on /run: " << std::strerror(errno);
        ASSERT_EQ(mkdir("/run/haproxy", 0755), 0) << std::strerror(errno);
        struct stat log_socket {};
        if (stat("/dev/log", &log_socket) == 0) {
            const std::string blank = sandbox_files_dir() + "/dev-log";
            std::ofstream(blank).close();
            ASSERT_EQ(mount(blank.c_str(), "/dev/log", nullptr, MS_BIND, nullptr), 0)
                << "bind over /dev/log: " << std::strerror(errno);
        }
    }

    // HAProxy as Debian's unit runs it (-W, in the foreground here), with
    // RLIMIT_NOFILE at limit and without CAP_SYS_RESOURCE.
    ::testing::AssertionResult start_under(ProgramProcess &proxy, long limit) {
        const std::string both = std::to_string(limit) + ":" + std::to_string(limit);
        return proxy.start(prlimit_, {"--nofile=" + both, setpriv_, "--bounding-set",
                                      "-sys_resource", haproxy_, "-W", "-db", "-f", k_example});
    }

    std::string haproxy_;
    std::string prlimit_;
    std::string setpriv_;
};

// `haproxy -c` on the file as shipped, in the environments an operator
// gives it: nothing (a warning names the check address it lacks), the
// check's own address, and a certificate file that is not there (TLS on:
// HAProxy refuses, naming the file).
TEST_F(HaproxyExample, ChecksAsShippedInEachEnvironment) {
    struct row {
        const char *label;
        std::vector<std::string> environment;
        bool valid;
        std::string says;  // in HAProxy's output
        std::string never;
    };
    const std::string missing = sandbox_files_dir() + "/no-such.pem";
    const std::vector<row> rows = {
        {"nothing set", {}, true, "VEK_STRATUM_CHECK_ADDRESS is not set", "SSL"},
        {"check address",
         {"VEK_STRATUM_CHECK_ADDRESS=" + miner_address(0xc4ec)},
         true,
         "Configuration file is valid",
         "VEK_STRATUM_CHECK_ADDRESS is not set"},
        {"certificate missing",
         {"VEK_STRATUM_TLS_PEM=" + missing},
         false,
         "unable to stat SSL certificate from file '" + missing + "'",
         ""},
    };
    const std::string env = find_program("env");
    ASSERT_FALSE(env.empty());
    for (const row &r : rows) {
        std::vector<std::string> command = {env, "-u", "VEK_STRATUM_CHECK_ADDRESS", "-u",
                                            "VEK_STRATUM_TLS_PEM"};
        command.insert(command.end(), r.environment.begin(), r.environment.end());
        command.insert(command.end(), {haproxy_, "-c", "-f", k_example});
        std::string output;
        EXPECT_EQ(bool(run_command(command, 30s, &output)), r.valid) << r.label << "\n" << output;
        EXPECT_NE(output.find(r.says), std::string::npos) << r.label << "\n" << output;
        if (!r.never.empty()) {
            EXPECT_EQ(output.find(r.never), std::string::npos) << r.label << "\n" << output;
        }
        std::cout << "[ " << r.label << " ] " << output;
    }
}

TEST_F(HaproxyExample, StartsUnderTheDescriptorLimitItStates) {
    const long limit = example_number("Sized for a limit of ([0-9]+) descriptors");
    const long maxconn = example_number("\n    maxconn ([0-9]+)\n");
    ASSERT_GT(limit, 0) << "the example states no descriptor limit";
    ASSERT_GT(maxconn, 0) << "the example's global section has no maxconn";
    ASSERT_LT(2 * maxconn, limit) << "two descriptors a miner do not fit the stated limit";

    ProgramProcess proxy("haproxy");
    ASSERT_TRUE(start_under(proxy, limit));
    // Up: its stats socket answers with the example's maxconn, and the
    // miners' port takes a connection.
    std::string shown;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         shown.empty() && std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
        shown = info_field("Maxconn");
    }
    EXPECT_EQ(shown, std::to_string(maxconn)) << proxy.describe();
    const std::string ulimit = info_field("Ulimit-n");
    const long used = ulimit.empty() ? 0 : std::stol(ulimit);
    EXPECT_GT(used, 2 * maxconn);
    EXPECT_LE(used, limit);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1);
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(18475);
    port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    EXPECT_EQ(socket_connect_within(fd, reinterpret_cast<const sockaddr *>(&port), sizeof port,
                                    socket_now_ms() + 5000, &error),
              SocketOutcome::kData)
        << std::strerror(error);
    close(fd);
    std::cout << "[ limit ] " << limit << " descriptors: started, maxconn " << shown
              << ", Ulimit-n " << used << "\n";
    ASSERT_TRUE(proxy.signal(SIGTERM));
    proxy.wait_exit(30s);

    // Two descriptors a miner and none for HAProxy's own: refused, saying why.
    ProgramProcess short_of("haproxy-short");
    ASSERT_TRUE(start_under(short_of, 2 * maxconn));
    EXPECT_NE(short_of.wait_exit(30s), 0) << short_of.describe();
    EXPECT_NE(short_of.stderr_text().find("Cannot raise FD limit"), std::string::npos)
        << short_of.describe();
}

}  // namespace
}  // namespace vek_test
