// The server and the configuration checker as a user starts them: exit
// status, standard output and standard error of the real programs.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "vek_version.h"

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened reads as "", the same as an empty one, so the result alone does not
// tell the two apart.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// A scratch folder, removed with everything in it when the object goes.
class scratch_dir {
   public:
    scratch_dir() {
        // mkdtemp writes the unique suffix over the six X in place, so the template has to be a
        // writable array and not a pointer to a literal. On failure path_ stays empty, which ok()
        // reports.
        char name[] = "/tmp/vek_cli_XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~scratch_dir() {
        // Only a folder this object made is removed. The single quotes hold because the path comes
        // from the template above and has no quote in it.
        if (!path_.empty()) {
            std::string command = "rm -rf '" + path_ + "'";
            // A cleanup that fails does not fail the test: the status is taken so that the result
            // of the call counts as used, then dropped.
            int ignored = system(command.c_str());
            (void)ignored;
        }
    }
    // A copy would hold the same path, and the first of the two to go would remove the folder
    // under the other.
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    // Tests assert this right after construction, because with an empty path_ file("stdout") would
    // give "/stdout", a path in the root folder.
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // The stream is a temporary destroyed at the end of its statement, so the bytes are flushed
    // and the file is closed before the path is returned and a program is started on it. An
    // existing file of that name is truncated, which lets a loop reuse one name.
    std::string write(const std::string &name, const std::string &bytes) const {
        std::ofstream(file(name), std::ios::binary) << bytes;
        return file(name);
    }

   private:
    std::string path_;
};

struct outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs a program to its end (60 s at most) and collects what it wrote.
outcome run(const scratch_dir &dir, const std::string &binary,
            const std::vector<std::string> &argv) {
    vek_test::ChildProcess child("program", 20ms);
    std::string out_path = dir.file("stdout");
    std::string err_path = dir.file("stderr");
    // The tests expect 0, 1 or 2, so a program that could not be started fails their status checks
    // as well.
    outcome result{-1, "", ""};
    if (!child.start(binary, argv, out_path, err_path, true)) {
        // ADD_FAILURE records the failure and carries on. An ASSERT_ macro would not compile here,
        // because it returns without a value and this function returns an outcome.
        ADD_FAILURE() << "cannot start " << binary;
        return result;
    }
    // The lambda reads the error file when it is called, so it gives what the program has written
    // by then, not a text captured before the wait.
    result.status = child.wait_exit(60s, [&] { return read_all(err_path); });
    // Both files are read after the wait, when the output is complete. The next run in the same
    // folder uses the same two paths, so the texts are copied into the result and an earlier
    // outcome keeps its own.
    result.out = read_all(out_path);
    result.err = read_all(err_path);
    return result;
}

// ---- vek-stratum and its (absent) arguments --------------------------------

// Before, every one of these started a server on all addresses. Now each is
// refused before anything is opened: no log line on standard output (the
// first thing a starting server writes), no attempt at the log file.
TEST(server_arguments, AnyArgumentPrintsUsageAndExits2WithoutStarting) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // Each list is a whole argv with the program name first, so argv[1] exists in every case. An
    // empty string counts as an argument, an option that is valid alone is refused when a second
    // word follows it, and the case of an option matters.
    const std::vector<std::vector<std::string>> cases = {
        {"vek-stratum", "--config"},
        {"vek-stratum", "/etc/vek-stratum/config.json"},
        {"vek-stratum", ""},
        {"vek-stratum", "--version", "extra"},
        {"vek-stratum", "--help", "extra"},
        {"vek-stratum", "--HELP"},
    };
    for (const auto &argv : cases) {
        SCOPED_TRACE(argv[1]);
        outcome r = run(dir, VEK_BINARY, argv);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Searching backwards from position 0 can match only at the beginning, so a result of 0
        // means "starts with"; any other text gives npos.
        EXPECT_EQ(r.err.rfind("usage: vek-stratum\n", 0), 0u) << r.err;
        // The version macro has to be a string literal, since the compiler joins it with its
        // neighbours. The comma closes the number: if the macro were "1.2", a printed "1.2.3,"
        // would not match.
        EXPECT_NE(r.err.find("vek-stratum " VEK_STRATUM_VERSION ","), std::string::npos) << r.err;
        for (const char *fact :
             {"/etc/vek-stratum/config.json", "/var/log/stratum/stratum.log", "TCP 18475",
              "TCP 18476", "takes no arguments", "vek-stratum-check-config"}) {
            EXPECT_NE(r.err.find(fact), std::string::npos) << fact << " missing from:\n" << r.err;
        }
        EXPECT_EQ(r.err.find("Unable to open local log"), std::string::npos) << r.err;
    }
}

