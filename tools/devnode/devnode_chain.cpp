// Chain state and jobs: genesis, making a job and its template, the info
// reply, and the block id every judgement rests on.
#include "devnode_chain.h"

#include <cstring>
#include <ctime>
#include <new>
#include <sys/random.h>
#include <unistd.h>

#include "devnode_log.h"
#include "devnode_target.h"
#include "vek_sha256.h"
#include "vek_wire.h"

// The genesis tip is the digest of this text, so no template ever carries an
// all-zero base_id that a careless reader could mistake for "no id".
static constexpr char kGenesisSeed[] = "vek-devnode genesis";

void devnode_block_id(const uint8_t header[kBlockHeaderSize], uint64_t nonce, uint8_t id[kIdSize]) {
    uint8_t preimage[kBlockIdPreimageSize];
    std::memcpy(preimage, kBlockIdDomain, kBlockIdDomainSize);
    std::memcpy(preimage + kBlockIdDomainSize, header, kBlockHeaderSize);
    store_be64(preimage + kBlockIdDomainSize + kBlockNonceOffset, nonce);
    sha256_digest(preimage, sizeof preimage, id);
}

// job_id = SHA-256(tip, height, sequence, run salt): distinct for every job
// of a run, and of every run. A node restarted with other settings (another
// target, say) starts again from genesis; were its job ids those of the run
// before, a server would take its templates for the work it already handed
// out, and judge its miners' proofs against bytes they never saw.
static void make_job_id(const devnode_chain *chain, uint64_t sequence, uint8_t out[kIdSize]) {
    uint8_t input[kIdSize + 16 + sizeof chain->run_salt];
    std::memcpy(input, chain->tip, kIdSize);
    store_be64(input + kIdSize, chain->height + 1);
    store_be64(input + kIdSize + 8, sequence);
    std::memcpy(input + kIdSize + 16, chain->run_salt, sizeof chain->run_salt);
    sha256_digest(input, sizeof input, out);
}

// Random bytes from the kernel; the time and process id where it has none.
static void draw_run_salt(uint8_t *salt, size_t size) {
    if (getrandom(salt, size, GRND_NONBLOCK) == static_cast<ssize_t>(size)) return;
    uint8_t seed[16];
    store_be64(seed, static_cast<uint64_t>(std::time(nullptr)));
    store_be64(seed + 8, static_cast<uint64_t>(getpid()));
    uint8_t digest[kIdSize];
    sha256_digest(seed, sizeof seed, digest);
    std::memcpy(salt, digest, size);
}

// Body bytes vary with the job, so a body copied from another job is caught
// by the body digest in the header.
static void fill_body(uint8_t *body, size_t length, uint64_t sequence) {
    uint32_t state = static_cast<uint32_t>(sequence * 2654435761u) | 1u;
    for (size_t i = 0; i < length; i++) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        body[i] = static_cast<uint8_t>(state);
    }
}

