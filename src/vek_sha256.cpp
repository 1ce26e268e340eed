// SHA-256 (FIPS 180-4): a portable compression function, one on the x86 SHA
// extensions, and the one-shot digest over either.
//
// The compression functions take a state and any number of whole blocks, so
// a caller that keeps a midstate (a miner hashing many nonces behind the
// same prefix) can resume from it, and a caller whose message has a fixed
// length can lay out the padding itself and make a single call.
#include "vek_sha256.h"

#include <atomic>
#include <cstring>

#include "vek_wire.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VEK_SHA256_X86 1
#endif

const uint32_t kSha256Initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                    0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// The round constants K. Aligned so the SHA-extension path can take four at
// a time with one load.
alignas(16) static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// ---------------------------------------------------------------------------
// Portable path
// ---------------------------------------------------------------------------

static inline uint32_t rotr(uint32_t x, unsigned n) {
    return (x >> n) | (x << (32 - n));
}
static inline uint32_t ch(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (~x & z);
}
static inline uint32_t maj(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) ^ (x & z) ^ (y & z);
}
static inline uint32_t big_sigma0(uint32_t x) {
    return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22);
}
static inline uint32_t big_sigma1(uint32_t x) {
    return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25);
}
static inline uint32_t small_sigma0(uint32_t x) {
    return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3);
}
static inline uint32_t small_sigma1(uint32_t x) {
    return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10);
}

void sha256_compress_portable(uint32_t state[8], const uint8_t *blocks, size_t block_count) {
    for (; block_count != 0; --block_count, blocks += kSha256BlockSize) {
        uint32_t w[64];
        for (unsigned t = 0; t < 16; ++t) w[t] = load_be32(blocks + 4 * t);
        for (unsigned t = 16; t < 64; ++t)
            w[t] = small_sigma1(w[t - 2]) + w[t - 7] + small_sigma0(w[t - 15]) + w[t - 16];

        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        for (unsigned t = 0; t < 64; ++t) {
            uint32_t t1 = h + big_sigma1(e) + ch(e, f, g) + kRound[t] + w[t];
            uint32_t t2 = big_sigma0(a) + maj(a, b, c);
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// ---------------------------------------------------------------------------
// SHA-extension path
//
// SHA256RNDS2 does two rounds on the working variables split across two
// registers, {A,B,E,F} and {C,D,G,H} (A and C in the top lane). Its result
// is the new {A,B,E,F}; the old {A,B,E,F} becomes the new {C,D,G,H}, so the
// two registers simply swap roles every two rounds. The target attribute is
// confined to these functions so the file builds for any x86-64 and the
// instructions are only reached after the processor check.
// ---------------------------------------------------------------------------

#ifdef VEK_SHA256_X86

#define VEK_SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))
#define VEK_SHANI_INLINE __attribute__((target("sha,sse4.1,ssse3"), always_inline)) static inline

// Four rounds with message words msg (W[t..t+3], W[t] in the low lane).
VEK_SHANI_INLINE void rounds4(__m128i &abef, __m128i &cdgh, __m128i msg, const uint32_t *k) {
    __m128i wk = _mm_add_epi32(msg, _mm_load_si128(reinterpret_cast<const __m128i *>(k)));
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));
}

// W[t..t+3] from the four groups before it: w16 = W[t-16..t-13], and so on.
VEK_SHANI_INLINE __m128i schedule4(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
    __m128i x = _mm_sha256msg1_epu32(w16, w12);
    x = _mm_add_epi32(x, _mm_alignr_epi8(w4, w8, 4));  // + W[t-7..t-4]
    return _mm_sha256msg2_epu32(x, w4);
}

VEK_SHANI_TARGET void sha256_compress_shani(uint32_t state[8], const uint8_t *blocks,
                                            size_t block_count) {
    // Big-endian message words into lanes.
    const __m128i byteswap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; block_count != 0; --block_count, blocks += kSha256BlockSize) {
        const __m128i abef_in = abef;
        const __m128i cdgh_in = cdgh;
        const __m128i *in = reinterpret_cast<const __m128i *>(blocks);

        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), byteswap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), byteswap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), byteswap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), byteswap);

        rounds4(abef, cdgh, w0, kRound + 0);
        rounds4(abef, cdgh, w1, kRound + 4);
        rounds4(abef, cdgh, w2, kRound + 8);
        rounds4(abef, cdgh, w3, kRound + 12);
        // Twelve more groups of four; the four message registers rotate.
        for (unsigned t = 16; t < 64; t += 16) {
            w0 = schedule4(w0, w1, w2, w3);
            rounds4(abef, cdgh, w0, kRound + t);
            w1 = schedule4(w1, w2, w3, w0);
            rounds4(abef, cdgh, w1, kRound + t + 4);
            w2 = schedule4(w2, w3, w0, w1);
            rounds4(abef, cdgh, w2, kRound + t + 8);
            w3 = schedule4(w3, w0, w1, w2);
            rounds4(abef, cdgh, w3, kRound + t + 12);
        }

        abef = _mm_add_epi32(abef, abef_in);
        cdgh = _mm_add_epi32(cdgh, cdgh_in);
    }

    __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// CPUID is read directly: clang before 16 does not know "sha" in
