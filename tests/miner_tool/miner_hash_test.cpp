// The miner's midstate fast path against OpenSSL's SHA-256 over the
// hand-built 189-byte preimage.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "miner_hash.h"
#include "oracle.h"
#include "miner_peer.h"
#include "vek_sha256.h"

using miner_test::header168;
using vek_test::id32;

namespace {

struct compress_case {
    const char *name;
    sha256_compress_fn fn;
};

// The shani routine joins the list only when the support check passes, as running unsupported
// instructions would kill the test. The list therefore has two or three entries, depending on the
// machine.
std::vector<compress_case> compress_functions() {
    std::vector<compress_case> all = {{"best", sha256_compress_best()},
                                      {"portable", sha256_compress_portable}};
    if (sha256_shani_supported()) all.push_back({"shani", sha256_compress_shani});
    return all;
}

// Six headers: all zeros, all ones, a count from 0 to 167, and three pseudorandom ones that are
// the same on each run. With seven nonces that makes 42 comparisons per compression function.
std::vector<header168> sample_headers() {
    std::vector<header168> headers;
    header168 h;
    h.fill(0x00);
    headers.push_back(h);
    h.fill(0xff);
    headers.push_back(h);
    // Neighbouring bytes differ here, so a header byte loaded from the wrong place changes the
    // result, which the two uniform headers cannot show.
    for (size_t i = 0; i < h.size(); i++) h[i] = static_cast<uint8_t>(i);
    headers.push_back(h);
    for (uint32_t seed : {1u, 77u, 4242u})
        headers.push_back(miner_test::header_of(miner_test::make_block(seed, 168)));
    return headers;
}

// The ends of the range, a full low byte, eight different bytes to expose a wrong byte order, and
// the top bit alone.
const uint64_t kNonces[] = {0,
                            1,
                            0xff,
                            0x0102030405060708ULL,
                            0x8000000000000000ULL,
                            0xfffffffffffffffeULL,
                            0xffffffffffffffffULL};

// Takes the whole fast path for one nonce: the midstate is prepared from the header, then finished
// with the nonce. It is local to the call, so nothing carries over from one nonce to the next;
// reuse has its own test below.
id32 fast_id(const header168 &header, uint64_t nonce, sha256_compress_fn fn) {
    miner_midstate midstate;
    miner_midstate_prepare(&midstate, header.data(), fn);
    id32 id;
    miner_block_id(&midstate, nonce, fn, id.data());
    return id;
}

}  // namespace

TEST(MinerHash, MidstatePathMatchesOpenSslOverHandBuiltPreimage) {
    for (const compress_case &c : compress_functions()) {
        for (const header168 &header : sample_headers()) {
            for (uint64_t nonce : kNonces) {
                EXPECT_EQ(fast_id(header, nonce, c.fn),
                          vek_test::oracle_block_id(header.data(), nonce))
                    << c.name << " nonce " << nonce << " header[0] " << int(header[0]);
            }
        }
    }
}

// The mining loop prepares once and then patches one reused tail buffer for
// nonce after nonce: each patch must fully replace the previous nonce.
TEST(MinerHash, ReusedTailGivesEachNonceItsOwnId) {
    sha256_compress_fn fn = sha256_compress_best();
    header168 header = miner_test::header_of(miner_test::make_block(9, 168));
    miner_midstate midstate;
    miner_midstate_prepare(&midstate, header.data(), fn);
    uint8_t tail[kMinerTailBytes];
    // Works on a copy of the prepared tail, so the patches leave the midstate's own tail as it
    // was.
    std::memcpy(tail, midstate.tail, sizeof(tail));
    // The order matters. Zero straight after all ones shows any byte a patch fails to clear, and 5
    // to 6 changes nothing but the lowest byte.
    for (uint64_t nonce : {0xffffffffffffffffULL, 0ULL, 0x00ff00ff00ff00ffULL, 5ULL, 6ULL}) {
        miner_tail_set_nonce(tail, nonce);
        uint32_t state[8];
        miner_hash_tail(&midstate, tail, fn, state);
        id32 id;
        // The hash comes out as eight words; the reference gives 32 bytes, so the words are
        // written out as bytes before comparing.
        sha256_state_bytes(state, id.data());
        EXPECT_EQ(id, vek_test::oracle_block_id(header.data(), nonce)) << nonce;
    }
}

