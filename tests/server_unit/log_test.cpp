// The log line layout and the hex formatters.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "server_process.h"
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

// A nearly full file system takes a short line between failures and then
// refuses the longer count of lost lines that follows it. Those lines are
// still lost from the file, so the count that finally lands says them too:
// the file's lines and its counts add up to every line written. A file size
// limit plays the file system, to the byte.
TEST(LogLine, EveryLineLostFromTheFileIsCountedThere) {
    vek_stratum_server_init(&g_server);
    // Appended to, as the server opens its log.
    char path[] = "/tmp/vek-log-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    close(fd);
    FILE *file = std::fopen(path, "a+");
    unlink(path);
    ASSERT_NE(file, nullptr);
    // Lines already there, far larger than what standard output's capture
    // file will hold, which the same limit binds.
    const std::string earlier(99, 'e');
    for (int i = 0; i < 100; i++) std::fprintf(file, "%s\n", earlier.c_str());
    std::fflush(file);
    const long before = std::ftell(file);
    g_server.log_file = file;

    rlimit old_limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    rlimit room = old_limit;
    room.rlim_cur = static_cast<rlim_t>(before) + 40;  // a 29-byte line fits, a 75-byte one not
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &room), 0);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_line(&g_server, "CLIENT %s.", std::string(60, 'x').c_str());  // refused
    log_line(&g_server, "STOP now.");  // taken; the count after it refused
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    log_line(&g_server, "CLIENT room again.");  // taken, and the count with it
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    std::signal(SIGXFSZ, old_handler);
    std::fseek(file, before, SEEK_SET);
    std::string added;
    char chunk[256];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) added.append(chunk, n);
    g_server.log_file = nullptr;
    std::fclose(file);

    const std::vector<std::string> written = vek_test::split_lines(out);
    const std::vector<std::string> kept = vek_test::split_lines(added);
    const std::string warning = "cannot be written: errno=27;";
    const std::string resumed = "] LOG file written again; ";
    long long counted = 0;
    for (const std::string &line : kept) {
        ASSERT_EQ(line.find(warning), std::string::npos) << added;
        size_t at = line.find(resumed);
        if (at != std::string::npos) counted += std::stoll(line.substr(at + resumed.size()));
    }
    ASSERT_EQ(written.size(), 6u) << out;  // three lines, two counts, the warning
    EXPECT_NE(written[1].find(warning), std::string::npos) << out;
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    EXPECT_EQ(kept.size(), 3u) << added;  // the short line, the last, its count
    EXPECT_EQ(counted, 2) << added;
    EXPECT_EQ(written.size(), kept.size() + static_cast<size_t>(counted) + 1) << out << added;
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
