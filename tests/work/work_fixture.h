// Work-tracking tests reuse the miner-connection fixture (sandboxed server,
// one scripted chain node, miners, JOB expectations) and pick nonces that
// make a share or a whole block with the shared oracle's block id.
#pragma once

#include <cstdint>
#include <string>

#include "../miner_connections/miners_fixture.h"

namespace vek_test {

// The first nonce from 1 whose block id lies in (low, high].
inline std::uint64_t nonce_between(const bytes &tmpl, const id32 &low, const id32 &high) {
    for (std::uint64_t nonce = 1;; nonce++) {
        id32 id = oracle_block_id(&tmpl[68], nonce);
        if (!oracle_meets(id, low) && oracle_meets(id, high)) {
            return nonce;
        }
    }
}

// The first nonce from 1 whose block id meets target.
inline std::uint64_t nonce_meeting(const bytes &tmpl, const id32 &target) {
    for (std::uint64_t nonce = 1;; nonce++) {
        if (oracle_meets(oracle_block_id(&tmpl[68], nonce), target)) {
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
