// The chain server list reader, driven through real files: every document is
// written to a fresh file under /tmp and loaded by path, so the whole-file
// read (zero byte ends the text) is part of what each case exercises. Leaks
// on refused documents are caught by the sanitizer build's leak checker.
#include "vek_chain_config.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

// One document in a file of its own, removed when the object goes.
class temp_file {
   public:
    explicit temp_file(const std::string &bytes) {
        // mkstemp replaces the six X in place, so this has to be a writable array.
        char name[] = "/tmp/vek_chain_config_XXXXXX";
        int fd = mkstemp(name);
        // Leaves path_ empty and written_ false, so ok() is false and the destructor has nothing
        // to unlink.
        if (fd == -1) return;
        path_ = name;
        size_t done = 0;
        // write may take fewer bytes than asked, so the loop goes on from where the last call
        // stopped. An empty document skips the loop and still counts as written, because 0 equals
        // 0; the empty-file cases depend on that.
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n == -1) break;
            done += static_cast<size_t>(n);
        }
        written_ = done == bytes.size();
        close(fd);
    }
    ~temp_file() {
        // path_ is set as soon as the file exists, so a file that was only partly written is
        // removed as well.
        if (!path_.empty()) unlink(path_.c_str());
    }
    // A copy would unlink the same path, taking the file away while the other object still names
    // it.
    temp_file(const temp_file &) = delete;
    temp_file &operator=(const temp_file &) = delete;

    bool ok() const { return written_; }
    const char *path() const { return path_.c_str(); }

   private:
    std::string path_;
    bool written_ = false;
};

// An empty directory for paths that must not be a readable file; removed
// (with the one entry a test may make in it) at the end of the test.
class temp_dir {
   public:
    temp_dir() {
        char name[] = "/tmp/vek_chain_config_dir_XXXXXX";
        if (mkdtemp(name) != nullptr) path_ = name;
    }
    ~temp_dir() {
        // Without a folder, entry() would be "/config.json" in the root, which must not be
        // unlinked.
        if (path_.empty()) return;
        // The entry goes first because rmdir removes only an empty directory. When the test made
        // no entry, unlink fails and the failure is ignored. It removes a FIFO as well as a plain
        // file.
        unlink(entry().c_str());
        rmdir(path_.c_str());
    }
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;

    bool ok() const { return !path_.empty(); }
    const char *path() const { return path_.c_str(); }
    // The one path inside it that tests use: nothing there unless made.
    std::string entry() const { return path_ + "/config.json"; }

   private:
    std::string path_;
};

// A record that holds no list.
void expect_empty(const vek_chain_config &config) {
    EXPECT_EQ(config.servers, nullptr);
    EXPECT_EQ(config.count, 0u);
}

// One expected entry. It owns its host text, so it can be compared after the file and the record
// it describes are gone.
struct server {
    std::string host;
    uint16_t port;
};

void expect_servers(const vek_chain_config &config, const std::vector<server> &want) {
    // The count is checked first and ends the helper on a mismatch, so the loop cannot index past
    // the loaded array. An ASSERT_ here leaves only this helper, not the test that called it.
    ASSERT_EQ(config.count, want.size());
    ASSERT_NE(config.servers, nullptr);
    for (size_t i = 0; i < want.size(); i++) {
        const char *host = config.servers[i].host;
        ASSERT_NE(host, nullptr) << "entry " << i;
        // Wrapped in std::string to compare the characters; two plain pointers would be compared
        // by address.
        EXPECT_EQ(std::string(host), want[i].host) << "entry " << i;
        EXPECT_EQ(config.servers[i].port, want[i].port) << "entry " << i;
    }
}

// The usual top-level object around the given array elements.
std::string listing(const std::string &elements) {
    // The elements are pasted in unchanged, so a case can pass broken text, or text that closes
    // the list early and goes on after it.
    return R"({"chain_servers":[)" + elements + "]}";
}

// Defined ahead of the tables because `documents` builds entries from it, and objects in one
// source file are initialised in the order they are defined.
const std::string one_server = listing(R"({"host":"node.example","port":18474})");

struct document_case {
    const char *name;
    // A std::string, so it can carry zero bytes; the literals that hold one use the s suffix,
    // since without it the text would stop at the first zero.
    std::string text;
    // Empty can stand for "refused" because the reader accepts no document with zero servers, see
    // empty_array_refused.
    std::vector<server> servers;  // empty: the document is refused
};

