// Independent computations that integration tests compare the server with:
// the block id with OpenSSL's SHA-256 over a hand-built preimage, the share
// target with OpenSSL's big numbers, and the short hex of log lines. Nothing
// here uses the code under test.
//
// Block id preimage (189 bytes):
//   0 "VEK-CHAIN:BLOCK:ID:1" | 20 0x00 | 21 block header 0..151
//   173 nonce (8, big-endian) | 181 block header 160..167
#pragma once

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace vek_test {

// The block id of the block that starts at `block` (at least 168 bytes) with
// `nonce` in place.
inline std::array<std::uint8_t, 32> oracle_block_id(const std::uint8_t *block,
                                                    std::uint64_t nonce) {
    std::uint8_t preimage[189];
    std::memcpy(preimage, "VEK-CHAIN:BLOCK:ID:1", 20);
    preimage[20] = 0x00;
    std::memcpy(preimage + 21, block, 152);
    for (int i = 0; i < 8; i++) {
        preimage[173 + i] = static_cast<std::uint8_t>(nonce >> (56 - 8 * i));
    }
    std::memcpy(preimage + 181, block + 160, 8);
    std::array<std::uint8_t, 32> id{};
    SHA256(preimage, sizeof preimage, id.data());
    return id;
}

// min(10 * target, 2^255 - 1), as 32 big-endian bytes.
inline std::array<std::uint8_t, 32> oracle_share_target(const std::uint8_t *chain_target) {
    BIGNUM *value = BN_bin2bn(chain_target, 32, nullptr);
    BIGNUM *cap = BN_new();
    std::array<std::uint8_t, 32> out{};
    if (value != nullptr && cap != nullptr && BN_mul_word(value, 10) == 1 &&
        BN_set_bit(cap, 255) == 1 && BN_sub_word(cap, 1) == 1) {
        const BIGNUM *chosen = BN_cmp(value, cap) > 0 ? cap : value;
        if (BN_bn2binpad(chosen, out.data(), 32) != 32) {
            ADD_FAILURE() << "share target does not fit 32 bytes";
        }
    } else {
        ADD_FAILURE() << "OpenSSL big number arithmetic failed";
    }
    BN_free(cap);
    BN_free(value);
    return out;
}

// Lowercase hex of n bytes.
inline std::string oracle_hex(const std::uint8_t *p, std::size_t n) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(pair, sizeof pair, "%02x", p[i]);
        text += pair;
    }
    return text;
}

// Lowercase hex of the first 8 bytes, as log lines shorten ids.
inline std::string oracle_hex8(const std::uint8_t *id) {
    return oracle_hex(id, 8);
}

// A value of the telemetry status line as written between the colon and the
// next comma or brace (strings keep their quotation marks).
inline std::optional<std::string> status_line_field(const std::string &line,
                                                    const std::string &key) {
    std::string marker = "\"" + key + "\":";
    std::size_t at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    std::size_t end = line.find_first_of(",}", at);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at, end - at);
}

}  // namespace vek_test
