// Work tracking: which chain server is selected, what the current work is,
// and which miners still need its JOB. Only the template poll makes work
// current; all work is dropped in one place, clear_work.
#include <cstdio>
#include <cstring>
#include <sys/uio.h>

#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_miner_job.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

const vek_chain_server *selected_chain_server(const vek_stratum_server *server) {
    if (server->config.servers == nullptr || server->chain_index >= server->config.count) {
        return nullptr;
    }
    return &server->config.servers[server->chain_index];
}

// The current job stops being current (replaced or dropped): remembered
// with the time, for the proofs still on their way to it.
static void retire_job(vek_stratum_server *server) {
    if (!server->work_available) return;
    vek_retired_jobs *retired = &server->retired;
    std::memcpy(retired->job_ids[retired->next], server->job_id, kIdSize);
    retired->retired_ms[retired->next] = server->now_ms + 1;
    retired->next = (retired->next + 1) % VEK_RETIRED_JOBS;
}

bool job_retired_lately(const vek_stratum_server *server, const uint8_t *job_id) {
    const vek_retired_jobs *retired = &server->retired;
    for (size_t i = 0; i < VEK_RETIRED_JOBS; i++) {
        if (retired->retired_ms[i] != 0 &&
            server->now_ms + 1 - retired->retired_ms[i] < kRetiredJobGraceMs &&
            std::memcmp(retired->job_ids[i], job_id, kIdSize) == 0) {
            return true;
        }
    }
    return false;
}

void clear_work(vek_stratum_server *server) {
    retire_job(server);
    server->template_length = 0;
    server->work_available = 0;
    std::memset(server->base_id, 0, sizeof server->base_id);
    std::memset(server->job_id, 0, sizeof server->job_id);
    // Every registered miner becomes due for the next job, even if the
    // chain hands out the same one again.
    for (vek_stratum_client *c = server->clients; c != nullptr; c = c->next) {
        c->job_sent = 0;
        c->hashrate = 0;
        std::memset(c->sent_job_id, 0, sizeof c->sent_job_id);
    }
}

int chain_transport_select(vek_stratum_server *server, uint64_t index) {
    clear_work(server);
    server->chain_connected = 0;
    vek_rpc_linux_close(&server->transport);
    server->chain_index = index;
    const vek_chain_server *chain = selected_chain_server(server);
    vek_rpc_linux_init(&server->transport, chain != nullptr ? chain->host : nullptr,
                       chain != nullptr ? chain->port : 0);
    vek_rpc_client_init(&server->rpc, &server->transport, vek_rpc_linux_exchange);
    if (chain != nullptr) log_line(server, kLineChainTarget, chain->host, chain->port);
    return 1;
}

void chain_transport_next(vek_stratum_server *server) {
    if (server == nullptr || server->config.count == 0) return;
    uint64_t next = server->chain_index + 1;
    if (next >= server->config.count) next = 0;
    chain_transport_select(server, next);
}

size_t current_job_bytes(const vek_stratum_server *server) {
    if (!server->work_available) return kJobFrameSize;
    return kJobFrameSize + template_view(server->template_, server->template_length).block_length;
}

// A JOB as every miner gets it from the current template: the frame, the
// block behind it and the text of its log line, made once for a whole
// fan-out since every miner gets the same bytes.
struct PreparedJob {
    uint8_t frame[kJobFrameSize];
    const uint8_t *block;
    uint32_t block_length;
    char message[80];
    size_t message_length;
};

// Builds the JOB of the current work; false (logged) when the template
// cannot form one.
static bool prepare_job(vek_stratum_server *server, PreparedJob *job) {
    if (!vek_miner_job_build(server->template_, server->template_length, job->frame,
                             &job->block_length)) {
        log_line(server, kLineJobUnformable);
        return false;
    }
    // The block goes straight out of the template, right behind the frame.
    job->block = template_view(server->template_, server->template_length).block;
    char job_text[kHex8TextSize];
    hex8(job_text, server->job_id);
    int length =
        std::snprintf(job->message, sizeof job->message, kLineJobSent, job_text, job->block_length);
    job->message_length = static_cast<size_t>(length);
    return true;
}

// Frame and block in one call, or the miner is dropped: nothing is queued.
static void send_prepared_job(vek_stratum_server *server, vek_stratum_client *client,
                              const PreparedJob &job) {
    fit_send_buffer(client, sizeof job.frame + job.block_length);
    const iovec pieces[] = {
        {const_cast<uint8_t *>(job.frame), sizeof job.frame},
        {const_cast<uint8_t *>(job.block), job.block_length},
    };
    if (!socket_send_pieces(static_cast<int>(client->fd), pieces, 2)) {
        client_remove(server, client, kDropJobSendFailed);
        return;
    }
    std::memcpy(client->sent_job_id, server->job_id, kIdSize);
    client->job_sent = 1;
    log_message(server, job.message, job.message_length);
}

