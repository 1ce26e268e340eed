// What each chain answer means to the rest of the system, one row per
// status code: the RESULT status a miner receives for it; whether it ends
// the current work after a qualifying share, after a block and after a
// template poll; whether a block or a poll answered with it moves the server
// to the next configured chain node; and the session status the chain RPC
// adapter turns it into. The server's RESULT frames, submissions and
// template poll, the adapter and the session all read these rules from here;
// only the log lines stay with their callers.
//
// The codes are the RPC statuses (VEK_RPC_*): the node's own, 0 to 10, and
// the client's transport failure, 11. A code above 11 reads the row
// kOtherChainAnswer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vek_rpc_client.h"
#include "vek_stratum.h"

// Wire statuses of a RESULT frame.
enum : uint32_t {
    VEK_RESULT_ACCEPTED = 0,
    VEK_RESULT_ABOVE_TARGET = 1,
    VEK_RESULT_STALE = 2,
    VEK_RESULT_ERROR = 3,
    VEK_RESULT_INVALID = 4
};

struct ChainAnswer {
    uint32_t wire;           // RESULT status the miner receives
    bool share_clears_work;  // a qualifying share answered so ends the work
    bool block_clears_work;  // a block answered so ends the work
    bool block_next_node;    // a block answered so also selects the next chain node
    bool poll_clears_work;   // a template poll answered so ends the work
    bool poll_next_node;     // a template poll answered so finds the node gone: the
                             // next one is selected, every other answer keeps it
    int32_t session;         // session status through the chain RPC adapter
};

// Codes the server answers a miner with on its own account, without asking
// the node; they read the wire column only. 8 has no name among the node's
// statuses, so the server took it for its one allocation failure.
inline constexpr unsigned kCodeInvalid = VEK_RPC_INVALID;  // frame, template, target, replay
inline constexpr unsigned kCodeAboveTarget = VEK_RPC_ABOVE_TARGET;  // above the share target
inline constexpr unsigned kCodeScratchFailed = 8;      // the block payload could not be allocated
inline constexpr unsigned kCodeStale = VEK_RPC_STALE;  // not the current job

