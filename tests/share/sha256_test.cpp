// SHA-256 against the FIPS 180-4 example digests and OpenSSL, through each
// compression path, plus the multi-block and midstate use of the compression
// functions that a miner relies on.
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vek_sha256.h"

namespace {

using Digest = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;

// Two hex characters make one byte, so hex must hold at least 64 characters: "ba78..." gives 0xba,
// then 0x78. std::stoul throws if a pair does not start with a hex digit.
Digest from_hex(const char *hex) {
    Digest d{};
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
    return d;
}

Digest openssl_digest(const Bytes &data) {
    Digest d{};
    SHA256(data.data(), data.size(), d.data());
    return d;
}

// One draw per byte, of which the low 8 bits are kept. With a fixed seed the data is the same on
// every run, as long as the order of calls on rng stays the same.
Bytes random_bytes(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// FIPS 180-4 padding, written out independently of the code under test.
Bytes padded(const Bytes &message) {
    Bytes p = message;
    // The 0x80 byte is added even when the message already fills its block, and the zeros then
    // stop 8 bytes short of a block end to leave room for the length. 55 bytes become 56 and need
    // no zeros, giving one block; 56 bytes become 57 and run on to 120, giving two.
    p.push_back(0x80);
    while (p.size() % 64 != 56) p.push_back(0);
    uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
    // Most significant byte first: 189 bytes are 1512 bits, 0x05E8, so the last two bytes are 05
    // E8.
    for (int shift = 56; shift >= 0; shift -= 8) p.push_back(static_cast<uint8_t>(bits >> shift));
    return p;
}

// One compression path to run the suite on. The name also becomes part of the test name, so it
// must be unique and made of characters GoogleTest accepts there.
struct Path {
    const char *name;
    sha256_compress_fn compress;
    bool needs_shani;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Path.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Path &p, std::ostream *os) {
    *os << p.name;
}

const Path kPaths[] = {
    {"portable", sha256_compress_portable, false},
    {"shani", sha256_compress_shani, true},
    {"best", sha256_compress_best(), false},
};

class Sha256Path : public ::testing::TestWithParam<Path> {
   protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the SHA instructions are not
        // executed on a processor that lacks them.
        if (GetParam().needs_shani && !sha256_shani_supported())
            GTEST_SKIP() << "processor has no SHA extensions";
    }
    Digest digest(const Bytes &data) const {
        Digest d{};
        sha256_digest_with(GetParam().compress, data.data(), data.size(), d.data());
        return d;
    }
};

// The message is text repeated repeat times, which lets the million-letter example be stored as a
// single "a".
struct Vector {
    const char *text;
    size_t repeat;
    const char *hex;
};

// Published examples of FIPS 180-4 / NIST.
const Vector kVectors[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrs"
     "mnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST_P(Sha256Path, PublishedVectors) {
    for (const Vector &v : kVectors) {
        Bytes data;
        for (size_t i = 0; i < v.repeat; ++i)
            data.insert(data.end(), v.text, v.text + std::strlen(v.text));
        EXPECT_EQ(digest(data), from_hex(v.hex)) << "\"" << v.text << "\" x" << v.repeat;
    }
}

TEST_P(Sha256Path, MatchesOpenSslAtEveryLength) {
    std::mt19937 rng(1512);
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
    // Beyond the dense range come lengths on and beside block edges: 447 is one short of 7 blocks,
    // 512 is exactly 8, and 65539 is 1024 blocks and 3 bytes.
    for (size_t n : {447u, 448u, 511u, 512u, 513u, 1000u, 4103u, 65539u}) lengths.push_back(n);
    for (size_t n : lengths) {
        Bytes data = random_bytes(rng, n);
        EXPECT_EQ(digest(data), openssl_digest(data)) << "length " << n;
    }
}

// A caller may hand over every block at once, or resume from a saved state.
TEST_P(Sha256Path, CompressesManyBlocksAndResumesFromMidstate) {
    std::mt19937 rng(7);
    for (size_t n : {0u, 55u, 56u, 64u, 189u, 300u, 1000u}) {
        Bytes message = random_bytes(rng, n);
        Bytes blocks = padded(message);
        // Padding leaves a multiple of 64 and at least one block, so count - 1 below cannot wrap.
        // The lengths give 1, 1, 2, 2, 4, 5 and 16 blocks.
        size_t count = blocks.size() / 64;
        Digest want = openssl_digest(message);

        uint32_t state[8];
        std::memcpy(state, kSha256Initial, sizeof state);
        GetParam().compress(state, blocks.data(), count);
        Digest all{};
        sha256_state_bytes(state, all.data());
        EXPECT_EQ(all, want) << "one call, length " << n;

        std::memcpy(state, kSha256Initial, sizeof state);
        GetParam().compress(state, blocks.data(), 1);
        uint32_t midstate[8];
        std::memcpy(midstate, state, sizeof midstate);
        // For lengths 0 and 55 count is 1, so this passes zero blocks and a pointer just past the
        // end; the state must then come through unchanged.
        GetParam().compress(midstate, blocks.data() + 64, count - 1);
        Digest resumed{};
        sha256_state_bytes(midstate, resumed.data());
        EXPECT_EQ(resumed, want) << "resumed after one block, length " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Path, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

// The two compression functions agree from arbitrary states, not just H(0).
TEST(Sha256, PathsAgreeFromRandomStates) {
    if (!sha256_shani_supported()) GTEST_SKIP() << "processor has no SHA extensions";
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        uint32_t a[8], b[8];
        for (auto &w : a) w = static_cast<uint32_t>(rng());
        std::memcpy(b, a, sizeof a);
        // Runs through 1, 2, 3 and 4 blocks, so the state carried from block to block inside one
        // call is compared too.
        size_t count = 1 + round % 4;
        Bytes blocks = random_bytes(rng, 64 * count);
        sha256_compress_portable(a, blocks.data(), count);
        sha256_compress_shani(b, blocks.data(), count);
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << "round " << round;
    }
}

TEST(Sha256, ZeroBlocksLeaveTheStateAlone) {
    for (const Path &p : kPaths) {
        // Moves on to the next row instead of skipping the test, so the remaining paths are still
        // checked.
        if (p.needs_shani && !sha256_shani_supported()) continue;
        uint32_t state[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // With a count of zero the block pointer must not be read, hence the null.
        p.compress(state, nullptr, 0);
        const uint32_t same[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(0, std::memcmp(state, same, sizeof state)) << p.name;
    }
}

TEST(Sha256, StateBytesPutH0FirstAndEachWordBigEndian) {
    // The words are chosen so that output byte i must equal i; a swapped word or byte shows up at
    // its own index.
    const uint32_t state[8] = {0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f,
                               0x10111213, 0x14151617, 0x18191a1b, 0x1c1d1e1f};
    Digest out{};
    sha256_state_bytes(state, out.data());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i) << "byte " << i;

    sha256_state_bytes(kSha256Initial, out.data());
    EXPECT_EQ(out, from_hex("6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19"));
}

TEST(Sha256, BestIsTheExtensionPathWhenPresent) {
    sha256_compress_fn want =
        sha256_shani_supported() ? sha256_compress_shani : sha256_compress_portable;
    EXPECT_EQ(sha256_compress_best(), want);
    // Asked a second time because the choice must not change between calls.
    EXPECT_EQ(sha256_compress_best(), want);

    const uint8_t abc[3] = {'a', 'b', 'c'};
    Digest d{};
    sha256_digest(abc, sizeof abc, d.data());
    EXPECT_EQ(d, from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

}  // namespace