// Lets googletest show a failing case by its name instead of a dump of the struct's bytes.
void PrintTo(const document_case &c, std::ostream *os) {
    *os << c.name;
}

// The large ports catch a value that wraps instead of being refused: cut to 16 bits, 65540 would
// become 4 and 655350 would become 65526, and 18446744073709551696 is 2^64 + 80, which would pass
// as 80 in 64-bit arithmetic. Leading zeros do not count towards the size. The six whitespace
// bytes include vertical tab and form feed, while 0x1C and 0xA0 are refused. A trailing comma is
// accepted in an entry and after the list, but not inside the list.
const document_case documents[] = {
    // Accepted shapes.
    {"one_server", one_server, {{"node.example", 18474}}},
    {"port_before_host", listing(R"({"port":1,"host":"h"})"), {{"h", 1}}},
    {"whitespace_between_every_token",
     " \t\n\v\f\r{ \v\"chain_servers\"\f:\r[\n{\t\"host\" \v: \f\"h\" \r, \n\"port\"\t:\v 7 \f} "
     "\r, {\"host\":\"i\",\"port\":8}\n] \n} \t\v\f\r\n",
     {{"h", 7}, {"i", 8}}},
    {"duplicates_kept_in_file_order",
     listing(R"({"host":"a","port":1},{"host":"b","port":2},{"host":"a","port":1})"),
     {{"a", 1}, {"b", 2}, {"a", 1}}},
    {"trailing_comma_in_object", listing(R"({"host":"h","port":1,})"), {{"h", 1}}},
    {"trailing_comma_in_object_after_whitespace",
     listing("{\"host\":\"h\",\"port\":1 ,\n}"),
     {{"h", 1}}},
    {"trailing_comma_after_array", R"({"chain_servers":[{"host":"h","port":1}],})", {{"h", 1}}},
    {"trailing_comma_after_array_with_whitespace",
     "{\"chain_servers\":[{\"host\":\"h\",\"port\":1}] \n,\t}",
     {{"h", 1}}},

    // Ports.
    {"port_1", listing(R"({"host":"h","port":1})"), {{"h", 1}}},
    {"port_65535", listing(R"({"host":"h","port":65535})"), {{"h", 65535}}},
    {"port_leading_zeros", listing(R"({"host":"h","port":0080})"), {{"h", 80}}},
    {"port_many_leading_zeros",
     listing(R"({"host":"h","port":000000000000000000000065535})"),
     {{"h", 65535}}},
    {"port_65536_refused", listing(R"({"host":"h","port":65536})"), {}},
    {"port_65540_refused", listing(R"({"host":"h","port":65540})"), {}},
    {"port_99999_refused", listing(R"({"host":"h","port":99999})"), {}},
    {"port_655350_refused", listing(R"({"host":"h","port":655350})"), {}},
    {"port_past_64_bits_refused", listing(R"({"host":"h","port":18446744073709551696})"), {}},
    {"port_0_refused", listing(R"({"host":"h","port":0})"), {}},
    {"port_all_zeros_refused", listing(R"({"host":"h","port":0000})"), {}},
    {"port_plus_sign_refused", listing(R"({"host":"h","port":+80})"), {}},
    {"port_minus_sign_refused", listing(R"({"host":"h","port":-80})"), {}},
    {"port_fraction_refused", listing(R"({"host":"h","port":80.0})"), {}},
    {"port_exponent_refused", listing(R"({"host":"h","port":8e1})"), {}},
    {"port_quoted_refused", listing(R"({"host":"h","port":"80"})"), {}},
    {"port_null_refused", listing(R"({"host":"h","port":null})"), {}},
    {"port_true_refused", listing(R"({"host":"h","port":true})"), {}},
    {"port_array_refused", listing(R"({"host":"h","port":[80]})"), {}},
    {"port_missing_value_refused", listing(R"({"host":"h","port":})"), {}},
    {"port_digits_split_by_space_refused", listing(R"({"host":"h","port":8 0})"), {}},
    {"port_hex_refused", listing(R"({"host":"h","port":0x50})"), {}},

    // Hosts and strings.
    {"host_escaped_tab_decodes_to_0x09", listing(R"({"host":"a\tb","port":1})"), {{"a\tb", 1}}},
    {"host_all_eight_escapes",
     listing(R"({"host":"\"\/\\\b\f\n\r\t","port":1})"),
     {{"\x22\x2F\x5C\x08\x0C\x0A\x0D\x09", 1}}},
    {"host_escaped_quote_does_not_close", listing(R"({"host":"a\"b","port":1})"), {{"a\"b", 1}}},
    {"host_escaped_backslash_before_quote", listing(R"({"host":"a\\","port":1})"), {{"a\\", 1}}},
    {"host_raw_high_bytes_kept",
     listing("{\"host\":\"\xC3\xA9\x80\xFF\",\"port\":1}"),
     {{"\xC3\xA9\x80\xFF", 1}}},
    {"host_raw_control_bytes_kept",
     listing("{\"host\":\"\x01\x1F\t\n\x7F"
             "x\",\"port\":1}"),
     {{"\x01\x1F\t\n\x7F"
       "x",
       1}}},
    {"host_inner_spaces_kept", listing(R"({"host":" a b ","port":1})"), {{" a b ", 1}}},
    {"host_empty_refused", listing(R"({"host":"","port":1})"), {}},
    {"host_number_refused", listing(R"({"host":1,"port":1})"), {}},
    {"host_null_refused", listing(R"({"host":null,"port":1})"), {}},
    {"host_single_quoted_refused", listing(R"({"host":'h',"port":1})"), {}},
    {"host_unicode_escape_refused", listing(R"({"host":"\u0041","port":1})"), {}},
    {"key_unicode_escape_refused", listing(R"({"\u0068ost":"h","port":1})"), {}},
    {"top_key_unicode_escape_refused", R"({"chain_server\u0073":[{"host":"h","port":1}]})", {}},
    {"host_unknown_escape_refused", listing(R"({"host":"\a","port":1})"), {}},
    {"host_escaped_zero_digit_refused", listing(R"({"host":"\0","port":1})"), {}},
    {"host_unterminated_refused", R"({"chain_servers":[{"host":"h)", {}},
    {"host_backslash_last_byte_refused", R"({"chain_servers":[{"host":"h\)", {}},
    {"key_unterminated_refused", R"({"chain_servers":[{"ho)", {}},
    {"key_escaped_slash_is_no_known_key", listing(R"({"ho\/st":"h","port":1})"), {}},

    // Members of a server object.
    {"unknown_member_refused", listing(R"({"host":"h","port":1,"name":"x"})"), {}},
    {"key_case_differs_refused", listing(R"({"Host":"h","port":1})"), {}},
    {"repeated_host_refused", listing(R"({"host":"h","host":"i","port":1})"), {}},
    {"repeated_port_refused", listing(R"({"host":"h","port":1,"port":2})"), {}},
    {"missing_host_refused", listing(R"({"port":1})"), {}},
    {"missing_port_refused", listing(R"({"host":"h"})"), {}},
    {"empty_object_refused", listing("{}"), {}},
    {"object_of_one_comma_refused", listing("{,}"), {}},
    {"double_comma_in_object_refused", listing(R"({"host":"h",,"port":1})"), {}},
    {"missing_colon_refused", listing(R"({"host" "h","port":1})"), {}},
    {"missing_member_comma_refused", listing(R"({"host":"h" "port":1})"), {}},
    {"bad_server_after_good_one_refused",
     listing(R"({"host":"h","port":1},{"host":"i","port":0})"),
     {}},

    // The array.
    {"empty_array_refused", R"({"chain_servers":[]})", {}},
    {"empty_array_with_space_refused", "{\"chain_servers\":[ \n ]}", {}},
    {"array_of_one_comma_refused", R"({"chain_servers":[,]})", {}},
    {"trailing_comma_in_array_refused", listing(R"({"host":"h","port":1},)"), {}},
    {"double_comma_in_array_refused",
     listing(R"({"host":"h","port":1},,{"host":"i","port":2})"),
     {}},
    {"element_not_object_refused", listing(R"("h")"), {}},
    {"chain_servers_is_object_refused", R"({"chain_servers":{"host":"h","port":1}})", {}},
    {"array_unclosed_refused", R"({"chain_servers":[{"host":"h","port":1}})", {}},

    // The top level.
    {"empty_file_refused", "", {}},
    {"whitespace_only_refused", " \t\n\v\f\r", {}},
    {"empty_top_object_refused", "{}", {}},
    {"top_object_of_one_comma_refused", "{,}", {}},
    {"top_level_array_refused", R"([{"host":"h","port":1}])", {}},
    {"second_chain_servers_refused",
     R"({"chain_servers":[{"host":"h","port":1}],"chain_servers":[{"host":"i","port":2}]})",
     {}},
    {"other_key_before_array_refused",
     R"({"other":[{"host":"h","port":1}],"chain_servers":[{"host":"h","port":1}]})",
     {}},
    {"other_key_after_array_refused", R"({"chain_servers":[{"host":"h","port":1}],"other":1})", {}},
    {"top_key_case_differs_refused", R"({"Chain_servers":[{"host":"h","port":1}]})", {}},
    {"double_comma_after_array_refused", R"({"chain_servers":[{"host":"h","port":1}],,})", {}},
    {"top_object_unclosed_refused", R"({"chain_servers":[{"host":"h","port":1}])", {}},
    {"top_missing_colon_refused", R"({"chain_servers" [{"host":"h","port":1}]})", {}},
    {"trailing_text_refused", one_server + "x", {}},
    {"trailing_second_object_refused", one_server + " {}", {}},
    {"trailing_comma_after_top_object_refused", one_server + ",", {}},
    {"non_posix_space_before_object_refused", "\xA0" + one_server, {}},
    {"file_separator_byte_is_no_space_refused", "\x1C" + one_server, {}},

    // A zero byte ends the text.
    {"zero_byte_after_brace_ends_text",
     one_server + "\0trailing text }]"s,
     {{"node.example", 18474}}},
    {"zero_byte_after_whitespace_ends_text", one_server + " \n\0{"s, {{"node.example", 18474}}},
    {"zero_byte_first_makes_text_empty_refused", "\0"s + one_server, {}},
    {"zero_byte_inside_host_ends_text_refused", listing("{\"host\":\"ab\0cd\",\"port\":1}"s), {}},
};

