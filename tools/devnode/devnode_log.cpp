#include "devnode_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

static constexpr size_t kTimestampSize = 32;
static constexpr char kHexDigits[] = "0123456789abcdef";

void devnode_log(const char *format, ...) {
    char timestamp[kTimestampSize] = "0000-00-00T00:00:00Z";
    time_t now = std::time(nullptr);
    struct tm calendar;
    if (gmtime_r(&now, &calendar) != nullptr) {
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    }
    va_list args;
    va_start(args, format);
    std::fprintf(stdout, "[%s] ", timestamp);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

static void hex_bytes(char *out, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

void hex_short(char out[kHexShortTextSize], const uint8_t *id) {
    hex_bytes(out, id, (kHexShortTextSize - 1) / 2);
}

void hex_id(char out[kHexIdTextSize], const uint8_t *id) {
    hex_bytes(out, id, (kHexIdTextSize - 1) / 2);
}
