// The test harness itself: the hand-built miner frames and the log-line
// helpers that the integration tests rely on as their oracle.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "server_process.h"

namespace vek_test {
namespace {

// Byte i is 0xA0 + i, so the 32 bytes run from 0xA0 to 0xBF and no two are equal. A copy that is
// shifted, reversed or cut short in a frame therefore fails the comparison.
id32 counting_id() {
    id32 id{};
    for (std::size_t i = 0; i < id.size(); i++) {
        id[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return id;
}

bytes concat(std::initializer_list<bytes> pieces) {
    bytes all;
    for (const bytes &piece : pieces) {
        all.insert(all.end(), piece.begin(), piece.end());
    }
    return all;
}

// The same id as counting_id() makes, but spelled out, so the expected frames do not depend on the
// loop that produces the input.
const bytes k_counting_id_bytes = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA,
                                   0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5,
                                   0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF};

struct frame_case {
    const char *name;
    bytes built;
    bytes expected;
};

// The expected side is literal bytes, so an error in the builders' offset or byte-order arithmetic
// cannot cancel itself out here.
TEST(HarnessFrames, BuildersWriteEveryFieldAtItsOffset) {
    // The second header case passes a version and a reserved value other than the defaults, to
    // show that both arguments reach the frame. The bytes within each number differ, so a
    // little-endian writer would fail: the nonce 0x0102030405060708 has to come out as 1, 2 and so
    // on up to 8.
    const std::vector<frame_case> cases = {
        {"header", frame_header(k_type_submit), {'V', 'E', 'K', 'M', 1, 2, 0, 0}},
        {"header version and reserved",
         frame_header(k_type_address, 2, 0x0102),
         {'V', 'E', 'K', 'M', 2, 5, 1, 2}},
        {"submit", submit_frame(counting_id(), 0x0102030405060708ULL),
         concat({{'V', 'E', 'K', 'M', 1, 2, 0, 0}, k_counting_id_bytes, {1, 2, 3, 4, 5, 6, 7, 8}})},
        {"hash progress",
         hash_progress_frame(counting_id(), 0x1122334455667788ULL, 0x99AABBCCDDEEFF00ULL),
         concat({{'V', 'E', 'K', 'M', 1, 4, 0, 0},
                 k_counting_id_bytes,
                 {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                 {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}})},
        {"address",
         address_frame("vek0_xyz"),
         {'V', 'E', 'K', 'M', 1, 5, 0, 0, 'v', 'e', 'k', '0', '_', 'x', 'y', 'z'}},
    };
    for (const frame_case &c : cases) {
        EXPECT_EQ(c.built, c.expected) << c.name;
    }
    // The sizes are sums of the fields: 8 + 32 + 8 = 48, 8 + 32 + 8 + 8 = 56, and 8 + 69 = 77.
    EXPECT_EQ(submit_frame(counting_id(), 0).size(), 48u);
    EXPECT_EQ(hash_progress_frame(counting_id(), 0, 0).size(), 56u);
    EXPECT_EQ(address_frame(miner_address()).size(), 77u);
}

TEST(HarnessFrames, MinerAddressIsPrefixAndSixtyFourLowerHexDigits) {
    // The seeds cover zero, a small value that needs zero padding, and eight hex digits that are
    // all f.
    for (unsigned seed : {0u, 1u, 0xFFFFFFFFu}) {
        std::string address = miner_address(seed);
        ASSERT_EQ(address.size(), 69u);
        EXPECT_EQ(address.substr(0, 5), "vek0_");
        // The search starts at offset 5 because the prefix itself holds characters that are not
        // hex digits. An upper-case digit counts as a mismatch too.
        EXPECT_EQ(address.find_first_not_of("0123456789abcdef", 5), std::string::npos) << address;
    }
    EXPECT_NE(miner_address(1), miner_address(2));
}

// Each refused frame differs in one respect from a valid RESULT with status 0, so a failure points
// to the one check that is missing.
TEST(HarnessFrames, ParseResultAcceptsOnlyAWellFormedResult) {
    struct result_case {
        const char *name;
        bytes frame;
        // nullopt marks a frame that must be refused. Comparing the optionals tests acceptance and
        // the decoded value in one step.
        std::optional<std::uint32_t> status;
    };
    const std::vector<result_case> cases = {
        {"status 4", {'V', 'E', 'K', 'M', 1, 3, 0, 0, 0, 0, 0, 4}, 4u},
        {"big-endian status",
         {'V', 'E', 'K', 'M', 1, 3, 0, 0, 0x01, 0x02, 0x03, 0x04},
         0x01020304u},
        {"type JOB", {'V', 'E', 'K', 'M', 1, 1, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"version 2", {'V', 'E', 'K', 'M', 2, 3, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"reserved set", {'V', 'E', 'K', 'M', 1, 3, 0, 1, 0, 0, 0, 0}, std::nullopt},
        {"bad magic", {'V', 'E', 'K', 'X', 1, 3, 0, 0, 0, 0, 0, 0}, std::nullopt},
        {"short", {'V', 'E', 'K', 'M', 1, 3, 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const result_case &c : cases) {
        EXPECT_EQ(parse_result(c.frame), c.status) << c.name;
    }
}

TEST(HarnessFrames, ParseJobHeaderReadsEveryField) {
    // Only the fixed part is built. The block length of 168 set below has no block behind it,
    // because parse_job_header looks at these 116 bytes alone.
    bytes frame(116, 0);
    const bytes head = {'V', 'E', 'K', 'M', 1, 1, 0, 0};
    std::copy(head.begin(), head.end(), frame.begin());
    // The three fields get separate value ranges, 0x00 to 0x1F, 0x40 to 0x5F and 0x80 to 0x9F, so
    // checking the first and last byte of each is enough to expose a wrong offset or a swapped
    // field.
    for (std::size_t i = 0; i < 32; i++) {
        frame[8 + i] = static_cast<std::uint8_t>(i);          // job id
        frame[40 + i] = static_cast<std::uint8_t>(0x40 + i);  // share target
        frame[72 + i] = static_cast<std::uint8_t>(0x80 + i);  // chain target
    }
    // Four bytes of block length, 0xA8 = 168, then the eight bytes of the nonce.
    const bytes tail = {0x00, 0x00, 0x00, 0xA8, 0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    std::copy(tail.begin(), tail.end(), frame.begin() + 104);

    std::optional<job_frame> job = parse_job_header(frame);
    // This has to be an ASSERT: the lines below dereference job, which is undefined when it is
    // empty.
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->job_id[0], 0x00);
    EXPECT_EQ(job->job_id[31], 0x1F);
    EXPECT_EQ(job->share_target[0], 0x40);
    EXPECT_EQ(job->share_target[31], 0x5F);
    EXPECT_EQ(job->chain_target[0], 0x80);
    EXPECT_EQ(job->chain_target[31], 0x9F);
    EXPECT_EQ(job->block_length, 168u);
    EXPECT_EQ(job->nonce, 0xF0E1D2C3B4A59687ULL);

    // First a wrong type at the right size, then the type is restored before one byte is dropped,
    // so the second refusal can only come from the size of 115.
    frame[5] = 3;
    EXPECT_FALSE(parse_job_header(frame).has_value());
    frame[5] = 1;
    frame.pop_back();
    EXPECT_FALSE(parse_job_header(frame).has_value());
}

TEST(HarnessLines, TimestampPrefixIsCheckedCharacterByCharacter) {
    struct prefix_case {
        const char *line;
        bool ok;
    };
    // Only the shape counts, not whether the date exists, so all zeros pass. The refused lines
    // lack the space after the bracket, the T, the Z, two digits of the year, a decimal digit in
    // the minutes, or the whole prefix.
    const std::vector<prefix_case> cases = {
        {"[2024-05-01T09:30:00Z] START VEK-Stratum development server.", true},
        {"[0000-00-00T00:00:00Z] ", true},
        {"[2024-05-01T09:30:00Z]START", false},
        {"[2024-05-01 09:30:00Z] START", false},
        {"[2024-05-01T09:30:00] START", false},
        {"[24-05-01T09:30:00Z] START", false},
        {"[2024-05-01T09:3a:00Z] START", false},
        {"START VEK-Stratum development server.", false},
        {"", false},
    };
    for (const prefix_case &c : cases) {
        EXPECT_EQ(has_timestamp_prefix(c.line), c.ok) << "\"" << c.line << "\"";
    }
    EXPECT_EQ(strip_timestamp("[2024-05-01T09:30:00Z] STOP complete."), "STOP complete.");
    EXPECT_EQ(strip_timestamp("no prefix"), "no prefix");
}

// Text after the last newline is dropped, while an empty line between two newlines is kept as an
// empty string.
TEST(HarnessLines, SplitLinesLeavesOutAnUnfinishedLine) {
    EXPECT_EQ(split_lines("a\nb\npartial"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_lines("a\n\nb\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_lines("").empty());
}

TEST(HarnessLines, ContainsInOrderNeedsEveryLineAfterThePrevious) {
    // "B." stands at index 1 and index 3, so "C." then "B." matches through the second one. "A."
    // occurs once and cannot serve for two entries, so asking for it twice fails.
    const std::vector<std::string> lines = {"A.", "B.", "C.", "B.", "D."};
    EXPECT_TRUE(contains_in_order(lines, {"A.", "C.", "D."}));
    EXPECT_TRUE(contains_in_order(lines, {"C.", "B."}));
    EXPECT_TRUE(contains_in_order(lines, {}));
    EXPECT_FALSE(contains_in_order(lines, {"D.", "A."}));
    EXPECT_FALSE(contains_in_order(lines, {"A.", "A."}));
    EXPECT_FALSE(contains_in_order(lines, {"E."}));
    EXPECT_EQ(count_of(lines, "B."), 2u);
    // Lines are compared whole: "B" is part of "B." but does not count.
    EXPECT_EQ(count_of(lines, "B"), 0u);
}

}  // namespace
}  // namespace vek_test
