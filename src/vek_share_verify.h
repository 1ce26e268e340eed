/* Share classification.
 *
 * The block id of a solution is the SHA-256 of the 189-byte preimage: the
 * domain tag "VEK-CHAIN:BLOCK:ID:1" with its zero byte, then the 168-byte
 * block header with the nonce (big-endian) at header bytes 152..159. A block
 * id meets a target when, read as a 256-bit big-endian number, it is less
 * than or equal to it. The share target is tested first. */
#ifndef VEK_SHARE_VERIFY_H
#define VEK_SHARE_VERIFY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEK_SHARE_REJECTED = 0,   /* unusable argument, or above the share target */
    VEK_SHARE_QUALIFYING = 1, /* meets the share target only */
    VEK_SHARE_BLOCK = 2       /* meets the chain target too */
};

/* Reads the first 168 bytes of block (never modified). block_id receives the
 * 32-byte block id only when the result is 1 or 2. Reentrant. */
int32_t vek_share_classify(const uint8_t *block, uint64_t block_length, uint64_t nonce,
                           const uint8_t *share_target, const uint8_t *chain_target,
                           uint8_t *block_id);

#ifdef __cplusplus
}
#endif

#endif
