// The log: one timestamped line per event on standard output and in the log
// file, each flushed at once so the log is current even at an abrupt end.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vek_stratum_server_internal.h"

static void write_line(FILE *stream, const char *timestamp, const char *format, va_list args) {
    std::fprintf(stream, "[%s] ", timestamp);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every line the server writes fits; a longer one is written piece by piece.
static constexpr size_t kLineSize = 512;

static void write_formatted(FILE *stream, const char *line, size_t length) {
    std::fwrite(line, 1, length, stream);
    std::fflush(stream);
}

// The timestamp of the current second, converted once per second: a JOB
// fan-out writes a line per miner, thousands within one second.
static void current_timestamp(char out[kLogTimestampSize]) {
    static time_t cached_second = -1;
    static char cached[kLogTimestampSize];
    time_t now = std::time(nullptr);
    if (now != cached_second) {
        log_timestamp(cached);
        cached_second = now;
    }
    std::memcpy(out, cached, kLogTimestampSize);
}

void log_message(vek_stratum_server *server, const char *message, size_t length) {
    char line[kLineSize];
    char timestamp[kLogTimestampSize];
    current_timestamp(timestamp);
    int prefix = std::snprintf(line, sizeof line, "[%s] ", timestamp);
    size_t total = static_cast<size_t>(prefix) + length + 1;
    FILE *file = server != nullptr ? server->log_file : nullptr;
    if (prefix < 0 || total > sizeof line) {
        log_line(server, "%.*s", static_cast<int>(length), message);
        return;
    }
    std::memcpy(line + prefix, message, length);
    line[total - 1] = '\n';
    write_formatted(stdout, line, total);
    if (file != nullptr) write_formatted(file, line, total);
}

void log_line(vek_stratum_server *server, const char *format, ...) {
    // One timestamp for both streams, even if the second changes meanwhile.
    char timestamp[kLogTimestampSize];
    current_timestamp(timestamp);
    FILE *file = server != nullptr ? server->log_file : nullptr;

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // Formatted once for both streams when it fits, which under a crowd of
    // miners is most of the log's cost after the writes themselves.
    char line[kLineSize];
    int prefix = std::snprintf(line, sizeof line, "[%s] ", timestamp);
    int message =
        std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(message);
    if (message >= 0 && length + 1 < sizeof line) {
        line[length++] = '\n';
        write_formatted(stdout, line, length);
        if (file != nullptr) write_formatted(file, line, length);
    } else {
        va_list file_args;
        va_copy(file_args, again);
        write_line(stdout, timestamp, format, again);
        if (file != nullptr) write_line(file, timestamp, format, file_args);
        va_end(file_args);
    }
    va_end(again);
    va_end(args);
}
