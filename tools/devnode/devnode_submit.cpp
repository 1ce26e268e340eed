// Judging submissions: a share (277 bytes: job, address, nonce, header) and a
// whole block (submit-work). Malformed payloads are refused before staleness
// is considered, and staleness before the proof, so the status names the
// first thing that is wrong.
#include <cctype>
#include <cstring>
#include <ctime>
#include <new>

#include "devnode_chain.h"
#include "devnode_log.h"
#include "devnode_target.h"
#include "vek_rpc_client.h"
#include "vek_sha256.h"
#include "vek_wire.h"

static constexpr size_t kAddressTextSize = kAddressSize + 1;

// A miner address: "vek0_" and 64 lowercase hex digits, no terminator.
static bool is_miner_address(const uint8_t *address) {
    if (std::memcmp(address, kAddressPrefix, kAddressPrefixSize) != 0) {
        return false;
    }
    for (size_t i = kAddressPrefixSize; i < kAddressSize; i++) {
        uint8_t c = address[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Blocks may also come from a stratum session, whose identity is "vek0_" and
// a zero-terminated text ending at the latest in the last byte.
static bool is_session_identity(const uint8_t *address) {
    return std::memcmp(address, kAddressPrefix, kAddressPrefixSize) == 0 &&
           address[kAddressSize - 1] == 0;
}

// Printable form of an address for the log: stops at a zero byte.
static void address_text(const uint8_t *address, char out[kAddressTextSize]) {
    size_t i = 0;
    for (; i < kAddressSize && address[i] != 0; i++) {
        out[i] = std::isprint(address[i]) ? static_cast<char>(address[i]) : '?';
    }
    out[i] = '\0';
}

static devnode_job *find_job(devnode_chain *chain, const uint8_t job_id[kIdSize]) {
    for (devnode_job &job : chain->jobs) {
        if (std::memcmp(job.job_id, job_id, kIdSize) == 0) {
            return &job;
        }
    }
    return nullptr;
}

static unsigned refuse_share(devnode_chain *chain, unsigned status, const uint8_t *payload,
                             const char *why) {
    chain->shares_refused++;
    char job_text[kHexShortTextSize];
    hex_short(job_text, payload + kShareJobIdOffset);
    devnode_log("SHARE refused status=%u job=%s... nonce=%llu: %s.", status, job_text,
                static_cast<unsigned long long>(load_be64(payload + kShareNonceOffset)), why);
    return status;
}

unsigned devnode_chain_submit_share(devnode_chain *chain, const uint8_t *payload, size_t length,
                                    uint8_t reply[kShareReplySize]) {
    if (length != kSharePayloadSize) {
        chain->shares_refused++;
        devnode_log("SHARE refused status=%u: payload of %zu bytes, not %zu.", VEK_RPC_INVALID,
                    length, kSharePayloadSize);
        return VEK_RPC_INVALID;
    }
    const uint8_t *address = payload + kShareAddressOffset;
    if (!is_miner_address(address)) {
        return refuse_share(chain, VEK_RPC_INVALID, payload,
                            "address is not vek0_ and 64 lowercase hex digits");
    }
    devnode_job *job = find_job(chain, payload + kShareJobIdOffset);
    if (job == nullptr) {
        return refuse_share(chain, VEK_RPC_STALE, payload, "job unknown or too old");
    }
    const uint8_t *header = payload + kShareHeaderOffset;
    if (std::memcmp(header, job->header, kBlockHeaderSize) != 0) {
        return refuse_share(chain, VEK_RPC_INVALID, payload, "block header differs from the job's");
    }
    uint64_t nonce = load_be64(payload + kShareNonceOffset);
    if (job->share_nonces.count(nonce) != 0) {
        return refuse_share(chain, kDevnodeStatusDuplicate, payload, "duplicate share");
    }
    uint8_t id[kIdSize];
    devnode_block_id(header, nonce, id);
    if (!devnode_meets_target(id, chain->share_target)) {
        return refuse_share(chain, VEK_RPC_ABOVE_TARGET, payload, "block id above share target");
    }
    try {
        job->share_nonces.insert(nonce);
    } catch (const std::bad_alloc &) {
        return refuse_share(chain, VEK_RPC_CAPACITY, payload, "no memory to record the share");
    }
    chain->shares_accepted++;
    std::memcpy(reply, id, kIdSize);

    char job_text[kHexShortTextSize];
    char id_text[kHexShortTextSize];
    char address_out[kAddressTextSize];
    hex_short(job_text, job->job_id);
    hex_short(id_text, id);
    address_text(address, address_out);
    devnode_log("SHARE accepted job=%s... nonce=%llu id=%s... address=%s.", job_text,
                static_cast<unsigned long long>(nonce), id_text, address_out);
    return VEK_RPC_OK;
}

static unsigned refuse_block(unsigned status, const char *why) {
    devnode_log("BLOCK refused status=%u: %s.", status, why);
    return status;
}

// The whole block must be the job's, except for the nonce the miner chose.
static unsigned check_block_is_the_jobs(const uint8_t *block, size_t block_length,
                                        const devnode_job &job) {
    if (block_length != job.block_length) {
        return refuse_block(VEK_RPC_INVALID, "block length differs from the job's");
    }
    if (std::memcmp(block, job.header, kBlockNonceOffset) != 0 ||
        std::memcmp(block + kBlockNonceOffset + kBlockNonceSize,
                    job.header + kBlockNonceOffset + kBlockNonceSize,
                    kBlockHeaderSize - kBlockNonceOffset - kBlockNonceSize) != 0) {
        return refuse_block(VEK_RPC_INVALID, "block header differs from the job's");
    }
    uint8_t body_digest[kSha256DigestSize];
    sha256_digest(block + kBlockHeaderSize, block_length - kBlockHeaderSize, body_digest);
    if (std::memcmp(body_digest, job.header + kDevBlockBodyDigestOffset, kSha256DigestSize) != 0) {
        return refuse_block(VEK_RPC_INVALID, "block body differs from the job's");
    }
    return VEK_RPC_OK;
}

// The checks a submit-work payload passes before its proof is looked at, in
// the order that makes the status name the first thing wrong: the payload's
// form, then staleness, then whether the block is the job's with only the
// nonce changed. On VEK_RPC_OK, *job_out is the block's job.
static unsigned check_work_payload(devnode_chain *chain, const uint8_t *payload, size_t length,
                                   const devnode_job **job_out) {
    if (length < kWorkBlockOffset + kBlockHeaderSize) {
        return refuse_block(VEK_RPC_INVALID, "payload too short for a block header");
    }
    size_t block_length = length - kWorkBlockOffset;
    if (load_be32(payload + kWorkBlockLengthOffset) != block_length) {
        return refuse_block(VEK_RPC_INVALID, "block_length disagrees with the payload length");
    }
    const uint8_t *address = payload + kWorkAddressOffset;
    if (!is_miner_address(address) && !is_session_identity(address)) {
        return refuse_block(VEK_RPC_INVALID,
                            "address is neither a miner address nor a session identity");
    }
    if (std::memcmp(payload + kWorkBaseIdOffset, chain->tip, kIdSize) != 0) {
        return refuse_block(VEK_RPC_STALE, "base_id is not the tip");
    }
    const devnode_job *job = find_job(chain, payload + kWorkJobIdOffset);
    if (job == nullptr || std::memcmp(job->base_id, chain->tip, kIdSize) != 0) {
        return refuse_block(VEK_RPC_STALE, "job unknown or too old");
    }
    unsigned status = check_block_is_the_jobs(payload + kWorkBlockOffset, block_length, *job);
    if (status == VEK_RPC_OK) *job_out = job;
    return status;
}

// The block becomes the new tip: the reply names it and its predecessor, and
// the next job builds on it.
static void add_block(devnode_chain *chain, const uint8_t id[kIdSize], const char *id_text,
                      uint64_t nonce, const uint8_t *address, uint8_t reply[kWorkReplySize]) {
    std::memset(reply, 0, kWorkReplySize);
    std::memcpy(reply + kWorkReplyTipOffset, id, kIdSize);
    std::memcpy(reply + kWorkReplyPreviousOffset, chain->tip, kIdSize);
    store_be64(reply + kWorkReplyHeightOffset, chain->height + 1);
    store_be64(reply + kWorkReplyTimeOffset, static_cast<uint64_t>(std::time(nullptr)));

    std::memcpy(chain->tip, id, kIdSize);
    chain->height++;
    chain->blocks_found++;
    char address_out[kAddressTextSize];
    address_text(address, address_out);
    devnode_log("BLOCK found height=%llu id=%s... nonce=%llu address=%s.",
                static_cast<unsigned long long>(chain->height), id_text,
                static_cast<unsigned long long>(nonce), address_out);
    if (!devnode_chain_new_job(chain, "block found")) {
        // The tip moved but the template still builds on the old one; every
        // submission on it is stale until serving a template makes the job.
        devnode_log("ERROR no memory for the next job; retrying when a template is asked for.");
    }
}

unsigned devnode_chain_submit_work(devnode_chain *chain, const uint8_t *payload, size_t length,
                                   uint8_t reply[kWorkReplySize]) {
    const devnode_job *job = nullptr;
    unsigned status = check_work_payload(chain, payload, length, &job);
    if (status != VEK_RPC_OK) return status;
    const uint8_t *block = payload + kWorkBlockOffset;
    uint64_t nonce = load_be64(block + kBlockNonceOffset);
    uint8_t id[kIdSize];
    devnode_block_id(block, nonce, id);
    char id_text[kHexShortTextSize];
    hex_short(id_text, id);
    if (!devnode_meets_target(id, chain->target)) {
        devnode_log("BLOCK refused status=%u nonce=%llu: block id %s... above chain target.",
                    VEK_RPC_ABOVE_TARGET, static_cast<unsigned long long>(nonce), id_text);
        return VEK_RPC_ABOVE_TARGET;
    }
    add_block(chain, id, id_text, nonce, payload + kWorkAddressOffset, reply);
    return VEK_RPC_OK;
}
