// 256-bit target arithmetic of the devnode. Targets and block ids are 32-byte
// unsigned big-endian numbers (byte 0 most significant). The node derives its
// own share target and makes its own comparisons so that it checks the
// stratum server's arithmetic instead of repeating it.
#pragma once

#include <cstdint>

#include "vek_layout.h"

// Expected hashes per block when no difficulty is given: a block about every
// 20 seconds for one CPU core running vek-miner, which hashes about 10 million
// block ids a second with the SHA extensions. After each block the miners'
// shares are stale for up to a second, until the server's next template poll
// brings the new job; a block every 20 s keeps that near 5 % of the shares
// while the demo still shows a share every two seconds.
inline constexpr uint64_t kDefaultDifficulty = 20ull * 10'000'000ull;

// The target at which a block takes `hashes` attempts on average:
// floor((2^256 - 1) / hashes). hashes must be at least 1 (1 gives all 0xFF).
void devnode_target_from_difficulty(uint64_t hashes, uint8_t target[kTargetSize]);

// min(10 * chain_target, 2^255 - 1): the bound a share's block id must meet.
void devnode_share_target(const uint8_t chain_target[kTargetSize],
                          uint8_t share_target[kTargetSize]);

// True when id, read as a number, is less than or equal to target.
[[nodiscard]] bool devnode_meets_target(const uint8_t id[kIdSize],
                                        const uint8_t target[kTargetSize]);

// A stratum server refuses chain targets that are zero or have the top bit set.
[[nodiscard]] bool devnode_target_usable(const uint8_t target[kTargetSize]);

// Parses exactly 64 hex digits (either case) into 32 bytes; false otherwise,
// with target unchanged.
[[nodiscard]] bool devnode_parse_target_hex(const char *text, uint8_t target[kTargetSize]);
