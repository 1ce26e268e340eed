// The test vectors of docs/vectors.txt, read as the file's head describes:
// byte strings (hex lines, or @NAME for another byte string, each line with
// an optional "-- note") and scalars (NAME: VALUE). The reader is the
// tests' own; nothing of the server reads the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "oracle.h"

namespace vek_vectors {

using vek_test::bytes;

// The vectors file in the source tree.
std::string vectors_path();

class vectors_file {
   public:
    // Reads and checks the whole file: every name once, every line of a byte
    // string well formed, every reference to a byte string that exists and
    // no reference cycle. nullopt with *error saying where it is wrong.
    static std::optional<vectors_file> parse(const std::string &text, std::string *error);
    // The file at vectors_path(); records a test failure when it cannot be
    // read or parsed.
    static std::optional<vectors_file> load();

    // A byte string with its references expanded; records a test failure
    // and gives an empty string when there is none of that name.
    bytes get(const std::string &name) const;
    // A scalar's text, and as a number; a test failure when missing.
    std::string scalar(const std::string &name) const;
    std::uint64_t number(const std::string &name) const;
    // A byte string's lines as written, without their indent.
    const std::vector<std::string> &lines(const std::string &name) const;
    bool has_bytes(const std::string &name) const { return lines_.count(name) != 0; }
    // Every byte string's name, in file order.
    const std::vector<std::string> &byte_names() const { return order_; }

    // The bytes of lines written as in the file (a page's quotation, say),
    // references resolved against this file; nullopt with *error when a
    // line is not well formed.
    std::optional<bytes> decode(const std::vector<std::string> &lines, std::string *error) const;

   private:
    std::optional<bytes> expand(const std::string &name, std::vector<std::string> *path,
                                std::string *error) const;

    std::map<std::string, std::vector<std::string>> lines_;
    std::map<std::string, std::string> scalars_;
    std::vector<std::string> order_;
};

// The quotations of byte strings in a page: the fenced block right after
// each "<!-- vector NAME -->" line, as (NAME, the block's lines).
struct quotation {
    std::string name;
    int line = 0;  // of the marker, from 1
    std::vector<std::string> lines;
};
std::optional<std::vector<quotation>> page_quotations(const std::string &page_text,
                                                      std::string *error);

// A field of a byte string.
inline bytes slice(const bytes &b, std::size_t offset, std::size_t length) {
    if (offset + length > b.size()) return {};
    return bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
                 b.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace vek_vectors
