// JOB frames for miners and the share target rule.
#include "vek_miner_job.h"

#include <cstring>

#include "vek_layout.h"
#include "vek_wire.h"

static_assert(VEK_JOB_FRAME_SIZE == kJobFrameSize);

// template_length - kTemplateMinSize, with wrap-around, may be at most this:
// the block then holds a whole header and its length still fits the 32-bit
// block_length field (template lengths 236 to 4294967363). Lengths below
// 236 wrap to huge values, so one comparison refuses both ends.
static constexpr uint64_t kTemplateLengthSpan =
    UINT32_MAX + static_cast<uint64_t>(kTemplateHeaderSize) - kTemplateMinSize;
static_assert(kTemplateLengthSpan == 0xFFFFFF57);

// The capped share target, 2^255 - 1: the largest value with the top bit clear.
static constexpr uint8_t kShareTargetCapHead = 0x7F;
static constexpr uint8_t kShareTargetCapRest = 0xFF;

void vek_miner_job_share_target(const uint8_t *chain_target, uint8_t *share_target) {
    if (chain_target == nullptr || share_target == nullptr) return;

    // Ten times the target, least significant byte first; the carry stays
    // below ten. Formed locally so share_target may alias chain_target.
    uint8_t product[kTargetSize];
    unsigned carry = 0;
    for (size_t i = kTargetSize; i-- > 0;) {
        unsigned v = chain_target[i] * 10u + carry;
        product[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }

    if (carry != 0 || (product[0] & 0x80) != 0) {
        share_target[0] = kShareTargetCapHead;
        std::memset(share_target + 1, kShareTargetCapRest, kTargetSize - 1);
        return;
    }
    std::memcpy(share_target, product, kTargetSize);
}

int32_t vek_miner_job_build(const uint8_t *template_bytes, uint64_t template_length, uint8_t *job,
                            uint32_t *block_length) {
    if (template_bytes == nullptr || job == nullptr || block_length == nullptr ||
        template_length - kTemplateMinSize > kTemplateLengthSpan)
        return 0;
    // The header's own block_length field is not read: the template poll and
    // the RPC client have held the template to the template rule already.
    const TemplateView view = template_view(template_bytes, template_length);
    uint32_t length = static_cast<uint32_t>(view.block_length);

    std::memcpy(job + kFrameMagicOffset, kFrameMagic, sizeof kFrameMagic);
    job[kFrameVersionOffset] = kFrameVersion;
    job[kFrameTypeOffset] = kFrameTypeJob;
    store_be16(job + kFrameReservedOffset, 0);
    std::memcpy(job + kJobIdOffset, view.job_id, kIdSize);
    vek_miner_job_share_target(view.chain_target, job + kJobShareTargetOffset);
    std::memcpy(job + kJobChainTargetOffset, view.chain_target, kTargetSize);
    store_be32(job + kJobBlockLengthOffset, length);
    std::memcpy(job + kJobNonceOffset, view.block + kBlockNonceOffset, kBlockNonceSize);

    *block_length = length;
    return 1;
}
