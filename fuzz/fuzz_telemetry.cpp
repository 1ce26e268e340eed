// The telemetry request: the fuzzed bytes are what a client sends to the
// status port, and the state the status line reports (the chain host above
// all, which comes from the configuration and is written into the JSON).
// The request goes through a real connection on a listener of the server's
// (a Unix socket in the abstract namespace, so nothing touches the network)
// and telemetry_service answers it as in the tick. The answer must be
// nothing, the exact 404, or a 200 whose Content-Length is its body and whose
// body is one line of JSON with every string properly escaped, the chain
// host reading back as configured.
//
// Input: [state] [host length, 2 bytes] [host] [hash rates, 8 bytes each]
//        [request ...]
//   state bit 0 work present; bit 1 chain connected; bit 2 no configuration;
//         bits 3-4 selected entry (of two); bits 5-6 miners with hash rates
// The body must also be valid UTF-8, whatever bytes the host holds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "vek_layout.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

namespace {

vek_stratum_server server;
sockaddr_un listen_address;
socklen_t listen_address_length;

constexpr char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr char kOkHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
constexpr char kOkTail[] = "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

void setup_once() {
    if (!fuzz_server_first_init(&server)) return;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd == -1) std::abort();
    std::memset(&listen_address, 0, sizeof listen_address);
    listen_address.sun_family = AF_UNIX;
    int name = std::snprintf(listen_address.sun_path + 1, sizeof listen_address.sun_path - 1,
                             "vek-fuzz-telemetry-%d", static_cast<int>(getpid()));
    listen_address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(name));
    if (bind(fd, reinterpret_cast<sockaddr *>(&listen_address), listen_address_length) == -1 ||
        listen(fd, 16) == -1) {
        std::abort();
    }
    server.telemetry_fd = fd;
}

bool valid_utf8(const uint8_t *p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        size_t extra = 0;
        uint32_t cp = 0;
        if (b < 0x80) {
            i++;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            cp = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            cp = b & 0x07;
        } else
            return false;
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads the JSON string that opens at body[at] (a quotation mark); returns
// the index after its closing mark and stores the decoded bytes (\u00XX as
// one byte). Aborts on a raw control byte or a bad escape.
size_t read_string(const std::string &body, size_t at, std::string *decoded) {
    if (body[at] != '"') std::abort();
    for (size_t i = at + 1; i < body.size(); i++) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '"') return i + 1;
        if (c < 0x20) std::abort();
        if (c != '\\') {
            decoded->push_back(static_cast<char>(c));
            continue;
        }
        if (++i >= body.size()) std::abort();
        char e = body[i];
        const char *simple = std::strchr("\"\\/bfnrt", e);
        if (simple != nullptr && e != '\0') {
            const char values[] = "\"\\/\b\f\n\r\t";
            decoded->push_back(values[simple - "\"\\/bfnrt"]);
            continue;
        }
        if (e != 'u' || i + 4 >= body.size()) std::abort();
        int v = 0;
        for (size_t k = 1; k <= 4; k++) {
            int h = hex_value(body[i + k]);
            if (h < 0) std::abort();
            v = v * 16 + h;
        }
        decoded->push_back(v < 0x100 ? static_cast<char>(v) : '?');
        i += 4;
    }
    std::abort();
}

// The body: one object on one line; every string well escaped; the host
// read back as configured (when it is valid UTF-8, which passes unchanged).
void check_body(const std::string &body, const std::string &host) {
    if (body.size() < 3 || body.front() != '{' || body.substr(body.size() - 2) != "}\n")
        std::abort();
    if (!valid_utf8(reinterpret_cast<const uint8_t *>(body.data()), body.size())) {
        std::abort();
    }
    std::string chain_host;
    bool host_seen = false;
    for (size_t i = 0; i + 1 < body.size();) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20) std::abort();
        if (c != '"') {
            i++;
            continue;
        }
        std::string key;
        i = read_string(body, i, &key);
        if (key == "chain_host" && body[i] == ':') {
            i = read_string(body, i + 1, &chain_host);
            host_seen = true;
        }
    }
    if (!host_seen) std::abort();
    if (valid_utf8(reinterpret_cast<const uint8_t *>(host.data()), host.size()) &&
        chain_host != host) {
        std::abort();
    }
}

void check_answer(const std::string &answer, const std::string &host) {
    if (answer.empty() || answer == kNotFound) return;
    if (answer.compare(0, sizeof kOkHead - 1, kOkHead) != 0) std::abort();
    size_t at = sizeof kOkHead - 1;
    size_t length = 0;
    size_t digits = 0;
    while (at < answer.size() && answer[at] >= '0' && answer[at] <= '9') {
        length = length * 10 + static_cast<size_t>(answer[at++] - '0');
        digits++;
    }
    if (digits == 0 || answer.compare(at, sizeof kOkTail - 1, kOkTail) != 0) std::abort();
    std::string body = answer.substr(at + sizeof kOkTail - 1);
    if (body.size() != length) std::abort();
    check_body(body, host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    setup_once();
    uint8_t state = data[0];
    size_t host_length = load_be16(data + 1) % 2048;
    data += 3;
    size -= 3;
    if (host_length > size) host_length = size;
    // A host holds no zero byte: the configuration text ends at one.
    std::string host(reinterpret_cast<const char *>(data), host_length);
    host = host.substr(0, host.find('\0'));
    if (host.empty()) host = "h";
    data += host_length;
    size -= host_length;

    vek_chain_server entries[2] = {{host.data(), 18444}, {const_cast<char *>("second"), 1}};
    server.config.servers = (state & 4) != 0 ? nullptr : entries;
    server.config.count = (state & 4) != 0 ? 0 : 2;
    server.chain_index = (state >> 3) & 3;
    server.work_available = state & 1;
    server.chain_connected = (state >> 1) & 1;
    std::memset(server.template_, 0x3C, kTemplateMinSize);
    server.template_length = (state & 1) != 0 ? kTemplateMinSize : 0;

    vek_stratum_client miners[3] = {};
    size_t miner_count = (state >> 5) & 3;
    server.clients = nullptr;
    for (size_t i = 0; i < miner_count && i < 3 && size >= 8; i++) {
        miners[i].fd = -1;
        miners[i].hashrate = load_be64(data);
        miners[i].next = server.clients;
        server.clients = &miners[i];
        data += 8;
        size -= 8;
    }
    server.client_count = miner_count;
    // The status line names the selected entry, or no host at all.
    std::string shown = server.config.count != 0 && server.chain_index < server.config.count
                            ? std::string(server.config.servers[server.chain_index].host)
                            : std::string();

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&listen_address), listen_address_length) == -1) {
        std::abort();
    }
    if (size > 0 && send(fd, data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) std::abort();
    // The end of the request is in the socket too, so the server never waits.
    shutdown(fd, SHUT_WR);
    telemetry_service(&server);

    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    check_answer(answer, shown);

    server.clients = nullptr;
    server.client_count = 0;
    server.config.servers = nullptr;
    server.config.count = 0;
    return 0;
}
