/*
 * Turns the fault options and a monotonic clock into a per-request plan, and spoils template
 * frames on demand. One request counter, shared by all connections, drives the "every Nth" rules,
 * while two deadlines fixed at init drive the timed ones. Each planning call first brings the
 * timed state up to date, then counts the request and picks its faults. Spoiling logs the current
 * counter value, so it must run before another request is counted.
 */
#include "devnode_faults.h"

#include <algorithm>

#include "devnode_log.h"
#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_wire.h"

// --bad-template short: a block this many bytes short of a whole header, so
// that the template is well framed yet holds no block header.
static constexpr size_t kShortBlockShortfall = 100;
static constexpr uint32_t kShortBlockLength = kBlockHeaderSize - kShortBlockShortfall;  // 68
// --bad-template magic and version: what goes where the block's own are.
static constexpr uint8_t kSpoiledBlockMagic[4] = {'V', 'E', 'K', 'X'};
static constexpr uint16_t kSpoiledBlockVersion = 2;
static_assert(kSpoiledBlockVersion != kBlockVersion);

// An interval of 0 means the rule is off, and testing it first also avoids a modulo by zero. With
// every = 3, counts 3, 6 and 9 match.
static bool is_nth(uint64_t count, uint64_t every) {
    return every != 0 && count % every == 0;
}

void devnode_faults_init(devnode_faults *faults, const devnode_fault_options &options,
                         int64_t now_ms) {
    faults->options = options;
    faults->requests = 0;
    faults->window_open = options.fail_status != 0 && options.fail_for_s != 0;
    // Widened before multiplying: 31,622,400 s, the longest the option parser accepts, is
    // 31,622,400,000 ms and would overflow 32 bits.
    faults->window_end_ms = now_ms + static_cast<int64_t>(options.fail_for_s) * 1000;
    faults->drop_pending = options.drop_after_s != 0;
    faults->dropping = false;
    faults->drop_at_ms = now_ms + static_cast<int64_t>(options.drop_after_s) * 1000;
}

int64_t devnode_faults_deadline(const devnode_faults *faults) {
    int64_t deadline = faults->window_open ? faults->window_end_ms : -1;
    // The earlier pending moment wins: a window ending at 5000 and a drop due at 3000 give 3000.
    // The -1 must be tested apart, since it compares below any real time.
    if (faults->drop_pending && (deadline == -1 || faults->drop_at_ms < deadline)) {
        deadline = faults->drop_at_ms;
    }
    return deadline;
}

// Each flag is cleared as its moment passes, so a change is logged once however often this runs.
// Dropping is never undone here.
void devnode_faults_tick(devnode_faults *faults, int64_t now_ms) {
    if (faults->window_open && now_ms >= faults->window_end_ms) {
        faults->window_open = false;
        devnode_log("FAULT failure window of %u s over; serving normally.",
                    faults->options.fail_for_s);
    }
    if (faults->drop_pending && now_ms >= faults->drop_at_ms) {
        faults->drop_pending = false;
        faults->dropping = true;
        devnode_log(
            "FAULT %u s after start: closing every connection; dropping every request "
            "from now on.",
            faults->options.drop_after_s);
    }
}

bool devnode_faults_dropping(const devnode_faults *faults) {
    return faults->dropping;
}

devnode_fault_plan devnode_faults_next(devnode_faults *faults, uint16_t method, int64_t now_ms) {
    // Without this, a request arriving just after a deadline would still be judged by the old
    // state.
    devnode_faults_tick(faults, now_ms);
    const devnode_fault_options &options = faults->options;
    uint64_t n = ++faults->requests;
    auto request = static_cast<unsigned long long>(n);
    devnode_fault_plan plan = {false, 0, 0};
    // A drop outranks the other faults and returns at once, as no answer is left to fail or delay.
    // The request still counts towards every interval.
    if (faults->dropping || is_nth(n, options.drop_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): closing the connection unanswered.",
                    request, method);
        plan.drop = true;
        return plan;
    }
    // With no --fail-for the window never opens, so a zero duration has to mean failing without a
    // time limit.
    bool failing_now = options.fail_for_s == 0 || faults->window_open;
    if (options.fail_status != 0 && failing_now && is_nth(n, options.fail_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): answering status %u.", request, method,
                    options.fail_status);
        plan.status = options.fail_status;
    }
    if (options.stall_ms != 0 && is_nth(n, options.stall_every)) {
        devnode_log("FAULT request %llu (method 0x%04x): holding the answer for %u ms.", request,
                    method, options.stall_ms);
        plan.stall_ms = options.stall_ms;
    }
    bool submission = method == VEK_RPC_SUBMIT_SHARE || method == VEK_RPC_SUBMIT_WORK;
    // The longer delay applies, not the sum: a stall of 500 ms with a submit delay of 300 stays
    // 500, while a delay of 2000 replaces it.
    if (submission && options.submit_delay_ms > plan.stall_ms) {
        devnode_log("FAULT request %llu (method 0x%04x): answering the submission after %u ms.",
                    request, method, options.submit_delay_ms);
        plan.stall_ms = options.submit_delay_ms;
    }
    return plan;
}

const char *devnode_spoil_text(devnode_spoil kind) {
    return kDevnodeSpoils[static_cast<size_t>(kind)].text;
}

void devnode_faults_spoil_template(const devnode_faults *faults, std::vector<uint8_t> *frame) {
    devnode_spoil kind = faults->options.spoil;
    if (kind == devnode_spoil::kNone || frame->size() < kRpcHeaderSize + kTemplateMinSize) {
        return;
    }
    uint8_t *payload = frame->data() + kRpcHeaderSize;
    uint8_t *block = payload + kTemplateBlockOffset;
    switch (kind) {
        case devnode_spoil::kNone:
            return;
        case devnode_spoil::kLength:
            // Only the inner length grows; the frame's payload length stays true, so the two
            // disagree by one byte.
            store_be32(payload + kTemplateBlockLengthOffset,
                       load_be32(payload + kTemplateBlockLengthOffset) + 1);
            break;
        case devnode_spoil::kShort:
            store_be32(payload + kTemplateBlockLengthOffset, kShortBlockLength);
            // The outer length and the frame size shrink along with the block length, so the
            // 68-byte block is the only thing wrong.
            store_be32(frame->data() + kRpcPayloadLengthOffset,
                       static_cast<uint32_t>(kTemplateHeaderSize) + kShortBlockLength);
            frame->resize(kRpcHeaderSize + kTemplateHeaderSize + kShortBlockLength);
            break;
        case devnode_spoil::kMagic:
            std::copy(kSpoiledBlockMagic, kSpoiledBlockMagic + sizeof kSpoiledBlockMagic,
                      block + kBlockMagicOffset);
            break;
        case devnode_spoil::kVersion:
            store_be16(block + kBlockVersionOffset, kSpoiledBlockVersion);
            break;
    }
    devnode_log("FAULT request %llu (method 0x%04x): answering a malformed template: %s.",
                static_cast<unsigned long long>(faults->requests), VEK_RPC_MINING_TEMPLATE,
                devnode_spoil_text(kind));
}
