// The devnode's log: one line per event on standard output,
// "[YYYY-MM-DDTHH:MM:SSZ] TAG message.", flushed at once so a test or an
// operator following the output sees each event as it happens.
#pragma once

#include <cstddef>
#include <cstdint>

// Text sizes of the hex forms, terminating zero included.
inline constexpr size_t kHexShortTextSize = 17;  // first 8 bytes of an id
inline constexpr size_t kHexIdTextSize = 65;     // a whole 32-byte id or target

void devnode_log(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Lowercase hex of the first 8 bytes of id; log formats follow it with "...".
void hex_short(char out[kHexShortTextSize], const uint8_t *id);

// Lowercase hex of all 32 bytes.
void hex_id(char out[kHexIdTextSize], const uint8_t *id);
