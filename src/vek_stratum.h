/* Stratum session: a library-style interface for serving one miner.
 *
 * Order of use: vek_stratum_session_init, vek_stratum_subscribe (version 1)
 * and vek_stratum_register_identity (either order), fill a job with
 * vek_stratum_job_set or vek_stratum_job_refresh, then vek_stratum_submit
 * nonces; refresh the job when a submit answers VEK_STRATUM_STALE.
 *
 * The caller owns every record and table; nothing is allocated and no pointer
 * is kept. A job holds a 1 MiB block, and a refresh stages another 1 MiB on
 * the calling thread's stack: see docs/session.md for the stack it needs.
 * Every failure returns before any field changes, except that a submit that
 * reached the chain has recorded its nonce. */
#ifndef VEK_STRATUM_H
#define VEK_STRATUM_H

#include <stdint.h>

#include "vek_version.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    VEK_STRATUM_OK = 0,
    VEK_STRATUM_BAD_ARGUMENT = 1,        /* null pointer, or a needed chain operation missing */
    VEK_STRATUM_INVALID = 2,             /* bad identity, empty block, no identity on submit */
    VEK_STRATUM_UNSUPPORTED_VERSION = 3, /* subscription version other than 1 */
    VEK_STRATUM_CHAIN_ERROR = 5,         /* chain failure without a code of its own */
    VEK_STRATUM_NOT_READY = 6,           /* not subscribed, or the job is not valid */
    VEK_STRATUM_STALE = 7,               /* the job does not build on the chain tip */
    VEK_STRATUM_DUPLICATE = 8,           /* nonce already submitted on this session */
    VEK_STRATUM_ABOVE_TARGET = 9,        /* the chain found the proof above its target */
    VEK_STRATUM_CAPACITY = 10            /* block above 1 MiB, or 64 nonces already used */
};

enum {
    VEK_STRATUM_MAX_NONCES = 64,
    VEK_STRATUM_IDENTITY_SIZE = 69,
    VEK_STRATUM_BLOCK_CAPACITY = 1048576
};

typedef struct vek_stratum_session {
    void *caller_context;                        /* the caller's; read by no operation */
    uint64_t nonces[VEK_STRATUM_MAX_NONCES];     /* nonces submitted, in order */
    uint64_t nonce_count;                        /* entries used in nonces, 0 to 64 */
    uint8_t identity[VEK_STRATUM_IDENTITY_SIZE]; /* "vek0_", up to 63 more, zero at 68 */
    uint32_t identity_registered;                /* 1 once an identity was accepted */
    uint32_t subscribed;                         /* 1 once version 1 was subscribed */
} vek_stratum_session;

typedef struct vek_stratum_job {
    uint8_t base_id[32];                       /* chain tip the job builds on */
    uint8_t job_id[32];                        /* id of the job */
    uint8_t chain_target[32];                  /* block offset 120 */
    uint8_t block[VEK_STRATUM_BLOCK_CAPACITY]; /* the block; zero past block_length */
    uint64_t block_length;                     /* bytes of block in use, 1 to 1048576 */
    uint64_t header_value;                     /* block offset 72, big-endian */
    uint32_t valid;                            /* 1 from a set or refresh until invalidated */
} vek_stratum_job;

/* The chain operations a session uses. Each returns a signed status, 0 on
 * success. The template slot is named template_ because "template" is
 * reserved in C++. */
typedef struct vek_chain_ops {
    void *context; /* passed unchanged as the first argument of each operation */
    /* Writes the 32-byte id of the current chain tip. */
    int32_t (*tip)(void *context, uint8_t *tip_id);
    /* Fetches a mining template; returns 10 when the block exceeds block_capacity. */
    int32_t (*template_)(void *context, uint8_t *base_id, uint8_t *job_id, uint8_t *chain_target,
                         uint64_t *header_value, uint8_t *block, uint64_t block_capacity,
                         uint64_t *block_length);
    /* Submits the block with the nonce: 0 taken, 7 stale, 9 above target. */
    int32_t (*submit)(void *context, const uint8_t *base_id, const uint8_t *job_id,
                      const uint8_t *block, uint64_t block_length, const uint8_t *identity,
                      uint64_t nonce);
} vek_chain_ops;

void vek_stratum_session_init(vek_stratum_session *session, void *caller_context);
int32_t vek_stratum_subscribe(vek_stratum_session *session, uint16_t version);
int32_t vek_stratum_register_identity(vek_stratum_session *session, const uint8_t *identity);
int32_t vek_stratum_job_set(vek_stratum_job *job, const uint8_t *base_id, const uint8_t *job_id,
                            const uint8_t *chain_target, uint64_t header_value,
                            const uint8_t *block, uint64_t block_length);
int32_t vek_stratum_job_refresh(vek_stratum_job *job, const vek_chain_ops *ops);
void vek_stratum_job_invalidate(vek_stratum_job *job);
int32_t vek_stratum_submit(vek_stratum_session *session, const vek_stratum_job *job, uint64_t nonce,
                           const vek_chain_ops *ops);

#ifdef __cplusplus
}
#endif

#endif
