// The node writes its lines, and its short and full hex ids, exactly as the
// server does: through the server's log writer with no log file.
#include "devnode_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "vek_stratum_server_internal.h"

static_assert(kHexShortTextSize == kHex8TextSize && kHexIdTextSize == kHex32TextSize);

void devnode_log(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string message(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) std::vsnprintf(message.data(), message.size() + 1, format, args);
    va_end(args);
    log_line(nullptr, "%s", message.c_str());
}

void hex_short(char out[kHexShortTextSize], const uint8_t *id) { hex8(out, id); }

void hex_id(char out[kHexIdTextSize], const uint8_t *id) { hex32(out, id); }
