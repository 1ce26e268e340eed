// Share classification: the block id against OpenSSL's SHA-256 of the
// preimage laid out by hand (oracle.h, and once more here at literal
// offsets), and the verdicts against targets derived from the
// id itself.
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "vek_share_verify.h"

namespace {

using vek_test::bytes;
using vek_test::id32;
using vek_test::oracle_block_id;
using vek_test::oracle_block_preimage;
using vek_test::oracle_sha256;

// Fills output buffers before a call, so that a buffer the call left alone can be told from one
// that received an id.
constexpr uint8_t kSentinel = 0x5A;

// The default of 168 bytes is the shortest block that classification accepts. Equal seeds and
// lengths give equal blocks.
bytes random_block(uint32_t seed, size_t length = 168) {
    std::mt19937 rng(seed);
    bytes b(length);
    for (auto &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

id32 filled(uint8_t v) {
    id32 t;
    t.fill(v);
    return t;
}

// The id as classification reports it when every target is met.
id32 classified_id(const bytes &block, uint64_t nonce) {
    // No 32-byte id is above an all-0xFF target, so both tests pass and the id gets written. If
    // the verdict is wrong, the sentinel is what normally comes back and the caller's comparison
    // fails as well.
    id32 open = filled(0xFF), id = filled(kSentinel);
    EXPECT_EQ(VEK_SHARE_BLOCK, vek_share_classify(block.data(), block.size(), nonce, open.data(),
                                                  open.data(), id.data()));
    return id;
}

// Treats the array as one big-endian number with byte 31 lowest. A byte that turns to 0 carries
// into the one before it: 01 FF becomes 02 00. All 0xFF wraps to zero.
id32 plus_one(id32 v) {
    for (size_t i = v.size(); i-- > 0;)
        if (++v[i] != 0) break;
    return v;
}

// The test looks at the value before the decrement, so a byte that was 0 becomes 0xFF and borrows
// from the one before: 02 00 becomes 01 FF. Zero wraps to all 0xFF.
id32 minus_one(id32 v) {
    for (size_t i = v.size(); i-- > 0;)
        if (v[i]-- != 0) break;
    return v;
}

TEST(ShareClassify, BlockIdIsSha256OfTheHandBuiltPreimage) {
    // Besides the extremes, 0x0102030405060708 has eight different bytes, so any change in their
    // order alters the id.
    const uint64_t nonces[] = {
        0,
        1,
        0xFF,
        0x0102030405060708ULL,
        0x8000000000000000ULL,
        0xFFFFFFFFFFFFFFFFULL,
        0x3B9ACA00DEADBEEFULL,
    };
    for (uint32_t seed : {1u, 2u, 3u}) {
        bytes block = random_block(seed);
        for (uint64_t nonce : nonces)
            EXPECT_EQ(classified_id(block, nonce), oracle_block_id(block.data(), nonce))
                << "seed " << seed << " nonce " << nonce;
    }
}

TEST(ShareClassify, NonceOneIsSevenZeroBytesThenOneAtOffset173) {
    bytes block = random_block(11);
    // 20 tag bytes, a zero, 152 header bytes, 8 nonce bytes and the last 8 header bytes add up to
    // 189. The zero at offset 20 comes from this initialiser, as nothing below writes it.
    std::array<uint8_t, 189> p{};
    std::memcpy(p.data(), "VEK-CHAIN:BLOCK:ID:1", 20);
    std::memcpy(p.data() + 21, block.data(), 152);
    const uint8_t nonce_bytes[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(p.data() + 173, nonce_bytes, 8);
    // Resumes at header byte 160: bytes 152 to 159 hold the stored nonce, whose place the nonce
    // argument has taken.
    std::memcpy(p.data() + 181, block.data() + 160, 8);

    id32 id = classified_id(block, 1);
    EXPECT_EQ(id, oracle_sha256(p.data(), p.size()));

    // Little-endian placement would be a different id.
    std::swap(p[173], p[180]);
    EXPECT_NE(id, oracle_sha256(p.data(), p.size()));
}

TEST(ShareClassify, BlockIdIsNoNeighbouringHash) {
    bytes block = random_block(12);
    const uint64_t nonce = 42;
    id32 id = classified_id(block, nonce);
    auto p = oracle_block_preimage(block.data(), nonce);

    bytes no_zero(p.begin(), p.end());
    no_zero.erase(no_zero.begin() + 20);
    EXPECT_NE(id, oracle_sha256(no_zero.data(), no_zero.size())) << "tag without its zero byte";

    id32 once = oracle_sha256(p.data(), p.size());
    EXPECT_NE(id, oracle_sha256(once.data(), once.size())) << "hashed twice";

    // Offset 21 skips the tag and its zero byte; the 168 bytes left are the header with the nonce
    // argument already in place.
    EXPECT_NE(id, oracle_sha256(p.data() + 21, 168)) << "header without the tag";
}

TEST(ShareClassify, BytesAfterTheHeaderNeverEnterTheId) {
    bytes header = random_block(13);
    bytes longer = random_block(14, 1000);
    std::memcpy(longer.data(), header.data(), 168);
    for (uint64_t nonce : {0ULL, 77ULL}) {
        EXPECT_EQ(classified_id(header, nonce), classified_id(longer, nonce));
        EXPECT_EQ(classified_id(longer, nonce), oracle_block_id(header.data(), nonce));
    }
}

TEST(ShareClassify, StoredNonceBytesDoNotMatterAndTheBlockStaysUnchanged) {
    bytes a = random_block(15, 200);
    bytes b = a;
    // Inverting makes all eight stored nonce bytes differ for certain, which a second random draw
    // would not.
    for (int i = 152; i < 160; ++i) b[i] = static_cast<uint8_t>(~a[i]);
    const bytes a_before = a, b_before = b;

    id32 id = classified_id(a, 9);
    EXPECT_EQ(id, classified_id(b, 9));
    EXPECT_EQ(id, oracle_block_id(a.data(), 9));
    EXPECT_EQ(a, a_before);
    EXPECT_EQ(b, b_before);
}

TEST(ShareClassify, BlockLengthMustHoldAWholeHeader) {
    struct Case {
        uint64_t length;
        int32_t result;
    };
    // 167 and 168 sit on either side of the limit. The last length far exceeds the real buffer, so
    // the call must read no further than the header, and arithmetic on the length must not wrap
    // into a rejection.
    const Case cases[] = {{0, 0}, {1, 0}, {167, 0}, {168, 2}, {169, 2}, {0xFFFFFFFFFFFFFFFFULL, 2}};
    bytes block = random_block(16);
    id32 open = filled(0xFF);
    for (const Case &c : cases) {
        id32 id = filled(kSentinel);
        EXPECT_EQ(c.result, vek_share_classify(block.data(), c.length, 5, open.data(), open.data(),
                                               id.data()))
            << "length " << c.length;
        if (c.result == 0)
            EXPECT_EQ(id, filled(kSentinel)) << "length " << c.length;
        else
            EXPECT_EQ(id, oracle_block_id(block.data(), 5)) << "length " << c.length;
    }
}

TEST(ShareClassify, NullArgumentsAreRejectedWithoutWriting) {
    bytes block = random_block(17);
    // Everything except the one null is valid and would earn a block verdict, so a result of 0 can
    // only come from that null.
    id32 open = filled(0xFF);
    id32 id = filled(kSentinel);
    EXPECT_EQ(0, vek_share_classify(nullptr, 168, 5, open.data(), open.data(), id.data()));
    EXPECT_EQ(0, vek_share_classify(block.data(), 168, 5, nullptr, open.data(), id.data()));
    EXPECT_EQ(0, vek_share_classify(block.data(), 168, 5, open.data(), nullptr, id.data()));
    EXPECT_EQ(id, filled(kSentinel));
    // Meets both targets, yet nowhere to put the id.
    EXPECT_EQ(0, vek_share_classify(block.data(), 168, 5, open.data(), open.data(), nullptr));
}

enum class Derive { Equal, Above, Below, Max, Zero };

id32 derive(const id32 &id, Derive d) {
    switch (d) {
        case Derive::Equal:
            return id;
        case Derive::Above:
            return plus_one(id);
        case Derive::Below:
            return minus_one(id);
        case Derive::Max:
            return filled(0xFF);
        case Derive::Zero:
            return filled(0x00);
    }
    // Reached only by a value outside the enumerators; it gives every path a return value.
    return id;
}

TEST(ShareClassify, VerdictsAgainstTargetsDerivedFromTheId) {
    struct Case {
        Derive share, chain;
        int32_t result;
    };
    // Meeting a target means being at or below it. The share target is tested first, so an id that
    // misses it is rejected even where the chain target would accept it.
    const Case cases[] = {
        {Derive::Equal, Derive::Below, VEK_SHARE_QUALIFYING},  // share met exactly
        {Derive::Max, Derive::Below, VEK_SHARE_QUALIFYING},
        {Derive::Max, Derive::Zero, VEK_SHARE_QUALIFYING},  // a zero chain target needs a zero id
        {Derive::Equal, Derive::Equal, VEK_SHARE_BLOCK},    // chain met exactly
        {Derive::Above, Derive::Equal, VEK_SHARE_BLOCK},
        {Derive::Max, Derive::Above, VEK_SHARE_BLOCK},
        {Derive::Below, Derive::Equal, VEK_SHARE_REJECTED},  // one above the share target
        {Derive::Below, Derive::Max, VEK_SHARE_REJECTED},    // the share test comes first
        {Derive::Zero, Derive::Max, VEK_SHARE_REJECTED},
        {Derive::Zero, Derive::Zero, VEK_SHARE_REJECTED},
    };
    for (uint32_t seed : {21u, 22u, 23u}) {
        bytes block = random_block(seed);
        for (uint64_t nonce : {0ULL, 1ULL, 1234567ULL}) {
            // The targets are built from the oracle's id and not from the reported one, so a wrong
            // id cannot shift them along with itself.
            id32 id = oracle_block_id(block.data(), nonce);
            // Above would wrap to zero on an all-0xFF id and Below to all 0xFF on a zero id, which
            // would turn the expected verdicts around.
            ASSERT_NE(id, filled(0x00));
            ASSERT_NE(id, filled(0xFF));
            for (const Case &c : cases) {
                id32 share = derive(id, c.share), chain = derive(id, c.chain),
                     out = filled(kSentinel);
                EXPECT_EQ(c.result, vek_share_classify(block.data(), block.size(), nonce,
                                                       share.data(), chain.data(), out.data()))
                    << "share " << int(c.share) << " chain " << int(c.chain);
                // A rejection must leave the caller's buffer untouched; the other two verdicts
                // must write the id.
                EXPECT_EQ(out, c.result == VEK_SHARE_REJECTED ? filled(kSentinel) : id)
                    << "share " << int(c.share) << " chain " << int(c.chain);
            }
        }
    }
}

// The first differing byte decides, whatever the bytes after it, and bytes
// are unsigned: an id starting 0x80 or more exceeds a target starting 0x7F.
TEST(ShareClassify, TheMostSignificantDifferingByteDecidesAsAnUnsignedByte) {
    bytes block = random_block(31);
    bool saw_high = false, saw_low = false;
    // Tries nonces until ids from both halves of the first byte's range have turned up, with 64 as
    // the upper bound.
    for (uint64_t nonce = 0; nonce < 64 && !(saw_high && saw_low); ++nonce) {
        id32 id = oracle_block_id(block.data(), nonce);
        // As a chain target, zero is out of reach for a nonzero id, so the verdict depends on the
        // share target alone: 1 if met, 0 if not.
        id32 zero = filled(0x00);
        id32 out = filled(kSentinel);
        id32 target = filled(0x00);
        if (id[0] >= 0x80) {
            saw_high = true;
            // 7F FF ... FF is the largest target below 0x80. Compared as signed bytes, an id
            // starting 0x80 would count as -128 and wrongly pass.
            target[0] = 0x7F;
            std::fill(target.begin() + 1, target.end(), 0xFF);
            EXPECT_EQ(0, vek_share_classify(block.data(), 168, nonce, target.data(), zero.data(),
                                            out.data()));
        } else {
            saw_low = true;
            // 80 00 ... 00 is the smallest target in the upper half, and an id starting 0x7F or
            // less is still below it. A signed comparison would reject it.
            target[0] = 0x80;
            EXPECT_EQ(1, vek_share_classify(block.data(), 168, nonce, target.data(), zero.data(),
                                            out.data()));
        }

        for (size_t k : {0u, 15u, 31u}) {
            // Adding 1 to 0xFF or taking 1 from 0x00 would wrap and put the target on the wrong
            // side of the id.
            if (id[k] == 0x00 || id[k] == 0xFF) continue;
            id32 larger = id, smaller = id;
            larger[k] = static_cast<uint8_t>(id[k] + 1);
            // The tail pulls against the deciding byte. For 40 99 at the end of an id, larger ends
            // 41 00 and smaller 3F FF, so a comparison swayed by later bytes gets it wrong. At k =
            // 31 there is no tail to fill.
            std::fill(larger.begin() + k + 1, larger.end(), 0x00);
            smaller[k] = static_cast<uint8_t>(id[k] - 1);
            std::fill(smaller.begin() + k + 1, smaller.end(), 0xFF);
            EXPECT_EQ(1, vek_share_classify(block.data(), 168, nonce, larger.data(), zero.data(),
                                            out.data()))
                << "byte " << k;
            EXPECT_EQ(2, vek_share_classify(block.data(), 168, nonce, filled(0xFF).data(),
                                            larger.data(), out.data()))
                << "byte " << k;
            EXPECT_EQ(0, vek_share_classify(block.data(), 168, nonce, smaller.data(), zero.data(),
                                            out.data()))
                << "byte " << k;
            EXPECT_EQ(1, vek_share_classify(block.data(), 168, nonce, filled(0xFF).data(),
                                            smaller.data(), out.data()))
                << "byte " << k;
        }
    }
    // Fails the test if one half never came up, since its unsigned check would then not have run.
    EXPECT_TRUE(saw_high && saw_low);
}

// block_id may be the caller's chain target buffer: the verdict is taken from
// the id before it overwrites anything the caller still reads.
TEST(ShareClassify, BlockIdMayShareStorageWithTheChainTarget) {
    bytes block = random_block(41);
    id32 id = oracle_block_id(block.data(), 3);
    id32 share = filled(0xFF);
    // One below the id, so the chain target is just missed. Were the id written before the
    // comparison, it would be compared with itself and the verdict would be a block.
    id32 chain_and_out = minus_one(id);
    EXPECT_EQ(VEK_SHARE_QUALIFYING, vek_share_classify(block.data(), 168, 3, share.data(),
                                                       chain_and_out.data(), chain_and_out.data()));
    EXPECT_EQ(chain_and_out, id);
}

}  // namespace
