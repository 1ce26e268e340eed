// What the fuzz targets share: the server record's one-time set-up, and the
// header of a chain node's response their exchange functions answer with.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vek_layout.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

// Initialises the server record on the first call of the process and returns
// true then; every later call returns false and changes nothing. The server
// logs to standard output, which is kept only when VEK_FUZZ_LOG is set.
inline bool fuzz_server_first_init(vek_stratum_server *server) {
    static bool done = false;
    if (done) return false;
    done = true;
    if (std::getenv("VEK_FUZZ_LOG") == nullptr &&
        std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
    vek_stratum_server_init(server);
    return true;
}

// Writes a response header: method, status, request id and payload length as
// given.
inline void fuzz_response_header(uint8_t *response, uint16_t method, uint16_t status,
                                 uint64_t request_id, size_t payload) {
    std::memcpy(response + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic);
    store_be16(response + kRpcVersionOffset, kRpcVersion);
    store_be16(response + kRpcKindOffset, kRpcKindResponse);
    store_be16(response + kRpcMethodOffset, method);
    store_be16(response + kRpcStatusOffset, status);
    store_be64(response + kRpcRequestIdOffset, request_id);
    store_be32(response + kRpcPayloadLengthOffset, static_cast<uint32_t>(payload));
}
