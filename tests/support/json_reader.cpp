/*
 * Parses a JSON text by recursive descent, with one cursor, i_, that moves forward through s_.
 * top_object() starts at object(), which reads each member through value(); value() calls object()
 * and array() again for nested containers, and only the outermost object collects members. A
 * parsing step returns false on failure, its callers pass that straight up, and the first message
 * stays in error_. The cursor is not reset, so a reader serves for one parse, and since s_ is a
 * reference the text must outlive the reader.
 */
#include "json_reader.h"

#include <utility>

namespace vek_test {

std::optional<std::vector<json_member>> json_reader::top_object() {
    std::vector<json_member> members;
    skip_space();
    if (!object(&members)) {
        return std::nullopt;
    }
    skip_space();
    // Whitespace may follow the object but nothing else: for "{} x" the cursor stops at 3, short
    // of the size 4, and the text is refused.
    if (i_ != s_.size()) {
        fail("text after the object");
        return std::nullopt;
    }
    return members;
}

// Keeps the first message, which is the one closest to the cause. It returns false so that a
// caller can report and give up in one statement. The offset is the cursor's position, which may
// already be one past the offending character.
bool json_reader::fail(const std::string &why) {
    if (error_.empty()) {
        error_ = why + " at offset " + std::to_string(i_);
    }
    return false;
}

// These four characters are the whole of JSON's whitespace; isspace would also let through
// vertical tab and form feed.
void json_reader::skip_space() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
        i_++;
    }
}

bool json_reader::literal(const char *word) {
    std::string w(word);
    // When fewer characters remain than the word has, compare sees a shorter piece and reports a
    // difference, so no separate length check is needed. What follows the word is left to the
    // caller: in "truex" the x is refused where a comma or closing bracket is expected.
    if (s_.compare(i_, w.size(), w) != 0) {
        return fail("bad literal");
    }
    i_ += w.size();
    return true;
}

int json_reader::hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool json_reader::hex4(unsigned *out) {
    // Checking the length once lets the loop index s_ without testing for the end each time.
    if (i_ + 4 > s_.size()) return fail("short \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; k++) {
        int d = hex_digit(s_[i_++]);
        if (d < 0) return fail("bad hex digit in \\u escape");
        // Each digit shifts the value by four bits: "00e9" goes 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + static_cast<unsigned>(d);
    }
    *out = v;
    return true;
}

// Expects a code point up to 0x10FFFF that is not a surrogate, which string() ensures before
// calling. For example 0xE9 takes the two-byte form: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void json_reader::put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes into a local and hands it over only after the closing quote, so *out is untouched on
// failure. With a null out the string is checked just as fully and then dropped.
bool json_reader::string(std::string *out) {
    if (peek() != '"') return fail("string expected");
    i_++;
    std::string text;
    for (;;) {
        if (at_end()) return fail("unterminated string");
        // The cast to unsigned matters where char is signed: UTF-8 bytes from 0x80 up would
        // otherwise be negative and be refused as control characters.
        unsigned char c = static_cast<unsigned char>(s_[i_++]);
        if (c == '"') break;
        if (c < 0x20) return fail("raw control character in a string");
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        if (at_end()) return fail("unterminated escape");
        char e = s_[i_++];
        switch (e) {
            case '"':
                text += '"';
                break;
            case '\\':
                text += '\\';
                break;
            case '/':
                text += '/';
                break;
            case 'b':
                text += '\b';
                break;
            case 'f':
                text += '\f';
                break;
            case 'n':
                text += '\n';
                break;
            case 'r':
                text += '\r';
                break;
            case 't':
                text += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(&cp)) return false;
                // Code points above 0xFFFF are written as two escapes, a high surrogate and then a
                // low one, and either half alone is an error.
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned low = 0;
                    if (s_.compare(i_, 2, "\\u") != 0) return fail("lone high surrogate");
                    i_ += 2;
                    if (!hex4(&low)) return false;
                    if (low < 0xDC00 || low >= 0xE000) return fail("bad low surrogate");
                    // Each half carries ten bits. For D83D and DE00 this gives 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return fail("lone low surrogate");
                }
                put_utf8(text, cp);
                break;
            }
            default:
                return fail("unknown escape");
        }
    }
    if (out != nullptr) *out = std::move(text);
    return true;
}

// At least one digit is required, which is what refuses "1.", "1e" and a lone "-".
bool json_reader::digits() {
    std::size_t start = i_;
    while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
    return i_ > start || fail("digit expected");
}

bool json_reader::number() {
    if (peek() == '-') i_++;
    // A leading zero ends the integer part. In "012" the cursor stays on the 1, and the caller
    // refuses it because it is no separator.
    if (peek() == '0') {
        i_++;
    } else if (!digits()) {
        return false;
    }
    if (peek() == '.') {
        i_++;
        if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
        i_++;
        if (peek() == '+' || peek() == '-') i_++;
        if (!digits()) return false;
    }
    return true;
}

bool json_reader::value(json_member *into) {
    // Remembered so that a value that is not a string can be cut from the source once its end is
    // known.
    std::size_t start = i_;
    bool ok;
    switch (peek()) {
        case '{':
            ok = object(nullptr);
            break;
        case '[':
            ok = array();
            break;
        case '"':
            ok = string(into != nullptr ? &into->text : nullptr);
            break;
        case 't':
            ok = literal("true");
            break;
        case 'f':
            ok = literal("false");
            break;
        case 'n':
            ok = literal("null");
            break;
        default:
            // peek() gives a null character at the end of the text, so a missing value lands here
            // as well.
            if (peek() != '-' && (peek() < '0' || peek() > '9')) return fail("value expected");
            ok = number();
    }
    if (ok && into != nullptr) {
        // string() has already stored the decoded text. Anything else, nested objects and arrays
        // included, is kept as written, so 1.50 stays "1.50".
        into->is_string = s_[start] == '"';
        if (!into->is_string) into->text = s_.substr(start, i_ - start);
    }
    return ok;
}

bool json_reader::array() {
    i_++;
    skip_space();
    if (peek() == ']') {
        i_++;
        return true;
    }
    for (;;) {
        skip_space();
        // A comma leads back here, where a value is mandatory, so "[1,]" fails at the bracket.
        if (!value(nullptr)) return false;
        skip_space();
        if (peek() == ']') {
            i_++;
            return true;
        }
        if (peek() != ',') return fail("',' or ']' expected");
        i_++;
    }
}

bool json_reader::object(std::vector<json_member> *members) {
    if (peek() != '{') return fail("'{' expected");
    i_++;
    skip_space();
    if (peek() == '}') {
        i_++;
        return true;
    }
    for (;;) {
        skip_space();
        json_member m;
        if (!string(&m.key)) return false;
        skip_space();
        if (peek() != ':') return fail("':' expected");
        i_++;
        skip_space();
        if (!value(&m)) return false;
        // Repeated keys are kept as separate entries in the order they appear, so a test can
        // notice them. Nested objects pass null, and their members are checked but not stored.
        if (members != nullptr) members->push_back(std::move(m));
        skip_space();
        if (peek() == '}') {
            i_++;
            return true;
        }
        if (peek() != ',') return fail("',' or '}' expected");
        i_++;
    }
}

}  // namespace vek_test
