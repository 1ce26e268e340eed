/*
 * Builds, scales, checks and parses 256-bit targets held as big-endian byte arrays. The functions
 * work on the caller's buffers alone and share no state. A target made from a difficulty or read
 * from hex can be checked for usability before a share target is derived from it.
 */
#include "devnode_target.h"

#include <cstring>

void devnode_target_from_difficulty(uint64_t hashes, uint8_t target[kTargetSize]) {
    if (hashes == 0) {
        hashes = 1;
    }
    // Schoolbook division of 2^256 - 1 (all 0xFF bytes) by a 64-bit divisor,
    // one byte at a time; the remainder stays below the divisor, so
    // remainder * 256 + 255 fits in 128 bits.
    unsigned __int128 remainder = 0;
    // Each quotient fits one byte, since value is at most 256 * hashes - 1. With hashes 2, byte 0
    // is 255 / 2 = 127 remainder 1, then 511 / 2 = 255 repeats: 7F FF ... FF.
    for (size_t i = 0; i < kTargetSize; i++) {
        unsigned __int128 value = remainder * 256 + 0xFF;
        target[i] = static_cast<uint8_t>(value / hashes);
        remainder = value % hashes;
    }
}

void devnode_share_target(const uint8_t chain_target[kTargetSize],
                          uint8_t share_target[kTargetSize]) {
    uint8_t product[kTargetSize];
    unsigned carry = 0;
    for (size_t i = kTargetSize; i-- > 0;) {
        unsigned value = chain_target[i] * 10u + carry;
        product[i] = static_cast<uint8_t>(value);
        carry = value >> 8;
    }
    // A carry or a set top bit means the product reached 2^255. A first byte of 0x0D gives at
    // least 130 and is capped; 0x0B gives at most 119 and is kept.
    if (carry != 0 || (product[0] & 0x80) != 0) {
        share_target[0] = 0x7F;
        std::memset(share_target + 1, 0xFF, kTargetSize - 1);
        return;
    }
    std::memcpy(share_target, product, kTargetSize);
}

bool devnode_meets_target(const uint8_t id[kIdSize], const uint8_t target[kTargetSize]) {
    // memcmp compares as unsigned bytes from byte 0: big-endian order.
    return std::memcmp(id, target, kTargetSize) <= 0;
}

bool devnode_target_usable(const uint8_t target[kTargetSize]) {
    if ((target[0] & 0x80) != 0) {
        return false;
    }
    for (size_t i = 0; i < kTargetSize; i++) {
        if (target[i] != 0) {
            return true;
        }
    }
    return false;
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool devnode_parse_target_hex(const char *text, uint8_t target[kTargetSize]) {
    if (text == nullptr || std::strlen(text) != 2 * kTargetSize) {
        return false;
    }
    // Decoded into a local buffer so that a bad digit halfway cannot leave target half written.
    uint8_t parsed[kTargetSize];
    for (size_t i = 0; i < kTargetSize; i++) {
        int high = hex_value(text[2 * i]);
        int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        parsed[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(target, parsed, kTargetSize);
    return true;
}
