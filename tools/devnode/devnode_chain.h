// The devnode's chain: a tip, a height, the current job with its mining
// template, and the few jobs it replaced. It judges submitted shares and
// blocks with its own block id and target code, so a stratum server talking
// to it is checked rather than echoed. Every event it decides is logged here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "vek_layout.h"

// Block header as the devnode fills it. The fields the stratum system reads
// (magic, version, header_value, chain target, nonce) sit where every node
// puts them; the others are this node's own choice.
//
//   OFFSET  SIZE  DESCRIPTION
//        0     4  magic "VEKB"
//        4     2  version 3
//        6     2  zero
//        8    32  previous block id: the tip this block builds on
//       40    32  SHA-256 of the body, so a block's header commits to its body
//       72     8  header_value: the height this block will have
//       80     8  job time, unix seconds
//       88     8  job sequence number (1 for the first job)
//       96    24  zero
//      120    32  chain target
//      152     8  nonce, 0 in a template
//      160     8  zero
inline constexpr size_t kDevBlockPreviousOffset = 8;
inline constexpr size_t kDevBlockBodyDigestOffset = 40;
inline constexpr size_t kDevBlockTimeOffset = 80;
inline constexpr size_t kDevBlockSequenceOffset = 88;

// Info reply, 184 bytes.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    32  tip
//       32     8  height of the tip (0: genesis)
//       40    32  chain target
//       72    32  share target
//      104    32  current job_id
//      136     8  current job sequence
//      144     8  shares accepted
//      152     8  shares refused
//      160     8  blocks found
//      168     8  requests answered, this one included
//      176     8  start time, unix seconds
inline constexpr size_t kInfoTipOffset = 0;
inline constexpr size_t kInfoHeightOffset = 32;
inline constexpr size_t kInfoTargetOffset = 40;
inline constexpr size_t kInfoShareTargetOffset = 72;
inline constexpr size_t kInfoJobIdOffset = 104;
inline constexpr size_t kInfoJobSequenceOffset = 136;
inline constexpr size_t kInfoSharesAcceptedOffset = 144;
inline constexpr size_t kInfoSharesRefusedOffset = 152;
inline constexpr size_t kInfoBlocksFoundOffset = 160;
inline constexpr size_t kInfoRequestsOffset = 168;
inline constexpr size_t kInfoStartTimeOffset = 176;

// Submit-work reply of an accepted block, 80 bytes.
//
//   OFFSET  SIZE  DESCRIPTION
//        0    32  block id, now the tip
//       32    32  previous tip
//       64     8  new height
//       72     8  time of acceptance, unix seconds
inline constexpr size_t kWorkReplyTipOffset = 0;
inline constexpr size_t kWorkReplyPreviousOffset = 32;
inline constexpr size_t kWorkReplyHeightOffset = 64;
inline constexpr size_t kWorkReplyTimeOffset = 72;

// The status for a share already accepted (same job and nonce); the stratum
// system gives 8 no meaning of its own beyond dropping its work.
inline constexpr unsigned kDevnodeStatusDuplicate = 8;

// Jobs kept for shares: the current one and the three it replaced.
inline constexpr size_t kJobHistory = 4;

struct devnode_job {
    uint64_t sequence;  // 1 for the first job
    uint8_t job_id[kIdSize];
    uint8_t base_id[kIdSize];                   // the tip when the job was made
    uint8_t header[kBlockHeaderSize];           // as served, nonce 0
    size_t block_length;                        // header and body
    std::unordered_set<uint64_t> share_nonces;  // accepted shares of this job
};

struct devnode_chain {
    uint8_t tip[kIdSize];
    uint64_t height;                    // blocks found on top of genesis
    uint8_t target[kTargetSize];        // chain target
    uint8_t share_target[kTargetSize];  // min(10 * target, 2^255 - 1)
    size_t body_bytes;
    uint64_t served_sequence;             // last job logged as served
    std::vector<uint8_t> template_bytes;  // the current job's template payload
    std::deque<devnode_job> jobs;         // front: current; at most kJobHistory
    uint64_t shares_accepted;
    uint64_t shares_refused;
    uint64_t blocks_found;
    uint64_t started;      // unix seconds
    uint8_t run_salt[16];  // drawn at start: job ids of one run are no other run's
};

// Sets up genesis and the first job. False when the template cannot be
// allocated.
[[nodiscard]] bool devnode_chain_init(devnode_chain *chain, const uint8_t target[kTargetSize],
                                      size_t body_bytes);

// Replaces the current job with a new one on the same tip; reason goes to the
// log. False (and the chain unchanged) when the template cannot be allocated.
[[nodiscard]] bool devnode_chain_new_job(devnode_chain *chain, const char *reason);

// Sequence of the current job: it changes exactly when the template does.
[[nodiscard]] uint64_t devnode_chain_job_sequence(const devnode_chain *chain);

// The template payload to answer with; logs "served" once per job.
const std::vector<uint8_t> &devnode_chain_serve_template(devnode_chain *chain);

void devnode_chain_info(const devnode_chain *chain, uint64_t requests, uint8_t out[kInfoReplySize]);

// Each returns the status to answer with; on 0 the reply is filled
// (32 bytes: the share's block id; 80 bytes: the work reply above).
[[nodiscard]] unsigned devnode_chain_submit_share(devnode_chain *chain, const uint8_t *payload,
                                                  size_t length, uint8_t reply[kShareReplySize]);
[[nodiscard]] unsigned devnode_chain_submit_work(devnode_chain *chain, const uint8_t *payload,
                                                 size_t length, uint8_t reply[kWorkReplySize]);

// The block id of a header with nonce in its nonce field: SHA-256 of the
// domain tag and the 168-byte header.
void devnode_block_id(const uint8_t header[kBlockHeaderSize], uint64_t nonce, uint8_t id[kIdSize]);
