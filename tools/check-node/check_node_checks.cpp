// The checks: what the server asks of a chain node, asked through the
// server's own transport and RPC client, and judged by the server's own
// rules (the layouts, the share target, share classification, the table
// of chain answers, the time bounds).
#include "check_node_checks.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "check_node_probe.h"
#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_miner_job.h"
#include "vek_share_verify.h"
#include "vek_socket.h"
#include "vek_text.h"
#include "vek_timing.h"
#include "vek_wire.h"

namespace {

// The address the deliberately bad share and block are sent from: well
// formed, and no miner's ("c4ec40de", check node).
constexpr char kCheckAddress[] =
    "vek0_00000000000000000000000000000000000000000000000000000000c4ec40de";
// check_proofs copies kAddressSize bytes from this array into the share and hands the same pointer
// to write_work_payload. The size less one leaves out the terminating zero byte, so an address of
// another length stops the build.
static_assert(sizeof kCheckAddress - 1 == kAddressSize);

// How long the connection is left idle between the two template requests:
// the server asks for a template about once a second, every fourth 250 ms
// tick, so a node that keeps a connection open this long never makes the
// server connect again.
constexpr int64_t kIdleWaitMs = 1000;

// Nonces tried for a block id above the share target. The share target is
// at most 2^255 - 1, so each id misses it with a chance of at least one
// half: the first nonce nearly always does.
constexpr uint64_t kNonceTries = 4096;

// check_line indexes this table with the numeric value of a check_verdict, so the words must stay
// in the order of the enumerators.
const char *const kVerdictWords[] = {"PASS", "WARN", "FAIL", "SKIP"};

std::string hex_start(const uint8_t *id) {
    char text[kHex8TextSize];
    hex8(text, id);
    return std::string(text) + "...";
}

std::string number(unsigned long long value) {
    return std::to_string(value);
}

// The steady clock never jumps when the system time is set, so a measured duration cannot come out
// negative or inflated.
double since_ms(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The node statuses with a name of their own.
std::string status_text(unsigned status) {
    // A status without a case below leaves this null, and the text is then the bare number.
    const char *name = nullptr;
    switch (status) {
        case VEK_RPC_OK:
            name = "OK";
            break;
        case VEK_RPC_INVALID:
            name = "invalid";
            break;
        case VEK_RPC_UNAVAILABLE:
            name = "unavailable";
            break;
        case VEK_RPC_ABOVE_TARGET:
            name = "above target";
            break;
        case VEK_RPC_CAPACITY:
            name = "capacity";
            break;
        case VEK_RPC_STALE:
            name = "stale";
            break;
        default:
            break;
    }
    std::string text = "status " + number(status);
    if (name != nullptr) text += std::string(" (") + name + ")";
    return text;
}

// What the server does with a miner's share or block answered so, from
// the server's own table of chain answers.
std::string server_does(unsigned code, bool block) {
    // The code need not have come from the node: callers also pass VEK_RPC_TRANSPORT for a missing
    // answer and VEK_RPC_INVALID for a malformed one, and the same table covers them.
    const ChainAnswer &answer = chain_answer(code);
    std::string text = "the miner would get RESULT " + number(answer.wire);
    // The table keeps separate flags for shares and blocks, so the same code can cost the server
    // its work for one and not for the other.
    bool drops = block ? answer.block_clears_work : answer.share_clears_work;
    if (drops) text += "; the server drops its work";
    if (block && answer.block_next_node) text += " and moves to the next node";
    return text;
}

// An exchange that brought no answer the transport could take.
std::string no_answer(const probe_exchange &exchange) {
    // Only the elapsed time tells the cases apart. A failure at or past the stall bound reads as a
    // node that went silent; a quicker one must have another cause, and the text below names the
    // candidates.
    if (exchange.elapsed_ms >= static_cast<double>(kStallTimeoutMs)) {
        return "no whole answer in " + format_ms(exchange.elapsed_ms);
    }
    return "no answer the server could take (after " + format_ms(exchange.elapsed_ms) +
           ": the connection was refused or closed, or the answer announced more than the "
           "server reads)";
}

// Reads the target as a big-endian number and takes 1 to 2^255 - 1. A first byte of 0x80 is
// refused at once, 0x7f passes, and 32 zero bytes fall through the loop to the last return.
bool target_usable(const uint8_t *target) {
    if ((target[0] & 0x80) != 0) return false;
    for (size_t i = 0; i < kTargetSize; i++) {
        if (target[i] != 0) return true;
    }
    return false;
}

// State handed from check to check. Empty vectors mean that no usable template was obtained:
// check_template fills both, check_keep_open reads first and replaces latest, and check_proofs
// builds its proofs from latest. The host pointer is borrowed and must outlive the run.
struct node_check {
    const char *host;
    uint16_t port;
    check_report *report;
    // The checks read the newest entry of its exchanges straight after a request, so they rely on
    // each client call leaving one there.
    node_probe probe;
    std::vector<uint8_t> first;   // the first template, when it was one the server takes
    std::vector<uint8_t> latest;  // the latest such template
};

// Tries name resolution and a bare connection apart from the probe, so that a node that cannot be
// reached is reported as such and not as a failed template request. *connected turns true only on
// the last path.
void check_connect(node_check *c, bool *connected) {
    *connected = false;
    // Six bytes: the five digits of the largest port, 65535, and the terminating zero.
    char port_text[sizeof "65535"];
    std::snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(c->port));
    addrinfo hints = {};
    // Both IPv4 and IPv6 addresses of the host are candidates.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    std::string where = std::string(c->host) + ":" + port_text;
    // getaddrinfo returns its own error codes, hence gai_strerror. On failure there is no list to
    // free, so the early return skips freeaddrinfo.
    int resolved = getaddrinfo(c->host, port_text, &hints, &list);
    if (resolved != 0) {
        check_line(c->report, check_verdict::kFail, "connect",
                   "cannot resolve " + std::string(c->host) + ": " + gai_strerror(resolved));
        return;
    }
    // Started after name resolution, so the time reported is that of connecting alone.
    auto start = std::chrono::steady_clock::now();
    // The limit is passed as a point in time, now plus the allowance, not as a duration.
    int fd = socket_connect_first(list, socket_now_ms() + kConnectTimeoutMs);
    double took = since_ms(start);
    // Freed before the result is looked at, so both outcomes release the list.
    freeaddrinfo(list);
    if (fd == -1) {
        check_line(c->report, check_verdict::kFail, "connect",
                   where + " accepted no connection (" + format_ms(took) + "; the server allows " +
                       number(kConnectTimeoutMs) + " ms)");
        return;
    }
    // This connection has served its purpose; the requests that follow go through the probe's own
    // transport.
    close(fd);
    *connected = true;
    check_line(c->report, check_verdict::kPass, "connect",
               where + " accepted a connection in " + format_ms(took) + " (the server allows " +
                   number(kConnectTimeoutMs) + " ms)");
}

// One template request. True, with the template in *bytes, when the answer
// is a template the server takes as work; otherwise *why says what the
// server makes of the answer.
bool request_template(node_check *c, std::vector<uint8_t> *bytes, std::string *why) {
    // The buffer takes the largest payload the RPC allows and is cut to the received length on
    // success.
    bytes->assign(kRpcMaxPayload, 0);
    size_t length = 0;
    unsigned status =
        vek_rpc_client_mining_template(&c->probe.client, bytes->data(), bytes->size(), &length);
    // A reference into a vector: it holds only until the next request adds an exchange.
    const probe_exchange &exchange = c->probe.exchanges.back();
    if (status == VEK_RPC_OK) {
        bytes->resize(length);
        return true;
    }
    // Emptied so that the zero-filled buffer cannot be mistaken for a template.
    bytes->clear();
    // The order matters. Without an answer there is nothing to examine, so transport failures go
    // first. Malformed answers come before the statuses because the status alone can mislead: a
    // node status of 12, for one, reaches the server's logic as 1, invalid.
    if (status == VEK_RPC_TRANSPORT) {
        *why = no_answer(exchange) + ": the server would drop its work and move to the next node";
    } else if (std::optional<std::string> reason = malformed_reason(exchange, kRpcMaxPayload)) {
        *why = *reason +
               ": the server takes the answer as malformed, drops its work and asks "
               "again a second later";
    } else if (status == VEK_RPC_UNAVAILABLE) {
        *why = status_text(status) +
               ": the node has no template to give; the server keeps it and asks again every "
               "second, with no work for its miners meanwhile";
    } else {
        *why = status_text(status) + ": the server drops its work and asks again a second later";
    }
    return false;
}

// Applies the two rules that a well-formed answer can still break: the block's size and the chain
// target's range. Each failure returns before first and latest are set, which makes the later
// checks skip.
void check_template(node_check *c) {
    std::string why;
    std::vector<uint8_t> bytes;
    if (!request_template(c, &bytes, &why)) {
        check_line(c->report, check_verdict::kFail, "template", why);
        return;
    }
    TemplateView view = template_view(bytes.data(), bytes.size());
    // A found block travels back with its submit-work fields in front of it. With the figures of
    // limit_test.cpp, 1052017 - 137 leaves 1051880 bytes, so a block of 1051881 is refused.
    if (view.block_length > kWorkMaxBlock) {
        check_line(c->report, check_verdict::kFail, "template",
                   "a block of " + number(view.block_length) + " bytes, more than the " +
                       number(kWorkMaxBlock) +
                       " a submit-work payload carries back: the server refuses it as work");
        return;
    }
    if (!target_usable(view.chain_target)) {
        check_line(c->report, check_verdict::kFail, "template",
                   "the chain target " + hex_start(view.chain_target) +
                       " is zero or 2^255 or more: the server would answer every proof with "
                       "RESULT " +
                       number(VEK_RESULT_INVALID));
        return;
    }
    uint8_t share_target[kTargetSize];
    vek_miner_job_share_target(view.chain_target, share_target);
    check_line(c->report, check_verdict::kPass, "template",
               "status 0, a VEKC version " + number(kRpcVersion) + " frame with a " +
                   number(bytes.size()) + "-byte template: base " + hex_start(view.base_id) +
                   ", job " + hex_start(view.job_id) + ", block " + number(view.block_length) +
                   " bytes (VEKB version " + number(kBlockVersion) + "), chain target " +
                   hex_start(view.chain_target) + ", share target " + hex_start(share_target));
    // The copy has to come before the move, which empties bytes.
    c->first = bytes;
    c->latest = std::move(bytes);
}

// Leaves the kept connection idle as long as the server may, then asks for
// a template again, and says whether the node kept the connection open.
void check_keep_open(node_check *c) {
    // No template was kept, so both results that depend on one are reported as skipped.
    if (c->first.empty()) {
        check_line(c->report, check_verdict::kSkip, "keep-open", "needs a template");
        check_line(c->report, check_verdict::kSkip, "job", "needs a template");
        return;
    }
    int fd = c->probe.transport.fd;
    // The local port identifies the connection and is noted before the idle wait, for comparison
    // with the ports recorded around the second request.
    uint16_t port = node_probe_local_port(&c->probe);
    auto start = std::chrono::steady_clock::now();
    // Waiting the full time without an event is the good outcome. POLLRDHUP also wakes the wait
    // when the node shuts down its sending side, and an fd of -1 skips the wait.
    bool woke = fd != -1 && socket_wait(fd, POLLIN | POLLRDHUP, socket_now_ms() + kIdleWaitMs);
    double at = since_ms(start);
    std::string idle_event;
    if (woke) {
        uint8_t byte = 0;
        // MSG_PEEK leaves the byte in the stream for the transport to find, and MSG_DONTWAIT keeps
        // the call from blocking. A positive count means unasked data; zero or an error is
        // reported as a close.
        ssize_t peeked = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        idle_event = peeked > 0 ? "sent bytes unasked on the idle connection"
                                : "closed the connection " + format_ms(at) + " after its answer";
    }

    std::string why;
    std::vector<uint8_t> second;
    // Sent even when the idle connection woke, because the server would ask again too, and a
    // failed request is a worse result than a lost connection.
    bool took = request_template(c, &second, &why);
    const probe_exchange &exchange = c->probe.exchanges.back();
    const std::string cost =
        ": the server notices that before its next request and connects again, so each "
        "request costs a new connection, and a close that crosses a request costs that "
        "request (a share's RESULT " +
        number(chain_answer(VEK_RPC_TRANSPORT).wire) +
        " with the work dropped; a block moves the server to the next node)";
    // Failure is tested first, so a node that closes the connection and then refuses the request
    // gets FAIL and not the milder WARN.
    if (!took) {
        check_line(c->report, check_verdict::kFail, "keep-open",
                   "the second template request failed: " + why);
    } else if (woke) {
        check_line(c->report, check_verdict::kWarn, "keep-open", "the node " + idle_event + cost);
    } else if (port != 0 && exchange.port_before == port && exchange.port_after == port) {
        // The port must agree at three moments: before the idle wait, before the request and after
        // it. With 40000, 40000 and 40002 the transport reconnected during the request, and the
        // branch below warns.
        check_line(c->report, check_verdict::kPass, "keep-open",
                   "the second template request went out on the same connection after " +
                       number(kIdleWaitMs) + " ms idle");
    } else {
        check_line(c->report, check_verdict::kWarn, "keep-open",
                   "the second template request needed a new connection, though the node gave "
                   "no sign of closing the first" +
                       cost);
    }
    // The keep-open verdict is out by now; without a second template there is nothing to compare
    // for the job.
    if (!took) {
        check_line(c->report, check_verdict::kSkip, "job", "needs a second template");
        return;
    }
    TemplateView was = template_view(c->first.data(), c->first.size());
    TemplateView now = template_view(second.data(), second.size());
    // Both ids must match for the same job: an unchanged job_id under a new base_id still counts
    // as new work.
    bool same_ids = std::memcmp(was.base_id, now.base_id, kIdSize) == 0 &&
                    std::memcmp(was.job_id, now.job_id, kIdSize) == 0;
    if (!same_ids) {
        check_line(c->report, check_verdict::kPass, "job",
                   "the second template is a new job (" + hex_start(now.job_id) +
                       "): the server sends it to every miner");
    } else if (second == c->first) {
        check_line(c->report, check_verdict::kPass, "job",
                   "the second template is the same job, byte for byte");
    } else {
        check_line(c->report, check_verdict::kFail, "job",
                   "the second template has the first one's base_id and job_id but other "
                   "bytes: the server keeps its miners on the bytes they have while it judges "
                   "their proofs against the new ones; changed work needs a new job_id");
    }
    // The proofs are built from the newest template even when the job comparison failed. After a
    // failed second request the return above leaves latest holding the first one.
    c->latest = std::move(second);
}

// Judges the node's answer to a deliberately bad proof.
void judge_refusal(node_check *c, const char *name, const std::string &what, unsigned status,
                   size_t capacity, bool block) {
    const probe_exchange &exchange = c->probe.exchanges.back();
    // Success is the failure here: the nonce was picked so that the block id misses both targets.
    if (status == VEK_RPC_OK) {
        check_line(c->report, check_verdict::kFail, name,
                   "the node accepted " + what + ": it does not judge " +
                       (block ? "blocks" : "shares") + " as the server does");
    } else if (status == VEK_RPC_TRANSPORT) {
        check_line(c->report, check_verdict::kFail, name,
                   what + " got " + no_answer(exchange) + ": " + server_does(status, block));
    } else if (std::optional<std::string> reason = malformed_reason(exchange, capacity)) {
        // The consequence is looked up under VEK_RPC_INVALID and not under the status received,
        // since the server treats a malformed answer that way.
        check_line(c->report, check_verdict::kFail, name,
                   what + " got " + *reason + ": the server takes the answer as malformed: " +
                       server_does(VEK_RPC_INVALID, block));
    } else if (chain_answer_is_verdict(chain_answer(status)) || status == VEK_RPC_INVALID) {
        // VEK_RPC_INVALID passes beside the verdicts of the table, because a node may call a bad
        // proof simply invalid.
        check_line(
            c->report, check_verdict::kPass, name,
            what + " was refused with " + status_text(status) + ": " + server_does(status, block));
    } else {
        check_line(c->report, check_verdict::kWarn, name,
                   what + " was refused with " + status_text(status) +
                       ", which the server takes for a failure, not a verdict: " +
                       server_does(status, block));
    }
}

// A nonce whose block id misses the share target, and so the chain target
// too; 0 when none was found.
uint64_t nonce_above(const TemplateView &view) {
    uint8_t share_target[kTargetSize];
    vek_miner_job_share_target(view.chain_target, share_target);
    // Starts at 1 so that 0 is free to mean that no nonce was found.
    for (uint64_t nonce = 1; nonce <= kNonceTries; nonce++) {
        uint8_t id[kIdSize];
        // Uses the server's own classification with both targets, so rejected here means what it
        // means for a miner's proof. The id it writes is not needed.
        if (vek_share_classify(view.block, view.block_length, nonce, share_target,
                               view.chain_target, id) == VEK_SHARE_REJECTED) {
            return nonce;
        }
    }
    return 0;
}

void check_proofs(node_check *c) {
    if (c->latest.empty()) {
        check_line(c->report, check_verdict::kSkip, "share", "needs a template");
        check_line(c->report, check_verdict::kSkip, "block", "needs a template");
        return;
    }
    TemplateView view = template_view(c->latest.data(), c->latest.size());
    uint64_t nonce = nonce_above(view);
    // Nothing is sent without a nonce known to miss, since an untested one might be a genuine
    // share or block.
    if (nonce == 0) {
        const std::string why =
            "no nonce gave a block id above the share target in " + number(kNonceTries) + " tries";
        check_line(c->report, check_verdict::kSkip, "share", why);
        check_line(c->report, check_verdict::kSkip, "block", why);
        return;
    }
    // The share as the server sends one: the job, the address, the nonce,
    // the block header as the template holds it.
    uint8_t share[kSharePayloadSize];
    std::memcpy(share + kShareJobIdOffset, view.job_id, kIdSize);
    std::memcpy(share + kShareAddressOffset, kCheckAddress, kAddressSize);
    // The nonce travels big-endian, whatever the byte order of the host.
    store_be64(share + kShareNonceOffset, nonce);
    // A share carries only the block's header; the whole block goes out in the submit-work payload
    // below.
    std::memcpy(share + kShareHeaderOffset, view.block, kBlockHeaderSize);
    uint8_t share_reply[kShareReplySize];
    unsigned status =
        vek_rpc_client_submit_share(&c->probe.client, share, sizeof share, share_reply);
    // Judged before the block is sent, because judge_refusal reads the newest exchange.
    judge_refusal(c, "share", "a share above the share target", status, kShareReplySize, false);

    // Room for the fixed fields and the whole block. By the figures of limit_test.cpp the largest
    // block gives 137 + 1051880 = 1052017 bytes, just the payload limit.
    std::vector<uint8_t> work(kWorkBlockOffset + view.block_length);
    size_t work_length = write_work_payload(
        work.data(), view.base_id, view.job_id, reinterpret_cast<const uint8_t *>(kCheckAddress),
        view.block, static_cast<uint32_t>(view.block_length), nonce);
    uint8_t work_reply[kWorkReplySize];
    size_t reply_length = 0;
    // The same nonce serves again: an id above the share target is above the chain target too.
    status = vek_rpc_client_submit_work(&c->probe.client, work.data(), work_length, work_reply,
                                        sizeof work_reply, &reply_length);
    judge_refusal(c, "block", "a block above the chain target", status, kWorkReplySize, true);
}

// The words match the names of the checks, so a time listed by check_time can be matched to its
// result line.
const char *method_name(uint16_t method) {
    switch (method) {
        case VEK_RPC_MINING_TEMPLATE:
            return "template";
        case VEK_RPC_SUBMIT_SHARE:
            return "share";
        case VEK_RPC_SUBMIT_WORK:
            return "block";
        default:
            return "request";
    }
}

// Every exchange's round trip against the server's bounds and its chain
// budget.
void check_time(node_check *c) {
    const std::vector<probe_exchange> &exchanges = c->probe.exchanges;
    const probe_exchange *slowest = nullptr;
    std::string each;
    for (const probe_exchange &e : exchanges) {
        // The strict comparison keeps the earlier of two equally slow exchanges.
        if (slowest == nullptr || e.elapsed_ms > slowest->elapsed_ms) slowest = &e;
        each += std::string(each.empty() ? "" : ", ") + method_name(e.method) + " " +
                format_ms(e.elapsed_ms);
    }
    const std::string bounds = "the server gives up after " + number(kStallTimeoutMs) +
                               " ms without progress and " + number(kExchangeTimeoutMs) +
                               " ms for an exchange";
    if (slowest == nullptr) {
        // Distinguishes a run without requests from a fast one, and keeps the null pointer out of
        // the branches below.
        check_line(c->report, check_verdict::kSkip, "time", "no request was made");
    } else if (!slowest->answered && slowest->elapsed_ms >= static_cast<double>(kStallTimeoutMs)) {
        // Needs both a missing answer and a wait that reached the stall bound.
        check_line(c->report, check_verdict::kFail, "time",
                   std::string("the ") + method_name(slowest->method) + " request got " +
                       no_answer(*slowest) + ": " + bounds);
    } else if (slowest->elapsed_ms > static_cast<double>(kChainBudgetMs)) {
        // An exchange longer than the budget uses up the whole window in which a tick may start
        // another, so the remaining proofs are put off.
        check_line(c->report, check_verdict::kWarn, "time",
                   "the slowest answer took " + format_ms(slowest->elapsed_ms) + " (" + each +
                       "): a tick starts chain exchanges only in its first " +
                       number(kChainBudgetMs) +
                       " ms, so the server makes one exchange a tick with this node and the "
                       "other proofs wait for later ticks");
    } else {
        check_line(c->report, check_verdict::kPass, "time",
                   "the slowest answer took " + format_ms(slowest->elapsed_ms) + " (" + each +
                       "); " + bounds);
    }
}

}  // namespace

