// Share classification: the block id of a solution and its place against the
// share and chain targets.
#include "vek_share_verify.h"

#include <cstring>

#include "vek_layout.h"
#include "vek_sha256.h"
#include "vek_wire.h"

static_assert(kSha256DigestSize == kIdSize && kIdSize == kTargetSize);

// The preimage is always 189 bytes, so its SHA-256 padding is fixed and is
// laid out here once, in the same buffer: the four blocks then go through
// one compression call with nothing copied a second time.
//
//   OFFSET  SIZE  DESCRIPTION
//        0   189  the block id preimage (layout in vek_layout.h)
//      189     1  0x80, the end-of-message marker
//      190    58  zero
//      248     8  message length in bits, 1512
static constexpr size_t kLengthFieldSize = 8;
static constexpr size_t kPaddedBlocks =
    (kBlockIdPreimageSize + 1 + kLengthFieldSize + kSha256BlockSize - 1) / kSha256BlockSize;
static constexpr size_t kPaddedSize = kPaddedBlocks * kSha256BlockSize;
static constexpr size_t kLengthFieldOffset = kPaddedSize - kLengthFieldSize;
static constexpr uint8_t kEndMarker = 0x80;
static_assert(kPaddedBlocks == 4, "one classification costs four compressions");

// True when id, read as a 256-bit big-endian number, is greater than target.
// Bytes are compared as unsigned values: a signed compare would let an id
// starting with 0x80 meet a target starting with 0x7F.
static bool exceeds(const uint8_t *id, const uint8_t *target) {
    for (size_t i = 0; i < kIdSize; ++i) {
        if (id[i] != target[i]) return id[i] > target[i];
    }
    return false;
}

int32_t vek_share_classify(const uint8_t *block, uint64_t block_length, uint64_t nonce,
                           const uint8_t *share_target, const uint8_t *chain_target,
                           uint8_t *block_id) {
    if (block == nullptr || share_target == nullptr || chain_target == nullptr ||
        block_id == nullptr || block_length < kBlockHeaderSize)
        return VEK_SHARE_REJECTED;

    // The header copy sits right behind the domain tag; the caller's block is
    // only read.
    alignas(16) uint8_t message[kPaddedSize] = {};
    std::memcpy(message, kBlockIdDomain, kBlockIdDomainSize);
    uint8_t *header = message + kBlockIdDomainSize;
    std::memcpy(header, block, kBlockHeaderSize);
    store_be64(header + kBlockNonceOffset, nonce);
    message[kBlockIdPreimageSize] = kEndMarker;
    store_be64(message + kLengthFieldOffset, uint64_t{kBlockIdPreimageSize} * 8);

    uint32_t state[8];
    std::memcpy(state, kSha256Initial, sizeof state);
    sha256_compress_best()(state, message, kPaddedBlocks);
    uint8_t id[kIdSize];
    sha256_state_bytes(state, id);

    if (exceeds(id, share_target)) return VEK_SHARE_REJECTED;
    // Judged before block_id is written, in case the caller's output buffer
    // is the chain target it passed.
    int32_t verdict = exceeds(id, chain_target) ? VEK_SHARE_QUALIFYING : VEK_SHARE_BLOCK;
    std::memcpy(block_id, id, kIdSize);
    return verdict;
}