// The stored nonce field (header 152..159) never enters the hash; the
// nonce argument takes its place.
TEST(MinerHash, StoredNonceFieldIsIgnored) {
    header168 a = miner_test::header_of(miner_test::make_block(3, 168));
    header168 b = a;
    // XOR with a nonzero value changes all eight stored nonce bytes, whatever they held.
    for (int i = 152; i < 160; i++) b[i] ^= 0x5a;
    sha256_compress_fn fn = sha256_compress_best();
    EXPECT_EQ(fast_id(a, 12345, fn), fast_id(b, 12345, fn));
    // Equal ids alone would also result from the same mistake made twice; the reference settles
    // that the shared value is right.
    EXPECT_EQ(fast_id(a, 12345, fn), vek_test::oracle_block_id(a.data(), 12345));
}

// State words compared against a target, checked against byte-order
// comparison of the same 32 bytes.
TEST(MinerHash, TargetComparisonIsBigEndianByteOrder) {
    // Holds an id, a target and whether the id meets it, which means being less than or equal to
    // it as a big-endian number.
    struct row {
        const char *name;
        id32 id;
        id32 target;
        bool meets;
    };
    id32 mid = miner_test::bytes_of({0x00, 0x12, 0x34}, 0x80);
    id32 one_less = mid;
    one_less[31] = 0x7f;
    id32 one_more = mid;
    one_more[31] = 0x81;
    // Against mid, which starts 00 12 34 80, this id starts 00 12 33 ff. It is lower because the
    // third byte decides, although all the bytes after it are larger.
    id32 high_word_lower = miner_test::bytes_of({0x00, 0x12, 0x33}, 0xff);
    id32 high_word_higher = miner_test::bytes_of({0x00, 0x12, 0x35}, 0x00);
    id32 word_boundary = mid;  // differs only in byte 4, the first byte of word 1
    word_boundary[4] = 0x81;
    id32 one{};
    one[31] = 1;
    const row rows[] = {
        {"equal", mid, mid, true},
        {"last byte below", one_less, mid, true},
        {"last byte above", one_more, mid, false},
        {"lower first word outweighs the rest", high_word_lower, mid, true},
        {"higher first word outweighs the rest", high_word_higher, mid, false},
        {"second word decides", word_boundary, mid, false},
        {"zero meets zero", id32{}, id32{}, true},
        {"anything meets all ones", miner_test::bytes_of({}, 0xff), miner_test::bytes_of({}, 0xff),
         true},
        {"one above zero", one, id32{}, false},
    };
    for (const row &r : rows) {
        // The expected column is first checked against the reference comparison. A wrong row stops
        // the test, since the result below would mean nothing.
        ASSERT_EQ(vek_test::oracle_meets(r.id, r.target), r.meets) << "table row wrong: " << r.name;
        uint32_t state[8];
        for (int i = 0; i < 8; i++) {
            // Packs four bytes into a word, first byte highest: mid gives 0x00123480 for word 0.
            // The widening to uint32_t comes before the shift, so a byte of 0x80 or more is not
            // shifted into the sign bit of an int.
            state[i] = (uint32_t{r.id[4 * i]} << 24) | (uint32_t{r.id[4 * i + 1]} << 16) |
                       (uint32_t{r.id[4 * i + 2]} << 8) | r.id[4 * i + 3];
        }
        miner_target target;
        miner_target_load(&target, r.target.data());
        EXPECT_EQ(miner_state_meets(state, target), r.meets) << r.name;
    }
}
