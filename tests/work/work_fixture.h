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

// a <= b, both read as 256-bit big-endian numbers.
inline bool at_most(const id32 &a, const id32 &b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) || a == b;
}

// The first nonce from 1 whose block id lies in (low, high].
inline std::uint64_t nonce_between(const bytes &tmpl, const id32 &low, const id32 &high) {
    for (std::uint64_t nonce = 1;; nonce++) {
        id32 id = oracle_block_id(&tmpl[68], nonce);
        if (!at_most(id, low) && at_most(id, high)) {
            return nonce;
        }
    }
}

// The first nonce from 1 whose block id meets target.
inline std::uint64_t nonce_meeting(const bytes &tmpl, const id32 &target) {
    for (std::uint64_t nonce = 1;; nonce++) {
        if (at_most(oracle_block_id(&tmpl[68], nonce), target)) {
            return nonce;
        }
    }
}

inline std::string heartbeat_line(const bytes &tmpl, std::size_t clients) {
    return "HEARTBEAT running chain=connected work=active clients=" + std::to_string(clients) +
           " base=" + oracle_hex8(&tmpl[0]) + "... job=" + oracle_hex8(&tmpl[32]) + "....";
}

inline std::string chain_target_line(std::uint16_t port) {
    return "CHAIN target 127.0.0.1:" + std::to_string(port) + ".";
}

inline std::string chain_connected_line(std::uint16_t port) {
    return "CHAIN RPC connected 127.0.0.1:" + std::to_string(port) + ".";
}

}  // namespace vek_test