bool devnode_chain_new_job(devnode_chain *chain, const char *reason) {
    uint64_t sequence = devnode_chain_job_sequence(chain) + 1;
    size_t block_length = kBlockHeaderSize + chain->body_bytes;
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(kTemplateHeaderSize + block_length, 0);
        chain->jobs.emplace_front();
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (chain->jobs.size() > kJobHistory) {
        chain->jobs.pop_back();
    }
    devnode_job &job = chain->jobs.front();
    job.sequence = sequence;
    job.block_length = block_length;
    std::memcpy(job.base_id, chain->tip, kIdSize);
    make_job_id(chain, sequence, job.job_id);

    uint8_t *block = bytes.data() + kTemplateBlockOffset;
    fill_body(block + kBlockHeaderSize, chain->body_bytes, sequence);
    std::memcpy(block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
    store_be16(block + kBlockVersionOffset, kBlockVersion);
    std::memcpy(block + kDevBlockPreviousOffset, chain->tip, kIdSize);
    sha256_digest(block + kBlockHeaderSize, chain->body_bytes, block + kDevBlockBodyDigestOffset);
    store_be64(block + kBlockHeaderValueOffset, chain->height + 1);
    store_be64(block + kDevBlockTimeOffset, static_cast<uint64_t>(std::time(nullptr)));
    store_be64(block + kDevBlockSequenceOffset, sequence);
    std::memcpy(block + kBlockChainTargetOffset, chain->target, kTargetSize);
    std::memcpy(job.header, block, kBlockHeaderSize);

    std::memcpy(bytes.data() + kTemplateBaseIdOffset, job.base_id, kIdSize);
    std::memcpy(bytes.data() + kTemplateJobIdOffset, job.job_id, kIdSize);
    store_be32(bytes.data() + kTemplateBlockLengthOffset, static_cast<uint32_t>(block_length));
    chain->template_bytes.swap(bytes);

    char job_text[kHexShortTextSize];
    char base_text[kHexShortTextSize];
    hex_short(job_text, job.job_id);
    hex_short(base_text, job.base_id);
    devnode_log("WORK new job=%s... height=%llu base=%s... (%s).", job_text,
                static_cast<unsigned long long>(chain->height + 1), base_text, reason);
    return true;
}

bool devnode_chain_init(devnode_chain *chain, const uint8_t target[kTargetSize],
                        size_t body_bytes) {
    sha256_digest(reinterpret_cast<const uint8_t *>(kGenesisSeed), sizeof kGenesisSeed - 1,
                  chain->tip);
    draw_run_salt(chain->run_salt, sizeof chain->run_salt);
    chain->height = 0;
    std::memcpy(chain->target, target, kTargetSize);
    devnode_share_target(target, chain->share_target);
    chain->body_bytes = body_bytes;
    chain->served_sequence = 0;
    chain->template_bytes.clear();
    chain->jobs.clear();
    chain->shares_accepted = 0;
    chain->shares_refused = 0;
    chain->blocks_found = 0;
    chain->started = static_cast<uint64_t>(std::time(nullptr));
    return devnode_chain_new_job(chain, "start");
}

uint64_t devnode_chain_job_sequence(const devnode_chain *chain) {
    return chain->jobs.empty() ? 0 : chain->jobs.front().sequence;
}

const std::vector<uint8_t> &devnode_chain_serve_template(devnode_chain *chain) {
    if (std::memcmp(chain->jobs.front().base_id, chain->tip, kIdSize) != 0 &&
        !devnode_chain_new_job(chain, "block found")) {
        devnode_log("ERROR no memory for the next job; serving the old one.");
    }
    // Servers poll about once a second; one line per job keeps the log readable.
    const devnode_job &job = chain->jobs.front();
    if (chain->served_sequence != job.sequence) {
        chain->served_sequence = job.sequence;
        char job_text[kHexShortTextSize];
        hex_short(job_text, job.job_id);
        devnode_log("TEMPLATE served job=%s... height=%llu block=%zu bytes.", job_text,
                    static_cast<unsigned long long>(chain->height + 1), job.block_length);
    }
    return chain->template_bytes;
}

void devnode_chain_info(const devnode_chain *chain, uint64_t requests,
                        uint8_t out[kInfoReplySize]) {
    std::memset(out, 0, kInfoReplySize);
    const devnode_job &job = chain->jobs.front();
    std::memcpy(out + kInfoTipOffset, chain->tip, kIdSize);
    store_be64(out + kInfoHeightOffset, chain->height);
    std::memcpy(out + kInfoTargetOffset, chain->target, kTargetSize);
    std::memcpy(out + kInfoShareTargetOffset, chain->share_target, kTargetSize);
    std::memcpy(out + kInfoJobIdOffset, job.job_id, kIdSize);
    store_be64(out + kInfoJobSequenceOffset, job.sequence);
    store_be64(out + kInfoSharesAcceptedOffset, chain->shares_accepted);
    store_be64(out + kInfoSharesRefusedOffset, chain->shares_refused);
    store_be64(out + kInfoBlocksFoundOffset, chain->blocks_found);
    store_be64(out + kInfoRequestsOffset, requests);
    store_be64(out + kInfoStartTimeOffset, chain->started);
}
