// Chain RPC frames, node side: checking a request header and building the
// one response frame that answers it (kind 2, the request's method and id).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "devnode_chain.h"
#include "vek_layout.h"

struct devnode_request {
    uint16_t method;
    uint64_t id;
    const uint8_t *payload;  // inside the caller's frame buffer
    size_t payload_length;
};

// nullptr when the header is a well-formed request ("VEKC", version 2,
// kind 1, status 0, payload within the limit); else what is wrong with it.
[[nodiscard]] const char *devnode_rpc_check_header(const uint8_t header[kRpcHeaderSize]);

// Payload length announced by a header that passed the check.
[[nodiscard]] size_t devnode_rpc_payload_length(const uint8_t header[kRpcHeaderSize]);

// Reads a whole checked frame; the payload points into frame.
[[nodiscard]] devnode_request devnode_rpc_parse(const uint8_t *frame);

// Replaces out with the response frame. A forced status answers that status
// with an empty payload instead of serving the request. requests is the
// count the info reply reports. False when out cannot be allocated.
[[nodiscard]] bool devnode_rpc_answer(devnode_chain *chain, const devnode_request &request,
                                      unsigned forced_status, uint64_t requests,
                                      std::vector<uint8_t> *out);
