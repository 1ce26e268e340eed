// vek-stratum-check-node, the real program, against a chain node in the
// sandbox: vek-devnode, healthy and with its faults, and the fake chain
// node for answers vek-devnode never gives. A node that breaks the contract
// fails with the line that names the fault; one the server copes with at a
// cost passes with a warning that names the cost; a healthy one passes
// every check. The example run in docs/node.md has the program's lines.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_chain_node.h"
#include "oracle.h"
#include "program_process.h"
#include "sandbox.h"
#include "vek_stratum_server_internal.h"
#include "vek_timing.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

// The stalled node takes the checker the exchange's whole bound; the rest
// are quick. Sanitizers and a loaded machine slow both.
constexpr std::chrono::milliseconds k_run_wait = 60s;
// Exit statuses of the checker. Warnings still count as working, so a run with WARN lines and no
// FAIL exits 0; a usage error is a third outcome, status 2.
constexpr int k_works = 0;
constexpr int k_will_not = 1;
// The names as they stand between the verdict word and the colon of an output line. A whole run
// prints one line for each of these seven and then the closing verdict, eight lines in all, and
// well_formed relies on that sum.
const std::vector<std::string> k_checks = {"connect", "template", "keep-open", "job",
                                           "share",   "block",    "time"};

// Puts the server's own constants into the expected texts, so a changed time bound changes the
// expectation with it and the program must follow.
std::string n(long long value) {
    return std::to_string(value);
}

// What is left of a finished run. The strings are kept here because the ProgramProcess they come
// from is local to run_checker and is gone when it returns. An exit_status of -1 means that no
// exit was recorded.
struct checker_run {
    int exit_status = -1;
    std::vector<std::string> lines;
    std::string described;  // for failure messages
};

// Runs the checker against 127.0.0.1:port to its end.
checker_run run_checker(std::uint16_t port, const std::string &name = "check-node") {
    ProgramProcess checker(name);
    checker_run run;
    // A fatal assertion cannot be used in a function that returns a value, so a failed start is
    // recorded here and the function goes on to its end.
    EXPECT_TRUE(checker.start(VEK_CHECK_NODE_BINARY, {"127.0.0.1:" + n(port)}));
    run.exit_status = checker.wait_exit(k_run_wait);
    // Read only after the wait for the exit, so that the lines include the closing verdict, which
    // the program prints last.
    run.lines = checker.lines();
    run.described = checker.describe();
    return run;
}