// Prints one result line and keeps the tallies in the report. Only WARN and FAIL are counted; PASS
// and SKIP leave the report's numbers alone.
void check_line(check_report *report, check_verdict verdict, const char *name,
                const std::string &text) {
    if (verdict == check_verdict::kWarn) report->warnings++;
    if (verdict == check_verdict::kFail) report->failures++;
    std::fprintf(report->out, "%s %s: %s\n", kVerdictWords[static_cast<int>(verdict)], name,
                 text.c_str());
    // Flushed line by line, so a result is visible while the next check is still waiting on the
    // node.
    std::fflush(report->out);
}

// Runs the checks in the order their data needs: the template first, then the idle wait and second
// template, then the proofs built on the latest one, and last the times of all exchanges made.
// Whatever fails, the report gets one line for each of the seven names.
void check_node(const char *host, uint16_t port, check_report *report) {
    node_check c{host, port, report, {}, {}, {}};
    bool connected = false;
    check_connect(&c, &connected);
    if (!connected) {
        // Stands in for the checks that cannot run, so a reader of the output finds the same names
        // as in a full run.
        for (const char *name : {"template", "keep-open", "job", "share", "block", "time"}) {
            check_line(report, check_verdict::kSkip, name, "needs a connection");
        }
        return;
    }
    // Set up only after the connection test, so the early return above has no probe to close.
    node_probe_init(&c.probe, host, port);
    check_template(&c);
    check_keep_open(&c);
    check_proofs(&c);
    check_time(&c);
    node_probe_close(&c.probe);
}