class chain_config_document : public testing::TestWithParam<document_case> {};

TEST_P(chain_config_document, Load) {
    const document_case &c = GetParam();
    temp_file file(c.text);
    ASSERT_TRUE(file.ok());
    // The record has to start out as an empty one, because a load replaces the list the record
    // already holds.
    vek_chain_config config = {nullptr, 0};
    int loaded = vek_chain_config_load(&config, file.path());
    // A refused document must leave the record as it was, which here means still empty.
    if (c.servers.empty()) {
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(config.servers, nullptr);
        EXPECT_EQ(config.count, 0u);
    } else {
        EXPECT_EQ(loaded, 1);
        expect_servers(config, c.servers);
    }
    // Emptied between the two loads, so the second starts from the same state as the first and its
    // result can be compared with `loaded`.
    vek_chain_config_close(&config);

    // The explaining load decides the same, and a refusal of the text always
    // names a rule and a place in it.
    vek_chain_config_error error;
    EXPECT_EQ(vek_chain_config_load_explained(&config, file.path(), &error), loaded);
    if (loaded) {
        EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_OK);
    } else {
        EXPECT_NE(error.reason, VEK_CHAIN_CONFIG_OK);
        EXPECT_GE(error.line, 1u);
        EXPECT_GE(error.column, 1u);
        // The text was read without trouble and broke a rule, so there is no system error to pass
        // on.
        EXPECT_EQ(error.os_error, 0);
    }
    vek_chain_config_close(&config);
}

