// A strict reader for one JSON text (RFC 8259): any value may nest, every
// string escape is checked and decoded, raw control characters in strings
// and anything after the value but whitespace are refused. It reports the
// members of the top-level object in order. The telemetry tests read the
// status line with it, to show that the line is JSON and what its strings
// decode to.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vek_test {

struct json_member {
    std::string key;
    bool is_string = false;
    std::string text;  // a string decoded to bytes (UTF-8); otherwise the literal as written
};

class json_reader {
   public:
    explicit json_reader(const std::string &text) : s_(text) {}

    // The members of the object that is the whole text, or nullopt; error()
    // then tells why.
    std::optional<std::vector<json_member>> top_object();
    const std::string &error() const { return error_; }

   private:
    bool fail(const std::string &why);
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    void skip_space();
    bool literal(const char *word);
    static int hex_digit(char c);
    bool hex4(unsigned *out);
    static void put_utf8(std::string &out, unsigned cp);
    bool string(std::string *out);
    bool digits();
    bool number();
    bool value(json_member *into);
    bool array();
    bool object(std::vector<json_member> *members);

    const std::string &s_;
    std::size_t i_ = 0;
    std::string error_;
};

}  // namespace vek_test
