// The command line, as a table of argument lists and what they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "miner_frames.h"
#include "miner_options.h"

namespace {

// The prefix and exactly 64 characters after it; the refused addresses below miss this form by
// letter case, prefix or length.
const std::string kAddress = "vek0_" + std::string(32, 'a') + std::string(32, '7');

// Parses "vek-miner" and args; the label names the arguments in failures.
bool parse(const std::vector<std::string> &given, miner_options *options, std::string *error,
           std::string *label) {
    // The parser wants writable char pointers, so the strings are copied. The program name goes in
    // before any pointer is taken, as a later insertion would move the strings and leave the
    // pointers dangling.
    std::vector<std::string> args = given;
    args.insert(args.begin(), "vek-miner");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    *label = given.empty() ? "(none)" : "";
    for (const std::string &a : given) *label += a + " ";
    return miner_options_parse(static_cast<int>(argv.size()), argv.data(), options, error);
}

// Parses a row's arguments and checks the outcome against ok; a refusal
// must say why. True when the options were taken, for the row's values to
// be compared.
bool parsed_as_expected(const std::vector<std::string> &args, bool ok, miner_options *options,
                        std::string *label) {
    std::string error;
    bool parsed = parse(args, options, &error, label);
    EXPECT_EQ(parsed, ok) << *label << ": " << error;
    if (!parsed) {
        EXPECT_FALSE(error.empty()) << *label;
    }
    // A row that was accepted but should have been refused has failed above and gives false here,
    // so its meaningless values are not compared.
    return parsed && ok;
}

}  // namespace

TEST(MinerOptions, ParsesTheCommandLine) {
    // The defaults let a refused row list just its arguments and false.
    struct row {
        std::vector<std::string> args;
        bool ok = false;
        std::string host = "", port = "";
        // Zero threads means that the row expects no particular count, since the default is the
        // parser's choice.
        unsigned threads = 0, progress = 0, bench = 0;
        bool quiet = false, help = false;
    };
    // The first row fixes the defaults: loopback, port 18475, progress every 5 seconds, no
    // benchmark. A bare --bench means 5 seconds, also when another option follows it, so --threads
    // is not swallowed as its value. Among the refusals, port 65536 is one above the largest,
    // ::1:80 lacks the brackets that separate an IPv6 address from its port, and the addresses
    // have upper-case letters, another prefix or 63 characters instead of 64.
    const row rows[] = {
        {{}, true, "127.0.0.1", "18475", 0, 5, 0, false, false},
        {{"--server", "127.0.0.2:4000"}, true, "127.0.0.2", "4000", 0, 5, 0, false, false},
        {{"--server=pool.example:1"}, true, "pool.example", "1", 0, 5, 0, false, false},
        {{"--server", "[::1]:18475"}, true, "::1", "18475", 0, 5, 0, false, false},
        {{"--threads", "3", "--progress-seconds", "2", "--quiet"},
         true,
         "127.0.0.1",
         "18475",
         3,
         2,
         0,
         true,
         false},
        {{"--bench"}, true, "127.0.0.1", "18475", 0, 5, 5, false, false},
        {{"--bench", "12", "--threads", "1"}, true, "127.0.0.1", "18475", 1, 5, 12, false, false},
        {{"--bench", "--threads", "1"}, true, "127.0.0.1", "18475", 1, 5, 5, false, false},
        {{"--bench=3"}, true, "127.0.0.1", "18475", 0, 5, 3, false, false},
        {{"--help"}, true, "127.0.0.1", "18475", 0, 5, 0, false, true},
        {{"--server", "nohost"}, false},
        {{"--server", "host:"}, false},
        {{"--server", "host:65536"}, false},
        {{"--server", "::1:80"}, false},
        {{"--threads", "0"}, false},
        {{"--threads", "two"}, false},
        {{"--threads"}, false},
        {{"--progress-seconds", "0"}, false},
        {{"--bench", "0"}, false},
        {{"--quiet=yes"}, false},
        {{"--address", "vek0_" + std::string(64, 'A')}, false},
        {{"--address", "vek1_" + std::string(64, 'a')}, false},
        {{"--address", "vek0_" + std::string(63, 'a')}, false},
        {{"--frobnicate"}, false},
    };
    for (const row &r : rows) {
        // Fresh options for each row, so a value set by one row cannot satisfy the next.
        miner_options options;
        std::string label;
        if (!parsed_as_expected(r.args, r.ok, &options, &label)) continue;
        EXPECT_EQ(options.host, r.host) << label;
        EXPECT_EQ(options.port, r.port) << label;
        if (r.threads != 0) {
            EXPECT_EQ(options.threads, r.threads) << label;
        }
        // Holds for all accepted rows, also those that leave the thread count to the parser.
        EXPECT_GE(options.threads, 1u) << label;
        EXPECT_EQ(options.progress_seconds, r.progress) << label;
        EXPECT_EQ(options.bench_seconds, r.bench) << label;
        EXPECT_EQ(options.quiet, r.quiet) << label;
        EXPECT_EQ(options.help, r.help) << label;
        // No accepted row gives an address, so a valid one here must have been supplied by the
        // parser itself.
        EXPECT_TRUE(miner_address_valid(options.address.c_str(), options.address.size()))
            << options.address;
    }
}

