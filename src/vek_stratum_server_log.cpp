// The log: one timestamped line per event on standard output and in the log
// file, each flushed at once so the log is current even at an abrupt end.
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "vek_stratum_server_internal.h"

static constexpr size_t kTimestampSize = 32;

static void write_line(FILE *stream, const char *timestamp, const char *format, va_list args) {
    std::fprintf(stream, "[%s] ", timestamp);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void log_line(vek_stratum_server *server, const char *format, ...) {
    // One timestamp for both streams, even if the second changes meanwhile.
    char timestamp[kTimestampSize] = "0000-00-00T00:00:00Z";
    time_t now = std::time(nullptr);
    struct tm calendar;
    if (gmtime_r(&now, &calendar) != nullptr) {
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    }

    va_list args;
    va_start(args, format);
    va_list file_args;
    va_copy(file_args, args);
    write_line(stdout, timestamp, format, args);
    if (server != nullptr && server->log_file != nullptr) {
        write_line(server->log_file, timestamp, format, file_args);
    }
    va_end(file_args);
    va_end(args);
}

static void hex_bytes(char *out, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

void hex8(char *out, const uint8_t *id) { hex_bytes(out, id, (kHex8TextSize - 1) / 2); }

void hex32(char *out, const uint8_t *id) { hex_bytes(out, id, (kHex32TextSize - 1) / 2); }
