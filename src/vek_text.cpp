/*
 * Renders ids as lowercase hex and the clock as a UTC stamp; hex8 and hex32 only fix the byte
 * count and leave the work to hex_bytes.
 */
#include "vek_text.h"

#include <cstring>
#include <ctime>

void hex_bytes(char *out, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; i++) {
        out[2 * i] = kHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
    }
    out[2 * count] = '\0';
}

void hex8(char *out, const uint8_t *id) {
    hex_bytes(out, id, (kHex8TextSize - 1) / 2);
}

void hex32(char *out, const uint8_t *id) {
    hex_bytes(out, id, (kHex32TextSize - 1) / 2);
}

void log_timestamp(char out[kLogTimestampSize]) {
    static constexpr char kUnknown[] = "0000-00-00T00:00:00Z";
    // Written first, so that out still holds a terminated stamp when gmtime_r fails.
    std::memcpy(out, kUnknown, sizeof kUnknown);
    time_t now = std::time(nullptr);
    struct tm calendar;
    if (gmtime_r(&now, &calendar) != nullptr) {
        std::strftime(out, kLogTimestampSize, "%Y-%m-%dT%H:%M:%SZ", &calendar);
    }
}
