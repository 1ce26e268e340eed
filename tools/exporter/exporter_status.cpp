/*
 * Fetches the status line of a stratum server over a plain socket and checks it strictly. The
 * caller runs three steps in order: fetch the raw answer, split off the HTTP body, and parse that
 * body as one flat JSON object into typed fields. Each step returns an empty optional on failure,
 * and only fetching writes a reason. A single deadline taken at the start bounds connecting,
 * sending and receiving together.
 */
#include "exporter_status.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "vek_socket.h"

namespace {

// The status line is under 1 KiB and its HTTP header under 200 bytes; an
// answer larger than this is not the server's.
constexpr std::size_t kMaxAnswerBytes = 16384;

// A flat JSON object: every value a string, a number or a bare word. Strings
// are unescaped; numbers and words are kept as written.
struct json_value {
    bool is_string = false;
    std::string text;
};

// A single-use parser: pos_ only moves forward and is not reset by parse. It keeps a reference to
// the text, so the string must outlive the parser.
class flat_json {
   public:
    explicit flat_json(const std::string &text) : text_(text) {}

    // Returns true only when nothing but white space follows the closing brace. After a failure,
    // out may hold the pairs read so far, so the caller must discard it.
    bool parse(std::map<std::string, json_value> *out) {
        skip_space();
        if (!take('{')) return false;
        skip_space();
        if (take('}')) return at_end();
        for (;;) {
            std::string key;
            skip_space();
            if (!string(&key)) return false;
            skip_space();
            if (!take(':')) return false;
            skip_space();
            json_value value;
            if (peek() == '"') {
                value.is_string = true;
                if (!string(&value.text)) return false;
            } else if (!scalar(&value.text)) {
                return false;
            }
            if (!out->emplace(key, value).second) return false;  // a repeated key
            skip_space();
            if (take('}')) return at_end();
            if (!take(',')) return false;
        }
    }

   private:
    char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
    bool take(char c) {
        if (peek() != c || pos_ >= text_.size()) return false;
        pos_++;
        return true;
    }
    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\r' || text_[pos_] == '\n')) {
            pos_++;
        }
    }
    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }
    bool scalar(std::string *out) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && std::strchr(",}] \t\r\n", text_[pos_]) == nullptr) pos_++;
        *out = text_.substr(start, pos_ - start);
        // Refuses an empty value and the openings of nested ones: for [1,2] the scan stops at the
        // comma with "[1", which contains a bracket.
        return !out->empty() && out->find_first_of("\"{[:") == std::string::npos;
    }
    static int hex_digit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Appends code point cp as UTF-8.
    static void put_utf8(std::string *out, unsigned cp) {
        if (cp < 0x80) {
            out->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            // 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
            out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            // Three bytes are enough because cp comes from four hex digits and is at most 0xFFFF.
            out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    // Appends to out, so callers pass an empty string. Returns false when the text ends before the
    // closing quote.
    bool string(std::string *out) {
        if (!take('"')) return false;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') return true;
            // The cast matters where char is signed: without it, UTF-8 bytes from 0x80 up would be
            // negative and refused as control characters.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out->push_back(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            char e = text_[pos_++];
            if (e == 'u') {
                if (pos_ + 4 > text_.size()) return false;
                unsigned cp = 0;
                for (int i = 0; i < 4; i++) {
                    int d = hex_digit(text_[pos_++]);
                    if (d < 0) return false;
                    cp = cp * 16 + static_cast<unsigned>(d);
                }
                // The server escapes only control characters; a lone
                // surrogate half stays a replacement character.
                put_utf8(out, cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp);
                continue;
            }
            // Pairs of (escape letter, character).
            static constexpr char kEscapes[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
            const char *hit = nullptr;
            // Steps by two so that only escape letters are compared, not their replacements; for
            // the letter n, hit[1] is the newline.
            for (const char *p = kEscapes; *p != '\0'; p += 2) {
                if (*p == e) hit = p;
            }
            if (hit == nullptr) return false;
            out->push_back(hit[1]);
        }
        return false;
    }

    const std::string &text_;
    std::size_t pos_ = 0;
};

// This reader and the two after it look up one key and write out only on success. The type must
// match, so a quoted number or a quoted true is refused by the others.
bool read_string(const std::map<std::string, json_value> &fields, const char *key,
                 std::string *out) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->second.is_string) return false;
    *out = it->second.text;
    return true;
}

bool read_bool(const std::map<std::string, json_value> &fields, const char *key, bool *out) {
    auto it = fields.find(key);
    if (it == fields.end() || it->second.is_string) return false;
    if (it->second.text == "true") {
        *out = true;
    } else if (it->second.text == "false") {
        *out = false;
    } else {
        return false;
    }
    return true;
}

bool read_unsigned(const std::map<std::string, json_value> &fields, const char *key,
                   std::uint64_t *out) {
    auto it = fields.find(key);
    // UINT64_MAX has 20 digits, so longer text is refused before the loop. Empty text would read
    // as 0, but scalar() does not let it through.
    if (it == fields.end() || it->second.is_string || it->second.text.size() > 20) return false;
    std::uint64_t value = 0;
    for (char c : it->second.text) {
        if (c < '0' || c > '9') return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 lowers the limit
        // to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

// Accepts lower-case digits only; an upper-case one makes the whole status line invalid.
bool is_hex64(const std::string &text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Owns one descriptor and closes it on scope exit. Copying is deleted because two owners would
// close the same number twice, possibly hitting a descriptor opened in between.
class fd_guard {
   public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ != -1) close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }

   private:
    int fd_;
};

std::string errno_text(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// A non-blocking connect to one address, finished within the deadline.
int connect_one(const addrinfo *ai, int64_t deadline, std::string *error) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd == -1) {
        *error = errno_text("socket", errno);
        return -1;
    }
    int failure = 0;
    switch (socket_connect_within(fd, ai->ai_addr, ai->ai_addrlen, deadline, &failure)) {
        case SocketOutcome::kData:
            return fd;
        case SocketOutcome::kWouldBlock:
            *error = "connect timed out";
            break;
        case SocketOutcome::kPeerClosed:
        case SocketOutcome::kFailed:
            *error = errno_text("connect", failure);
            break;
    }
    // The failing outcomes break to here, so the descriptor is closed unless it was returned
    // connected; in that case the caller owns it.
    close(fd);
    return -1;
}

}  // namespace

