// Every protocol violation of a miner drops that miner's connection, with
// its own line where it has one and always "CLIENT disconnected: REASON;
// clients=N.", and nothing is sent to it first. A second, registered miner
// keeps being served.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

// The address of the healthy miner: lower-case letters at 5 and 20, so the
// same text with one letter raised is the upper-case case below.
std::string healthy_address() {
    std::string text = miner_address(0xabcdef);
    text[20] = 'a';
    return text;
}

bytes with_text(bytes header, const std::string &text) {
    header.insert(header.end(), text.begin(), text.end());
    return header;
}

struct drop_case {
    const char *name;
    bool register_first;  // the miner registers (and takes its JOB) before sending `frame`
    bytes frame;
    const char *own_line;  // the line logged right before the drop, if any
    const char *reason;
};

// Test listings show the case by its name.
void PrintTo(const drop_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<drop_case> drop_cases() {
    const std::string other = miner_address(2);
    const id32 any_job = fill_id(0x33);

    bytes bad_magic = address_frame(other);
    bad_magic[3] = 'N';
    std::string upper = healthy_address();
    upper[20] = 'A';
    std::string past_f = other;
    past_f[30] = 'g';
    std::string bad_prefix = other;
    bad_prefix[3] = '1';
    std::string no_underscore = other;
    no_underscore[4] = '-';
    std::string invalid_second = other;
    invalid_second[40] = 'Z';

    return {
        {"BadMagic", false, bad_magic, nullptr, "invalid frame header"},
        {"Version2", false, with_text(frame_header(k_type_address, 2), other), nullptr,
         "invalid frame header"},
        {"Version0", false, with_text(frame_header(k_type_address, 0), other), nullptr,
         "invalid frame header"},
        {"ReservedByte6", false, with_text(frame_header(k_type_address, 1, 0x0100), other), nullptr,
         "invalid frame header"},
        {"ReservedByte7", false, with_text(frame_header(k_type_address, 1, 0x0001), other), nullptr,
         "invalid frame header"},
        {"RegisteredBadHeader", true,
         with_text(frame_header(k_type_submit, 2), std::string(40, '\0')), nullptr,
         "invalid frame header"},
        {"Type0", false, with_text(frame_header(0), other), nullptr, "unsupported frame type"},
        {"Type1Job", false, with_text(frame_header(k_type_job), other), nullptr,
         "unsupported frame type"},
        {"Type3Result", false, with_text(frame_header(k_type_result), std::string(4, '\0')),
         nullptr, "unsupported frame type"},
        {"Type6", false, with_text(frame_header(6), other), nullptr, "unsupported frame type"},
        {"Type255", false, with_text(frame_header(255), other), nullptr, "unsupported frame type"},
        {"RegisteredType1Job", true, with_text(frame_header(k_type_job), other), nullptr,
         "unsupported frame type"},
        {"DuplicateAddress", true, address_frame(miner_address(3)),
         "CLIENT duplicate ADDRESS rejected.", "duplicate ADDRESS"},
        {"DuplicateAddressIdentical", true, address_frame(other),
         "CLIENT duplicate ADDRESS rejected.", "duplicate ADDRESS"},
        // The duplicate test comes before the test of the text.
        {"DuplicateAddressInvalidText", true, address_frame(invalid_second),
         "CLIENT duplicate ADDRESS rejected.", "duplicate ADDRESS"},
        {"AddressUpperCaseLetter", false, address_frame(upper), "CLIENT invalid ADDRESS frame.",
         "invalid ADDRESS"},
        {"AddressLetterPastF", false, address_frame(past_f), "CLIENT invalid ADDRESS frame.",
         "invalid ADDRESS"},
        {"AddressBadPrefix", false, address_frame(bad_prefix), "CLIENT invalid ADDRESS frame.",
         "invalid ADDRESS"},
        {"AddressPrefixWithoutUnderscore", false, address_frame(no_underscore),
         "CLIENT invalid ADDRESS frame.", "invalid ADDRESS"},
        {"HashProgressBeforeAddress", false, hash_progress_frame(any_job, 1000, 10),
         "CLIENT HASH_PROGRESS before ADDRESS.", "ADDRESS required"},
        {"SubmitBeforeAddress", false, submit_frame(any_job, 1), "CLIENT SUBMIT before ADDRESS.",
         "ADDRESS required"},
    };
}

const char *const k_own_lines[] = {
    "CLIENT duplicate ADDRESS rejected.",
    "CLIENT invalid ADDRESS frame.",
    "CLIENT HASH_PROGRESS before ADDRESS.",
    "CLIENT SUBMIT before ADDRESS.",
};

class MinersDrop : public MinerServerTestWithParam<drop_case> {};

TEST_P(MinersDrop, DropsOnlyTheOffenderWithItsLines) {
    const drop_case &c = GetParam();
    const bytes tmpl = simple_template(0x41);
    ASSERT_TRUE(start_with(tmpl));

    MinerClient healthy;
    ASSERT_TRUE(join(healthy, healthy_address(), tmpl));

    MinerClient offender;
    if (c.register_first) {
        ASSERT_TRUE(join(offender, miner_address(2), tmpl));
    } else {
        ASSERT_TRUE(connect(offender));
    }
    ASSERT_TRUE(offender.send(c.frame));

    const std::string drop_line = std::string("CLIENT disconnected: ") + c.reason + "; clients=1.";
    ASSERT_TRUE(server_.wait_for_line(drop_line));
    bytes after_frame;
    EXPECT_TRUE(offender.wait_closed(5s, &after_frame));
    EXPECT_TRUE(after_frame.empty())
        << "the offender was sent " << after_frame.size() << " bytes (a RESULT?)";

    std::vector<std::string> lines = server_.lines();
    auto drop_at = std::find(lines.begin(), lines.end(), drop_line);
    ASSERT_NE(drop_at, lines.end());
    if (c.own_line != nullptr) {
        ASSERT_NE(drop_at, lines.begin());
        EXPECT_EQ(*(drop_at - 1), c.own_line) << server_.describe();
    }
    for (const char *own : k_own_lines) {
        EXPECT_EQ(server_.count(own),
                  c.own_line != nullptr && std::string(own) == c.own_line ? 1u : 0u)
            << own;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 1u) << server_.describe();
    EXPECT_EQ(server_.count("CLIENT address registered: " + healthy_address() + "."), 1u);

    // The healthy miner is still connected and served: a stale SUBMIT and one
    // for the current job are answered in order.
    ASSERT_TRUE(healthy.send(submit_frame(fill_id(0xee), 7)));
    EXPECT_EQ(healthy.recv_result(), std::optional<std::uint32_t>(2));
    ASSERT_TRUE(healthy.send(submit_frame(job_id_of(tmpl), 7)));
    EXPECT_EQ(healthy.recv_result(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("1"));
}

INSTANTIATE_TEST_SUITE_P(Violations, MinersDrop, ::testing::ValuesIn(drop_cases()),
                         [](const ::testing::TestParamInfo<drop_case> &info) {
                             return case_name(info.param.name);
                         });

}  // namespace
}  // namespace vek_test
