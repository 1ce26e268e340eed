/* Miner JOB frames and the share target rule.
 *
 * The share target is ten times the chain target, capped at 2^255 - 1
 * (0x7F followed by 31 bytes 0xFF). The JOB builder and share submission use
 * the one implementation here, so the target a miner is told and the target
 * its solution is measured against are the same bytes. */
#ifndef VEK_MINER_JOB_H
#define VEK_MINER_JOB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { VEK_JOB_FRAME_SIZE = 116 };

/* Fills the 116-byte JOB frame from a mining template (68-byte header and
 * block) and stores the block length (template_length - 68). Returns 1, or 0
 * with nothing written when a pointer is null or template_length lies
 * outside 236 to 4294967363. Reads template bytes 32..63 and 188..227 only. */
int32_t vek_miner_job_build(const uint8_t *template_bytes, uint64_t template_length, uint8_t *job,
                            uint32_t *block_length);

/* share_target = min(10 * chain_target, 2^255 - 1), both 32 bytes big-endian.
 * Never fails; null pointers do nothing. */
void vek_miner_job_share_target(const uint8_t *chain_target, uint8_t *share_target);

#ifdef __cplusplus
}
#endif

#endif