// The case name becomes the end of the test's name, so one document can be run alone with a
// filter. Names must be unique in the table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(table, chain_config_document, testing::ValuesIn(documents),
                         [](const testing::TestParamInfo<document_case> &info) {
                             return std::string(info.param.name);
                         });

// Why and where: the first broken rule of each document, at the line and
// column (from 1, in bytes) of the byte that breaks it.
struct refusal_case {
    const char *name;
    std::string text;
    // Only the first broken rule is reported, so a document with several faults has one right
    // answer.
    vek_chain_config_reason reason;
    unsigned long line;
    unsigned long column;
};

void PrintTo(const refusal_case &c, std::ostream *os) {
    *os << c.name;
}

// 24 bytes long, which the columns in the table rely on. After the 19 bytes of {"chain_servers": [
// it ends at column 43, the ']' is at 44, and a text that stops there ends at 45, as in
// ends_after_list. A change to this text moves those columns.
const std::string good_entry = R"({"host": "a", "port": 1})";

const refusal_case refusals[] = {
    {"empty_file", "", VEK_CHAIN_CONFIG_EMPTY_TEXT, 1, 1},
    {"whitespace_only", "\n\n  ", VEK_CHAIN_CONFIG_EMPTY_TEXT, 3, 3},
    {"top_level_array", "[]", VEK_CHAIN_CONFIG_EXPECT_TOP_OBJECT, 1, 1},
    {"empty_top_object", "{\n}", VEK_CHAIN_CONFIG_EMPTY_TOP_OBJECT, 2, 1},
    {"unknown_top_key", "{\n  \"servers\": []\n}", VEK_CHAIN_CONFIG_UNKNOWN_TOP_KEY, 2, 3},
    {"key_after_list", "{\"chain_servers\": [" + good_entry + "],\n \"other\": 1}",
     VEK_CHAIN_CONFIG_KEY_AFTER_LIST, 2, 2},
    {"top_missing_colon", "{\"chain_servers\" [" + good_entry + "]}", VEK_CHAIN_CONFIG_EXPECT_COLON,
     1, 18},
    {"list_is_object", "{\"chain_servers\": {}}", VEK_CHAIN_CONFIG_EXPECT_LIST, 1, 19},
    {"empty_list", "{\"chain_servers\": [\n]}", VEK_CHAIN_CONFIG_EMPTY_LIST, 2, 1},
    {"trailing_comma_in_list", "{\"chain_servers\": [\n  " + good_entry + ",\n]}",
     VEK_CHAIN_CONFIG_LIST_TRAILING_COMMA, 2, 27},
    {"element_not_object", "{\"chain_servers\": [\"a\"]}", VEK_CHAIN_CONFIG_EXPECT_SERVER, 1, 20},
    {"missing_comma_between_entries",
     "{\"chain_servers\": [\n" + good_entry + "\n" + good_entry + "]}",
     VEK_CHAIN_CONFIG_EXPECT_LIST_SEPARATOR, 3, 1},
    {"after_list_neither_comma_nor_brace", "{\"chain_servers\": [" + good_entry + "] x}",
     VEK_CHAIN_CONFIG_EXPECT_TOP_END, 1, 46},
    {"unknown_server_key",
     "{\"chain_servers\": [\n  {\"host\": \"a\", \"port\": 1, \"name\": \"x\"}]}",
     VEK_CHAIN_CONFIG_UNKNOWN_SERVER_KEY, 2, 28},
    {"repeated_host", "{\"chain_servers\": [{\"host\": \"a\", \"host\": \"b\", \"port\": 1}]}",
     VEK_CHAIN_CONFIG_REPEATED_HOST, 1, 34},
    {"repeated_port", "{\"chain_servers\": [{\"port\": 1, \"host\": \"a\", \"port\": 2}]}",
     VEK_CHAIN_CONFIG_REPEATED_PORT, 1, 45},
    {"missing_host", "{\"chain_servers\": [\n\t{\"port\": 1}]}", VEK_CHAIN_CONFIG_MISSING_HOST, 2,
     2},
    {"missing_port", "{\"chain_servers\": [{\"host\": \"a\"}]}", VEK_CHAIN_CONFIG_MISSING_PORT, 1,
     20},
    {"host_number", "{\"chain_servers\": [{\"host\": 1, \"port\": 1}]}",
     VEK_CHAIN_CONFIG_HOST_NOT_STRING, 1, 29},
    {"host_empty", "{\"chain_servers\": [{\"host\": \"\", \"port\": 1}]}",
     VEK_CHAIN_CONFIG_HOST_EMPTY, 1, 29},
    {"port_quoted", "{\"chain_servers\": [\n  {\"host\": \"a\", \"port\": \"18444\"}]}",
     VEK_CHAIN_CONFIG_PORT_QUOTED, 2, 25},
    {"port_65536", "{\"chain_servers\": [{\"host\": \"a\", \"port\": 65536}]}",
     VEK_CHAIN_CONFIG_PORT_OUT_OF_RANGE, 1, 42},
    {"port_0", "{\"chain_servers\": [{\"host\": \"a\", \"port\": 0}]}",
     VEK_CHAIN_CONFIG_PORT_OUT_OF_RANGE, 1, 42},
    {"port_negative", "{\"chain_servers\": [{\"host\": \"a\", \"port\": -1}]}",
     VEK_CHAIN_CONFIG_PORT_NOT_NUMBER, 1, 42},
    {"port_fraction", "{\"chain_servers\": [{\"host\": \"a\", \"port\": 80.5}]}",
     VEK_CHAIN_CONFIG_PORT_NOT_NUMBER, 1, 42},
    {"port_hex", "{\"chain_servers\": [{\"host\": \"a\", \"port\": 0x50}]}",
     VEK_CHAIN_CONFIG_PORT_NOT_NUMBER, 1, 42},
    {"port_null", "{\"chain_servers\": [{\"host\": \"a\", \"port\": null}]}",
     VEK_CHAIN_CONFIG_PORT_NOT_NUMBER, 1, 42},
    {"member_missing_comma", "{\"chain_servers\": [{\"host\": \"a\" \"port\": 1}]}",
     VEK_CHAIN_CONFIG_EXPECT_MEMBER_SEPARATOR, 1, 33},
    {"member_missing_colon", "{\"chain_servers\": [{\"host\" \"a\", \"port\": 1}]}",
     VEK_CHAIN_CONFIG_EXPECT_COLON, 1, 28},
    {"double_comma_in_entry", "{\"chain_servers\": [{\"host\": \"a\",, \"port\": 1}]}",
     VEK_CHAIN_CONFIG_EXPECT_KEY, 1, 33},
    {"unicode_escape", "{\"chain_servers\": [{\"host\": \"\\u0041\", \"port\": 1}]}",
     VEK_CHAIN_CONFIG_BAD_ESCAPE, 1, 30},
    {"unterminated_host", "{\"chain_servers\": [{\"host\": \"a",
     VEK_CHAIN_CONFIG_UNTERMINATED_STRING, 1, 29},
    {"ends_inside_entry", "{\"chain_servers\": [{\"host\": \"a\",\n", VEK_CHAIN_CONFIG_ENDS_EARLY,
     2, 1},
    {"ends_after_list", "{\"chain_servers\": [" + good_entry + "]", VEK_CHAIN_CONFIG_ENDS_EARLY, 1,
     45},
    {"text_after_object", "{\"chain_servers\": [" + good_entry + "]}\n}",
     VEK_CHAIN_CONFIG_TRAILING_TEXT, 2, 1},
    {"zero_byte_first", "\0{}"s, VEK_CHAIN_CONFIG_EMPTY_TEXT, 1, 1},
};

