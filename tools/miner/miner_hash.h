// Block id hashing for the miner: SHA-256 over the 189-byte preimage (domain
// tag, block header 0..151, nonce, header 160..167), organised so that a
// nonce costs two compressions instead of four.
//
// The padded preimage is four 64-byte blocks. The nonce sits at preimage
// bytes 173..180, inside the third block, so the state after the first two
// blocks (the midstate) is the same for every nonce of a job. A job prepares
// the midstate and the last two blocks once; each nonce then patches eight
// bytes of its own copy of those blocks and compresses them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_layout.h"
#include "vek_sha256.h"

// Preimage bytes 0..127 go into the midstate; the tail holds the rest of the
// padded message: preimage 128..188, the 0x80 terminator, zeros and the
// 64-bit bit length.
inline constexpr size_t kMinerMidstateBytes = 2 * kSha256BlockSize;
inline constexpr size_t kMinerTailBytes = 2 * kSha256BlockSize;
inline constexpr size_t kMinerPreimageNonceOffset = kBlockIdDomainSize + kBlockNonceOffset;  // 173
inline constexpr size_t kMinerTailNonceOffset = kMinerPreimageNonceOffset - kMinerMidstateBytes;

struct miner_midstate {
    uint32_t state[8];              // SHA-256 state after preimage bytes 0..127
    uint8_t tail[kMinerTailBytes];  // last two padded blocks; nonce bytes left zero
};

// A 256-bit big-endian target as eight 32-bit words, most significant first,
// so that it compares directly against a SHA-256 state.
struct miner_target {
    uint32_t words[8];
};

// Prepares the per-job constants from the first 168 bytes of a block. The
// compress function must give FIPS 180-4 results; any of vek_sha256.h's do.
void miner_midstate_prepare(miner_midstate *midstate, const uint8_t header[kBlockHeaderSize],
                            sha256_compress_fn compress);

// Writes a nonce into a tail copied from miner_midstate::tail.
void miner_tail_set_nonce(uint8_t tail[kMinerTailBytes], uint64_t nonce);

// Final SHA-256 state for the nonce already patched into tail. The state
// words are the block id, H0 first; sha256_state_bytes turns them into bytes.
void miner_hash_tail(const miner_midstate *midstate, const uint8_t tail[kMinerTailBytes],
                     sha256_compress_fn compress, uint32_t state[8]);

// The 32-byte block id of one nonce: the slow, self-contained path used for
// checks and tests; the mining loop uses miner_hash_tail directly.
void miner_block_id(const miner_midstate *midstate, uint64_t nonce, sha256_compress_fn compress,
                    uint8_t block_id[kIdSize]);

void miner_target_load(miner_target *target, const uint8_t bytes[kTargetSize]);

// True when the block id held in state is less than or equal to the target,
// both read as 256-bit big-endian numbers.
inline bool miner_state_meets(const uint32_t state[8], const miner_target &target) {
    for (int i = 0; i < 8; i++) {
        if (state[i] != target.words[i]) return state[i] < target.words[i];
    }
    return true;
}