// `vek-stratum --help | less` shows the usage: asked for, it goes to
// standard output with status 0, and still nothing starts.
TEST(server_arguments, HelpPrintsUsageOnStandardOutputAndExits0) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    for (const char *option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        outcome r = run(dir, VEK_BINARY, {"vek-stratum", option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("usage: vek-stratum\n", 0), 0u) << r.out;
        for (const char *fact : {"/etc/vek-stratum/config.json", "/var/log/stratum/stratum.log",
                                 "TCP 18475", "TCP 18476", "takes no arguments"}) {
            EXPECT_NE(r.out.find(fact), std::string::npos) << fact << " missing from:\n" << r.out;
        }
        EXPECT_EQ(r.out.find("Unable to open local log"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("START "), std::string::npos) << r.out;
    }
}

// The output is compared whole, so a change to the version line, the handover number included, has
// to be made here too.
TEST(server_arguments, VersionPrintsTheVersionAndExits0) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    outcome r = run(dir, VEK_BINARY, {"vek-stratum", "--version"});
    EXPECT_EQ(r.status, 0);
    // The handover formats it takes over from follow, for an upgrade in
    // place to ask.
    EXPECT_EQ(r.out, "vek-stratum " VEK_STRATUM_VERSION " (handover 1)\n");
    EXPECT_EQ(r.err, "");
}

// ---- vek-stratum-check-config ---------------------------------------------

struct checker_case {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char *name;
    std::string text;
    std::string first_line;  // after "<path>"
    std::string caret_line;  // the line under the quoted text; empty: none
};

// googletest finds this function through the argument's type and shows a failing case by its name;
// without it the struct would be printed as raw bytes.
void PrintTo(const checker_case &c, std::ostream *os) {
    *os << c.name;
}

// Places are line:column, from 1, in bytes. In "empty_list" the ']' is byte 20, so the caret
// follows 21 characters: an indent of two plus the 19 bytes before it. A tab ahead of the place is
// repeated as a tab, which keeps the caret aligned at any tab width: column 11 there gives two
// spaces, one tab and nine spaces. A trailing comma is reported at the comma itself, not at the
// bracket after it.
const checker_case broken_files[] = {
    {"port_in_quotes",
     "{\n  \"chain_servers\": [\n    {\"host\": \"127.0.0.1\", \"port\": \"18444\"}\n  ]\n}\n",
     ":3:35: refused: \"port\" is a number and must not be in quotes",
     "                                    ^"},
    {"unknown_key",
     "{\n  \"chain_servers\": [\n    {\"host\": \"127.0.0.1\", \"port\": 18444, \"timeout\": 5}\n  "
     "]\n}\n",
     ":3:42: refused: unknown key in a server entry: only \"host\" and \"port\" are allowed",
     "                                           ^"},
    {"port_out_of_range",
     "{\"chain_servers\": [\n {\"host\": \"a\", \"port\": 1},\n {\"host\": \"b\", \"port\": "
     "70000}]}",
     ":3:24: refused: port out of range: it must be 1 to 65535", "                         ^"},
    {"trailing_comma_in_list", "{\"chain_servers\": [\n  {\"host\": \"a\", \"port\": 1},\n]}\n",
     ":2:27: refused: trailing comma in the server list: ',' directly before ']' is not allowed",
     "                            ^"},
    {"empty_list", "{\"chain_servers\": []}\n",
     ":1:20: refused: empty server list: at least one server is needed", "                     ^"},
    {"tab_kept_under_caret", "{\"chain_servers\": [\n\t{\"host\": \"\", \"port\": 1}]}",
     ":2:11: refused: \"host\" is empty", "  \t         ^"},
    {"empty_file", "", ": refused: the file is empty or holds only whitespace", ""},
};

class checker_refuses : public testing::TestWithParam<checker_case> {};

