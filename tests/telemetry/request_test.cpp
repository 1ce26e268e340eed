// Which requests get the status line: only a first receive that begins with
// "GET /status " or "GET / ". Everything else gets the bare 404, including a
// first receive that holds only part of a good prefix.
#include <poll.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry_fixture.h"

namespace vek_test {
namespace {

struct request_case {
    const char *name;
    std::string request;
};

void PrintTo(const request_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<request_case> answered_cases() {
    return {
        {"StatusWithHeaders", "GET /status HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n"},
        {"Root", "GET / HTTP/1.0\r\n\r\n"},
        {"StatusPrefixAlone", "GET /status "},
        {"RootPrefixAlone", "GET / "},
        // Nothing after the prefix is looked at.
        {"StatusThenAnything", std::string("GET /status \x01\xff garbage", 21)},
    };
}

class AnsweredRequest : public TelemetryTestWithParam<request_case> {};

TEST_P(AnsweredRequest, GetsTheStatusLine) {
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    std::optional<std::string> answer = telemetry_request(GetParam().request, k_default_wait);
    ASSERT_TRUE(answer.has_value()) << server_.describe();
    std::optional<http_answer> parts = split_answer(*answer);
    ASSERT_TRUE(parts.has_value()) << *answer;
    EXPECT_EQ(parts->header, ok_header(parts->body.size()));
    EXPECT_EQ(parts->body.rfind("{\"service\":\"VEK-Stratum\",\"status\":\"running\",", 0), 0u)
        << parts->body;
    json_reader reader(parts->body);
    EXPECT_TRUE(reader.top_object().has_value()) << reader.error() << " in " << parts->body;
}

INSTANTIATE_TEST_SUITE_P(Telemetry, AnsweredRequest, ::testing::ValuesIn(answered_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<request_case> not_found_cases() {
    return {
        {"QueryAfterStatus", "GET /status?x HTTP/1.1\r\n\r\n"},
        {"StatusWithNothingAfter", "GET /status"},
        {"OtherPath", "GET /other HTTP/1.1\r\n\r\n"},
        {"LongerPath", "GET /statusx HTTP/1.1\r\n\r\n"},
        {"PostMethod", "POST /status HTTP/1.1\r\n\r\n"},
        {"HeadMethod", "HEAD /status HTTP/1.1\r\n\r\n"},
        {"LowerCaseMethod", "get /status HTTP/1.1\r\n\r\n"},
        {"RootWithNothingAfter", "GET /"},
        {"LeadingSpace", " GET /status HTTP/1.1\r\n\r\n"},
    };
}

class NotFoundRequest : public TelemetryTestWithParam<request_case> {};

TEST_P(NotFoundRequest, GetsTheBare404) {
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    std::optional<std::string> answer = telemetry_request(GetParam().request, k_default_wait);
    ASSERT_TRUE(answer.has_value()) << server_.describe();
    EXPECT_EQ(*answer, k_not_found);
    EXPECT_EQ(answer->size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Telemetry, NotFoundRequest, ::testing::ValuesIn(not_found_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(TelemetryTest, PartOfThePrefixInTheFirstReceiveGets404) {
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    TelemetryClient client;
    ASSERT_TRUE(client.connect());
    ASSERT_TRUE(client.send("GET /sta"));
    // The server judges what it has: the answer comes without the rest. Only
    // when nothing has come after a while is the rest sent, so a server that
    // waits for more is given it and still has to answer 404.
    pollfd ready{client.fd(), POLLIN, 0};
    (void)poll(&ready, 1, 2000);
    (void)client.send("tus HTTP/1.1\r\n\r\n");
    std::optional<std::string> answer = client.read_until_eof(k_default_wait);
    ASSERT_TRUE(answer.has_value()) << server_.describe();
    EXPECT_EQ(*answer, k_not_found);
}

}  // namespace
}  // namespace vek_test