std::optional<exporter_status> exporter_parse_status(const std::string &line) {
    std::map<std::string, json_value> fields;
    flat_json parser(line);
    if (!parser.parse(&fields)) return std::nullopt;
    exporter_status s;
    // The chain stops at the first missing, mistyped or out-of-range field, and one bad field
    // rejects the line. Extra keys are ignored, and the service and status texts are not compared
    // here; the collector decides whether the status is running.
    bool ok = read_string(fields, "service", &s.service) &&
              read_string(fields, "status", &s.status) &&
              read_bool(fields, "chain_connected", &s.chain_connected) &&
              read_string(fields, "chain_host", &s.chain_host) &&
              read_unsigned(fields, "chain_port", &s.chain_port) && s.chain_port <= 65535 &&
              read_bool(fields, "work_available", &s.work_available) &&
              read_unsigned(fields, "miners", &s.miners) &&
              read_unsigned(fields, "hashrate", &s.hashrate) &&
              read_string(fields, "job_id", &s.job_id) && is_hex64(s.job_id) &&
              read_string(fields, "base_id", &s.base_id) && is_hex64(s.base_id) &&
              read_string(fields, "target", &s.target) && is_hex64(s.target) &&
              read_unsigned(fields, "uptime_seconds", &s.uptime_seconds);
    if (!ok) return std::nullopt;
    return s;
}

std::optional<exporter_http_answer> exporter_parse_http(const std::string &answer) {
    // The answer must start like "HTTP/1.x NNN", with a space at index 8 and the code at 9 to 11.
    // The size test comes before the index so that these positions exist.
    std::size_t header_end = answer.find("\r\n\r\n");
    if (header_end == std::string::npos || answer.compare(0, 7, "HTTP/1.") != 0 ||
        answer.size() < 12 || answer[8] != ' ') {
        return std::nullopt;
    }
    int code = 0;
    for (std::size_t i = 9; i < 12; i++) {
        if (answer[i] < '0' || answer[i] > '9') return std::nullopt;
        code = code * 10 + (answer[i] - '0');
    }
    return exporter_http_answer{code, answer.substr(header_end + 4)};
}

std::optional<std::string> exporter_fetch(const std::string &host, std::uint16_t port,
                                          unsigned timeout_ms, std::string *error) {
    // Taken before the name lookup, so time spent resolving comes out of what is left for
    // connecting.
    int64_t deadline = socket_now_ms() + int64_t{timeout_ms};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    std::string port_text = std::to_string(port);
    int resolved = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list);
    if (resolved != 0) {
        *error = std::string("resolving ") + host + ": " + gai_strerror(resolved);
        return std::nullopt;
    }
    int fd = -1;
    // Tries the resolved addresses in order until one connects. They share the deadline, and if
    // none connects, error holds the reason of the last one tried.
    for (const addrinfo *ai = list; ai != nullptr && fd == -1; ai = ai->ai_next) {
        fd = connect_one(ai, deadline, error);
    }
    freeaddrinfo(list);
    if (fd == -1) return std::nullopt;
    fd_guard guard(fd);

    // HTTP/1.0 and Connection: close, so the answer ends with the connection.
    const std::string request = "GET /status HTTP/1.0\r\nHost: " + host +
                                "\r\nUser-Agent: vek-stratum-exporter\r\nConnection: close\r\n\r\n";
    switch (socket_send_within(fd, reinterpret_cast<const std::uint8_t *>(request.data()),
                               request.size(), deadline)) {
        case SocketOutcome::kData:
            break;
        case SocketOutcome::kWouldBlock:
            *error = "send timed out";
            return std::nullopt;
        case SocketOutcome::kPeerClosed:
        case SocketOutcome::kFailed:
            *error = errno_text("send", errno);
            return std::nullopt;
    }

    std::string answer;
    std::uint8_t buffer[4096];
    for (;;) {
        std::size_t n = 0;
        switch (socket_recv_within(fd, buffer, sizeof buffer, &n, deadline)) {
            case SocketOutcome::kData:
                answer.append(reinterpret_cast<const char *>(buffer), n);
                // Checked after appending, so at most 16384 + 4096 bytes are held before the
                // answer is refused.
                if (answer.size() > kMaxAnswerBytes) {
                    *error = "answer too large";
                    return std::nullopt;
                }
                break;
            // The close marks the end of an HTTP/1.0 answer, so this is the success path. A
            // cut-off or empty answer also comes out here and is left to the parsers to judge.
            case SocketOutcome::kPeerClosed:
                return answer;
            case SocketOutcome::kWouldBlock:
                *error = "no answer within " + std::to_string(timeout_ms) + " ms";
                return std::nullopt;
            case SocketOutcome::kFailed:
                *error = errno_text("recv", errno);
                return std::nullopt;
        }
    }
}
