// SUBMIT handling: judge a miner's nonce against the current work, forward
// qualifying shares and whole blocks to the chain node, and answer with one
// RESULT per SUBMIT.
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_miner_job.h"
#include "vek_sha256.h"
#include "vek_share_verify.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

uint32_t result_wire_status(unsigned code) {
    return chain_answer(code).wire;
}

void client_send_result(vek_stratum_server *server, vek_stratum_client *client, unsigned code) {
    if (client->fd == -1) return;
    uint8_t frame[kResultFrameSize] = {};
    std::memcpy(frame + kFrameMagicOffset, kFrameMagic, sizeof kFrameMagic);
    frame[kFrameVersionOffset] = kFrameVersion;
    frame[kFrameTypeOffset] = kFrameTypeResult;
    store_be32(frame + kResultStatusOffset, result_wire_status(code));
    // While the miner's next SUBMIT is already at hand, its RESULTs are
    // handed to the kernel in order but leave together, in one segment,
    // with the RESULT of the last SUBMIT of the batch. A SUBMIT is always
    // answered or its miner dropped (and a close sends what is held), so a
    // RESULT held back never waits for anything else.
    bool hold = server != nullptr && server->submit_follows;
    if (!send_all(client->fd, frame, sizeof frame, hold ? MSG_MORE : 0) && server != nullptr) {
        client_remove(server, client, kDropResultSendFailed);
    }
}

// ---- the log budget of a connection's proof lines -------------------------------

bool proof_line_allowed(vek_stratum_server *server, vek_stratum_client *client, ProofLine kind) {
    uint64_t now = server->now_ms;
    // The time the line would be due at if lines came one per kProofLineMs
    // since the budget was last full; up to kProofLineBurst ahead of now
    // may be written.
    uint64_t due = client->proof_lines_due_ms > now ? client->proof_lines_due_ms : now;
    if (due - now <= (kProofLineBurst - 1) * kProofLineMs) {
        client->proof_lines_due_ms = due + kProofLineMs;
        return true;
    }
    bool first = true;
    for (uint32_t left : client->proof_lines_left_out) first = first && left == 0;
    if (first) client->proof_lines_left_since_ms = now;
    if (client->proof_lines_left_out[kind] < UINT32_MAX) client->proof_lines_left_out[kind]++;
    if (now - client->proof_lines_left_since_ms >= kProofLineReportMs) {
        proof_lines_report(server, client);
    }
    return false;
}

void proof_lines_report(vek_stratum_server *server, vek_stratum_client *client) {
    const uint32_t *left = client->proof_lines_left_out;
    if ((left[kProofLineStale] | left[kProofLineAboveTarget] | left[kProofLineInvalid] |
         left[kProofLineDuplicate]) == 0) {
        return;
    }
    char peer[kPeerTextSize];
    client_peer_text(client, peer, sizeof peer);
    log_line(server, kLineProofLinesLeftOut, left[kProofLineStale], left[kProofLineAboveTarget],
             left[kProofLineInvalid], left[kProofLineDuplicate], peer);
    std::memset(client->proof_lines_left_out, 0, sizeof client->proof_lines_left_out);
    client->proof_lines_left_since_ms = server->now_ms;
}

// A line about a proof the server answered itself, within the connection's
// budget.
static void log_proof_line(vek_stratum_server *server, vek_stratum_client *client, ProofLine kind,
                           const char *line) {
    if (server == nullptr || proof_line_allowed(server, client, kind)) {
        log_message(server, line, std::strlen(line));
    }
}

// ---- proofs the server refuses itself -----------------------------------------

// Refusals are counted in windows of kProofWindowMs, each beginning with
// the first proof after the last one ended.
static void proof_window_roll(const vek_stratum_server *server, vek_stratum_client *client) {
    if (server->now_ms - client->proofs_window_ms < kProofWindowMs) return;
    client->proofs_window_ms = server->now_ms;
    client->proofs_refused = 0;
}

// Whether a proof of the connection met the share target within the last
// kProofWindowMs: a miner at work, whose refused proofs are its bad luck.
static bool proof_met_lately(const vek_stratum_server *server, const vek_stratum_client *client) {
    return client->proofs_met_ms != 0 &&
           server->now_ms + 1 - client->proofs_met_ms < kProofWindowMs;
}

// Answers a proof the server refuses on its own account with code, unless
// this refusal takes the connection past the limit: it is then dropped
// instead, and no RESULT is sent.
static void refuse_proof(vek_stratum_server *server, vek_stratum_client *client, unsigned code) {
    if (server != nullptr) {
        proof_window_roll(server, client);
        if (client->proofs_refused < UINT32_MAX) client->proofs_refused++;
        if (client->proofs_refused > kRefusedProofLimit && !proof_met_lately(server, client)) {
            char peer[kPeerTextSize];
            client_peer_text(client, peer, sizeof peer);
            log_line(server, kLineRefusedOverLimit, static_cast<unsigned>(client->proofs_refused),
                     kProofWindowSeconds, peer);
            client_remove_named(server, client, kDropRefusedProofs);
            return;
        }
    }
    client_send_result(server, client, code);
}

