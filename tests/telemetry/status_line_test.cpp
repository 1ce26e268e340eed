// The status line, byte for byte: before any work, with work and after it
// is dropped, with the miners' hash rates summed and saturated, and with a
// chain host that needs JSON escapes.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry_fixture.h"

namespace vek_test {
namespace {

std::optional<std::uint64_t> uptime_of(const std::string &body) {
    std::optional<std::string> text = status_line_field(body, "uptime_seconds");
    if (!text || text->empty() || text->size() > 20 ||
        text->find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoull(*text);
}

TEST(TelemetryStatusLine, ExpectedLineOfNothingIs395Bytes) {
    // The reference the exact-length checks below build on: both flags
    // false, empty host, port 0, no miners, hash rate 0, zero ids, uptime 0.
    EXPECT_EQ(status_line(status_fields{}).size(), 395u);
}

// The reader the escaping test relies on must tell JSON from near-JSON.
TEST(TelemetryJsonReader, TellsJsonFromNearJson) {
    const struct {
        std::string text;
        bool json;
    } cases[] = {
        {"{\"a\":\"x\\u0009y\",\"b\":[1,-2.5e3,true,null,{}]}\n", true},
        {"{\"a\":\"x\\\"y\"}", true},
        {"{\"a\":\"x\ty\"}", false},      // raw tab in a string
        {"{\"a\":\"x\"y\"}", false},      // unescaped quotation mark
        {"{\"a\":\"x\\y\"}", false},      // lone backslash before y
        {"{\"a\":\"x\\u00g9\"}", false},  // bad \u escape
        {"{\"a\":01}", false},            // leading zero
        {"{\"a\":1,}", false},            // trailing comma
        {"{\"a\":1}x", false},            // text after the object
    };
    for (const auto &c : cases) {
        json_reader reader(c.text);
        EXPECT_EQ(reader.top_object().has_value(), c.json) << c.text << " " << reader.error();
    }
}

struct idle_case {
    const char *name;
    bool node_answers;  // a node that has no template (status 5); else nothing listens
};

void PrintTo(const idle_case &c, std::ostream *os) {
    *os << c.name;
}

class StatusBeforeWork : public TelemetryTestWithParam<idle_case> {};

TEST_P(StatusBeforeWork, IsTheExactLine) {
    const idle_case &c = GetParam();
    std::uint16_t port = k_idle_chain_port;
    if (c.node_answers) {
        node_.set_default_reply(k_method_template, fake_reply::status(5));
        ASSERT_TRUE(node_.start("127.0.0.1"));
        port = node_.port();
    }
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", port}})));
    const std::string target_line = "CHAIN target 127.0.0.1:" + std::to_string(port) + ".";
    if (c.node_answers) {
        ASSERT_TRUE(
            server_.wait_for_line("CHAIN RPC reachable; mining template unavailable code=5; "
                                  "retaining server and retrying."));
    } else {
        // The first poll has failed and re-selected the only server.
        ASSERT_TRUE(server_.wait_for_count(target_line, 2));
    }

    std::optional<std::string> answer = telemetry_request(k_status_request, k_default_wait);
    ASSERT_TRUE(answer.has_value()) << server_.describe();
    std::optional<http_answer> parts = split_answer(*answer);
    ASSERT_TRUE(parts.has_value()) << *answer;
    std::optional<std::uint64_t> uptime = uptime_of(parts->body);
    ASSERT_TRUE(uptime.has_value()) << parts->body;
    EXPECT_LE(*uptime, max_uptime());

    status_fields expected;
    expected.chain_connected = c.node_answers;
    expected.chain_host = "127.0.0.1";
    expected.chain_port = port;
    expected.uptime_seconds = *uptime;
    EXPECT_EQ(parts->body, status_line(expected));

    // From the 395 bytes of nothing: every host character and every further
    // digit of port and uptime adds one; "true" is one shorter than "false".
    const std::size_t length = 395 + std::string("127.0.0.1").size() +
                               (std::to_string(port).size() - 1) +
                               (std::to_string(*uptime).size() - 1) - (c.node_answers ? 1 : 0);
    EXPECT_EQ(parts->body.size(), length);
    EXPECT_EQ(parts->header, ok_header(length));
}

INSTANTIATE_TEST_SUITE_P(Telemetry, StatusBeforeWork,
                         ::testing::Values(idle_case{"ChainUnreachable", false},
                                           idle_case{"ChainWithoutTemplate", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TelemetryTest, WorkFieldsFollowTheWorkAndClearWithIt) {
    const bytes tmpl = lettered_template();
    ASSERT_TRUE(start_with_work(tmpl));

    std::optional<std::string> body = status_body();
    ASSERT_TRUE(body.has_value());
    std::optional<std::uint64_t> uptime = uptime_of(*body);
    ASSERT_TRUE(uptime.has_value()) << *body;
    status_fields expected;
    expected.chain_connected = true;
    expected.chain_host = "127.0.0.1";
    expected.chain_port = node_.port();
    expected.work_available = true;
    expected.job_id = oracle_hex(&tmpl[32], 32);
    expected.base_id = oracle_hex(&tmpl[0], 32);
    expected.target = oracle_hex(&tmpl[188], 32);  // block offset 120
    expected.uptime_seconds = *uptime;
    EXPECT_EQ(*body, status_line(expected));

    // The node calls the work stale: the server drops it and, as the node
    // keeps saying so, holds none afterwards.
    node_.set_default_reply(k_method_template, fake_reply::status(10));
    ASSERT_TRUE(
        server_.wait_for_line("CHAIN work stale; invalidating current job and refreshing."));
    body = status_body();
    ASSERT_TRUE(body.has_value());
    uptime = uptime_of(*body);
    ASSERT_TRUE(uptime.has_value()) << *body;
    expected.work_available = false;
    expected.job_id = k_zero_id;
    expected.base_id = k_zero_id;
    expected.target = k_zero_id;
    expected.uptime_seconds = *uptime;
    EXPECT_EQ(*body, status_line(expected));
}

TEST_F(TelemetryTest, HashRateSumSaturatesAndMinersCountEveryConnection) {
    const bytes tmpl = lettered_template();
    id32 job{};
    std::copy(tmpl.begin() + 32, tmpl.begin() + 64, job.begin());
    ASSERT_TRUE(start_with_work(tmpl));
    MinerClient first, second, unregistered;
    ASSERT_TRUE(join(first, miner_address(1), tmpl));
    ASSERT_TRUE(join(second, miner_address(2), tmpl));
    ASSERT_TRUE(unregistered.connect());
    ASSERT_TRUE(server_.wait_for_line("CLIENT connected; clients=3."));

    std::optional<std::string> body = status_body();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(status_line_field(*body, "miners"), "3");
    EXPECT_EQ(status_line_field(*body, "hashrate"), "0");

    // 2^63 hashes in 1000 ms: exactly 2^63 per second.
    const std::uint64_t half = std::uint64_t{1} << 63;
    ASSERT_TRUE(first.send(hash_progress_frame(job, half, 1000)));
    EXPECT_TRUE(wait_for_field("hashrate", "9223372036854775808"));
    ASSERT_TRUE(second.send(hash_progress_frame(job, half, 1000)));
    EXPECT_TRUE(wait_for_field("hashrate", "18446744073709551615"));

    body = status_body();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(status_line_field(*body, "miners"), "3");
    EXPECT_EQ(status_line_field(*body, "hashrate"), "18446744073709551615");
}

// ---------------------------------------------------------------------------

struct host_case {
    const char *name;
    std::string config_text;  // between the quotation marks in the configuration file
    std::string host;         // what the configuration decodes it to
    std::string in_line;      // how the status line must carry it
};

void PrintTo(const host_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<host_case> host_cases() {
    return {
        {"QuoteBackslashTab", "a\\\"b\\\\c\\td", "a\"b\\c\td", "a\\\"b\\\\c\\u0009d"},
        {"OtherControlCharacters", "n\\nr\\rb\\bf\\f", "n\nr\rb\bf\f",
         "n\\u000ar\\u000db\\u0008f\\u000c"},
        {"SlashStaysPlain", "chain\\/node", "chain/node", "chain/node"},
        {"OrdinaryHost", "chain-node.invalid", "chain-node.invalid", "chain-node.invalid"},
        // Two-, three- and four-byte characters, the largest code point and
        // the last before the surrogates.
        {"WellFormedUtf8StaysAsItIs",
         "n\xc3\xb6"
         "de-\xe2\x82\xac-\xf0\x9f\x98\x80-\xf4\x8f\xbf\xbf-\xed\x9f\xbf",
         "n\xc3\xb6"
         "de-\xe2\x82\xac-\xf0\x9f\x98\x80-\xf4\x8f\xbf\xbf-\xed\x9f\xbf",
         "n\xc3\xb6"
         "de-\xe2\x82\xac-\xf0\x9f\x98\x80-\xf4\x8f\xbf\xbf-\xed\x9f\xbf"},
        // Each byte that is not part of well-formed UTF-8 becomes U+FFFD: a
        // stray byte, a lone continuation byte, a cut-off sequence, an
        // overlong form, a surrogate and a code point above U+10FFFF.
        {"MalformedUtf8BytesAreReplaced",
         "a\xff"
         "b\x80"
         "c\xe2\x82"
         "d\xc0\xaf"
         "e\xed\xa0\x80"
         "f\xf4\x90\x80\x80"
         "g",
         "a\xff"
         "b\x80"
         "c\xe2\x82"
         "d\xc0\xaf"
         "e\xed\xa0\x80"
         "f\xf4\x90\x80\x80"
         "g",
         "a\\ufffd"
         "b\\ufffd"
         "c\\ufffd\\ufffd"
         "d\\ufffd\\ufffd"
         "e\\ufffd\\ufffd\\ufffd"
         "f\\ufffd\\ufffd\\ufffd\\ufffd"
         "g"},
    };
}

// How many bytes at the start of text form well-formed UTF-8, by glibc's
// converter (which refuses overlong forms, surrogates and code points above
// U+10FFFF); only whole characters count.
std::size_t utf8_prefix(const std::string &text) {
    iconv_t cd = iconv_open("UTF-32BE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;
    std::size_t valid = 0;
    for (std::size_t length = 1; length <= text.size(); length++) {
        std::string piece = text.substr(0, length);
        char *in = piece.data();
        std::size_t in_left = piece.size();
        std::vector<char> out(4 * piece.size() + 4);
        char *out_at = out.data();
        std::size_t out_left = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &in, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1) &&
            in_left == 0) {
            valid = length;
        } else if (errno == EILSEQ) {
            break;
        }
    }
    iconv_close(cd);
    return valid;
}

class ChainHostInStatus : public TelemetryTestWithParam<host_case> {};

TEST_P(ChainHostInStatus, IsEscapedAndTheLineIsJson) {
    const host_case &c = GetParam();
    ASSERT_TRUE(start_with_config("{\"chain_servers\":[{\"host\":\"" + c.config_text +
                                  "\",\"port\":" + std::to_string(k_idle_chain_port) + "}]}\n"));

    std::optional<std::string> body = status_body();
    ASSERT_TRUE(body.has_value());
    EXPECT_NE(body->find("\"chain_host\":\"" + c.in_line + "\",\"chain_port\":18444,"),
              std::string::npos)
        << *body;

    json_reader reader(*body);
    std::optional<std::vector<json_member>> members = reader.top_object();
    ASSERT_TRUE(members.has_value()) << reader.error() << " in " << *body;
    const std::vector<std::string> keys = {
        "service", "status",   "chain_connected", "chain_host", "chain_port", "work_available",
        "miners",  "hashrate", "job_id",          "base_id",    "target",     "uptime_seconds"};
    ASSERT_EQ(members->size(), keys.size()) << *body;
    for (std::size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ((*members)[i].key, keys[i]);
    }
    EXPECT_TRUE((*members)[3].is_string);
    std::string decoded_host;
    for (std::size_t at = 0; at < c.host.size();) {
        // What the reader makes of the line: each replaced byte as U+FFFD.
        std::size_t valid = utf8_prefix(c.host.substr(at));
        if (valid > 0) {
            decoded_host += c.host.substr(at, valid);
            at += valid;
        } else {
            decoded_host += "\xef\xbf\xbd";
            at++;
        }
    }
    EXPECT_EQ((*members)[3].text, decoded_host);
    EXPECT_EQ(utf8_prefix(*body), body->size()) << "the line is not valid UTF-8";
}

INSTANTIATE_TEST_SUITE_P(Telemetry, ChainHostInStatus, ::testing::ValuesIn(host_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The status line has room for 1023 bytes, line feed included; a longer one
// is not sent at all. With port 18444, no chain, no work and an uptime of
// one digit, the line is 399 bytes plus the host as written in it.

struct long_host_case {
    const char *name;
    std::string config_text;  // between the quotation marks in the configuration file
    bool answered;
};

void PrintTo(const long_host_case &c, std::ostream *os) {
    *os << c.name;
}

std::string repeated(const std::string &piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; i++) {
        text += piece;
    }
    return text;
}

std::vector<long_host_case> long_host_cases() {
    return {
        {"PlainHostFillsTheLine", repeated("a", 624), true},
        {"PlainHostOneByteTooLong", repeated("a", 625), false},
        // A tab is written as six bytes, \u0009.
        {"EscapedHostFillsTheLine", repeated("\\t", 104), true},
        {"EscapedHostOneByteTooLong", repeated("\\t", 104) + "a", false},
    };
}

class LongChainHost : public TelemetryTestWithParam<long_host_case> {};

TEST_P(LongChainHost, LineOfUpTo1023BytesIsSentLongerIsNot) {
    const long_host_case &c = GetParam();
    ASSERT_TRUE(start_with_config("{\"chain_servers\":[{\"host\":\"" + c.config_text +
                                  "\",\"port\":" + std::to_string(k_idle_chain_port) + "}]}\n"));
    std::optional<std::string> answer = telemetry_request(k_status_request, k_default_wait);
    ASSERT_TRUE(answer.has_value()) << "the server did not close the connection\n"
                                    << server_.describe();
    if (!c.answered) {
        EXPECT_EQ(*answer, "");
    } else {
        std::optional<http_answer> parts = split_answer(*answer);
        ASSERT_TRUE(parts.has_value()) << *answer;
        std::optional<std::uint64_t> uptime = uptime_of(parts->body);
        ASSERT_TRUE(uptime.has_value()) << parts->body;
        ASSERT_LT(*uptime, 10u) << "an uptime of two digits does not fit this arithmetic";
        EXPECT_EQ(parts->body.size(), 1023u);
        EXPECT_EQ(parts->header, ok_header(1023));
    }
}

INSTANTIATE_TEST_SUITE_P(Telemetry, LongChainHost, ::testing::ValuesIn(long_host_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vek_test
