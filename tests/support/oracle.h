// Independent computations that the tests compare the code under test with:
// the block id with OpenSSL's SHA-256 over a hand-built preimage, the share
// target and the target of a difficulty with OpenSSL's big numbers, the JOB
// frame laid out by hand at literal offsets, and the short hex of log lines.
// Nothing here uses the code under test. Every test program shares these
// and the two byte types below.
//
// Block id preimage (189 bytes):
//   0 "VEK-CHAIN:BLOCK:ID:1" | 20 0x00 | 21 block header 0..151
//   173 nonce (8, big-endian) | 181 block header 160..167
// JOB (116 bytes, then the block):
//   0 "VEKM" 1 1 0 0 | 8 job_id (template 32..63) | 40 share target
//   | 72 chain target (template 188..219) | 104 block length (4, big-endian)
//   | 108 nonce (template 220..227) | 116 the block (template 68..)
#pragma once

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vek_test {

using bytes = std::vector<std::uint8_t>;
using id32 = std::array<std::uint8_t, 32>;

inline void oracle_put_be64(std::uint8_t *p, std::uint64_t value) {
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    }
}

inline std::uint64_t oracle_be64(const std::uint8_t *p) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; i++) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The preimage of the block id of the block header at `header` (at least
// 168 bytes) with `nonce` in place.
inline std::array<std::uint8_t, 189> oracle_block_preimage(const std::uint8_t *header,
                                                           std::uint64_t nonce) {
    std::array<std::uint8_t, 189> preimage{};
    std::memcpy(preimage.data(), "VEK-CHAIN:BLOCK:ID:1", 20);
    preimage[20] = 0x00;
    std::memcpy(preimage.data() + 21, header, 152);
    oracle_put_be64(preimage.data() + 173, nonce);
    std::memcpy(preimage.data() + 181, header + 160, 8);
    return preimage;
}

inline id32 oracle_sha256(const std::uint8_t *data, std::size_t length) {
    id32 digest{};
    SHA256(data, length, digest.data());
    return digest;
}

// The block id of the block that starts at `block` (at least 168 bytes) with
// `nonce` in place.
inline id32 oracle_block_id(const std::uint8_t *block, std::uint64_t nonce) {
    std::array<std::uint8_t, 189> preimage = oracle_block_preimage(block, nonce);
    return oracle_sha256(preimage.data(), preimage.size());
}

// id <= target, both read as 256-bit big-endian numbers: for byte strings of
// equal width that is memcmp's order.
inline bool oracle_meets(const id32 &id, const id32 &target) {
    return std::memcmp(id.data(), target.data(), 32) <= 0;
}

// min(10 * target, 2^255 - 1), as 32 big-endian bytes.
inline id32 oracle_share_target(const std::uint8_t *chain_target) {
    BIGNUM *value = BN_bin2bn(chain_target, 32, nullptr);
    BIGNUM *cap = BN_new();
    id32 out{};
    if (value != nullptr && cap != nullptr && BN_mul_word(value, 10) == 1 &&
        BN_set_bit(cap, 255) == 1 && BN_sub_word(cap, 1) == 1) {
        const BIGNUM *chosen = BN_cmp(value, cap) > 0 ? cap : value;
        if (BN_bn2binpad(chosen, out.data(), 32) != 32) {
            ADD_FAILURE() << "share target does not fit 32 bytes";
        }
    } else {
        ADD_FAILURE() << "OpenSSL big number arithmetic failed";
    }
    BN_free(cap);
    BN_free(value);
    return out;
}

// floor((2^256 - 1) / hashes), as 32 big-endian bytes: the chain target of a
// difficulty of `hashes` expected hashes per block.
inline id32 oracle_target_for(std::uint64_t hashes) {
    BN_CTX *ctx = BN_CTX_new();
    BIGNUM *top = BN_new();
    BIGNUM *divisor = BN_new();
    BIGNUM *quotient = BN_new();
    id32 target{};
    if (ctx != nullptr && top != nullptr && divisor != nullptr && quotient != nullptr &&
        BN_one(top) == 1 && BN_lshift(top, top, 256) == 1 && BN_sub_word(top, 1) == 1 &&
        BN_set_word(divisor, hashes) == 1 && BN_div(quotient, nullptr, top, divisor, ctx) == 1) {
        if (BN_bn2binpad(quotient, target.data(), 32) != 32) {
            ADD_FAILURE() << "target does not fit 32 bytes";
        }
    } else {
        ADD_FAILURE() << "OpenSSL big number arithmetic failed";
    }
    BN_free(quotient);
    BN_free(divisor);
    BN_free(top);
    BN_CTX_free(ctx);
    return target;
}

// A JOB frame from its fields, followed by `block`.
inline bytes oracle_job_frame(const id32 &job_id, const id32 &share_target,
                              const id32 &chain_target, std::uint64_t nonce, const bytes &block) {
    // Sized for frame and block at once: growing it by insert afterwards
    // makes g++ 12 at -O3 warn (-Warray-bounds) about its own memmove.
    bytes f(116 + block.size(), 0);
    f[0] = 'V';
    f[1] = 'E';
    f[2] = 'K';
    f[3] = 'M';
    f[4] = 1;
    f[5] = 1;
    std::memcpy(&f[8], job_id.data(), 32);
    std::memcpy(&f[40], share_target.data(), 32);
    std::memcpy(&f[72], chain_target.data(), 32);
    std::uint32_t length = static_cast<std::uint32_t>(block.size());
    for (int i = 0; i < 4; i++) {
        f[104 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    }
    oracle_put_be64(&f[108], nonce);
    std::copy(block.begin(), block.end(), f.begin() + 116);
    return f;
}

// The 116-byte JOB frame for a template of `template_length` bytes, reading
// only template bytes 32..63 and 188..227 (so a short buffer can stand in
// for a template of any length).
inline std::array<std::uint8_t, 116> oracle_job_header(const std::uint8_t *tmpl,
                                                       std::uint64_t template_length) {
    id32 job_id{}, chain_target{};
    std::memcpy(job_id.data(), tmpl + 32, 32);
    std::memcpy(chain_target.data(), tmpl + 188, 32);
    bytes frame = oracle_job_frame(job_id, oracle_share_target(chain_target.data()), chain_target,
                                   oracle_be64(tmpl + 220), {});
    std::uint64_t block_length = template_length - 68;
    for (int i = 0; i < 4; i++) {
        frame[104 + i] = static_cast<std::uint8_t>(block_length >> (24 - 8 * i));
    }
    std::array<std::uint8_t, 116> header{};
    std::copy(frame.begin(), frame.end(), header.begin());
    return header;
}

// The whole JOB a miner must receive for this template: frame and block.
inline bytes oracle_job(const bytes &tmpl) {
    std::array<std::uint8_t, 116> header = oracle_job_header(tmpl.data(), tmpl.size());
    // Sized once, as in oracle_job_frame.
    bytes job(116 + (tmpl.size() - 68), 0);
    std::copy(header.begin(), header.end(), job.begin());
    std::copy(tmpl.begin() + 68, tmpl.end(), job.begin() + 116);
    return job;
}

// Equal byte strings, or where they part: the lengths and the first offset
// at which they differ (a megabyte block is not worth printing whole).
template <typename Got, typename Want>
::testing::AssertionResult same_bytes(const Got &got, const Want &want) {
    std::size_t common = std::min<std::size_t>(got.size(), want.size());
    for (std::size_t i = 0; i < common; i++) {
        if (got[i] != want[i]) {
            return ::testing::AssertionFailure()
                   << "first difference at offset " << i << ": got 0x" << std::hex << int(got[i])
                   << ", want 0x" << int(want[i]) << std::dec << " (" << got.size()
                   << " bytes, want " << want.size() << ")";
        }
    }
    if (got.size() != want.size()) {
        return ::testing::AssertionFailure()
               << "got " << got.size() << " bytes, want " << want.size();
    }
    return ::testing::AssertionSuccess();
}

// Lowercase hex of n bytes.
inline std::string oracle_hex(const std::uint8_t *p, std::size_t n) {
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(pair, sizeof pair, "%02x", p[i]);
        text += pair;
    }
    return text;
}

// Lowercase hex of the first 8 bytes, as log lines shorten ids.
inline std::string oracle_hex8(const std::uint8_t *id) {
    return oracle_hex(id, 8);
}

// A value of the telemetry status line as written between the colon and the
// next comma or brace (strings keep their quotation marks).
inline std::optional<std::string> status_line_field(const std::string &line,
                                                    const std::string &key) {
    std::string marker = "\"" + key + "\":";
    std::size_t at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    at += marker.size();
    std::size_t end = line.find_first_of(",}", at);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(at, end - at);
}

}  // namespace vek_test
