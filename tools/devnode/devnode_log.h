// The devnode's log: one line per event on standard output,
// "[YYYY-MM-DDTHH:MM:SSZ] TAG message.", flushed at once so a test or an
// operator following the output sees each event as it happens. Lines, and
// short and full hex ids, read exactly as the server's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_text.h"

// Text sizes of the hex forms, terminating zero included.
inline constexpr size_t kHexShortTextSize = kHex8TextSize;  // first 8 bytes of an id
inline constexpr size_t kHexIdTextSize = kHex32TextSize;    // a whole 32-byte id or target

void devnode_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lowercase hex of the first 8 bytes of id; log formats follow it with "...".
inline void hex_short(char out[kHexShortTextSize], const uint8_t *id) {
    hex8(out, id);
}

// Lowercase hex of all 32 bytes.
inline void hex_id(char out[kHexIdTextSize], const uint8_t *id) {
    hex32(out, id);
}
