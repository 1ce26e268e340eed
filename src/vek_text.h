// Text forms shared by the server's log and the companion tools: lowercase
// hex of ids and the log's UTC timestamp.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr char kHexDigits[] = "0123456789abcdef";
// Text sizes, terminating zero included.
inline constexpr size_t kHex8TextSize = 17;   // the first 8 bytes of an id
inline constexpr size_t kHex32TextSize = 65;  // a whole 32-byte id or target
// "YYYY-MM-DDTHH:MM:SSZ" and its terminating zero, with room to spare.
inline constexpr size_t kLogTimestampSize = 32;

// Lowercase hex of count bytes; out holds at least 2 * count + 1 bytes.
void hex_bytes(char *out, const uint8_t *bytes, size_t count);
// Lowercase hex of the first 8 bytes of id; out holds at least 17 bytes.
void hex8(char *out, const uint8_t *id);
// Lowercase hex of all 32 bytes of id; out holds at least 65 bytes.
void hex32(char *out, const uint8_t *id);

// The current time as a log line starts it, "YYYY-MM-DDTHH:MM:SSZ" in UTC;
// "0000-00-00T00:00:00Z" when the clock cannot be read as a date.
void log_timestamp(char out[kLogTimestampSize]);