class chain_config_refusal : public testing::TestWithParam<refusal_case> {};

// Complements the Load test above, which only asks that some reason and place are given; here both
// must be exact.
TEST_P(chain_config_refusal, ReasonAndPlace) {
    const refusal_case &c = GetParam();
    temp_file file(c.text);
    ASSERT_TRUE(file.ok());
    vek_chain_config config = {nullptr, 0};
    vek_chain_config_error error;
    EXPECT_EQ(vek_chain_config_load_explained(&config, file.path(), &error), 0);
    EXPECT_EQ(config.count, 0u);
    // The reason's text is added to the message because a failed comparison of enumerators may
    // show only numbers.
    EXPECT_EQ(error.reason, c.reason) << vek_chain_config_reason_text(error.reason);
    EXPECT_EQ(error.line, c.line);
    EXPECT_EQ(error.column, c.column);
    EXPECT_EQ(error.os_error, 0);
    vek_chain_config_close(&config);
}

INSTANTIATE_TEST_SUITE_P(table, chain_config_refusal, testing::ValuesIn(refusals),
                         [](const testing::TestParamInfo<refusal_case> &info) {
                             return std::string(info.param.name);
                         });

TEST(chain_config, EveryReasonHasItsOwnText) {
    std::vector<std::string> seen;
    // Walks the values from 0 up to the count, so a reason added without a text of its own shows
    // up here as "unknown reason".
    for (int r = 0; r < VEK_CHAIN_CONFIG_REASON_COUNT; r++) {
        std::string text = vek_chain_config_reason_text(static_cast<vek_chain_config_reason>(r));
        EXPECT_NE(text, "unknown reason") << r;
        // Counted before the text is added, so it is compared only with those of the earlier
        // reasons.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), text), 0) << text;
        seen.push_back(text);
    }
    // The count itself is one past the last reason and must get the fallback text, not a read
    // beyond the known reasons.
    EXPECT_STREQ(vek_chain_config_reason_text(VEK_CHAIN_CONFIG_REASON_COUNT), "unknown reason");
}

