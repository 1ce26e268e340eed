// The exporter's reading of the status line and the families it serves,
// without a server: a table of status lines, then the families for a
// server that answered and one that did not.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exporter_collector.h"
#include "exporter_status.h"

namespace {

// Feeds hand-built text to exporter_parse_status and exporter_parse_http, then hands a parsed
// status, or a null pointer, to exporter_families and compares what comes out. Most status inputs
// come from status_line, whose defaults form a line the parser must accept, so a test can spoil
// one piece and know what caused the refusal. The job, base and target constants are padded to 64
// lower-case hex digits, for example 16 digits plus 48 of 'a', and serve both as input and as the
// expected result. The tests share no changing state and can run in any order.
const std::string k_zero(64, '0');
const std::string k_job = "09afae6b3bc451dc" + std::string(48, 'a');
const std::string k_base = "000000089ed059ac" + std::string(48, 'b');
const std::string k_target = "0000006b5f" + std::string(54, 'c');

// The server's line with the given pieces, in its own key order.
std::string status_line(const std::string &host = "127.0.0.1", const std::string &port = "18444",
                        const std::string &miners = "3", const std::string &hashrate = "10326016",
                        const std::string &job = k_job, const std::string &status = "running") {
    // Port, miners and hash rate go in without quotes, so a caller can pass text that is not a
    // number: "\"18444\"" turns the port into a JSON string. Host, job and status land between
    // quotes exactly as given, so the host must already be in its escaped form. The closing
    // newline is part of the line, and the parser has to accept it.
    return "{\"service\":\"VEK-Stratum\",\"status\":\"" + status +
           "\",\"chain_connected\":true,\"chain_host\":\"" + host + "\",\"chain_port\":" + port +
           ",\"work_available\":true,\"miners\":" + miners + ",\"hashrate\":" + hashrate +
           ",\"job_id\":\"" + job + "\",\"base_id\":\"" + k_base + "\",\"target\":\"" + k_target +
           "\",\"uptime_seconds\":42}\n";
}

TEST(ExporterStatus, ReadsTheServersLine) {
    std::optional<exporter_status> s = exporter_parse_status(status_line());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->service, "VEK-Stratum");
    EXPECT_EQ(s->status, "running");
    EXPECT_TRUE(s->chain_connected);
    EXPECT_EQ(s->chain_host, "127.0.0.1");
    EXPECT_EQ(s->chain_port, 18444u);
    EXPECT_TRUE(s->work_available);
    EXPECT_EQ(s->miners, 3u);
    EXPECT_EQ(s->hashrate, 10326016u);
    EXPECT_EQ(s->job_id, k_job);
    EXPECT_EQ(s->base_id, k_base);
    EXPECT_EQ(s->target, k_target);
    EXPECT_EQ(s->uptime_seconds, 42u);

    // The line before the first template: both flags false, no host.
    std::string idle =
        "{\"service\":\"VEK-Stratum\",\"status\":\"running\",\"chain_connected\":false,"
        "\"chain_host\":\"\",\"chain_port\":0,\"work_available\":false,\"miners\":0,"
        "\"hashrate\":0,\"job_id\":\"" +
        k_zero + "\",\"base_id\":\"" + k_zero + "\",\"target\":\"" + k_zero +
        "\",\"uptime_seconds\":0}\n";
    // Checks the hand-written text itself before it is parsed, so a slip in the literal shows up
    // here and not as a parser failure.
    ASSERT_EQ(idle.size(), 395u) << "the server's idle line";
    s = exporter_parse_status(idle);
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->chain_connected);
    EXPECT_FALSE(s->work_available);
    EXPECT_EQ(s->chain_host, "");
    EXPECT_EQ(s->job_id, k_zero);
}

// Host texts as the server escapes them come back as configured.
TEST(ExporterStatus, UnescapesTheHost) {
    struct {
        std::string written;
        std::string host;
    } cases[] = {
        {"node1.example", "node1.example"}, {"a\\\"b", "a\"b"},  {"back\\\\slash", "back\\slash"},
        {"tab\\u0009x", "tab\tx"},          {"\\u001f", "\x1f"}, {"sl\\/ash", "sl/ash"},
    };
    for (const auto &c : cases) {
        std::optional<exporter_status> s = exporter_parse_status(status_line(c.written));
        ASSERT_TRUE(s.has_value()) << c.written;
        EXPECT_EQ(s->chain_host, c.host) << c.written;
    }
}

