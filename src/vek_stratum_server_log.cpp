// The log: one timestamped line per event on standard output and in the log
// file, each flushed at once so the log is current even at an abrupt end.
#include <cstdarg>
#include <cstdio>

#include "vek_stratum_server_internal.h"

static void write_line(FILE *stream, const char *timestamp, const char *format, va_list args) {
    std::fprintf(stream, "[%s] ", timestamp);
    std::vfprintf(stream, format, args);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void log_line(vek_stratum_server *server, const char *format, ...) {
    // One timestamp for both streams, even if the second changes meanwhile.
    char timestamp[kLogTimestampSize];
    log_timestamp(timestamp);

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
