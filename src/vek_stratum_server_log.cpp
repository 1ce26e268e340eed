// The log: one timestamped line per event on standard output and in the log
// file, each flushed at once so the log is current even at an abrupt end.
// The file follows its path: rotation renames or removes it, and the next
// tick opens the path afresh.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "vek_stratum_server_internal.h"

static void write_line(FILE *stream, const char *timestamp, const char *format, va_list args) {
    std::fprintf(stream, "[%s] ", timestamp);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Every line the server writes fits; a longer one is written piece by piece.
static constexpr size_t kLineSize = 512;
// A message formatted beforehand, written as it is.
static constexpr const char *kPreformatted = "%.*s";

static void write_formatted(FILE *stream, const char *line, size_t length) {
    std::fwrite(line, 1, length, stream);
    std::fflush(stream);
}

// A whole line, formatted, to standard output and to the file when open.
static void write_both(FILE *file, const char *line, size_t length) {
    write_formatted(stdout, line, length);
    if (file != nullptr) write_formatted(file, line, length);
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
        log_line(server, kPreformatted, static_cast<int>(length), message);
        return;
    }
    std::memcpy(line + prefix, message, length);
    line[total - 1] = '\n';
    write_both(file, line, total);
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
        write_both(file, line, length);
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

// ---- following the path -----------------------------------------------------

// A path that cannot be opened is tried on every tick, but said on the first
// failure and then once a minute (240 ticks), so a full disk or a missing
// folder does not flood standard output or the journal.
static constexpr uint64_t kReopenWarnTicks = 240;

FILE *log_open() {
    return std::fopen(kLogPath, "a");
}

// True when path and the open stream name one file. A path that cannot be
// looked at (removed, say) names no file; an open stream that cannot be
// looked at is left as it is, since nothing better is known.
static bool path_names_stream(const char *path, FILE *stream) {
    struct stat open_file = {};
    if (fstat(fileno(stream), &open_file) == -1) return true;
    struct stat named = {};
    if (stat(path, &named) == -1) return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

void log_follow_path(vek_stratum_server *server) {
    if (server == nullptr || server->log_file == nullptr) return;
    if (path_names_stream(kLogPath, server->log_file)) return;
    FILE *fresh = log_open();
    if (fresh == nullptr) {
        int error = errno;
        // Lines go on into the old file meanwhile: kept rather than lost.
        // The warning goes to standard output only: the old file is no
        // longer where anyone looks for the log.
        if (server->log_reopen_failures % kReopenWarnTicks == 0)
            log_line(nullptr, kLineReopenFailed, kLogPath, error);
        server->log_reopen_failures++;
        return;
    }
    // Every line before this one is flushed into the old file already.
    std::fclose(server->log_file);
    server->log_file = fresh;
    server->log_reopen_failures = 0;
    log_line(server, kLineReopened, kLogPath);
}