// Anything that is not a whole, well-typed status line is refused, so the
// exporter reports the server down rather than made-up figures.
TEST(ExporterStatus, RefusesWhatIsNotAStatusLine) {
    // The edits below work on copies, since replace and insert change a string in place. The 11
    // characters taken out are exactly ,"miners":3 and so depend on the default of 3 miners.
    // Inserting at position 1, just after the brace, makes miners appear twice.
    // 18446744073709551616 is one more than 64 bits hold, and the upper-case id has the full 64
    // digits so that only its case is wrong.
    std::string good = status_line();
    struct {
        const char *why;
        std::string line;
    } cases[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() / 2)},
        {"text after the object", good + "x"},
        {"a key missing", std::string(good).replace(good.find(",\"miners\":3"), 11, "")},
        {"a number as a string", status_line("127.0.0.1", "\"18444\"")},
        {"a negative number", status_line("127.0.0.1", "18444", "-1")},
        {"a fraction", status_line("127.0.0.1", "18444", "1.5")},
        {"above 64 bits", status_line("127.0.0.1", "18444", "3", "18446744073709551616")},
        {"a port above 65535", status_line("127.0.0.1", "65536")},
        {"a short job id", status_line("127.0.0.1", "18444", "3", "1", "abc")},
        {"upper-case hex", status_line("127.0.0.1", "18444", "3", "1", std::string(64, 'A'))},
        {"a bad escape", status_line("a\\x")},
        {"a raw control character", status_line("a\tb")},
        {"a repeated key", std::string(good).insert(1, "\"miners\":1,")},
        {"an array", "[" + good + "]"},
    };
    for (const auto &c : cases) {
        // EXPECT rather than ASSERT lets the loop go on, so one run names every case that was
        // wrongly accepted.
        EXPECT_FALSE(exporter_parse_status(c.line).has_value()) << c.why << ": " << c.line;
    }
    // The largest hash rate the server can write still reads.
    std::optional<exporter_status> s =
        exporter_parse_status(status_line("h", "1", "3", "18446744073709551615"));
    ASSERT_TRUE(s.has_value());
    // The comparison is exact, so a reader that went through a double would fail: 2^64 - 1 has no
    // exact double and rounds up to 2^64.
    EXPECT_EQ(s->hashrate, UINT64_MAX);
}

TEST(ExporterStatus, SplitsAnHttpAnswer) {
    // The length of 3 counts the two braces and the newline, which must stay in the body.
    std::optional<exporter_http_answer> a = exporter_parse_http(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n{}\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 200);
    EXPECT_EQ(a->body, "{}\n");
    // An error code is still a well-formed answer: the parser returns 404 and leaves its meaning
    // to the caller.
    a = exporter_parse_http(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->code, 404);
    // Refused because no blank line ends the headers; the next input has the blank line but does
    // not start with an HTTP status line.
    EXPECT_FALSE(exporter_parse_http("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n").has_value());
    EXPECT_FALSE(exporter_parse_http("SSH-2.0-x\r\n\r\n").has_value());
}

// Keeps the order of the families, so comparing the result checks their sequence as well as their
// names.
std::vector<std::string> names(const std::vector<prometheus::MetricFamily> &families) {
    std::vector<std::string> out;
    for (const auto &f : families) out.push_back(f.name);
    return out;
}

TEST(ExporterFamilies, ServerDownLeavesOnlyUpAndTheScrapeTime) {
    // A null status stands for a server that gave no usable answer; the scrape time is still
    // passed and reported.
    auto families = exporter_families(nullptr, 0.25);
    EXPECT_EQ(
        names(families),
        (std::vector<std::string>{"vek_stratum_up", "vek_stratum_status_scrape_duration_seconds"}));
    EXPECT_EQ(families[0].metric.at(0).gauge.value, 0);
    EXPECT_EQ(families[1].metric.at(0).gauge.value, 0.25);
}

TEST(ExporterFamilies, ServerUpGivesEveryFigure) {
    std::optional<exporter_status> s =
        exporter_parse_status(status_line("node1", "18444", "7", "123456789"));
    ASSERT_TRUE(s.has_value());
    // The pointer refers to the value inside s, which must stay alive during the call.
    auto families = exporter_families(&*s, 0.01);
    EXPECT_EQ(names(families), (std::vector<std::string>{
                                   "vek_stratum_up", "vek_stratum_status_scrape_duration_seconds",
                                   "vek_stratum_chain_connected", "vek_stratum_work_available",
                                   "vek_stratum_miners", "vek_stratum_hashrate_hashes_per_second",
                                   "vek_stratum_uptime_seconds", "vek_stratum_info"}));
    std::vector<double> values;
    for (const auto &f : families) {
        EXPECT_EQ(f.type, prometheus::MetricType::Gauge) << f.name;
        EXPECT_FALSE(f.help.empty()) << f.name;
        // Must stop the test on failure, because the next line reads the first metric without a
        // bounds check.
        ASSERT_EQ(f.metric.size(), 1u) << f.name;
        values.push_back(f.metric[0].gauge.value);
    }
    // Values follow the order of the names above: 42 is the uptime fixed in status_line, and the
    // last 1 belongs to the info family, which carries its data in labels.
    EXPECT_EQ(values, (std::vector<double>{1, 0.01, 1, 1, 7, 123456789, 42, 1}));
    // Relies on the info family coming last. The port is a number in the status line but text as a
    // label, and the order of the labels is compared too.
    std::vector<prometheus::ClientMetric::Label> labels = families.back().metric[0].label;
    EXPECT_EQ(labels, (std::vector<prometheus::ClientMetric::Label>{{"chain_host", "node1"},
                                                                    {"chain_port", "18444"},
                                                                    {"job_id", k_job},
                                                                    {"base_id", k_base},
                                                                    {"target", k_target}}));
}

}  // namespace
