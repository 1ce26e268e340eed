// The independent reference for the miner tests: the block id preimage laid
// out by hand with literal offsets and hashed with OpenSSL, and target
// comparison as plain byte order.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace miner_test {

using bytes32 = std::array<uint8_t, 32>;
using header168 = std::array<uint8_t, 168>;

// 0..20 tag and zero byte, 21..172 header 0..151, 173..180 nonce big-endian,
// 181..188 header 160..167.
inline std::array<uint8_t, 189> preimage(const header168 &header, uint64_t nonce) {
    std::array<uint8_t, 189> p{};
    static const char kTag[] = "VEK-CHAIN:BLOCK:ID:1";  // 20 characters and the zero byte
    std::memcpy(p.data(), kTag, 21);
    std::memcpy(p.data() + 21, header.data(), 152);
    for (int i = 0; i < 8; i++) p[173 + i] = static_cast<uint8_t>(nonce >> (56 - 8 * i));
    std::memcpy(p.data() + 181, header.data() + 160, 8);
    return p;
}

inline bytes32 block_id(const header168 &header, uint64_t nonce) {
    std::array<uint8_t, 189> p = preimage(header, nonce);
    bytes32 id{};
    SHA256(p.data(), p.size(), id.data());
    return id;
}

// Big-endian 256-bit comparison is byte-wise lexicographic on unsigned bytes.
inline bool meets(const bytes32 &id, const bytes32 &target) {
    return std::memcmp(id.data(), target.data(), 32) <= 0;
}

inline uint64_t read_be64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

}  // namespace miner_test
