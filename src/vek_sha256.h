// SHA-256 as FIPS 180-4 defines it, with two interchangeable compression
// functions: a portable one and one on the x86 SHA extensions. The fastest
// one the processor supports is chosen once, at first use. Internal to the
// program and its companion tools; no crypto library is involved.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kSha256BlockSize = 64;
inline constexpr size_t kSha256DigestSize = 32;

// H(0), the initial hash value.
extern const uint32_t kSha256Initial[8];

// Compresses block_count consecutive 64-byte blocks into state.
using sha256_compress_fn = void (*)(uint32_t state[8], const uint8_t *blocks, size_t block_count);

void sha256_compress_portable(uint32_t state[8], const uint8_t *blocks, size_t block_count);

// Only valid when sha256_shani_supported() is true.
void sha256_compress_shani(uint32_t state[8], const uint8_t *blocks, size_t block_count);
bool sha256_shani_supported();

// The SHA-extension path when the processor has it, else the portable one.
sha256_compress_fn sha256_compress_best();

// One-shot digest of length bytes through the given compression function.
void sha256_digest_with(sha256_compress_fn compress, const uint8_t *data, size_t length,
                        uint8_t digest[kSha256DigestSize]);

// One-shot digest through sha256_compress_best().
void sha256_digest(const uint8_t *data, size_t length, uint8_t digest[kSha256DigestSize]);

// Writes the 32-byte digest of a state (H0 first, each word big-endian).
void sha256_state_bytes(const uint32_t state[8], uint8_t digest[kSha256DigestSize]);