// A stale proof its miner could not have avoided: the server had no work
// (a share answered by the node dropped it, or the node is gone), the job
// named was current moments ago (kRetiredJobGraceMs), or the proof was
// current when it came and went stale while the chain budget held it.
static bool stale_excused(const vek_stratum_server *server, const uint8_t *job_id, bool waited) {
    return waited || !server->work_available || job_retired_lately(server, job_id);
}

// ---- proofs put off by the tick's chain budget ----------------------------------

void hold_release(vek_stratum_server *server, vek_stratum_client *client) {
    if (client->held == VEK_HELD_BLOCK && server->held_blocks > 0) server->held_blocks--;
    client->held = VEK_HELD_NONE;
}

// The SUBMIT stays whole in the connection's buffer; the service loop keeps
// the bytes behind it and hands it back first in a later tick.
static void hold_submission(vek_stratum_server *server, vek_stratum_client *client, bool block) {
    client->held = block ? VEK_HELD_BLOCK : VEK_HELD_SHARE;
    if (block) server->held_blocks++;
}

// A proof met the share target: the connection is a miner at work.
static void proof_met(const vek_stratum_server *server, vek_stratum_client *client) {
    client->proofs_met_ms = server->now_ms + 1;
}

// ---- proofs already forwarded ------------------------------------------------
static_assert(sizeof(vek_replay_table::template_digest) == kSha256DigestSize);
// The table belongs to the template bytes its first proof was found on; a
// lookup is only made for the current job, so it always means those bytes.

static void replay_forget(vek_replay_table *table) {
    table->count = 0;
    table->next = 0;
}

void replay_template_taken(vek_stratum_server *server, size_t length) {
    vek_replay_table *table = &server->replay;
    if (table->count == 0) return;
    if (length != table->template_length) {
        replay_forget(table);
        return;
    }
    uint8_t digest[kSha256DigestSize];
    sha256_digest(server->template_, length, digest);
    if (std::memcmp(digest, table->template_digest, sizeof digest) != 0) replay_forget(table);
}

// A linear look through at most VEK_REPLAY_CAPACITY nonces; it is only made
// for a proof about to go to the chain node, whose round trip costs far more.
static bool replay_seen(const vek_replay_table *table, uint64_t nonce) {
    for (uint64_t i = 0; i < table->count; i++) {
        if (table->nonces[i] == nonce) return true;
    }
    return false;
}

// Only a proof the node settled is remembered; after any other answer the
// node may not hold it, and a copy from its miner must reach a node again.
static void replay_remember(vek_stratum_server *server, uint64_t nonce, unsigned status) {
    if (!chain_answer_settles_proof(chain_answer(status))) return;
    vek_replay_table *table = &server->replay;
    if (table->count == 0) {
        table->template_length = server->template_length;
        sha256_digest(server->template_, server->template_length, table->template_digest);
    }
    table->nonces[table->next] = nonce;
    table->next = (table->next + 1) % VEK_REPLAY_CAPACITY;
    if (table->count < VEK_REPLAY_CAPACITY) table->count++;
}

// A chain target of 2^255 or more, or zero, cannot be met sensibly.
static bool chain_target_usable(const uint8_t *target) {
    if ((target[0] & 0x80) != 0) return false;
    for (size_t i = 0; i < kTargetSize; i++) {
        if (target[i] != 0) return true;
    }
    return false;
}

static void submit_share(vek_stratum_server *server, vek_stratum_client *client,
                         const TemplateView &work, uint64_t nonce) {
    uint8_t payload[kSharePayloadSize];
    std::memcpy(payload + kShareJobIdOffset, server->job_id, kIdSize);
    std::memcpy(payload + kShareAddressOffset, client->address, kAddressSize);
    store_be64(payload + kShareNonceOffset, nonce);
    // The header goes as the template holds it; the miner's nonce travels
    // in its own field.
    std::memcpy(payload + kShareHeaderOffset, work.block, kBlockHeaderSize);

    uint8_t reply[kShareReplySize];
    unsigned status = vek_rpc_client_submit_share(&server->rpc, payload, sizeof payload, reply);
    replay_remember(server, nonce, status);
    unsigned long long nonce_value = nonce;
    if (status == VEK_RPC_OK) {
        char share_text[kHex8TextSize];
        hex8(share_text, reply);
        log_line(server, kLineShareVerified, nonce_value, share_text);
        client_send_result(server, client, status);
        return;
    }
    log_line(server, kLineShareResult, nonce_value, static_cast<int>(status));
    client_send_result(server, client, status);
    if (chain_answer(status).share_clears_work) clear_work(server);
}