TEST(chain_config, ExplainedFileLevelRefusals) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    // Nothing is made at this path, so opening it fails with ENOENT.
    std::string missing = dir.entry();
    vek_chain_config config = {nullptr, 0};
    vek_chain_config_error error;

    EXPECT_EQ(vek_chain_config_load_explained(&config, missing.c_str(), &error), 0);
    EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_OPEN_FAILED);
    EXPECT_EQ(error.os_error, ENOENT);
    EXPECT_EQ(error.line, 0u);

    // The folder itself is given as the file. It exists, so the refusal is about its kind and not
    // about a failed open.
    EXPECT_EQ(vek_chain_config_load_explained(&config, dir.path(), &error), 0);
    EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_NOT_REGULAR);
    EXPECT_EQ(error.line, 0u);

    EXPECT_EQ(vek_chain_config_load_explained(&config, nullptr, &error), 0);
    EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_NO_ARGUMENT);
    // The path is missing too, yet the reason is the null record: arguments are judged before the
    // file is opened.
    EXPECT_EQ(vek_chain_config_load_explained(nullptr, missing.c_str(), &error), 0);
    EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_NO_ARGUMENT);
    // A caller that does not want the explanation may pass null for it; the load is refused all
    // the same.
    EXPECT_EQ(vek_chain_config_load_explained(&config, missing.c_str(), nullptr), 0);
    EXPECT_EQ(config.count, 0u);
}