// __builtin_cpu_supports. Leaf 1 ECX has SSSE3 and SSE4.1, leaf 7 EBX SHA.
bool sha256_shani_supported() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    bool sse = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    return sse && (b & bit_SHA) != 0;
}

#else

// Never chosen off x86: sha256_shani_supported() is false there. Kept so
// the interface is the same on every target.
void sha256_compress_shani(uint32_t state[8], const uint8_t *blocks, size_t block_count) {
    sha256_compress_portable(state, blocks, block_count);
}

bool sha256_shani_supported() {
    return false;
}

#endif

// ---------------------------------------------------------------------------
// Selection and digest
// ---------------------------------------------------------------------------

sha256_compress_fn sha256_compress_best() {
    // Threads that race here compute the same answer, so a relaxed cache is
    // enough and costs nothing after the first call.
    static std::atomic<sha256_compress_fn> chosen{nullptr};
    sha256_compress_fn fn = chosen.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        fn = sha256_shani_supported() ? sha256_compress_shani : sha256_compress_portable;
        chosen.store(fn, std::memory_order_relaxed);
    }
    return fn;
}

void sha256_state_bytes(const uint32_t state[8], uint8_t digest[kSha256DigestSize]) {
    // Unrolled up front, this stays eight byte-swapped word stores. Left as a
    // loop and inlined into the digest, GCC 12 vectorises it for plain SSE2
    // into some two hundred shuffle instructions: a sixth of a block id.
#pragma GCC unroll 8
    for (unsigned i = 0; i < 8; ++i) store_be32(digest + 4 * i, state[i]);
}

void sha256_digest_with(sha256_compress_fn compress, const uint8_t *data, size_t length,
                        uint8_t digest[kSha256DigestSize]) {
    // The tail, the 0x80 marker and the 64-bit bit length fill one block, or
    // two when fewer than 9 bytes are left after the tail. They are laid out
    // before any compression: by the time the tail is loaded its stores have
    // landed, instead of stalling the vector loads on fresh byte stores.
    constexpr size_t kLengthSize = 8;
    size_t whole = length / kSha256BlockSize;
    size_t tail = length - whole * kSha256BlockSize;
    size_t last_size =
        tail + 1 + kLengthSize <= kSha256BlockSize ? kSha256BlockSize : 2 * kSha256BlockSize;
    alignas(16) uint8_t last[2 * kSha256BlockSize] = {};
    if (tail != 0) std::memcpy(last, data + whole * kSha256BlockSize, tail);
    last[tail] = 0x80;
    store_be64(last + last_size - kLengthSize, static_cast<uint64_t>(length) * 8);

    uint32_t state[8];
    std::memcpy(state, kSha256Initial, sizeof state);
    // Whole blocks straight from the caller's bytes; only the tail was copied.
    if (whole != 0) compress(state, data, whole);
    compress(state, last, last_size / kSha256BlockSize);

    sha256_state_bytes(state, digest);
}

void sha256_digest(const uint8_t *data, size_t length, uint8_t digest[kSha256DigestSize]) {
    sha256_digest_with(sha256_compress_best(), data, length, digest);
}
