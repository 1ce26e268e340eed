/*
 * Formats one line per call from printf-style arguments; the flush matters when stdout is a
 * buffered pipe or file.
 */
#include "devnode_log.h"

#include <cstdarg>
#include <cstdio>

void devnode_log(const char *format, ...) {
    char timestamp[kLogTimestampSize];
    log_timestamp(timestamp);
    va_list args;
    va_start(args, format);
    std::fprintf(stdout, "[%s] ", timestamp);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}
