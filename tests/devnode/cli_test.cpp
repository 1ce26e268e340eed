// The command line and the process lifecycle: help, refused options, a port
// already taken, and an orderly stop on SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devnode_peer.h"
#include "devnode_process.h"

namespace devnode_test {
namespace {

TEST(DevnodeCli, HelpAndRefusedOptions) {
    // An empty out_has or err_has matches whatever the stream holds, because find("") returns 0 on
    // every string, so such a field checks nothing by itself.
    struct cli_case {
        std::vector<std::string> args;
        int exit_status;
        const char *out_has;
        const char *err_has;
    };
    // Exactly 64 valid digits, so the row that pairs this with --difficulty cannot be refused for
    // the target's format, only for giving both options.
    const std::string hex64 = std::string(64, '1');
    // Several rows differ from valid input in one respect: 65536 is one past the largest 16-bit
    // port, and 63 digits plus a 'g' have the right length but one wrong digit.
    const cli_case cases[] = {
        {{"--help"}, 0, "--fail-status", ""},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
        {{"--difficulty", "0"}, 2, "", "--difficulty 0: value out of range"},
        {{"--difficulty", "12x"}, 2, "", "expects a decimal number"},
        {{"--difficulty", "-5"}, 2, "", "expects a decimal number"},
        {{"--target-hex", "123"}, 2, "", "expects 64 hex digits"},
        {{"--target-hex", std::string(63, '1') + "g"}, 2, "", "expects 64 hex digits"},
        {{"--difficulty", "5", "--target-hex", hex64}, 2, "", "not both"},
        {{"--body-bytes", "1051782"}, 2, "", "value out of range"},
        {{"--listen", "127.0.0.1"}, 2, "", "expects HOST:PORT"},
        {{"--listen", "127.0.0.1:65536"}, 2, "", "expects HOST:PORT"},
        {{"--fail-for", "3"}, 2, "", "need --fail-status"},
        {{"--stall-every", "3"}, 2, "", "needs --stall-ms"},
        {{"--drop-every"}, 2, "", "needs a value"},
        {{"--drop-after"}, 2, "", "needs a value"},
        {{"--drop-after", "0"}, 2, "", "--drop-after 0: value out of range"},
        {{"--help"}, 0, "--drop-after SECONDS", ""},
        {{"--idle-close-ms", "0"}, 2, "", "--idle-close-ms 0: value out of range"},
        {{"--submit-delay-ms", "600001"}, 2, "", "value out of range"},
        {{"--help"}, 0, "--submit-delay-ms MS", ""},
        {{"--bad-template", "longer"},
         2,
         "",
         "--bad-template longer: expects length, short, magic"},
        {{"--help"}, 0, "--bad-template WHAT", ""},
    };
    for (const cli_case &c : cases) {
        // Names the failing row by its first one or two arguments, e.g. "--difficulty 5" for the
        // row that also gives --target-hex. args[0] is read unchecked, so every row needs at least
        // one argument.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        finished_run run = run_to_end(c.args);
        EXPECT_EQ(c.exit_status, run.exit_status);
        EXPECT_NE(std::string::npos, run.out.find(c.out_has)) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.err_has)) << run.err;
        if (c.exit_status != 0) {
            EXPECT_EQ("", run.out) << "a refused command line starts nothing";
        }
    }
}

// Stops a fresh node with each signal while a client is connected, then checks the last two log
// lines and the client's end of the socket.
TEST(DevnodeCli, StopSignalsEndCleanly) {
    const int signals[] = {SIGINT, SIGTERM};
    for (int signal_number : signals) {
        SCOPED_TRACE(signal_number);
        devnode_process node;
        ASSERT_TRUE(node.start());
        rpc_peer peer(node.port());
        // A finished exchange proves the node has accepted this connection. A successful connect
        // alone does not, as the kernel completes it from the listen backlog, and the open count
        // in the STOP line could then vary.
        ASSERT_TRUE(fetch_template(peer));
        ASSERT_TRUE(node.stop(signal_number));
        std::vector<std::string> lines = node.lines();
        // Keeps the size() - 2 index below from wrapping around on a short log.
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(std::string::npos,
                  lines[lines.size() - 2].find("STOP signal " + std::to_string(signal_number) +
                                               " received; 1 connections open."));
        EXPECT_NE(std::string::npos, lines.back().find("] STOP complete."));
        // The template answer was read in full above, so the next receive must report the close;
        // any further byte from the node would fail this check.
        EXPECT_TRUE(peer.closed_by_node());
    }
}

TEST(DevnodeCli, LogLinesCarryTimestampAndStartWithListen) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--job-interval", "0"}));
    ASSERT_TRUE(node.stop(SIGTERM));
    std::vector<std::string> lines = node.lines();
    // Guards the indexes 0 to 2 used below and requires at least one line beyond them.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(std::string::npos, lines[0].find("] LISTEN devnode on 127.0.0.1:"));
    EXPECT_NE(std::string::npos, lines[1].find("] START chain target="));
    EXPECT_NE(std::string::npos, lines[1].find("job-interval=0 s."));
    EXPECT_NE(std::string::npos, lines[2].find("] WORK new job="));
    EXPECT_NE(std::string::npos, lines[2].find(" height=1 base="));
    for (const std::string &line : lines) {
        // "[YYYY-MM-DDTHH:MM:SSZ] "
        ASSERT_GE(line.size(), 23u) << line;
        // With '[' at 0, the date fills 1 to 10, 'T' is at 11, the time fills 12 to 19 and "Z] "
        // sits at 20 to 22, which makes the 23-character minimum.
        EXPECT_EQ('[', line[0]) << line;
        EXPECT_EQ('T', line[11]) << line;
        EXPECT_EQ("Z] ", line.substr(20, 3)) << line;
        EXPECT_EQ('.', line.back()) << line;
    }
}

TEST(DevnodeCli, PortAlreadyTakenExits1) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(-1, fd);
    // The port stays 0, so bind lets the kernel pick a free one and the test depends on no fixed
    // port number.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_NE(-1, bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
    ASSERT_NE(-1, listen(fd, 1));
    // Replaces the zero port in address with the one the kernel chose; listen_at is built from it.
    ASSERT_NE(-1, getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length));
    std::string listen_at = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    finished_run run = run_to_end({"--listen", listen_at});
    // Closed only after run_to_end has returned, so the port stays taken for the whole run.
    close(fd);
    EXPECT_EQ(1, run.exit_status);
    // This error is looked for on standard output, unlike refused options, which must leave that
    // stream empty and report on standard error.
    EXPECT_NE(std::string::npos,
              run.out.find("ERROR cannot listen on " + listen_at + ": Address already in use."))
        << run.out;
}

}  // namespace
}  // namespace devnode_test
