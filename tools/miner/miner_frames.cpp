/*
 * Builds outgoing frames in buffers the caller supplies and finds incoming ones at the front of a
 * byte stream. A receiver scans first and decodes only what the scan reports complete, because the
 * decoders do no length checks of their own. Integers go through the big-endian load and store
 * helpers, whatever the host's byte order.
 */
#include "miner_frames.h"

#include <cstring>

#include "vek_wire.h"

namespace {

// Writes each header field, reserved bytes included, so the caller's buffer may start
// uninitialised.
void write_header(uint8_t *frame, uint8_t type) {
    std::memcpy(frame + kFrameMagicOffset, kFrameMagic, sizeof(kFrameMagic));
    frame[kFrameVersionOffset] = kFrameVersion;
    frame[kFrameTypeOffset] = type;
    frame[kFrameReservedOffset] = 0;
    frame[kFrameReservedOffset + 1] = 0;
}

// Leaves the type byte unchecked; miner_frame_scan's switch rejects unknown types.
bool header_valid(const uint8_t *frame) {
    return std::memcmp(frame + kFrameMagicOffset, kFrameMagic, sizeof(kFrameMagic)) == 0 &&
           frame[kFrameVersionOffset] == kFrameVersion && frame[kFrameReservedOffset] == 0 &&
           frame[kFrameReservedOffset + 1] == 0;
}

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

}  // namespace

// Fills in frame only when it returns complete.
miner_scan miner_frame_scan(const uint8_t *data, size_t length, miner_inbound *frame) {
    if (length < kFrameHeaderSize) return miner_scan::need_more;
    if (!header_valid(data)) return miner_scan::invalid;
    uint8_t type = data[kFrameTypeOffset];
    size_t size = 0;
    switch (type) {
        case kFrameTypeResult:
            size = kResultFrameSize;
            break;
        case kFrameTypeJob: {
            // The block length lies in the fixed part, so that part must have arrived before it is
            // read.
            if (length < kJobFrameSize) return miner_scan::need_more;
            uint32_t block_length = load_be32(data + kJobBlockLengthOffset);
            // Checked before waiting for the block, so a bad length cannot make the caller buffer
            // towards a frame that will not be accepted. The lower bound also lets start_job copy
            // a whole block header without a check. The smallest block, 168 bytes, gives a frame
            // of 116 + 168 = 284 bytes.
            if (block_length < kMinerMinBlockLength || block_length > kMinerMaxBlockLength) {
                return miner_scan::invalid;
            }
            size = kJobFrameSize + block_length;
            break;
        }
        default:
            // SUBMIT, HASH_PROGRESS and ADDRESS only ever travel towards
            // the server; anything else is not a frame at all.
            return miner_scan::invalid;
    }
    if (length < size) return miner_scan::need_more;
    frame->type = type;
    frame->size = size;
    return miner_scan::complete;
}

void miner_job_decode(const uint8_t *frame, miner_job_frame *job) {
    std::memcpy(job->job_id, frame + kJobIdOffset, kIdSize);
    std::memcpy(job->share_target, frame + kJobShareTargetOffset, kTargetSize);
    std::memcpy(job->chain_target, frame + kJobChainTargetOffset, kTargetSize);
    job->block_length = load_be32(frame + kJobBlockLengthOffset);
    job->nonce = load_be64(frame + kJobNonceOffset);
    // Not a copy: the pointer holds only until the receive buffer is moved, resized or
    // overwritten.
    job->block = frame + kJobFrameSize;
}

uint32_t miner_result_status(const uint8_t *frame) {
    return load_be32(frame + kResultStatusOffset);
}

bool miner_address_valid(const char *text, size_t length) {
    // Must come first, as the comparison and the loop below read kAddressSize characters
    // unchecked.
    if (length != kAddressSize) return false;
    if (std::memcmp(text, kAddressPrefix, kAddressPrefixSize) != 0) return false;
    for (size_t i = kAddressPrefixSize; i < kAddressSize; i++) {
        if (!is_lower_hex(text[i])) return false;
    }
    return true;
}

// Copies exactly kAddressSize characters without a terminator, so the address must have that
// length already.
void miner_frame_address(uint8_t frame[kAddressFrameSize], const char address[kAddressSize]) {
    write_header(frame, kFrameTypeAddress);
    std::memcpy(frame + kAddressFrameAddressOffset, address, kAddressSize);
}

void miner_frame_submit(uint8_t frame[kSubmitFrameSize], const uint8_t job_id[kIdSize],
                        uint64_t nonce) {
    write_header(frame, kFrameTypeSubmit);
    std::memcpy(frame + kSubmitJobIdOffset, job_id, kIdSize);
    store_be64(frame + kSubmitNonceOffset, nonce);
}

void miner_frame_progress(uint8_t frame[kHashProgressFrameSize], const uint8_t job_id[kIdSize],
                          uint64_t hashes, uint64_t elapsed_ms) {
    write_header(frame, kFrameTypeHashProgress);
    std::memcpy(frame + kHashProgressJobIdOffset, job_id, kIdSize);
    store_be64(frame + kHashProgressHashesOffset, hashes);
    store_be64(frame + kHashProgressElapsedOffset, elapsed_ms);
}
