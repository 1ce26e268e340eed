// The log line layout and the hex formatters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "vek_stratum_server_internal.h"

namespace {

vek_stratum_server g_server;  // too large for the stack

std::string read_all(FILE *f) {
    std::string text;
    std::rewind(f);
    char chunk[256];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    return text;
}

TEST(LogLine, SameLineOnStandardOutputAndLogFile) {
    vek_stratum_server_init(&g_server);
    FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    g_server.log_file = file;

    testing::internal::CaptureStdout();
    log_line(&g_server, "CLIENT connected; clients=%zu.", static_cast<size_t>(3));
    std::string out = testing::internal::GetCapturedStdout();
    std::string logged = read_all(file);
    g_server.log_file = nullptr;
    std::fclose(file);

    EXPECT_TRUE(std::regex_match(
        out, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] CLIENT connected; clients=3\.\n)")))
        << out;
    EXPECT_EQ(out, logged);
}

TEST(LogLine, NullServerWritesStandardOutputOnly) {
    testing::internal::CaptureStdout();
    log_line(nullptr, "STOP complete.");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[[0-9TZ:-]{20}\] STOP complete\.\n)")));
}

TEST(LogLine, MessageLengthIsNotLimited) {
    std::string long_text(5000, 'x');
    testing::internal::CaptureStdout();
    log_line(nullptr, "CLIENT %s.", long_text.c_str());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), 23 + 7 + 5000 + 2u);
}

TEST(Hex, Hex8IsLowerCaseOfFirstEightBytes) {
    const uint8_t id[32] = {0x00, 0x1f, 0xa0, 0xff, 0x12, 0x34, 0xAB, 0xCD, 0xee};
    char text[17];
    std::memset(text, '#', sizeof text);
    hex8(text, id);
    EXPECT_STREQ(text, "001fa0ff1234abcd");
}

TEST(Hex, Hex32IsSixtyFourLowerCaseDigitsAndZero) {
    uint8_t id[32];
    for (int i = 0; i < 32; i++) id[i] = static_cast<uint8_t>(i * 8 + 7);
    char text[66];
    std::memset(text, '#', sizeof text);
    hex32(text, id);
    EXPECT_EQ(text[64], '\0');
    EXPECT_EQ(text[65], '#');
    std::string expected;
    char pair[3];
    for (int i = 0; i < 32; i++) {
        std::snprintf(pair, sizeof pair, "%02x", id[i]);
        expected += pair;
    }
    EXPECT_EQ(std::string(text), expected);

    const uint8_t zero[32] = {};
    hex32(text, zero);
    EXPECT_EQ(std::string(text), std::string(64, '0'));
}

}  // namespace
