/*
 * Reads a text of named byte strings and scalars and hands their values to tests. parse() sorts
 * the lines into lines_, order_ and scalars_ in one pass, then runs expand() over each byte
 * string, so a file it returns holds no missing reference and no cycle. Byte strings stay stored
 * as text, and get() and decode() work out the bytes anew on each call. expand() follows
 * references and passes hex lines to decode(), which turns back to expand() for a reference.
 * page_quotations() stands apart: it cuts fenced blocks out of a page, and their lines can go to
 * decode().
 */
#include "vectors_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

namespace vek_vectors {

namespace {

// These are arrays rather than pointers because the code below takes their length as sizeof minus
// one for the closing null: 3 - 1 = 2 for the indent.
constexpr char kIndent[] = "  ";
constexpr char kNoteMark[] = "--";
constexpr char kVectorMarkStart[] = "<!-- vector ";
constexpr char kVectorMarkEnd[] = " -->";
constexpr char kFence[] = "```";

bool is_name(const std::string &name) {
    if (name.empty()) return false;
    // The parameter is unsigned char because isalnum() is undefined for a negative char, which a
    // non-ASCII byte can be.
    return std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) != 0 || c == '_' || c == '.';
    });
}

std::string trim(const std::string &text) {
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // Upper-case digits fall through to -1, so decode() refuses "1F" and takes "1f".
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The data of a content line: what comes before its note.
std::string data_of(const std::string &line) {
    // The first mark wins: "0a1f -- x -- y" gives "0a1f". Neither hex nor a name that is_name()
    // accepts holds a '-', so the cut cannot fall inside well-formed data.
    std::size_t note = line.find(kNoteMark);
    return trim(note == std::string::npos ? line : line.substr(0, note));
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    // A newline at the very end adds no empty line: "a" and "a\n" both give one line.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace

std::string vectors_path() {
    return std::string(VEK_SOURCE_DIR) + "/docs/vectors.txt";
}

std::optional<vectors_file> vectors_file::parse(const std::string &text, std::string *error) {
    vectors_file file;
    std::string current;  // the byte string being read; empty between them
    int number = 0;
    // Captures number by reference, so the message names the line being read at the time of the
    // call.
    auto fail = [&](const std::string &why) {
        *error = "docs/vectors.txt:" + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    for (const std::string &line : split_lines(text)) {
        number++;
        if (line.empty()) {
            // An empty line closes the byte string; an indented line after it is refused until
            // another NAME: opens one.
            current.clear();
            continue;
        }
        // Leaves current alone, so a comment line may stand between two lines of one byte string.
        if (line[0] == '#') continue;
        // Tested before the search for a colon, so that a colon inside a note does not make the
        // line a NAME: line.
        if (line.rfind(kIndent, 0) == 0) {
            if (current.empty()) return fail("an indented line outside a byte string");
            std::string data = data_of(line);
            if (data.empty()) return fail("a line without bytes");
            // Kept with its note, because lines() gives the text as written.
            file.lines_[current].push_back(line.substr(sizeof kIndent - 1));
            continue;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string::npos) return fail("neither NAME: nor an indented line");
        std::string name = line.substr(0, colon);
        if (!is_name(name)) return fail("a name of letters, digits, '_' and '.' expected");
        if (file.lines_.count(name) != 0 || file.scalars_.count(name) != 0) {
            return fail(name + " given twice");
        }
        // Notes are not cut from scalars: "12 -- x" stays whole, and number() would then refuse
        // it.
        std::string value = trim(line.substr(colon + 1));
        if (value.empty()) {
            current = name;
            // Creates the entry even if no line follows, so that a second use of the name is
            // noticed and the check for empty strings below finds it.
            file.lines_[name];
            file.order_.push_back(name);
        } else {
            current.clear();
            file.scalars_[name] = value;
        }
    }
    // References are checked only once all the lines are read, so a byte string may refer to one
    // further down.
    for (const std::string &name : file.order_) {
        if (file.lines_[name].empty()) {
            *error = "docs/vectors.txt: " + name + " has no bytes";
            return std::nullopt;
        }
        std::vector<std::string> path;
        if (!file.expand(name, &path, error)) return std::nullopt;
    }
    return file;
}

std::optional<vectors_file> vectors_file::load() {
    std::ifstream in(vectors_path());
    if (!in) {
        ADD_FAILURE() << "cannot read " << vectors_path();
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    std::optional<vectors_file> file = parse(text.str(), &error);
    if (!file) ADD_FAILURE() << error;
    return file;
}

std::optional<bytes> vectors_file::decode(const std::vector<std::string> &lines,
                                          std::string *error) const {
    bytes out;
    for (const std::string &line : lines) {
        std::string data = data_of(line);
        if (data.empty()) {
            *error = "no bytes in: " + line;
            return std::nullopt;
        }
        if (data[0] == '@') {
            std::string name = data.substr(1);
            // The lines given here belong to no named byte string, so each reference starts with
            // an empty path.
            std::vector<std::string> path;
            std::optional<bytes> referred = expand(name, &path, error);
            if (!referred) return std::nullopt;
            out.insert(out.end(), referred->begin(), referred->end());
            continue;
        }
        std::istringstream tokens(data);
        std::string token;
        while (tokens >> token) {
            // Checked for each blank-separated token, so a byte cannot be split: "0a 1f" is two
            // bytes, "0 a1f" is refused.
            if (token.size() % 2 != 0) {
                *error = "an odd number of hex digits in: " + line;
                return std::nullopt;
            }
            for (std::size_t i = 0; i < token.size(); i += 2) {
                int high = hex_value(token[i]);
                int low = hex_value(token[i + 1]);
                if (high < 0 || low < 0) {
                    *error = "not lower-case hex: " + token + " in: " + line;
                    return std::nullopt;
                }
                // For "1f", high is 1 and low is 15, giving 1 * 16 + 15 = 31.
                out.push_back(static_cast<std::uint8_t>(high * 16 + low));
            }
        }
    }
    return out;
}

std::optional<bytes> vectors_file::expand(const std::string &name, std::vector<std::string> *path,
                                          std::string *error) const {
    auto found = lines_.find(name);
    if (found == lines_.end()) {
        *error = "no byte string " + name;
        return std::nullopt;
    }
    // path holds the names being expanded right now, outermost first. If a refers to b and b to a,
    // the second visit to a finds it there, and the recursion stops.
    if (std::find(path->begin(), path->end(), name) != path->end()) {
        *error = "a reference cycle through " + name;
        return std::nullopt;
    }
    path->push_back(name);
    bytes out;
    for (const std::string &line : found->second) {
        std::string data = data_of(line);
        std::optional<bytes> part;
        if (data[0] == '@') {
            part = expand(data.substr(1), path, error);
        } else {
            part = decode({line}, error);
        }
        if (!part) return std::nullopt;
        out.insert(out.end(), part->begin(), part->end());
    }
    // Taken off again so that two references to the same byte string, one after the other, are not
    // mistaken for a cycle. Failures return without this, and the callers then give up the path as
    // well.
    path->pop_back();
    return out;
}

bytes vectors_file::get(const std::string &name) const {
    std::vector<std::string> path;
    std::string error;
    std::optional<bytes> b = expand(name, &path, &error);
    if (!b) {
        ADD_FAILURE() << "docs/vectors.txt: " << error;
        return {};
    }
    return *b;
}

std::string vectors_file::scalar(const std::string &name) const {
    auto found = scalars_.find(name);
    if (found == scalars_.end()) {
        ADD_FAILURE() << "docs/vectors.txt has no " << name;
        return "";
    }
    return found->second;
}

std::uint64_t vectors_file::number(const std::string &name) const {
    std::string text = scalar(name);
    // The digit test keeps out signs and blanks, which stoull() would accept. A missing scalar
    // arrives here as empty text and so records a second failure.
    if (text.empty() || !std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        ADD_FAILURE() << "docs/vectors.txt: " << name << " is not a number: " << text;
        return 0;
    }
    return std::stoull(text);
}

const std::vector<std::string> &vectors_file::lines(const std::string &name) const {
    // Static because a reference to it is returned. Unlike get(), an unknown name records no
    // failure here.
    static const std::vector<std::string> none;
    auto found = lines_.find(name);
    return found == lines_.end() ? none : found->second;
}

std::optional<std::vector<quotation>> page_quotations(const std::string &page_text,
                                                      std::string *error) {
    std::vector<std::string> lines = split_lines(page_text);
    std::vector<quotation> quotes;
    for (std::size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind(kVectorMarkStart, 0) != 0) continue;
        std::size_t end = line.find(kVectorMarkEnd);
        // The end mark must close the line, with nothing after it, not even a blank.
        if (end == std::string::npos || end + sizeof kVectorMarkEnd - 1 != line.size()) {
            *error = "line " + std::to_string(i + 1) + ": a vector mark without its end";
            return std::nullopt;
        }
        quotation quote;
        quote.name = line.substr(sizeof kVectorMarkStart - 1, end - (sizeof kVectorMarkStart - 1));
        quote.line = static_cast<int>(i + 1);
        if (i + 1 >= lines.size() || lines[i + 1].rfind(kFence, 0) != 0) {
            *error = "line " + std::to_string(i + 1) + ": no fenced block after the mark";
            return std::nullopt;
        }
        std::size_t j = i + 2;
        // The opening fence may carry more text, such as a language, but only a bare fence closes
        // the block.
        for (; j < lines.size() && lines[j] != kFence; j++) quote.lines.push_back(lines[j]);
        if (j == lines.size()) {
            *error = "line " + std::to_string(i + 1) + ": the fenced block does not end";
            return std::nullopt;
        }
        quotes.push_back(quote);
        // Goes on after the closing fence, so a mark inside a quoted block is not read as another
        // quotation.
        i = j;
    }
    return quotes;
}

}  // namespace vek_vectors