// Opening a FIFO for reading waits for a writer; the server opened its
// configuration that way before checking what it was, so a FIFO at the path
// held startup forever. It must be refused at once instead.
TEST(chain_config, FifoAtPathRefusedWithoutBlocking) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    std::string fifo = dir.entry();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << strerror(errno);

    // Declared before the future, so it is destroyed after it. The future's destructor waits for
    // the thread, which writes here until the load returns.
    vek_chain_config_error error{};
    // launch::async forces a thread of its own. A deferred task would not run during wait_for,
    // which would then never report ready.
    auto load = std::async(std::launch::async, [&] {
        vek_chain_config config = {nullptr, 0};
        int loaded = vek_chain_config_load_explained(&config, fifo.c_str(), &error);
        vek_chain_config_close(&config);
        return loaded;
    });
    bool finished = load.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!finished) {
        // Release the blocked open so the thread can end before the test does.
        int writer = open(fifo.c_str(), O_WRONLY);
        // Closing the only writer gives the reader an end of file, so a load that went on to read
        // would finish as well.
        if (writer != -1) close(writer);
    }
    // Comes after the release above because a failed ASSERT_ leaves the test, and the future's
    // destructor then blocks until the thread ends.
    ASSERT_TRUE(finished) << "loading a FIFO with no writer did not return within 30 s";
    // get() also orders the thread's writes before the read of `error` on the next line.
    EXPECT_EQ(load.get(), 0);
    EXPECT_EQ(error.reason, VEK_CHAIN_CONFIG_NOT_REGULAR);
}

// The second port is the highest one allowed, so a port stored in too narrow a type would show up.
const std::vector<server> held = {{"first.example", 1}, {"second.example", 65535}};

// A record holding the two servers of `held`, loaded from a file.
void load_held(vek_chain_config *config) {
    // The file is removed when this helper returns, while the record lives on, so the callers
    // check a list that no longer has its file.
    temp_file file(
        listing(R"({"host":"first.example","port":1},{"host":"second.example","port":65535})"));
    // A failed ASSERT_ ends only this helper. Callers wrap the call in ASSERT_NO_FATAL_FAILURE so
    // that they stop too and do not index an empty list.
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(vek_chain_config_load(config, file.path()), 1);
    expect_servers(*config, held);
}

// Each refusal comes at a different stage: before the file is read, while the
// first entry is being built, and after entries were already appended to the
// new list (which must then be released, not merged into the old one).
TEST(chain_config, FailedLoadLeavesHeldListUntouched) {
    vek_chain_config config = {nullptr, 0};
    ASSERT_NO_FATAL_FAILURE(load_held(&config));
    // The addresses are kept because equal contents would not be enough: a loader that freed the
    // list and built the same one again would leave other holders of these pointers with freed
    // memory.
    const vek_chain_server *array = config.servers;
    const char *first_host = config.servers[0].host;
    const char *second_host = config.servers[1].host;

    // The last text closes the list and the object itself, then goes on, so listing() gives two
    // complete entries, "]}" and trailing text. Its refusal comes after the whole list was built.
    const std::string refused[] = {
        "",
        listing(R"({"host":"h","port":0})"),
        listing(R"({"host":"a","port":1},{"host":"b","port":2},)"),
        listing(R"({"host":"a","port":1},{"host":"b","port":2}]}trailing)"),
    };
    for (const std::string &text : refused) {
        SCOPED_TRACE(text);
        temp_file file(text);
        ASSERT_TRUE(file.ok());
        EXPECT_EQ(vek_chain_config_load(&config, file.path()), 0);
        EXPECT_EQ(config.servers, array);
        // Both sides are pointers to char, so EXPECT_EQ compares the addresses and not the text.
        EXPECT_EQ(config.servers[0].host, first_host);
        EXPECT_EQ(config.servers[1].host, second_host);
        // Reads the hosts through the old pointers, so a list that was released but left in the
        // record would be caught by a sanitizer build.
        expect_servers(config, held);
    }
    // Two refusals that come before any text is read: a folder that is not there and a null path.
    EXPECT_EQ(vek_chain_config_load(&config, "/tmp/vek_chain_config_no_such_dir/config.json"), 0);
    EXPECT_EQ(vek_chain_config_load(&config, nullptr), 0);
    EXPECT_EQ(config.servers, array);
    expect_servers(config, held);
    vek_chain_config_close(&config);
}

