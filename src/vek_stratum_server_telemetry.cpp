// Telemetry: "GET /status" (or "GET /") on the telemetry port answers one
// line of JSON about the server; anything else gets an empty 404. At most one
// connection is served per tick, and serving never changes the server.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>

#include "vek_layout.h"
#include "vek_stratum_server_internal.h"

static constexpr size_t kRequestSize = 512;
static constexpr size_t kStatusLineSize = 1024;
static constexpr size_t kResponseSize = 1400;
// A client that connected but has not sent its request yet may hold up the
// tick by this much, no more; it is then closed unanswered.
static constexpr int kRequestWaitMs = 5;

static constexpr char kStatusPrefix[] = "GET /status ";
static constexpr char kRootPrefix[] = "GET / ";
static constexpr char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static constexpr char kStatusFormat[] =
    "{\"service\":\"VEK-Stratum\",\"status\":\"running\",\"chain_connected\":%s,"
    "\"chain_host\":\"%s\",\"chain_port\":%u,\"work_available\":%s,\"miners\":%zu,"
    "\"hashrate\":%llu,\"job_id\":\"%s\",\"base_id\":\"%s\",\"target\":\"%s\","
    "\"uptime_seconds\":%llu}\n";
static constexpr char kResponseFormat[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
    "Cache-Control: no-store\r\nConnection: close\r\n\r\n%s";

static bool starts_with(const char *text, size_t length, const char *prefix) {
    size_t prefix_length = std::strlen(prefix);
    return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Length of the well-formed UTF-8 sequence at p (1 to 4 bytes; no overlong
// forms, surrogates or code points above U+10FFFF), or 0 when the byte at p
// does not start one. p is zero-terminated, so no read runs past the end.
static size_t utf8_sequence(const unsigned char *p) {
    if (p[0] < 0x80) return 1;
    size_t length;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xbf;
    if (p[0] >= 0xc2 && p[0] <= 0xdf) {
        length = 2;
    } else if (p[0] >= 0xe0 && p[0] <= 0xef) {
        length = 3;
        if (p[0] == 0xe0) low = 0xa0;   // overlong
        if (p[0] == 0xed) high = 0x9f;  // surrogates
    } else if (p[0] >= 0xf0 && p[0] <= 0xf4) {
        length = 4;
        if (p[0] == 0xf0) low = 0x90;   // overlong
        if (p[0] == 0xf4) high = 0x8f;  // above U+10FFFF
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    for (size_t i = 2; i < length; i++) {
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    }
    return length;
}

// The replacement character U+FFFD, written as an escape so that the line
// stays plain ASCII around the host.
static constexpr char kReplacement[] = "\\ufffd";

// Writes host as the inside of a JSON string: quotation marks, backslashes
// and control characters escaped, well-formed UTF-8 as configured, and each
// byte that is not part of well-formed UTF-8 replaced by U+FFFD, so strict
// JSON readers take the line whatever bytes the host holds. False when it
// does not fit out.
static bool json_escape(char *out, size_t capacity, const char *host) {
    size_t used = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(host);
    while (*p != 0) {
        char escaped[sizeof kReplacement];
        const char *piece = escaped;
        size_t n = 0;
        size_t consumed = 1;
        if (*p == '"' || *p == '\\') {
            escaped[n++] = '\\';
            escaped[n++] = static_cast<char>(*p);
        } else if (*p < 0x20) {
            const char prefix[] = "\\u00";
            std::memcpy(escaped, prefix, 4);
            n = 4;
            escaped[n++] = kHexDigits[*p >> 4];
            escaped[n++] = kHexDigits[*p & 0x0f];
        } else if ((consumed = utf8_sequence(p)) == 0) {
            piece = kReplacement;
            n = sizeof kReplacement - 1;
            consumed = 1;
        } else {
            piece = reinterpret_cast<const char *>(p);
            n = consumed;
        }
        if (used + n >= capacity) return false;
        std::memcpy(out + used, piece, n);
        used += n;
        p += consumed;
    }
    out[used] = '\0';
    return true;
}

static uint64_t total_hashrate(const vek_stratum_server *server) {
    uint64_t sum = 0;
    for (const vek_stratum_client *c = server->clients; c != nullptr; c = c->next) {
        if (c->hashrate > UINT64_MAX - sum) return UINT64_MAX;
        sum += c->hashrate;
    }
    return sum;
}

static uint64_t uptime_seconds(const vek_stratum_server *server) {
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (server->started_at == 0 || server->started_at > now) return 0;
    return static_cast<uint64_t>(now - server->started_at);
}

// Formats the status line; its length, or -1 when it does not fit.
static int format_status(const vek_stratum_server *server, char *line) {
    char job_text[kHex32TextSize];
    char base_text[kHex32TextSize];
    char target_text[kHex32TextSize];
    char *texts[] = {job_text, base_text, target_text};
    for (char *text : texts) {
        std::memset(text, '0', kHex32TextSize - 1);
        text[kHex32TextSize - 1] = '\0';
    }
    if (server->work_available) {
        hex32(job_text, server->job_id);
        hex32(base_text, server->base_id);
        // The stored bytes need only reach the chain target.
        const TemplateView view = template_view(server->template_, server->template_length);
        if (view.chain_target != nullptr) hex32(target_text, view.chain_target);
    }

    const char *host = "";
    unsigned port = 0;
    const vek_chain_server *chain = selected_chain_server(server);
    if (chain != nullptr) {
        host = chain->host;
        port = chain->port;
    }
    char host_text[kStatusLineSize];
    if (!json_escape(host_text, sizeof host_text, host)) return -1;

    int length = std::snprintf(
        line, kStatusLineSize, kStatusFormat, server->chain_connected ? "true" : "false", host_text,
        port, server->work_available ? "true" : "false", static_cast<size_t>(server->client_count),
        static_cast<unsigned long long>(total_hashrate(server)), job_text, base_text, target_text,
        static_cast<unsigned long long>(uptime_seconds(server)));
    if (length < 0 || static_cast<size_t>(length) >= kStatusLineSize) return -1;
    return length;
}

static void answer(const vek_stratum_server *server, int64_t fd) {
    char request[kRequestSize];
    struct pollfd ready = {static_cast<int>(fd), POLLIN, 0};
    if (poll(&ready, 1, kRequestWaitMs) != 1) return;
    size_t got = 0;
    if (recv_some(fd, reinterpret_cast<uint8_t *>(request), kRequestSize - 1, &got) !=
        RecvOutcome::kData) {
        return;
    }
    request[got] = '\0';

    if (!starts_with(request, got, kStatusPrefix) && !starts_with(request, got, kRootPrefix)) {
        (void)send_all(fd, reinterpret_cast<const uint8_t *>(kNotFound), sizeof kNotFound - 1);
        return;
    }
    char line[kStatusLineSize];
    int line_length = format_status(server, line);
    if (line_length < 0) return;
    char response[kResponseSize];
    int response_length =
        std::snprintf(response, sizeof response, kResponseFormat, line_length, line);
    if (response_length < 0 || static_cast<size_t>(response_length) >= sizeof response) return;
    (void)send_all(fd, reinterpret_cast<const uint8_t *>(response),
                   static_cast<size_t>(response_length));
}

void telemetry_service(vek_stratum_server *server) {
    int64_t fd = accept4(static_cast<int>(server->telemetry_fd), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            log_line(server, kLineTelemetryAcceptFailed, errno);
        }
        return;
    }
    answer(server, fd);
    close_fd(&fd);
}
