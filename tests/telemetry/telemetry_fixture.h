// What the telemetry tests share: a sandboxed server, the exact answers the
// endpoint gives (written out here as literal text), a small strict JSON
// reader to show that the status line is JSON and what its strings decode
// to, and miners that register and take their JOB.
//
// 200 answer: "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
//             "Content-Length: N\r\nCache-Control: no-store\r\n"
//             "Connection: close\r\n\r\n" and the status line (N bytes)
// 404 answer: the 64 bytes of k_not_found, nothing after them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "fake_chain_node.h"
#include "miner_client.h"
#include "sandbox.h"
#include "server_fixture.h"
#include "server_process.h"

namespace vek_test {

inline const std::string k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k_status_request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
inline const std::string k_zero_id(64, '0');

inline std::string ok_header(std::size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(content_length) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// The status line as the endpoint must write it, keys in order, no spaces.
struct status_fields {
    bool chain_connected = false;
    std::string chain_host;  // as it stands in the line (escaped)
    unsigned chain_port = 0;
    bool work_available = false;
    std::size_t miners = 0;
    std::uint64_t hashrate = 0;
    std::string job_id = k_zero_id;
    std::string base_id = k_zero_id;
    std::string target = k_zero_id;
    std::uint64_t uptime_seconds = 0;
};

inline std::string status_line(const status_fields &f) {
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return "{\"service\":\"VEK-Stratum\",\"status\":\"running\",\"chain_connected\":" +
           flag(f.chain_connected) + ",\"chain_host\":\"" + f.chain_host +
           "\",\"chain_port\":" + std::to_string(f.chain_port) +
           ",\"work_available\":" + flag(f.work_available) +
           ",\"miners\":" + std::to_string(f.miners) +
           ",\"hashrate\":" + std::to_string(f.hashrate) + ",\"job_id\":\"" + f.job_id +
           "\",\"base_id\":\"" + f.base_id + "\",\"target\":\"" + f.target +
           "\",\"uptime_seconds\":" + std::to_string(f.uptime_seconds) + "}\n";
}

// A 200 answer split at the blank line; nullopt when there is none.
struct http_answer {
    std::string header;  // through the blank line
    std::string body;
};

inline std::optional<http_answer> split_answer(const std::string &answer) {
    std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return http_answer{answer.substr(0, end + 4), answer.substr(end + 4)};
}

// ---------------------------------------------------------------------------
// A strict reader for one JSON text (RFC 8259): any value may nest, every
// string escape is checked and decoded, raw control characters in strings
// and anything after the value but whitespace are refused. It reports the
// members of the top-level object in order.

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
    std::optional<std::vector<json_member>> top_object() {
        std::vector<json_member> members;
        skip_space();
        if (!object(&members)) {
            return std::nullopt;
        }
        skip_space();
        if (i_ != s_.size()) {
            fail("text after the object");
            return std::nullopt;
        }
        return members;
    }
    const std::string &error() const { return error_; }

   private:
    bool fail(const std::string &why) {
        if (error_.empty()) {
            error_ = why + " at offset " + std::to_string(i_);
        }
        return false;
    }
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[i_]; }
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            i_++;
        }
    }
    bool literal(const char *word) {
        std::string w(word);
        if (s_.compare(i_, w.size(), w) != 0) {
            return fail("bad literal");
        }
        i_ += w.size();
        return true;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool hex4(unsigned *out) {
        if (i_ + 4 > s_.size()) return fail("short \\u escape");
        unsigned v = 0;
        for (int k = 0; k < 4; k++) {
            int d = hex_digit(s_[i_++]);
            if (d < 0) return fail("bad hex digit in \\u escape");
            v = v * 16 + static_cast<unsigned>(d);
        }
        *out = v;
        return true;
    }
    static void put_utf8(std::string &out, unsigned cp) {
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
    bool string(std::string *out) {
        if (peek() != '"') return fail("string expected");
        i_++;
        std::string text;
        for (;;) {
            if (at_end()) return fail("unterminated string");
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
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        unsigned low = 0;
                        if (s_.compare(i_, 2, "\\u") != 0) return fail("lone high surrogate");
                        i_ += 2;
                        if (!hex4(&low)) return false;
                        if (low < 0xDC00 || low >= 0xE000) return fail("bad low surrogate");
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
    bool digits() {
        std::size_t start = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') i_++;
        return i_ > start || fail("digit expected");
    }
    bool number() {
        if (peek() == '-') i_++;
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
    bool value(json_member *into) {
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
                if (peek() != '-' && (peek() < '0' || peek() > '9')) return fail("value expected");
                ok = number();
        }
        if (ok && into != nullptr) {
            into->is_string = s_[start] == '"';
            if (!into->is_string) into->text = s_.substr(start, i_ - start);
        }
        return ok;
    }
    bool array() {
        i_++;
        skip_space();
        if (peek() == ']') {
            i_++;
            return true;
        }
        for (;;) {
            skip_space();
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
    bool object(std::vector<json_member> *members) {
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

    const std::string &s_;
    std::size_t i_ = 0;
    std::string error_;
};

// ---------------------------------------------------------------------------

// A sandboxed server; TearDown stops it with SIGTERM and requires exit
// status 0 and no sanitizer report.
class TelemetryTest : public ServerTest {
   protected:
    // Starts the server with the configuration text and waits until its
    // telemetry port is open.
    ::testing::AssertionResult start_with_config(const std::string &config) {
        if (!write_config(config)) {
            return ::testing::AssertionFailure() << "configuration not written";
        }
        started_at_ = std::chrono::steady_clock::now();
        if (auto started = server_.start(); !started) {
            return started;
        }
        return server_.wait_for_line("TELEMETRY 0.0.0.0:18476 ready.");
    }

    // Starts the node serving tmpl and the server against it; returns once
    // the server has taken tmpl as its work.
    ::testing::AssertionResult start_with_work(const bytes &tmpl) {
        node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
        if (!node_.start("127.0.0.1")) {
            return ::testing::AssertionFailure() << "fake chain node did not start";
        }
        if (auto started = start_with_config(chain_config({{"127.0.0.1", node_.port()}}));
            !started) {
            return started;
        }
        return server_.wait_for_text("WORK new base=");
    }

    // Whole seconds since just before the server started: no uptime it
    // reports can be larger.
    std::uint64_t max_uptime() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - started_at_)
                                              .count()) +
               1;
    }

    // One GET /status; the status line, after checking the header against
    // its length. nullopt (with a failure recorded) when the answer is not a
    // well-formed 200.
    std::optional<std::string> status_body() {
        std::optional<std::string> answer = telemetry_request(k_status_request, k_default_wait);
        if (!answer) {
            ADD_FAILURE() << "no telemetry answer\n" << server_.describe();
            return std::nullopt;
        }
        std::optional<http_answer> parts = split_answer(*answer);
        if (!parts) {
            ADD_FAILURE() << "answer without a header end: \"" << *answer << "\"";
            return std::nullopt;
        }
        if (parts->header != ok_header(parts->body.size())) {
            ADD_FAILURE() << "header \"" << parts->header << "\" for a body of "
                          << parts->body.size() << " bytes";
            return std::nullopt;
        }
        return parts->body;
    }

    // Asks again, each time in a later tick, until the field reads `value`.
    ::testing::AssertionResult wait_for_field(const std::string &key, const std::string &value,
                                              std::chrono::milliseconds timeout = k_default_wait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> body = status_body();
            if (!body) {
                return ::testing::AssertionFailure() << "no status line";
            }
            last = *body;
            if (status_line_field(last, key) == value) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure()
               << "\"" << key << "\" never became " << value << "; last line: " << last;
    }

    // Connects, registers and takes the JOB for tmpl.
    ::testing::AssertionResult join(MinerClient &miner, const std::string &address,
                                    const bytes &tmpl) {
        if (auto sent = connect_and_send_address(miner, address); !sent) {
            return sent;
        }
        std::optional<job_frame> job = miner.recv_job(k_default_wait);
        if (!job) {
            return ::testing::AssertionFailure() << "no JOB\n" << server_.describe();
        }
        if (!std::equal(job->job_id.begin(), job->job_id.end(), tmpl.begin() + 32)) {
            return ::testing::AssertionFailure() << "the JOB is not the one for the template";
        }
        return ::testing::AssertionSuccess();
    }

    std::chrono::steady_clock::time_point started_at_;
};

template <typename Param>
class TelemetryTestWithParam : public TelemetryTest, public ::testing::WithParamInterface<Param> {};

// A template whose ids and chain target use every hex letter, so a
// capital or a byte out of order shows in the status line.
inline bytes lettered_template() {
    id32 base{}, job{}, target{};
    for (std::size_t i = 0; i < 32; i++) {
        base[i] = static_cast<std::uint8_t>(0xA0 + i * 13);
        job[i] = static_cast<std::uint8_t>(0xF5 - i * 7);
        target[i] = static_cast<std::uint8_t>(0x0B + i * 37);
    }
    target[0] = 0x00;
    target[1] = 0xEF;
    return make_template(base, job, 300, target, 0x0102030405060708ULL, 0x1122334455667788ULL,
                         0xCD);
}

}  // namespace vek_test