// A given address has to survive parsing unchanged. Generated ones must pass the same validity
// check the parser's result is held to, and two calls in a row must not give the same address.
TEST(MinerOptions, KeepsAGivenAddressAndGeneratesDistinctOnes) {
    miner_options options;
    std::string error;
    std::string label;
    ASSERT_TRUE(parse({"--address", kAddress}, &options, &error, &label)) << error;
    EXPECT_EQ(options.address, kAddress);

    std::string a = miner_random_address();
    std::string b = miner_random_address();
    EXPECT_TRUE(miner_address_valid(a.c_str(), a.size())) << a;
    EXPECT_TRUE(miner_address_valid(b.c_str(), b.size())) << b;
    EXPECT_NE(a, b);
}

// --tls and its companions: the TLS port as the default, the names and
// files kept as given, and no --ca or --servername without --tls (a miner
// that believes it verifies while sending in the clear).
TEST(MinerOptions, ParsesTheTlsOptions) {
    // There is no column for TLS itself, because all the accepted rows ask for it.
    struct row {
        std::vector<std::string> args;
        bool ok = false;
        std::string host = "", port = "", ca = "", servername = "";
    };
    // With --tls the default port moves from 18475 to 18477, but a port given explicitly stays,
    // even 18475 and even when --server comes first. The server name keeps its letter case.
    // Refused are --ca or --servername alone, a value on --tls, an empty or absent CA file name,
    // and server names that are IP addresses, wildcards, start with a dot or contain a space.
    const row rows[] = {
        {{"--tls"}, true, "127.0.0.1", "18477"},
        {{"--server", "pool.example:18475", "--tls"}, true, "pool.example", "18475"},
        {{"--tls", "--server=[2001:db8::7]:443", "--servername", "pool.example", "--ca", "ca.pem"},
         true,
         "2001:db8::7",
         "443",
         "ca.pem",
         "pool.example"},
        {{"--tls", "--servername", "Pool-1.Example"},
         true,
         "127.0.0.1",
         "18477",
         "",
         "Pool-1.Example"},
        {{"--ca", "ca.pem"}, false},
        {{"--servername", "pool.example"}, false},
        {{"--tls=yes"}, false},
        {{"--tls", "--ca", ""}, false},
        {{"--tls", "--ca"}, false},
        {{"--tls", "--servername", "192.0.2.1"}, false},
        {{"--tls", "--servername", "2001:db8::1"}, false},
        {{"--tls", "--servername", "*.example"}, false},
        {{"--tls", "--servername", ".example"}, false},
        {{"--tls", "--servername", "pool example"}, false},
    };
    for (const row &r : rows) {
        miner_options options;
        std::string label;
        if (!parsed_as_expected(r.args, r.ok, &options, &label)) continue;
        // Checked ahead of the names and files, which matter only for a connection that really
        // uses TLS.
        EXPECT_TRUE(options.tls) << label;
        EXPECT_EQ(options.host, r.host) << label;
        EXPECT_EQ(options.port, r.port) << label;
        // In rows that leave them out, the CA file and server name are expected to be empty, not
        // filled in from the host.
        EXPECT_EQ(options.ca_file, r.ca) << label;
        EXPECT_EQ(options.servername, r.servername) << label;
    }
}
