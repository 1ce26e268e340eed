// The miner's side of the miner frame protocol: building the three frames a
// miner sends (ADDRESS, SUBMIT, HASH_PROGRESS) and recognising the two it
// receives (JOB with its block, RESULT) in a stream of bytes. Layouts are
// those of vek_layout.h; nothing here does I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_layout.h"

// Blocks shorter than a header cannot be hashed; longer than the chain RPC
// can carry cannot be real.
inline constexpr uint32_t kMinerMinBlockLength = kBlockHeaderSize;
inline constexpr uint32_t kMinerMaxBlockLength = kBlockMaxSize;

enum class miner_scan {
    need_more,  // the bytes so far are a valid start; wait for more
    complete,   // a whole frame is at the front of the buffer
    invalid,    // the server broke the protocol; the connection is useless
};

struct miner_inbound {
    uint8_t type;  // kFrameTypeJob or kFrameTypeResult once complete
    size_t size;   // bytes of the whole frame, a JOB's block included
};

// A JOB frame decoded in place; block points into the scanned buffer.
struct miner_job_frame {
    uint8_t job_id[kIdSize];
    uint8_t share_target[kTargetSize];
    uint8_t chain_target[kTargetSize];
    uint64_t nonce;  // the template's nonce field, for reference only
    uint32_t block_length;
    const uint8_t *block;
};

// Looks at the front of a receive buffer. Decides as soon as the bytes allow:
// a bad header is invalid once its eight bytes are in, a JOB's block length
// once its 116 bytes are in.
[[nodiscard]] miner_scan miner_frame_scan(const uint8_t *data, size_t length, miner_inbound *frame);

// Both take a frame that miner_frame_scan reported complete with that type.
void miner_job_decode(const uint8_t *frame, miner_job_frame *job);
uint32_t miner_result_status(const uint8_t *frame);

// True for "vek0_" followed by 64 characters of 0-9 and a-f.
[[nodiscard]] bool miner_address_valid(const char *text, size_t length);

void miner_frame_address(uint8_t frame[kAddressFrameSize], const char address[kAddressSize]);
void miner_frame_submit(uint8_t frame[kSubmitFrameSize], const uint8_t job_id[kIdSize],
                        uint64_t nonce);
void miner_frame_progress(uint8_t frame[kHashProgressFrameSize], const uint8_t job_id[kIdSize],
                          uint64_t hashes, uint64_t elapsed_ms);
