/*
 * Splits the block id hash into a part done once per job and a part done per nonce.
 * miner_midstate_prepare builds the padded message and compresses its first half; miner_hash_tail
 * finishes from there with a tail that already carries the nonce. The prepared midstate is only
 * read afterwards, so each caller patches its own copy of the tail.
 */
#include "miner_hash.h"

#include <cstring>

#include "vek_wire.h"

namespace {

constexpr size_t kPreimageBytes = kBlockIdPreimageSize;                 // 189
constexpr size_t kPaddedBytes = kMinerMidstateBytes + kMinerTailBytes;  // 256
constexpr size_t kLengthOffset = kPaddedBytes - 8;
constexpr size_t kHeaderAfterNonce = kBlockNonceOffset + kBlockNonceSize;  // 160

static_assert(kPreimageBytes + 1 + 8 <= kPaddedBytes, "padding must fit in four blocks");
// 189 + 1 + 8 = 198 bytes: more than three blocks (192), within four (256).
static_assert(kPreimageBytes + 1 + 8 > kPaddedBytes - kSha256BlockSize,
              "the preimage must need all four blocks");
static_assert(kMinerPreimageNonceOffset >= kMinerMidstateBytes,
              "the nonce must lie after the midstate, or the midstate would depend on it");

}  // namespace

void miner_midstate_prepare(miner_midstate *midstate, const uint8_t header[kBlockHeaderSize],
                            sha256_compress_fn compress) {
    // The zeros serve as the padding and as the empty nonce field.
    uint8_t padded[kPaddedBytes] = {};
    std::memcpy(padded, kBlockIdDomain, kBlockIdDomainSize);
    std::memcpy(padded + kBlockIdDomainSize, header, kBlockNonceOffset);
    // Header bytes 160..167 land at 181..188, leaving 173..180 for the nonce.
    std::memcpy(padded + kMinerPreimageNonceOffset + kBlockNonceSize, header + kHeaderAfterNonce,
                kBlockHeaderSize - kHeaderAfterNonce);
    padded[kPreimageBytes] = 0x80;
    // 189 * 8 = 1512 bits, stored in the last eight bytes.
    store_be64(padded + kLengthOffset, static_cast<uint64_t>(kPreimageBytes) * 8);

    std::memcpy(midstate->state, kSha256Initial, sizeof(midstate->state));
    compress(midstate->state, padded, 2);
    std::memcpy(midstate->tail, padded + kMinerMidstateBytes, kMinerTailBytes);
}

void miner_tail_set_nonce(uint8_t tail[kMinerTailBytes], uint64_t nonce) {
    // Offset 173 - 128 = 45, so only the first tail block changes with the nonce.
    store_be64(tail + kMinerTailNonceOffset, nonce);
}

void miner_hash_tail(const miner_midstate *midstate, const uint8_t tail[kMinerTailBytes],
                     sha256_compress_fn compress, uint32_t state[8]) {
    // compress updates the state in place, so it works on a copy.
    std::memcpy(state, midstate->state, sizeof(midstate->state));
    compress(state, tail, 2);
}

void miner_block_id(const miner_midstate *midstate, uint64_t nonce, sha256_compress_fn compress,
                    uint8_t block_id[kIdSize]) {
    uint8_t tail[kMinerTailBytes];
    std::memcpy(tail, midstate->tail, kMinerTailBytes);
    miner_tail_set_nonce(tail, nonce);
    uint32_t state[8];
    miner_hash_tail(midstate, tail, compress, state);
    sha256_state_bytes(state, block_id);
}

void miner_target_load(miner_target *target, const uint8_t bytes[kTargetSize]) {
    for (int i = 0; i < 8; i++) target->words[i] = load_be32(bytes + 4 * i);
}
