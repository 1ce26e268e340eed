// The one reader of mining templates and the one writer of submit-work
// payloads, against templates and payloads laid out by hand with literal
// offsets: every site that reads a template or sends a block relies on them.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vek_layout.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A template of `length` bytes whose header announces `announced` block
// bytes; byte i of the rest holds i, so a pointer off by one shows.
Bytes hand_template(size_t length, uint32_t announced) {
    Bytes t(length);
    for (size_t i = 0; i < length; i++) t[i] = static_cast<uint8_t>(i * 7 + 3);
    if (length >= 68) {
        t[64] = static_cast<uint8_t>(announced >> 24);
        t[65] = static_cast<uint8_t>(announced >> 16);
        t[66] = static_cast<uint8_t>(announced >> 8);
        t[67] = static_cast<uint8_t>(announced);
    }
    return t;
}

TEST(TemplateParse, JudgesLengthsInOrder) {
    struct Case {
        const char *name;
        size_t length;
        uint32_t announced;
        TemplateCheck check;
    };
    const Case cases[] = {
        {"empty", 0, 0, TemplateCheck::kShort},
        {"header less one byte", 67, 0, TemplateCheck::kShort},
        {"header alone", 68, 0, TemplateCheck::kNoBlockHeader},
        {"header alone announcing a block", 68, 168, TemplateCheck::kLengthMismatch},
        {"block header less one byte", 235, 167, TemplateCheck::kNoBlockHeader},
        {"block header less one byte, announced whole", 235, 168, TemplateCheck::kLengthMismatch},
        {"smallest", 236, 168, TemplateCheck::kOk},
        {"announces one byte more", 236, 169, TemplateCheck::kLengthMismatch},
        {"announces one byte less", 237, 168, TemplateCheck::kLengthMismatch},
        {"announces 2^32 - 1", 300, 0xFFFFFFFF, TemplateCheck::kLengthMismatch},
        {"with a body", 1000, 932, TemplateCheck::kOk},
    };
    for (const Case &c : cases) {
        const Bytes t = hand_template(c.length, c.announced);
        TemplateView view = {};
        EXPECT_EQ(template_parse(t.data(), c.length, &view), c.check) << c.name;
        EXPECT_EQ(view.length, c.length) << c.name;
        if (c.check == TemplateCheck::kShort) {
            EXPECT_EQ(view.base_id, nullptr) << c.name;
            EXPECT_EQ(view.block, nullptr) << c.name;
            EXPECT_EQ(view.block_length, 0u) << c.name;
            continue;
        }
        EXPECT_EQ(view.announced_length, c.announced) << c.name;
        EXPECT_EQ(view.block_length, c.length - 68) << c.name;
    }
}

TEST(TemplateParse, ViewPointsAtTheLiteralOffsets) {
    const Bytes t = hand_template(500, 432);
    TemplateView view = {};
    ASSERT_EQ(template_parse(t.data(), t.size(), &view), TemplateCheck::kOk);
    EXPECT_EQ(view.base_id, t.data());
    EXPECT_EQ(view.job_id, t.data() + 32);
    EXPECT_EQ(view.block, t.data() + 68);
    EXPECT_EQ(view.chain_target, t.data() + 188);
    EXPECT_EQ(view.block_length, 432u);
}

// The chain target is there as soon as the bytes reach its end (template
// byte 219), whatever the rest says; the view from the length alone reads
// nothing, so it may describe more than a buffer holds.
TEST(TemplateLengthView, ChainTargetOnlyWhereTheBytesReachIt) {
    const Bytes t = hand_template(236, 168);
    EXPECT_EQ(template_view(t.data(), 219).chain_target, nullptr);
    EXPECT_EQ(template_view(t.data(), 220).chain_target, t.data() + 188);
    const TemplateView huge = template_view(t.data(), 4294967363ULL);
    EXPECT_EQ(huge.block_length, 0xFFFFFFFFu);
    EXPECT_EQ(huge.chain_target, t.data() + 188);
    EXPECT_EQ(huge.announced_length, 0u);
}

TEST(WorkPayload, MatchesTheHandBuiltLayout) {
    for (uint32_t block_length : {168u, 169u, 1000u}) {
        // Fixed-size fields as arrays: g++ 12 at -O3 misjudges the bounds of
        // small vectors handed to memcpy.
        std::array<uint8_t, 32> base{}, job{};
        std::array<uint8_t, 69> address{};
        Bytes block(block_length);
        for (size_t i = 0; i < 32; i++) {
            base[i] = static_cast<uint8_t>(0xB0 + i);
            job[i] = static_cast<uint8_t>(0x10 + i);
        }
        for (size_t i = 0; i < 69; i++) address[i] = static_cast<uint8_t>('a' + i % 26);
        for (size_t i = 0; i < block_length; i++) block[i] = static_cast<uint8_t>(i * 13 + 1);
        const uint64_t nonce = 0x0102030405060708ULL;

        Bytes want(137 + block_length);
        std::memcpy(want.data(), base.data(), 32);
        std::memcpy(want.data() + 32, job.data(), 32);
        want[64] = static_cast<uint8_t>(block_length >> 24);
        want[65] = static_cast<uint8_t>(block_length >> 16);
        want[66] = static_cast<uint8_t>(block_length >> 8);
        want[67] = static_cast<uint8_t>(block_length);
        std::memcpy(want.data() + 68, address.data(), 69);
        std::memcpy(want.data() + 137, block.data(), block_length);
        for (size_t i = 0; i < 8; i++) want[289 + i] = static_cast<uint8_t>(i + 1);

        const Bytes block_before = block;
        // Two fillings, so a byte the builder skipped cannot match by chance.
        for (uint8_t fill : {0x00, 0xFF}) {
            Bytes payload(want.size() + 1, fill);
            size_t length = write_work_payload(payload.data(), base.data(), job.data(),
                                               address.data(), block.data(), block_length, nonce);
            EXPECT_EQ(length, want.size());
            EXPECT_EQ(Bytes(payload.begin(), payload.begin() + want.size()), want)
                << "block " << block_length;
            EXPECT_EQ(payload.back(), fill) << "wrote past the payload";
        }
        EXPECT_EQ(block, block_before);
    }
}

}  // namespace
