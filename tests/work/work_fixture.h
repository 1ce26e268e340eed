// Work-tracking tests reuse the miner-side fixture (sandboxed server, one
// scripted chain node, miners, JOB expectations) and add the block id,
// computed here with OpenSSL's SHA-256, to pick nonces that make a share or
// a whole block.
//
// Block id: SHA-256 of "VEK-CHAIN:BLOCK:ID:1", one zero byte, block bytes
// 0..151, the nonce (8 bytes, big-endian), block bytes 160..167.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <string>

#include "../miners/miners_fixture.h"

namespace vek_test {

constexpr std::uint16_t k_method_submit_work = 0x2003;
constexpr std::uint16_t k_method_submit_share = 0x2004;

inline id32 block_id(const bytes &tmpl, std::uint64_t nonce) {
    static const char tag[] = "VEK-CHAIN:BLOCK:ID:1";
    bytes preimage(tag, tag + 20);
    preimage.push_back(0x00);
    const std::uint8_t *block = &tmpl[68];
    preimage.insert(preimage.end(), block, block + 152);
    for (int shift = 56; shift >= 0; shift -= 8) {
        preimage.push_back(static_cast<std::uint8_t>(nonce >> shift));
    }
    preimage.insert(preimage.end(), block + 160, block + 168);
    id32 digest{};
    SHA256(preimage.data(), preimage.size(), digest.data());
    return digest;
}

// a <= b, both read as 256-bit big-endian numbers.
inline bool at_most(const id32 &a, const id32 &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) || a == b;
}

// The first nonce from 1 whose block id lies in (low, high].
inline std::uint64_t nonce_between(const bytes &tmpl, const id32 &low, const id32 &high) {
    for (std::uint64_t nonce = 1;; nonce++) {
        id32 id = block_id(tmpl, nonce);
        if (!at_most(id, low) && at_most(id, high)) {
            return nonce;
        }
    }
}

// The first nonce from 1 whose block id meets target.
inline std::uint64_t nonce_meeting(const bytes &tmpl, const id32 &target) {
    for (std::uint64_t nonce = 1;; nonce++) {
        if (at_most(block_id(tmpl, nonce), target)) {
            return nonce;
        }
    }
}

inline std::string work_line(const bytes &tmpl) {
    return "WORK new base=" + hex8_of(&tmpl[0]) + "... job=" + hex8_of(&tmpl[32]) +
           "... block=" + std::to_string(tmpl.size() - 68) + " bytes.";
}

inline std::string heartbeat_line(const bytes &tmpl, std::size_t clients) {
    return "HEARTBEAT running chain=connected work=active clients=" + std::to_string(clients) +
           " base=" + hex8_of(&tmpl[0]) + "... job=" + hex8_of(&tmpl[32]) + "....";
}

inline std::string chain_target_line(std::uint16_t port) {
    return "CHAIN target 127.0.0.1:" + std::to_string(port) + ".";
}

inline std::string chain_connected_line(std::uint16_t port) {
    return "CHAIN RPC connected 127.0.0.1:" + std::to_string(port) + ".";
}

}  // namespace vek_test