void client_send_job(vek_stratum_server *server, vek_stratum_client *client) {
    if (!server->work_available || client->fd == -1) return;
    PreparedJob job = {};
    if (prepare_job(server, &job)) send_prepared_job(server, client, job);
}

void send_pending_jobs(vek_stratum_server *server) {
    PreparedJob job = {};
    bool prepared = false;
    vek_stratum_client *client = server->clients;
    while (client != nullptr) {
        vek_stratum_client *next = client->next;
        if (server->work_available && client->registered &&
            (!client->job_sent || std::memcmp(client->sent_job_id, server->job_id, kIdSize) != 0) &&
            client->fd != -1) {
            // A template that cannot form a JOB is logged once per miner due,
            // and the miner keeps no job, as with a JOB built per miner.
            if (!prepared && !prepare_job(server, &job)) {
                client = next;
                continue;
            }
            prepared = true;
            send_prepared_job(server, client, job);
        }
        client = next;
    }
}

// A well-formed template (status 0): take it as new work or refresh the
// current one.
static void accept_template(vek_stratum_server *server, size_t length) {
    TemplateView view = {};
    TemplateCheck check = template_parse(server->template_, length, &view);
    if (check == TemplateCheck::kShort) {
        log_line(server, kLineTemplateMalformed, length);
        server->chain_connected = 0;
        clear_work(server);
        return;
    }
    if (check == TemplateCheck::kLengthMismatch) {
        log_line(server, kLineTemplateLengthMismatch, length, view.announced_length);
        server->chain_connected = 0;
        clear_work(server);
        return;
    }
    // kNoBlockHeader cannot come from the RPC client, which refuses such a
    // template; a submission judges the template again before using it.
    uint32_t block_length = view.announced_length;
    // A block found on this work could never be sent back in a submit-work
    // payload, so miners must not spend their time on it.
    if (block_length > kWorkMaxBlock) {
        log_line(server, kLineTemplateTooLarge, block_length);
        server->chain_connected = 0;
        clear_work(server);
        return;
    }
    replay_template_taken(server, length);
    if (!server->chain_connected) {
        const vek_chain_server *chain = selected_chain_server(server);
        if (chain != nullptr) log_line(server, kLineChainConnected, chain->host, chain->port);
    }
    server->chain_connected = 1;

    bool same_work = server->work_available &&
                     std::memcmp(view.base_id, server->base_id, kIdSize) == 0 &&
                     std::memcmp(view.job_id, server->job_id, kIdSize) == 0;
    // The buffer already holds the new bytes either way.
    server->template_length = length;
    char base_text[kHex8TextSize];
    char job_text[kHex8TextSize];
    if (same_work) {
        if (server->poll_count % kPollLogInterval == 0) {
            hex8(base_text, server->base_id);
            hex8(job_text, server->job_id);
            log_line(server, kLineHeartbeat, static_cast<size_t>(server->client_count), base_text,
                     job_text);
        }
        return;
    }
    retire_job(server);
    std::memcpy(server->base_id, view.base_id, kIdSize);
    std::memcpy(server->job_id, view.job_id, kIdSize);
    server->work_available = 1;
    hex8(base_text, server->base_id);
    hex8(job_text, server->job_id);
    log_line(server, kLineWorkNew, base_text, job_text, block_length);
    send_pending_jobs(server);
}

void poll_template(vek_stratum_server *server) {
    // Spent chain budget: the poll comes first in the next tick instead.
    server->poll_overdue = chain_exchange_may_start(server, nullptr) ? 0 : 1;
    if (server->poll_overdue) return;
    size_t length = 0;
    unsigned status = vek_rpc_client_mining_template(&server->rpc, server->template_,
                                                     sizeof server->template_, &length);
    uint64_t previous_polls = server->poll_count++;
    bool reminder_due = previous_polls % kPollLogInterval == 0;
    uint32_t was_connected = server->chain_connected;

    switch (status) {
        case VEK_RPC_OK:
            accept_template(server, length);
            return;
        case VEK_RPC_UNAVAILABLE:
            if (!was_connected || server->work_available || reminder_due) {
                log_line(server, kLineTemplateUnavailable);
            }
            break;
        case VEK_RPC_CAPACITY:
            log_line(server, kLineCapacityFailure, static_cast<int>(status));
            break;
        case VEK_RPC_STALE:
            log_line(server, kLineWorkStale);
            break;
        case VEK_RPC_TRANSPORT:
            if (was_connected) {
                log_line(server, kLineConnectionLost, static_cast<int>(status));
            } else if (reminder_due) {
                log_line(server, kLineConnectionStillUnavailable, static_cast<int>(status));
            }
            break;
        default:
            log_line(server, kLineTemplateRejected, static_cast<int>(status));
            break;
    }
    // An answer that moves on found the node gone; any other shows it is there.
    const ChainAnswer &answer = chain_answer(status);
    server->chain_connected = answer.poll_next_node ? 0 : 1;
    if (answer.poll_clears_work) clear_work(server);
    if (answer.poll_next_node) chain_transport_next(server);
}
