// Frame building and recognition against hand-built bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "miner_frames.h"
#include "miner_peer.h"

namespace {

// Gives the eight bytes in front of every frame in these tests: the magic at 0 to 3, version 1 at
// 4, the type at 5 and two reserved zeros at 6 and 7. The scan test below damages these same
// offsets one at a time.
std::vector<uint8_t> header_bytes(uint8_t type) {
    return {'V', 'E', 'K', 'M', 1, type, 0, 0};
}

// Five characters of prefix and 64 more make 69, so an ADDRESS frame is 8 + 69 = 77 bytes.
const std::string kAddress = "vek0_" + std::string(32, 'a') + std::string(32, '7');

}  // namespace

TEST(MinerFrames, BuildsOutboundFramesByteForByte) {
    std::vector<uint8_t> job_id(32);
    // The ids run from 0xa0 to 0xbf without a repeat, so a shifted or reordered copy cannot
    // compare equal.
    for (size_t i = 0; i < 32; i++) job_id[i] = static_cast<uint8_t>(0xa0 + i);

    // The buffer has exactly the frame's size: 8 header bytes, 32 of job id and 8 of nonce.
    std::vector<uint8_t> submit(48);
    miner_frame_submit(submit.data(), job_id.data(), 0x0102030405060708ULL);
    std::vector<uint8_t> expected = header_bytes(2);
    expected.insert(expected.end(), job_id.begin(), job_id.end());
    for (uint8_t b : {1, 2, 3, 4, 5, 6, 7, 8}) expected.push_back(b);
    EXPECT_EQ(submit, expected);

    std::vector<uint8_t> progress(56);
    // The two numbers follow the job id at offsets 40 and 48, most significant byte first. 5000 is
    // 0x1388, hence six zero bytes, 0x13 and 0x88.
    miner_frame_progress(progress.data(), job_id.data(), 0x1122334455667788ULL, 5000);
    expected = header_bytes(4);
    expected.insert(expected.end(), job_id.begin(), job_id.end());
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}) expected.push_back(b);
    for (uint8_t b : {0, 0, 0, 0, 0, 0, 0x13, 0x88}) expected.push_back(b);
    EXPECT_EQ(progress, expected);

    std::vector<uint8_t> address(77);
    // The address goes in without a length or a terminating zero; the comparison covers all 77
    // bytes and has no room for either.
    miner_frame_address(address.data(), kAddress.c_str());
    expected = header_bytes(5);
    expected.insert(expected.end(), kAddress.begin(), kAddress.end());
    EXPECT_EQ(address, expected);
}