// Every check has its one line, and the last line gives the verdict.
::testing::AssertionResult well_formed(const checker_run &run, std::uint16_t port) {
    // Counts the lines of one check over all four verdict words together. A check that is missing
    // gives 0, and one reported both as PASS and as WARN gives 2; both are failures.
    for (const std::string &check : k_checks) {
        std::size_t found = 0;
        for (const std::string &line : run.lines) {
            for (const char *verdict : {"PASS ", "WARN ", "FAIL ", "SKIP "}) {
                // A search with rfind from position 0 can match only at position 0, which makes
                // this a starts-with test. The colon and space end the check's name, so a longer
                // name with the same beginning does not count.
                if (line.rfind(verdict + check + ": ", 0) == 0) found++;
            }
        }
        if (found != 1) {
            return ::testing::AssertionFailure() << found << " lines for " << check << "\n"
                                                 << run.described;
        }
    }
    const std::string verdict = "vek-stratum-check-node: the server will ";
    // Each check has exactly one line by now, so a size of seven plus one leaves room for the
    // verdict alone, and a stray extra line fails here. The order of the checks among themselves
    // is not judged.
    if (run.lines.size() != k_checks.size() + 1 || run.lines.back().rfind(verdict, 0) != 0 ||
        run.lines.back().find("127.0.0.1:" + n(port)) == std::string::npos) {
        return ::testing::AssertionFailure() << "no verdict line at the end\n" << run.described;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult has_line(const checker_run &run, const std::string &start,
                                    const std::string &also = "") {
    // Both texts must stand in one and the same line; a start found in one line and the rest in
    // another is no match.
    for (const std::string &line : run.lines) {
        if (line.rfind(start, 0) == 0 && line.find(also) != std::string::npos) {
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure()
           << "no line starting \"" << start << "\" and saying \"" << also << "\"\n"
           << run.described;
}

std::size_t count_starting(const checker_run &run, const std::string &start) {
    std::size_t count = 0;
    for (const std::string &line : run.lines) {
        if (line.rfind(start, 0) == 0) count++;
    }
    return count;
}

// Puts each test into the sandbox and offers a devnode to those that want one. port_ tells the two
// kinds of test apart: it stays 0 until start_devnode has read a port, and TearDown goes by it.
class CheckNodeTest : public ::testing::Test {
   protected:
    void SetUp() override { VEK_ENTER_SANDBOX(); }

    // Starts vek-devnode with args on a free loopback port.
    void start_devnode(const std::vector<std::string> &args) {
        // Port 0 lets the system pick a free port. Which one it picked is known only from the
        // LISTEN line, so the method waits for that line and takes port_ from its port= field.
        std::vector<std::string> all{"--listen", "127.0.0.1:0"};
        all.insert(all.end(), args.begin(), args.end());
        ASSERT_TRUE(devnode_.start(VEK_DEVNODE_BINARY, all));
        std::string line;
        ASSERT_TRUE(devnode_.wait_for_line_with("] LISTEN devnode on ", &line, k_run_wait));
        std::string port = field_after(line, "port=");
        ASSERT_FALSE(port.empty()) << line;
        port_ = static_cast<std::uint16_t>(std::stoul(port));
    }

    void TearDown() override {
        // With port_ at 0 there is no devnode to end. Otherwise it must stop on SIGTERM with
        // status 0, so a devnode that crashed during the run fails the test here even if the
        // checker's output looked right.
        if (port_ != 0) {
            EXPECT_TRUE(devnode_.signal(SIGTERM));
            EXPECT_EQ(devnode_.wait_exit(k_run_wait), 0);
        }
    }

    ProgramProcess devnode_{"devnode"};
    std::uint16_t port_ = 0;
};

// ---- vek-devnode ---------------------------------------------------------------

struct devnode_case {
    // Becomes the last part of the test's name through the lambda at the end of the instantiation.
    // GoogleTest takes only letters, digits and underscores there, and each name must be unique
    // within the suite.
    const char *name;
    std::vector<std::string> args;  // vek-devnode's
    int exit_status;
    std::string line;  // a line that must start so
    std::string says;  // and say this
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; without it,
// a failure message would show the raw bytes of the struct.
void PrintTo(const devnode_case &c, std::ostream *out) {
    *out << c.name;
}

class CheckDevnode : public CheckNodeTest, public ::testing::WithParamInterface<devnode_case> {};

// Runs one faulty devnode per case and checks the outcome from three sides: the exit status, the
// wording of the checker's lines, and the devnode's own log.
TEST_P(CheckDevnode, NamesWhatTheServerMakesOfIt) {
    const devnode_case &c = GetParam();
    // A fatal failure inside start_devnode returns only from that method. The macro ends the test
    // as well, so the checker is not run against port 0.
    ASSERT_NO_FATAL_FAILURE(start_devnode(c.args));
    checker_run run = run_checker(port_);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.described;
    EXPECT_TRUE(well_formed(run, port_));
    EXPECT_TRUE(has_line(run, c.line, c.says));
    // Ties the lines to the exit status: a node the server can live with may draw warnings but not
    // one FAIL, and a node it cannot live with must end in the negative verdict.
    if (c.exit_status == k_works) {
        EXPECT_EQ(count_starting(run, "FAIL "), 0u) << run.described;
    } else {
        EXPECT_TRUE(has_line(run, "vek-stratum-check-node: the server will not work with "));
    }
    // Nothing the checker sends is ever accepted.
    for (const std::string &line : devnode_.lines()) {
        // This is the node's side of the run, so an acceptance would show here even if the checker
        // had not reported it.
        EXPECT_EQ(line.find("SHARE accepted"), std::string::npos) << line;
        EXPECT_EQ(line.find("BLOCK found"), std::string::npos) << line;
    }
}

// Two hex digits a byte, so 64 digits make a whole 32-byte target. The expected line shows only
// the first 16 of them, the length hex8 gives.
const std::string k_zero_target(64, '0');

// The delays are chosen against the bounds in vek_timing.h. The chain budget is 12000 - 10000 -
// 750 - 250 = 1000 ms, so a 1500 ms submit delay overruns it yet stays under the 5000 ms stall
// limit, which gives a warning. A 6000 ms stall passes that limit, which gives a failure. A
// changed bound can move a case to the other side.
INSTANTIATE_TEST_SUITE_P(
    Faults, CheckDevnode,
    ::testing::Values(
        // The server copes, at a cost the line names.
        devnode_case{"idle_close",
                     {"--idle-close-ms", "100"},
                     k_works,
                     "WARN keep-open: the node closed the connection ",
                     "so each request costs a new connection, and a close that crosses a request "
                     "costs that request"},
        devnode_case{"slow_submissions",
                     {"--submit-delay-ms", "1500"},
                     k_works,
                     "WARN time: the slowest answer took ",
                     "a tick starts chain exchanges only in its first " + n(kChainBudgetMs) +
                         " ms, so the server makes one exchange a tick with this node"},
        // The contract broken: the line that names it.
        devnode_case{"stall",
                     {"--stall-ms", "6000"},
                     k_will_not,
                     "FAIL time: the template request got no whole answer in ",
                     "the server gives up after " + n(kStallTimeoutMs) +
                         " ms without progress and " + n(kExchangeTimeoutMs) +
                         " ms for an exchange"},
        devnode_case{"unknown_status",
                     {"--fail-status", "12"},
                     k_will_not,
                     "FAIL template: status 12, which the server does not know",
                     "the server takes the answer as malformed"},
        devnode_case{"no_template",
                     {"--fail-status", "5"},
                     k_will_not,
                     "FAIL template: status 5 (unavailable): the node has no template to give",
                     ""},
        devnode_case{"block_length",
                     {"--bad-template", "length"},
                     k_will_not,
                     "FAIL template: block_length says 233 bytes, but 232 follow",
                     "malformed"},
        devnode_case{"short_block",
                     {"--bad-template", "short"},
                     k_will_not,
                     "FAIL template: a block of 68 bytes, shorter than its 168-byte header",
                     "malformed"},
        devnode_case{"block_magic",
                     {"--bad-template", "magic"},
                     k_will_not,
                     "FAIL template: block magic VEKX, not VEKB",
                     "malformed"},
        devnode_case{"block_version",
                     {"--bad-template", "version"},
                     k_will_not,
                     "FAIL template: block version 2, not 3",
                     "malformed"},
        devnode_case{"zero_target",
                     {"--target-hex", k_zero_target},
                     k_will_not,
                     "FAIL template: the chain target 0000000000000000... is zero",
                     "every proof with RESULT 4"},
        devnode_case{"drops_shares",
                     {"--drop-every", "3"},
                     k_will_not,
                     "FAIL share: a share above the share target got no answer",
                     "the miner would get RESULT 3; the server drops its work"}),
    [](const ::testing::TestParamInfo<devnode_case> &info) { return info.param.name; });

// The healthy node passes every check, the idle connection is the one the
// server would leave idle longest, and the page's example run has the
// program's lines, figures aside.
// The line with every short hex id ("0123456789abcdef...") and every
// figure ("12", "0.4") made "#": what stays is the program's wording.
std::string figures_out(const std::string &line) {
    // Lowercase only, as the ids are printed with kHexDigits.
    auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t k_short_id = 16;
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
        // Measures the run of hex digits from the current position before anything is decided. The
        // id test has to come before the figure test, because an id may begin with digits:
        // "0123456789abcdef..." would otherwise turn into "#abcdef..." and differ from run to run.
        std::size_t hex_end = i;
        while (hex_end < line.size() && is_hex(line[hex_end])) hex_end++;
        // Only a run of exactly 16 with the three dots behind it is an id. Shorter or longer runs
        // fall through, so a word made of the letters a to f is copied as it is.
        if (hex_end - i == k_short_id && line.compare(hex_end, 3, "...") == 0) {
            out += "#...";
            i = hex_end + 3;
        } else if (is_digit(line[i])) {
            while (i < line.size() && (is_digit(line[i]) || line[i] == '.') &&
                   !(line[i] == '.' && (i + 1 >= line.size() || !is_digit(line[i + 1])))) {
                i++;
            }
            out += '#';
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Returns the lines between the first pair of code fences after the heading. The loops share one
// stream, each going on where the one before it stopped, so their order matters.
std::vector<std::string> node_page_example() {
    std::ifstream in(std::string(VEK_SOURCE_DIR) + "/docs/node.md");
    std::string line;
    // The empty body skips lines up to the heading. If the page or the heading is missing, the
    // stream is at its end or failed, the later loops stop at once, and the empty result is
    // reported below.
    while (std::getline(in, line) && line != "## Checking a node") {
    }
    // Only the start of the line is compared, so an opening fence with a language name behind it
    // is found too.
    while (std::getline(in, line) && line.rfind("```", 0) != 0) {
    }
    std::vector<std::string> example;
    while (std::getline(in, line) && line.rfind("```", 0) != 0) example.push_back(line);
    EXPECT_FALSE(example.empty()) << "docs/node.md has no example run";
    return example;
}

// The reference run: a devnode without faults must pass each check, and the same output is then
// held against the example in the documentation.
TEST_F(CheckNodeTest, HealthyDevnodePassesEveryCheck) {
    ASSERT_NO_FATAL_FAILURE(start_devnode({}));
    checker_run run = run_checker(port_);
    EXPECT_EQ(run.exit_status, k_works) << run.described;
    ASSERT_TRUE(well_formed(run, port_));
    // well_formed is content with any of the four verdict words, so the count is needed to rule
    // out WARN and SKIP.
    EXPECT_EQ(count_starting(run, "PASS "), k_checks.size()) << run.described;
    EXPECT_TRUE(has_line(run, "vek-stratum-check-node: the server will work with 127.0.0.1:"));
    // The server asks for a template every (mask + 1) ticks: the longest its
    // connection stays idle while it has work.
    EXPECT_TRUE(has_line(run,
                         "PASS keep-open: the second template request went out on the same "
                         "connection after " +
                             n((kPollTickMask + 1) * kTickSleepMs) + " ms idle"));
    // The refusal is the good result here. The checker submits a proof that misses the target on
    // purpose, and a node that judges properly must answer status 7.
    EXPECT_TRUE(has_line(run,
                         "PASS share: a share above the share target was refused with "
                         "status 7 (above target): the miner would get RESULT 1"));
    EXPECT_TRUE(has_line(run,
                         "PASS block: a block above the chain target was refused with "
                         "status 7 (above target): the miner would get RESULT 1"));
    EXPECT_TRUE(has_line(run, "PASS connect: ", "(the server allows " + n(kConnectTimeoutMs)));
    // The devnode's log confirms that both submissions reached the node and were refused there,
    // not just reported so by the checker.
    ASSERT_TRUE(devnode_.wait_for_text("SHARE refused status=7", 1, k_run_wait));
    ASSERT_TRUE(devnode_.wait_for_text("BLOCK refused status=7", 1, k_run_wait));

    std::vector<std::string> example = node_page_example();
    // Fatal, since the loop below uses one index for both vectors and would read past the end of
    // run.lines if the example were longer.
    ASSERT_EQ(example.size(), run.lines.size()) << run.described;
    for (std::size_t i = 0; i < example.size(); i++) {
        // Both sides go through figures_out, so ports, ids and timings may differ while a changed
        // word in the program or on the page fails.
        EXPECT_EQ(figures_out(example[i]), figures_out(run.lines[i]))
            << "docs/node.md's example, line " << i + 1;
    }
}

TEST_F(CheckNodeTest, NoNodeFailsTheConnect) {
    // Nothing listens on this port in the test's own network namespace.
    const std::uint16_t nobody = 18444;
    checker_run run = run_checker(nobody);
    EXPECT_EQ(run.exit_status, k_will_not) << run.described;
    EXPECT_TRUE(well_formed(run, nobody));
    EXPECT_TRUE(has_line(run, "FAIL connect: 127.0.0.1:18444 accepted no connection"));
    // Without a connection the other six checks cannot run, but each still prints its line as
    // SKIP. That is why well_formed holds for this run too.
    EXPECT_EQ(count_starting(run, "SKIP "), k_checks.size() - 1) << run.described;
}

TEST_F(CheckNodeTest, UsageErrorsExit2) {
    // In turn: no port, port 0, a port above the 16-bit maximum of 65535, no host, an IPv6 address
    // without brackets, an unclosed bracket, and a letter after the port's digits.
    for (const char *arg : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", ":18444", "::1:18444",
                            "[::1:18444", "127.0.0.1:18x"}) {
        // The same assertions run for each argument, so the trace is what tells a failure message
        // which one it was.
        SCOPED_TRACE(arg);
        ProgramProcess checker("usage");
        ASSERT_TRUE(checker.start(VEK_CHECK_NODE_BINARY, {arg}));
        EXPECT_EQ(checker.wait_exit(k_run_wait), 2);
        EXPECT_NE(checker.stderr_text().find("usage: vek-stratum-check-node HOST:PORT"),
                  std::string::npos);
        // A usage error goes to stderr alone; stdout stays empty, without check lines or a verdict
        // that a script could mistake for a result.
        EXPECT_TRUE(checker.stdout_text().empty());
    }
}

// The figures the man page states are the server's.
TEST(CheckNodeManPage, FiguresAreTheServers) {
    // If the page cannot be opened, the text stays empty and each phrase below is reported as not
    // found.
    std::ifstream in(std::string(VEK_SOURCE_DIR) + "/docs/man/vek-stratum-check-node.1");
    std::stringstream raw;
    raw << in.rdbuf();
    std::string text;
    // Each line break becomes one space, so a phrase is found even where the page wraps it.
    // Trailing or doubled spaces in the source would still break the match.
    for (char c : raw.str()) text += c == '\n' ? ' ' : c;
    // The phrases are matched word for word with the constants filled in, for example "within the
    // 1000 ms at the start of each tick" for kChainBudgetMs. Changing a bound, or rewording one of
    // these sentences, means changing the page and this list together.
    for (const std::string &phrase :
         {"within the server's " + n(kConnectTimeoutMs) + " ms",
          "left idle for " + n((kPollTickMask + 1) * kTickSleepMs) + " ms",
          n(kStallTimeoutMs) + " ms for a send or receive that makes no progress, " +
              n(kExchangeTimeoutMs) + " ms for a whole exchange",
          "within the " + n(kChainBudgetMs) + " ms at the start of each tick",
          "at least its " + n(kBlockHeaderSize) + "-byte header"}) {
        EXPECT_NE(text.find(phrase), std::string::npos) << "the man page does not say: " << phrase;
    }
}

// ---- answers vek-devnode never gives ----------------------------------------------

struct fake_case {
    // Serves as the test's name suffix, under the same limits as in devnode_case.
    const char *name;
    uint16_t method;   // the request answered so
    fake_reply reply;  // how
    int exit_status;
    std::string line;  // a line that must start so
    std::string says;  // and say this
};

void PrintTo(const fake_case &c, std::ostream *out) {
    *out << c.name;
}

// Uses the sandbox of CheckNodeTest but not its devnode: the node here is the fake one, whose
// answers each case sets.
class CheckFakeNode : public CheckNodeTest, public ::testing::WithParamInterface<fake_case> {
   protected:
    // Replaces the base class's TearDown, which would have nothing to do, as these tests start no
    // devnode.
    void TearDown() override { node_.stop(); }
    fake_chain_node node_;
};

// A template the server takes, with an easy chain target.
bytes good_template(uint8_t body_fill) {
    // Ids and target are the same on each call and only body_fill varies, so two calls with
    // different fills give templates that differ in their bytes but not in base_id or job_id.
    return make_template(fill_id(0x11), fill_id(0x22), 200, oracle_target_for(1 << 20), 0, 7,
                         body_fill);
}

TEST_P(CheckFakeNode, NamesWhatTheServerMakesOfIt) {
    const fake_case &c = GetParam();
    // These three answers make a node the checker finds nothing wrong with: a usable template, and
    // status 7 for both kinds of submission.
    node_.set_default_reply(k_method_template, fake_reply::ok(good_template(0xaa)));
    node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
    node_.set_default_reply(k_method_submit_work, fake_reply::status(7));
    // Set after the good answers, so it takes the place of the one for the method under test while
    // the other two methods keep theirs.
    node_.set_default_reply(c.method, c.reply);
    ASSERT_TRUE(node_.start("127.0.0.1"));
    checker_run run = run_checker(node_.port());
    EXPECT_EQ(run.exit_status, c.exit_status) << run.described;
    EXPECT_TRUE(well_formed(run, node_.port()));
    EXPECT_TRUE(has_line(run, c.line, c.says));
}

// The cases mark where the line is drawn. Accepting a bad proof or breaking the frame's form fails
// the node, while a plain refusal with another status does not: status 5 on a block gives a
// warning, and status 10 on a share still passes.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckFakeNode,
    ::testing::Values(
        fake_case{"share_accepted", k_method_submit_share, fake_reply::ok(bytes(32, 0)), k_will_not,
                  "FAIL share: the node accepted a share above the share target: it does not "
                  "judge shares as the server does",
                  ""},
        fake_case{"block_accepted", k_method_submit_work, fake_reply::ok(bytes(80, 0)), k_will_not,
                  "FAIL block: the node accepted a block above the chain target", ""},
        fake_case{"refusal_with_payload", k_method_submit_share, fake_reply::with_frame([] {
                      // The lambda is called on the spot to build the frame. Only the fields set
                      // here leave their defaults: a status 7 refusal that carries four bytes it
                      // should not have.
                      frame_fields f;
                      f.status = 7;
                      f.payload = bytes(4, 0);
                      return f;
                  }()),
                  k_will_not,
                  "FAIL share: a share above the share target got status 7 with a 4-byte "
                  "payload; a refusal carries none",
                  "the miner would get RESULT 4; the server drops its work"},
        fake_case{"block_unavailable", k_method_submit_work, fake_reply::status(5), k_works,
                  "WARN block: a block above the chain target was refused with status 5 "
                  "(unavailable), which the server takes for a failure, not a verdict",
                  "the miner would get RESULT 3; the server drops its work and moves to the next "
                  "node"},
        fake_case{"share_stale", k_method_submit_share, fake_reply::status(10), k_works,
                  "PASS share: a share above the share target was refused with status 10 (stale)",
                  "the miner would get RESULT 2; the server drops its work"},
        fake_case{"wrong_request_id", k_method_template, fake_reply::wrong_id(good_template(0xaa)),
                  k_will_not, "FAIL template: an answer for request id 2 to request 1",
                  "malformed"},
        fake_case{"frame_version", k_method_template, fake_reply::with_frame([] {
                      // The payload is the good template, which leaves the frame version as the
                      // thing the checker has to name.
                      frame_fields f;
                      f.version = 3;
                      f.payload = good_template(0xaa);
                      return f;
                  }()),
                  k_will_not, "FAIL template: frame version 3; the server speaks version 2", ""}),
    [](const ::testing::TestParamInfo<fake_case> &info) { return info.param.name; });

// Work that changes under the same ids: the miners would keep the old bytes
// while the server judges their proofs against the new.
TEST_F(CheckNodeTest, NewBytesUnderTheSameJobFail) {
    // A local node, because this fixture holds only a devnode. port_ stays 0, so the fixture's
    // TearDown has nothing to stop.
    fake_chain_node node;
    // The pushed reply serves the first template request and the default serves those after it.
    // The checker so sees body fill 0xaa and then 0xbb under unchanged ids.
    node.push_reply(k_method_template, fake_reply::ok(good_template(0xaa)));
    node.set_default_reply(k_method_template, fake_reply::ok(good_template(0xbb)));
    node.set_default_reply(k_method_submit_share, fake_reply::status(7));
    node.set_default_reply(k_method_submit_work, fake_reply::status(7));
    ASSERT_TRUE(node.start("127.0.0.1"));
    checker_run run = run_checker(node.port());
    EXPECT_EQ(run.exit_status, k_will_not) << run.described;
    EXPECT_TRUE(has_line(run,
                         "FAIL job: the second template has the first one's base_id and "
                         "job_id but other bytes"));
    // The second request was still answered on the same connection, so the fault must be charged
    // to the job check and not to keep-open as well.
    EXPECT_TRUE(has_line(run, "PASS keep-open: "));
    node.stop();
}

}  // namespace
}  // namespace vek_test