TEST(chain_config, SuccessfulLoadReplacesHeldList) {
    vek_chain_config config = {nullptr, 0};
    ASSERT_NO_FATAL_FAILURE(load_held(&config));
    temp_file file(listing(R"({"host":"third.example","port":3})"));
    ASSERT_TRUE(file.ok());
    ASSERT_EQ(vek_chain_config_load(&config, file.path()), 1);
    // Exactly one entry is expected; a loader that appended to the two held ones would give three.
    expect_servers(config, {{"third.example", 3}});
    vek_chain_config_close(&config);
}

// Grows the array one entry at a time through many reallocations; every entry
// must keep its own host text and its place in file order.
TEST(chain_config, ManyEntriesKeptInFileOrder) {
    std::string elements;
    std::vector<server> want;
    for (unsigned i = 0; i < 5000; i++) {
        std::string host = "node" + std::to_string(i) + ".example";
        // Runs from 1 for i = 0 to 64988 for i = 4999 (4999 * 13 = 64987, plus 1), a different
        // port for each entry. The modulo changes nothing at this size but keeps the port within 1
        // to 65535 if the loop is made longer.
        uint16_t port = static_cast<uint16_t>(1 + i * 13 % 65535);
        // The comma goes before each entry but the first, because the reader refuses one after the
        // last.
        if (i > 0) elements += ",";
        elements += R"({"host":")" + host + R"(","port":)" + std::to_string(port) + "}";
        want.push_back({host, port});
    }
    temp_file file(listing(elements));
    ASSERT_TRUE(file.ok());
    vek_chain_config config = {nullptr, 0};
    ASSERT_EQ(vek_chain_config_load(&config, file.path()), 1);
    expect_servers(config, want);
    vek_chain_config_close(&config);
}

TEST(chain_config, CloseEmptiesAndSecondCloseIsHarmless) {
    vek_chain_config config = {nullptr, 0};
    // A record that was never loaded can be closed too, since it holds no list to release.
    vek_chain_config_close(&config);
    expect_empty(config);

    ASSERT_NO_FATAL_FAILURE(load_held(&config));
    vek_chain_config_close(&config);
    expect_empty(config);
    // The first close left a null list and a count of 0, so this one finds nothing to release a
    // second time.
    vek_chain_config_close(&config);
    expect_empty(config);
}

TEST(chain_config, NullArguments) {
    temp_file file(one_server);
    ASSERT_TRUE(file.ok());
    // The file is a good one, so only the null record can be the cause of the refusal.
    EXPECT_EQ(vek_chain_config_load(nullptr, file.path()), 0);
    EXPECT_EQ(vek_chain_config_load(nullptr, nullptr), 0);
    vek_chain_config config = {nullptr, 0};
    EXPECT_EQ(vek_chain_config_load(&config, nullptr), 0);
    expect_empty(config);
    // Closing a null record does nothing; the check is that the call returns.
    vek_chain_config_close(nullptr);
}

TEST(chain_config, MissingFileRefused) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    vek_chain_config config = {nullptr, 0};
    // The plain load says only that it failed. The reason for the same situation is checked in
    // ExplainedFileLevelRefusals.
    EXPECT_EQ(vek_chain_config_load(&config, dir.entry().c_str()), 0);
    expect_empty(config);
}

// A directory opens for reading and, on ext4, seeks to an end of 2^63 - 1;
// taking that as a file size asked for an allocation no allocator can give
// (and that the sanitizer build aborts on) instead of refusing the path.
TEST(chain_config, DirectoryPathRefusedWithoutSizingIt) {
    temp_dir dir;
    ASSERT_TRUE(dir.ok());
    vek_chain_config config = {nullptr, 0};
    // Passes the folder itself, not the entry inside it, so the refusal has to come from the kind
    // of file and not from a missing one.
    EXPECT_EQ(vek_chain_config_load(&config, dir.path()), 0);
    expect_empty(config);
}

}  // namespace