TEST_P(checker_refuses, SaysWhatAndWhere) {
    const checker_case &c = GetParam();
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write("config.json", c.text);
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
    // Status 1 means the file was refused; 2 is kept for bad arguments, see the last test.
    EXPECT_EQ(r.status, 1);
    std::istringstream lines(r.out);
    std::string first, quoted, caret;
    std::getline(lines, first);
    EXPECT_EQ(first, path + c.first_line);
    // An empty file has nothing to quote, so its report has no quoted line and no caret. Otherwise
    // the quoted line is read only to get past it; the caret line is what is compared.
    if (!c.caret_line.empty()) {
        std::getline(lines, quoted);
        std::getline(lines, caret);
        EXPECT_EQ(caret, c.caret_line) << r.out;
    }
    EXPECT_NE(r.out.find("vek-stratum would not start with this file"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(table, checker_refuses, testing::ValuesIn(broken_files),
                         [](const testing::TestParamInfo<checker_case> &info) {
                             return std::string(info.param.name);
                         });

// The input mixes forms the reader accepts: port before host, leading zeros (0001 is listed as 1)
// and trailing commas inside an entry and after the list. The output is compared whole, so a stray
// warning would fail the test too.
TEST(checker, ListsAcceptedServersInOrder) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    std::string path = dir.write(
        "config.json",
        R"({"chain_servers":[{"host":"b.example","port":2},{"port":0001,"host":"a.example",}],})");
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, path +
                         ": accepted, 2 chain servers, tried in this order:\n"
                         "  1. b.example port 2\n"
                         "  2. a.example port 1\n");
    EXPECT_EQ(r.err, "");
}

// Hosts the server accepts but name resolution never could, beside the
// ordinary ones that must pass without a word.
TEST(checker, NamesHostsThatCanNeverBeReached) {
    struct host_case {
        const char *host;
        // Matched with find, so the beginning of the message is enough, as in the second HOST:PORT
        // case.
        const char *why;  // null: no warning
    };
    // An IPv6 address passes bare but not in brackets, and one dot at the end of a name is not an
    // empty label. "node1\\t" puts a backslash and a t into the file, which the reader decodes to
    // a tab.
    const host_case cases[] = {
        {"127.0.0.1", nullptr},
        {"node1.internal", nullptr},
        {"node-2.example.", nullptr},
        {"localhost", nullptr},
        {"::1", nullptr},
        {"fe80::1:2", nullptr},
        {"my_node", nullptr},
        {"127.0.0.1:18444",
         "it looks like HOST:PORT; give the host alone and the port in \"port\""},
        {"node1.example:80", "it looks like HOST:PORT"},
        {"[::1]", "it holds ':' but is not an IPv6 address"},
        {"node 2 . example", "it holds a space or a control character"},
        {" node1", "it holds a space or a control character"},
        {"node1\\t", "it holds a space or a control character"},
        {"node..example", "it has an empty label"},
        {".node", "it has an empty label"},
    };
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    for (const host_case &c : cases) {
        SCOPED_TRACE(c.host);
        // The second host is an ordinary address, so a bad first host always gives the count "1 of
        // 2".
        std::string path =
            dir.write("config.json", std::string(R"({"chain_servers":[{"host":")") + c.host +
                                         R"(","port":18444},{"host":"10.0.0.2","port":18444}]})");
        outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(path + ": accepted, 2 chain servers"), std::string::npos) << r.out;
        if (c.why == nullptr) {
            EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
            continue;
        }
        // The five spaces are the width of "  1. ", which puts the warning under the host in the
        // listing.
        EXPECT_NE(r.out.find("     warning: this host can never be reached: " + std::string(c.why)),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("warning: 1 of 2 servers can never be reached"), std::string::npos)
            << r.out;
    }
    // With both hosts unusable the summary changes from a count to "no server", while the status
    // stays 0.
    std::string path = dir.write(
        "config.json",
        R"({"chain_servers":[{"host":"127.0.0.1:18444","port":18444},{"host":"a b","port":1}]})");
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("warning: no server of this list can ever be reached"), std::string::npos)
        << r.out;
}

// A byte-order mark is refused at 1:1 like any other byte before '{', and
// named for what it is; the same file without it is accepted.
TEST(checker, NamesALeadingByteOrderMark) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    const std::string body = R"({"chain_servers":[{"host":"127.0.0.1","port":18444}]})";
    struct mark_case {
        std::string prefix;
        const char *text;
    };
    // The second case shows that whitespace after the mark does not hide it. In the UTF-16 case
    // only the two mark bytes are added and the body stays single-byte text, so the mark alone
    // must decide the message.
    const mark_case cases[] = {
        {"\xEF\xBB\xBF", "UTF-8 byte-order mark (bytes EF BB BF)"},
        {"\xEF\xBB\xBF \n", "UTF-8 byte-order mark (bytes EF BB BF)"},
        {"\xFF\xFE", "UTF-16 byte-order mark"},
    };
    for (const mark_case &c : cases) {
        std::string path = dir.write("config.json", c.prefix + body);
        outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out.rfind(path + ":1:1: refused: the file begins with a " + c.text, 0), 0u)
            << r.out;
        EXPECT_NE(r.out.find("vek-stratum would not start with this file"), std::string::npos);
    }
    std::string path = dir.write("config.json", body);
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", path});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("byte-order"), std::string::npos) << r.out;
}

TEST(checker, FileLevelRefusals) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // file() only builds a path, so nothing exists there.
    std::string missing = dir.file("missing.json");
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        r.out.rfind(missing + ": refused: cannot open the file (No such file or directory)\n", 0),
        0u)
        << r.out;

    // Nothing opens this FIFO for writing, so a checker that simply opened it for reading would
    // block until the time limit of run().
    std::string fifo = dir.file("fifo.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", fifo});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(fifo + ": refused: not a regular file\n", 0), 0u) << r.out;
}

TEST(checker, BadArgumentsExit2AndHelpExits0) {
    scratch_dir dir;
    ASSERT_TRUE(dir.ok());
    // The count of arguments is judged before any file: a refused file would give status 1, not 2.
    outcome r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", "a", "b"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("usage: vek-stratum-check-config [FILE]\n", 0), 0u) << r.err;
    r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", "--bogus"});
    EXPECT_EQ(r.status, 2);
    r = run(dir, VEK_CHECK_CONFIG_BINARY, {"vek-stratum-check-config", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("/etc/vek-stratum/config.json"), std::string::npos) << r.out;
}

}  // namespace