static void submit_block(vek_stratum_server *server, vek_stratum_client *client,
                         const TemplateView &work, uint64_t nonce) {
    size_t payload_length = kWorkBlockOffset + work.block_length;
    auto *payload = static_cast<uint8_t *>(std::malloc(payload_length));
    if (payload == nullptr) {
        log_line(server, kLineScratchFailed, payload_length);
        client_send_result(server, client, kCodeScratchFailed);
        return;
    }
    // The template header as received (the view agrees with it), the
    // address, then the block with the miner's nonce in place.
    write_work_payload(payload, work.base_id, work.job_id,
                       reinterpret_cast<const uint8_t *>(client->address), work.block,
                       work.announced_length, nonce);

    uint8_t reply[kWorkReplySize];
    size_t reply_length = 0;
    unsigned status = vek_rpc_client_submit_work(&server->rpc, payload, payload_length, reply,
                                                 sizeof reply, &reply_length);
    std::free(payload);
    replay_remember(server, nonce, status);

    log_line(server, kLineBlockResult, static_cast<unsigned long long>(nonce),
             static_cast<int>(status), reply_length);
    // The miner hears first; only then does the work or the server change.
    client_send_result(server, client, status);
    const ChainAnswer &answer = chain_answer(status);
    if (answer.block_clears_work) {
        clear_work(server);
        if (answer.block_next_node) {
            log_line(server, kLineUnavailableAfterBlock);
            chain_transport_next(server);
        }
    }
}

void process_submission(vek_stratum_server *server, vek_stratum_client *client) {
    // Handed back after the chain budget held it in an earlier tick.
    bool waited = client->held != VEK_HELD_NONE;
    if (server != nullptr) hold_release(server, client);
    if (!client->registered) {
        log_line(server, kLineSubmitBeforeAddress);
        if (server != nullptr) client_remove(server, client, kDropAddressRequired);
        return;
    }
    const uint8_t *frame = client->buffer;
    if (!frame_header_valid(frame) || frame[kFrameTypeOffset] != kFrameTypeSubmit) {
        log_proof_line(server, client, kProofLineInvalid, kLineInvalidSubmit);
        refuse_proof(server, client, kCodeInvalid);
        return;
    }
    if (!server->work_available ||
        std::memcmp(frame + kSubmitJobIdOffset, server->job_id, kIdSize) != 0) {
        log_proof_line(server, client, kProofLineStale, kLineStaleSubmission);
        if (stale_excused(server, frame + kSubmitJobIdOffset, waited)) {
            client_send_result(server, client, kCodeStale);
        } else {
            refuse_proof(server, client, kCodeStale);
        }
        return;
    }
    // The template must hold a whole block header and agree with its own
    // length.
    TemplateView work = {};
    if (template_parse(server->template_, server->template_length, &work) != TemplateCheck::kOk) {
        log_proof_line(server, client, kProofLineInvalid, kLineTemplateInvalidDuringSubmit);
        client_send_result(server, client, kCodeInvalid);
        return;
    }
    uint64_t nonce = load_be64(frame + kSubmitNonceOffset);
    const uint8_t *chain_target = work.chain_target;
    if (!chain_target_usable(chain_target)) {
        log_proof_line(server, client, kProofLineInvalid, kLineTargetInvalidDuringSubmit);
        client_send_result(server, client, kCodeInvalid);
        return;
    }
    uint8_t share_target[kTargetSize];
    vek_miner_job_share_target(chain_target, share_target);

    uint8_t block_id[kIdSize];
    int32_t verdict = vek_share_classify(work.block, work.block_length, nonce, share_target,
                                         chain_target, block_id);
    if (verdict == VEK_SHARE_REJECTED) {
        log_proof_line(server, client, kProofLineAboveTarget, kLineAboveShareTarget);
        refuse_proof(server, client, kCodeAboveTarget);
        return;
    }
    // The chain node has this very proof already, whoever sent it: another
    // copy would only earn a duplicate answer that drops everybody's work.
    if (replay_seen(&server->replay, nonce)) {
        if (proof_line_allowed(server, client, kProofLineDuplicate)) {
            log_line(server, kLineDuplicateProof, static_cast<unsigned long long>(nonce));
        }
        refuse_proof(server, client, kCodeInvalid);
        return;
    }
    // This proof goes to the chain node: when the tick has spent its chain
    // budget it waits for a later tick instead, whole, with its
    // connection's later frames behind it.
    if (!chain_exchange_may_start(server, client)) {
        hold_submission(server, client, verdict != VEK_SHARE_QUALIFYING);
        return;
    }
    proof_met(server, client);
    if (verdict == VEK_SHARE_QUALIFYING) {
        submit_share(server, client, work, nonce);
        return;
    }
    submit_block(server, client, work, nonce);
}