// Row n is code n: 0 VEK_RPC_OK, 1 VEK_RPC_INVALID, 5 VEK_RPC_UNAVAILABLE,
// 7 VEK_RPC_ABOVE_TARGET, 8 kCodeScratchFailed, 9 VEK_RPC_CAPACITY,
// 10 VEK_RPC_STALE, 11 VEK_RPC_TRANSPORT. A template handed to the poll
// (code 0) is judged by the template rule instead, so row 0 says nothing for
// the poll.
// clang-format off
inline constexpr ChainAnswer kChainAnswers[] = {
    // wire                  share  block  block  poll   poll
    //                       clears clears moves  clears moves  session
    {VEK_RESULT_ACCEPTED,     false, true,  false, false, false, VEK_STRATUM_OK},            //  0
    {VEK_RESULT_INVALID,      true,  true,  false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  1
    {VEK_RESULT_INVALID,      false, false, false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  2
    {VEK_RESULT_ERROR,        false, false, false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  3
    {VEK_RESULT_ERROR,        false, false, false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  4
    {VEK_RESULT_ERROR,        true,  true,  true,  false, false, VEK_STRATUM_CHAIN_ERROR},   //  5
    {VEK_RESULT_ERROR,        false, false, false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  6
    {VEK_RESULT_ABOVE_TARGET, false, false, false, true,  false, VEK_STRATUM_ABOVE_TARGET},  //  7
    {VEK_RESULT_ERROR,        true,  true,  false, true,  false, VEK_STRATUM_CHAIN_ERROR},   //  8
    {VEK_RESULT_ERROR,        false, false, false, true,  false, VEK_STRATUM_CAPACITY},      //  9
    {VEK_RESULT_STALE,        true,  true,  false, true,  false, VEK_STRATUM_STALE},         // 10
    {VEK_RESULT_ERROR,        true,  true,  true,  true,  true,  VEK_STRATUM_CHAIN_ERROR},   // 11
};
// clang-format on
inline constexpr size_t kChainAnswerCount = sizeof kChainAnswers / sizeof kChainAnswers[0];

// Any other code: an error to the miner that leaves the work and the node
// alone after a submission, drops the work after a poll, and is a plain
// chain error to a session.
inline constexpr ChainAnswer kOtherChainAnswer = {
    VEK_RESULT_ERROR, false, false, false, true, false, VEK_STRATUM_CHAIN_ERROR};

inline constexpr const ChainAnswer &chain_answer(unsigned code) {
    return code < kChainAnswerCount ? kChainAnswers[code] : kOtherChainAnswer;
}

// Whether the node judged the proof itself (taken, above its target, or on
// stale work) rather than failed to: such an answer reaches a miner or a
// session caller as what it is, every other one as an error.
inline constexpr bool chain_answer_is_verdict(const ChainAnswer &answer) {
    return answer.wire == VEK_RESULT_ACCEPTED || answer.wire == VEK_RESULT_ABOVE_TARGET ||
           answer.wire == VEK_RESULT_STALE;
}

// Whether the node settled the proof for good (took it, found it above its
// target, or judged it invalid): only such a proof is remembered as already
// forwarded. Every other answer (stale, unavailable, capacity, a transport
// failure, the unnamed error statuses) says the node may not have it, so
// its miner may send it again.
inline constexpr bool chain_answer_settles_proof(const ChainAnswer &answer) {
    return answer.wire == VEK_RESULT_ACCEPTED || answer.wire == VEK_RESULT_ABOVE_TARGET ||
           answer.wire == VEK_RESULT_INVALID;
}

// The table in the bit-mask form the rules were first written in: bit n
// stands for code n.
template <typename Column>
constexpr uint32_t chain_answer_mask(Column column) {
    uint32_t mask = 0;
    for (size_t code = 0; code < kChainAnswerCount; code++) {
        if (column(kChainAnswers[code])) mask |= uint32_t{1} << code;
    }
    return mask;
}
static_assert(kChainAnswerCount <= 32);

inline constexpr uint32_t kShareClearsWork =
    chain_answer_mask([](const ChainAnswer &a) { return a.share_clears_work; });
inline constexpr uint32_t kBlockClearsWork =
    chain_answer_mask([](const ChainAnswer &a) { return a.block_clears_work; });
inline constexpr uint32_t kBlockNextNode =
    chain_answer_mask([](const ChainAnswer &a) { return a.block_next_node; });
inline constexpr uint32_t kPollClearsWork =
    chain_answer_mask([](const ChainAnswer &a) { return a.poll_clears_work; });
inline constexpr uint32_t kPollNextNode =
    chain_answer_mask([](const ChainAnswer &a) { return a.poll_next_node; });

// The sets as they have always been: bits 1, 5, 8, 10 and 11 after a share;
// the same and bit 0 after a block (an accepted block ends the work, an
// accepted share does not); of those, 5 and 11 move to the next node. A poll
// keeps the work only on 5 (the node is there but has no template for now)
// and moves on only on 11.
static_assert(kShareClearsWork == 3362);
static_assert(kBlockClearsWork == 3363);
static_assert(kBlockNextNode == ((1u << VEK_RPC_UNAVAILABLE) | (1u << VEK_RPC_TRANSPORT)));
static_assert(kPollClearsWork == (0xFFFu & ~((1u << VEK_RPC_OK) | (1u << VEK_RPC_UNAVAILABLE))));
static_assert(kPollNextNode == 1u << VEK_RPC_TRANSPORT);
static_assert((kBlockNextNode & ~kBlockClearsWork) == 0, "a move always drops the work first");
static_assert((kPollNextNode & ~kPollClearsWork) == 0, "a move always drops the work first");
static_assert(!kOtherChainAnswer.poll_next_node && kOtherChainAnswer.poll_clears_work);
static_assert(kChainAnswerCount == VEK_RPC_TRANSPORT + 1);
static_assert(chain_answer(VEK_RPC_OK).wire == VEK_RESULT_ACCEPTED);
static_assert(chain_answer(VEK_RPC_INVALID).wire == VEK_RESULT_INVALID);
static_assert(chain_answer(VEK_RPC_ABOVE_TARGET).wire == VEK_RESULT_ABOVE_TARGET);
static_assert(chain_answer(VEK_RPC_STALE).wire == VEK_RESULT_STALE);
static_assert(chain_answer(kCodeScratchFailed).wire == VEK_RESULT_ERROR);
static_assert(chain_answer_settles_proof(chain_answer(VEK_RPC_OK)) &&
              chain_answer_settles_proof(chain_answer(VEK_RPC_INVALID)) &&
              chain_answer_settles_proof(chain_answer(VEK_RPC_ABOVE_TARGET)));
static_assert(!chain_answer_settles_proof(chain_answer(VEK_RPC_CAPACITY)) &&
              !chain_answer_settles_proof(chain_answer(VEK_RPC_TRANSPORT)) &&
              !chain_answer_settles_proof(chain_answer(VEK_RPC_STALE)) &&
              !chain_answer_settles_proof(kOtherChainAnswer));
