// The server's time bounds, and the one number that follows from them: the
// longest one tick takes, whatever the chain node does.
//
//   tick bound 12 s = chain budget       1 s     a chain exchange starts only
//                                                while the tick is younger
//                   + one exchange      10 s     the last one started runs to
//                                                its own bound
//                   + the tick's work  750 ms    what follows it: a JOB's
//                                                fan-out, RESULTs, telemetry
//                   + the sleep        250 ms
//
// Frames whose chain exchange the budget puts off wait, whole and in order,
// for the next tick; a template poll it puts off comes first in the next
// tick. The balancer's check time-out, the service unit's stop time-out,
// the drills and the manual are written from VEK_TICK_BOUND_SECONDS (and a
// stop from VEK_EXCHANGE_BOUND_SECONDS as well: a found block is forwarded
// before the server stops); the tests read them back against these.
#pragma once

#include <cstdint>

#define VEK_TICK_BOUND_SECONDS 12
#define VEK_EXCHANGE_BOUND_SECONDS 10

inline constexpr int64_t kTickBoundMs = VEK_TICK_BOUND_SECONDS * 1000;
inline constexpr int64_t kTickSleepMs = 250;
// What a tick does after its last chain exchange has begun. The largest
// part is a new job's fan-out: under 700 ms to 19,000 miners with a
// 512-byte block on the reference machine; larger blocks and more miners
// cost more, whatever the node does.
inline constexpr int64_t kTickWorkMs = 750;

// The chain transport's waits. Resolving and connecting (every address of
// the host) get kConnectTimeoutMs; a send or receive that makes no
// progress for kStallTimeoutMs has stalled; a whole exchange, connect,
// send, receive and the one repeat of a read-only request included, ends
// by kExchangeTimeoutMs.
inline constexpr int64_t kConnectTimeoutMs = 5000;
inline constexpr int64_t kStallTimeoutMs = 5000;
inline constexpr int64_t kExchangeTimeoutMs = VEK_EXCHANGE_BOUND_SECONDS * 1000;

// How long into a tick a chain exchange may still start.
inline constexpr int64_t kChainBudgetMs =
    kTickBoundMs - kExchangeTimeoutMs - kTickWorkMs - kTickSleepMs;
// Room for many quick exchanges a tick (a node answering in a millisecond
// takes about a thousand shares), so that a healthy node never sees its
// shares put off.
static_assert(kChainBudgetMs >= 1000);