// Runs the scanner over prefixes and damaged copies of two good frames. The verdict has to come at
// the earliest byte that settles it: a bad header on its eighth byte, a bad block length on the
// 116th, without waiting for the rest of the frame.
TEST(MinerFrames, ScanDecidesAsSoonAsTheBytesAllow) {
    std::vector<uint8_t> job = vek_test::oracle_job_frame(
        miner_test::bytes_of({1}, 0), miner_test::bytes_of({0, 0xff}, 0xff),
        miner_test::bytes_of({0, 0x0f}, 0xff), 99, miner_test::make_block(1, 200));
    std::vector<uint8_t> result = miner_test::result_frame(2);
    // Both helpers take the vector by value, so the base frames stay intact for the rows that
    // follow.
    auto with = [](std::vector<uint8_t> bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](std::vector<uint8_t> bytes, size_t length) {
        bytes.resize(length);
        return bytes;
    };
    // 167 is one byte less than a block header. The row cuts this frame to 116 bytes, so the
    // refusal must rest on the length field and not on the block itself.
    std::vector<uint8_t> short_block =
        vek_test::oracle_job_frame(miner_test::bytes_of({}, 0), miner_test::bytes_of({}, 0),
                                   miner_test::bytes_of({}, 0), 0, miner_test::make_block(1, 167));
    std::vector<uint8_t> huge_block = cut(job, 116);  // block_length 0xFFFFFFFF
    // The length follows the header and three 32-byte fields: 8 + 96 = 104. The nonce fills 108 to
    // 115 and the block starts at 116.
    for (size_t i = 104; i < 108; i++) huge_block[i] = 0xff;

    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        miner_scan scan;
        size_t size;  // for complete frames
    };
    // The rows with a damaged header keep eight bytes of a RESULT, which undamaged would merely
    // need more. The JOB row of 115 bytes still needs more although its length field ended at 107,
    // because the scanner decides once the whole fixed part of 116 bytes is there. The full JOB is
    // 116 + 200 = 316 bytes.
    const row rows[] = {
        {"nothing yet", {}, miner_scan::need_more, 0},
        {"seven header bytes", cut(result, 7), miner_scan::need_more, 0},
        {"bad magic", with(cut(result, 8), 0, 'X'), miner_scan::invalid, 0},
        {"version 2", with(cut(result, 8), 4, 2), miner_scan::invalid, 0},
        {"reserved byte 6", with(cut(result, 8), 6, 1), miner_scan::invalid, 0},
        {"reserved byte 7", with(cut(result, 8), 7, 1), miner_scan::invalid, 0},
        {"type 0", with(cut(result, 8), 5, 0), miner_scan::invalid, 0},
        {"SUBMIT from a server", with(cut(result, 8), 5, 2), miner_scan::invalid, 0},
        {"HASH_PROGRESS from a server", with(cut(result, 8), 5, 4), miner_scan::invalid, 0},
        {"ADDRESS from a server", with(cut(result, 8), 5, 5), miner_scan::invalid, 0},
        {"type 6", with(cut(result, 8), 5, 6), miner_scan::invalid, 0},
        {"RESULT short by one", cut(result, 11), miner_scan::need_more, 0},
        {"RESULT", result, miner_scan::complete, 12},
        {"RESULT and more",
         [&] {
             // Twelve bytes of one frame and five of the next make 17. The scan must report 12, so
             // that a reader knows where the next frame begins.
             std::vector<uint8_t> two = result;
             two.insert(two.end(), result.begin(), result.begin() + 5);
             return two;
         }(),
         miner_scan::complete, 12},
        {"JOB before its length", cut(job, 115), miner_scan::need_more, 0},
        {"JOB short of its block", cut(job, 116 + 199), miner_scan::need_more, 0},
        {"JOB", job, miner_scan::complete, 316},
        {"JOB block of 167 refused on its 116th byte", cut(short_block, 116), miner_scan::invalid,
         0},
        {"JOB block too large for the chain", huge_block, miner_scan::invalid, 0},
    };
    for (const row &r : rows) {
        miner_inbound frame{};
        miner_scan scan = miner_frame_scan(r.bytes.data(), r.bytes.size(), &frame);
        EXPECT_EQ(scan, r.scan) << r.name;
        // Size and type are compared only when a complete frame was both expected and reported; a
        // wrong verdict has already failed above.
        if (r.scan == miner_scan::complete && scan == r.scan) {
            EXPECT_EQ(frame.size, r.size) << r.name;
            EXPECT_EQ(frame.type, r.bytes[5]) << r.name;
        }
    }
}

TEST(MinerFrames, DecodesJobAndResultFields) {
    // The three 32-byte values differ from one another, so fields decoded in the wrong order show
    // up.
    vek_test::id32 id = miner_test::bytes_of({0xde, 0xad}, 0x11);
    vek_test::id32 share = miner_test::bytes_of({0x00, 0x7f}, 0xff);
    vek_test::id32 chain = miner_test::bytes_of({0x00, 0x0c}, 0xcc);
    std::vector<uint8_t> block = miner_test::make_block(5, 300);
    std::vector<uint8_t> frame =
        vek_test::oracle_job_frame(id, share, chain, 0xfedcba9876543210ULL, block);
    miner_job_frame job;
    // The decoder is given no length, so the frame must be complete before the call, as a scan
    // would have established.
    miner_job_decode(frame.data(), &job);
    EXPECT_EQ(0, std::memcmp(job.job_id, id.data(), 32));
    EXPECT_EQ(0, std::memcmp(job.share_target, share.data(), 32));
    EXPECT_EQ(0, std::memcmp(job.chain_target, chain.data(), 32));
    EXPECT_EQ(job.block_length, 300u);
    EXPECT_EQ(job.nonce, 0xfedcba9876543210ULL);
    // The block is not copied: the pointer leads into the frame, which must therefore outlive the
    // decoded job.
    EXPECT_EQ(job.block, frame.data() + 116);

    // 0x01020304 has four different bytes, so a status read in the wrong byte order cannot pass.
    for (uint32_t status : {0u, 4u, 0x01020304u}) {
        EXPECT_EQ(miner_result_status(miner_test::result_frame(status).data()), status);
    }
}
