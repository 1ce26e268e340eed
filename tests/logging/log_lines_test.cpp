// The server's list of log lines: every example is a line of its row's
// format, every format is a message of the log's shape (a tag, a full
// stop), and the server writes no line from a text outside the list.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vek_log_lines.h"

namespace {

// A printf format as a regular expression for the lines it can write.
std::string format_pattern(const std::string &format) {
    std::string pattern;
    for (size_t i = 0; i < format.size(); i++) {
        char c = format[i];
        if (c == '%') {
            size_t end = format.find_first_of("sdu", i + 1);
            std::string conversion = format.substr(i + 1, end - i);
            if (conversion == "s")
                pattern += ".+";
            else if (conversion == "d")
                pattern += "-?[0-9]+";
            else
                pattern += "[0-9]+";  // u, zu, llu
            i = end;
            continue;
        }
        if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogLines, EveryExampleIsALineOfItsFormatAndSaysWhatItCounts) {
    std::set<std::string> formats;
    for (const LogLineRow &row : kLogLines) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(formats.insert(row.format).second) << "format listed twice";
        const std::regex line(format_pattern(row.format));
        const std::vector<std::string> examples = lines_of(row.counted);
        ASSERT_FALSE(examples.empty());
        for (const std::string &example : examples) {
            size_t bar = example.find('|');
            ASSERT_NE(bar, std::string::npos) << example;
            const std::string series = example.substr(0, bar);
            EXPECT_TRUE(
                std::regex_match(series, std::regex("-|[a-z_]+(\\{[a-z]+=\"[^\"]+\"\\})?"
                                                    "(;[a-z_]+(\\{[a-z]+=\"[^\"]+\"\\})?)*")))
                << series;
            EXPECT_TRUE(std::regex_match(example.substr(bar + 1), line))
                << example.substr(bar + 1) << " is no line of " << row.format;
        }
    }
}

TEST(LogLines, EveryMessageHasATagAndEndsWithAFullStop) {
    const std::regex shape(
        "(START|LOG|CHAIN|LISTEN|TELEMETRY|CLIENT|WORK|HEARTBEAT|WARN|ERROR|STOP) "
        ".*\\.");
    for (const LogLineRow &row : kLogLines) {
        EXPECT_TRUE(std::regex_match(row.format, shape)) << row.name << ": " << row.format;
    }
    for (const DropReasonRow &row : kDropReasons) {
        // The reason sits between "CLIENT disconnected: " and "; clients=".
        EXPECT_TRUE(std::regex_match(row.reason, std::regex("[A-Za-z0-9 ;]+"))) << row.name;
        EXPECT_NE(std::string(row.reason).find(row.label), std::string::npos) << row.name;
    }
    EXPECT_STREQ(kDropRegistrationDeadline, "no ADDRESS within 30 s");
}

// The server module writes its lines only through the list: no call of
// log_line, and no reason given to client_remove, is a text of its own.
TEST(LogLines, TheServerWritesNoLineOutsideTheList) {
    const std::regex literal_call("(log_line|client_remove|client_remove_named)\\([^;]*?,\\s*\"");
    for (const char *file :
         {"vek_stratum_server.cpp", "vek_stratum_server_clients.cpp", "vek_stratum_server_io.cpp",
          "vek_stratum_server_log.cpp", "vek_stratum_server_submit.cpp",
          "vek_stratum_server_telemetry.cpp", "vek_stratum_server_work.cpp"}) {
        std::ifstream in(std::string(VEK_SOURCE_DIR) + "/src/" + file);
        ASSERT_TRUE(in) << file;
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        std::smatch found;
        EXPECT_FALSE(std::regex_search(text, found, literal_call)) << file << ": " << found.str(0);
    }
}

}  // namespace
