// How frames are cut out of the byte stream: several in one segment, one
// in several pieces over several ticks, a header judged at its eighth
// byte, a peer that leaves in the middle of a frame.
//
// Ticks are observed through the chain node: the server polls it on every
// fourth tick, after servicing the miners, so once two more template
// requests have arrived at least one whole tick has run since bytes were
// sent.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

bytes slice(const bytes &frame, std::size_t from, std::size_t to) {
    return bytes(frame.begin() + static_cast<std::ptrdiff_t>(from),
                 frame.begin() + static_cast<std::ptrdiff_t>(to));
}

bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

class MinersFraming : public MinerServerTest {};

// ADDRESS and HASH_PROGRESS in one send: the registration sends the JOB at
// once, so the report that follows names the job the miner holds and
// counts (5 hashes in 2 ms is 2500 per second). Had the JOB waited for the
// end of the tick, the report would have been taken as 0.
TEST_F(MinersFraming, AddressAndHashProgressInOneSegmentAreBothHandled) {
    const bytes tmpl = simple_template(0x42);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(connect(miner));
    const std::string address = miner_address(7);
    ASSERT_TRUE(
        miner.send(concat({address_frame(address), hash_progress_frame(job_id_of(tmpl), 5, 2)})));

    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));
    EXPECT_EQ(telemetry_field("hashrate"), std::optional<std::string>("2500"));
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("1"));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

// ADDRESS and a SUBMIT in one send: the JOB that registration sends is on
// the wire before the SUBMIT's RESULT.
TEST_F(MinersFraming, AddressAndSubmitInOneSegmentGetJobThenResult) {
    const bytes tmpl = simple_template(0x43);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(connect(miner));
    ASSERT_TRUE(
        miner.send(concat({address_frame(miner_address(8)), submit_frame(fill_id(0xee), 1)})));

    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));
    EXPECT_TRUE(
        contains_in_order(server_.lines(), {"CLIENT address registered: " + miner_address(8) + ".",
                                            job_sent_line(tmpl), "CLIENT stale job submission."}));
}

// Two SUBMITs in one send are both answered, in their order, either way
// round: a stale one (status 2) and one for the current job (status 1).
TEST_F(MinersFraming, TwoSubmitsInOneSegmentAreAnsweredInOrder) {
    const bytes tmpl = simple_template(0x44);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(9), tmpl));

    const bytes stale = submit_frame(fill_id(0xee), 11);
    const bytes current = submit_frame(job_id_of(tmpl), 12);
    const std::string stale_line = "CLIENT stale job submission.";
    const std::string above_line = "CLIENT submit rejected: proof exceeds Share Target.";

    ASSERT_TRUE(miner.send(concat({stale, current})));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));

    ASSERT_TRUE(miner.send(concat({current, stale})));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));

    EXPECT_TRUE(
        contains_in_order(server_.lines(), {stale_line, above_line, above_line, stale_line}));
    EXPECT_EQ(miner.recv_available(1ms).size(), 0u) << "more than one RESULT per SUBMIT";
}

// Reads whole frames (JOB with its block, or RESULT) until `results`
// RESULTs are in; returns the frame types in order of arrival.
std::optional<std::vector<std::uint8_t>> frame_types_until(MinerClient &miner,
                                                           std::size_t results) {
    std::vector<std::uint8_t> types;
    std::size_t seen = 0;
    while (seen < results) {
        std::optional<bytes> header = miner.recv_exact(8, 10s);
        if (!header || (*header)[0] != 'V' || (*header)[1] != 'E' || (*header)[2] != 'K' ||
            (*header)[3] != 'M') {
            return std::nullopt;
        }
        std::uint8_t type = (*header)[5];
        types.push_back(type);
        if (type == k_type_result) {
            if (!miner.recv_exact(4, 10s)) {
                return std::nullopt;
            }
            seen++;
        } else if (type == k_type_job) {
            std::optional<bytes> rest = miner.recv_exact(108, 10s);
            if (!rest) {
                return std::nullopt;
            }
            std::size_t block_length = (std::size_t((*rest)[96]) << 24) |
                                       (std::size_t((*rest)[97]) << 16) |
                                       (std::size_t((*rest)[98]) << 8) | std::size_t((*rest)[99]);
            if (!miner.recv_exact(block_length, 10s)) {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return types;
}

// Eight SUBMITs in one send are all answered in the tick that reads them:
// while every poll brings new work (so a JOB goes out every fourth tick),
// no JOB arrives between the eight RESULTs. Answering one frame per tick
// would spread them over eight ticks and let a JOB in.
TEST_F(MinersFraming, SubmitsInOneSegmentAreAllAnsweredBeforeAnyNewJob) {
    const bytes first = simple_template(0x48);
    ASSERT_TRUE(start_with(first));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(11), first));
    for (std::uint8_t n = 1; n <= 12; n++) {
        node_.push_reply(k_method_template,
                         fake_reply::ok(simple_template(static_cast<std::uint8_t>(0xc0 + n))));
    }
    ASSERT_TRUE(miner.recv_job(10s).has_value()) << "new work each poll";

    bytes submits;
    for (std::uint64_t nonce = 0; nonce < 8; nonce++) {
        bytes one = submit_frame(fill_id(0xee), nonce);
        submits.insert(submits.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(miner.send(submits));
    std::optional<std::vector<std::uint8_t>> types = frame_types_until(miner, 8);
    ASSERT_TRUE(types.has_value()) << server_.describe();
    auto first_result = std::find(types->begin(), types->end(), k_type_result);
    EXPECT_EQ(std::count(first_result, types->end(), k_type_job), 0)
        << "a JOB came between the RESULTs";
    EXPECT_EQ(server_.count("CLIENT stale job submission."), 8u) << server_.describe();
}

// An ADDRESS in three pieces, then a SUBMIT in three pieces, each piece a
// tick or more apart: nothing happens until the last piece is in, and the
// stored header bytes survive across ticks.
TEST_F(MinersFraming, FrameSplitOverThreeTicksIsHandledAfterItsLastPiece) {
    const bytes tmpl = simple_template(0x45);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(connect(miner));

    const std::string address = miner_address(10);
    const std::string registered = "CLIENT address registered: " + address + ".";
    const bytes address_bytes = address_frame(address);
    ASSERT_TRUE(miner.send(slice(address_bytes, 0, 3)));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(server_.count(registered), 0u);
    ASSERT_TRUE(miner.send(slice(address_bytes, 3, 40)));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(server_.count(registered), 0u);
    EXPECT_EQ(miner.recv_available(1ms).size(), 0u);
    ASSERT_TRUE(miner.send(slice(address_bytes, 40, address_bytes.size())));
    ASSERT_TRUE(server_.wait_for_line(registered));
    std::optional<bytes> job = recv_job_bytes(miner);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl)));

    const bytes submit = submit_frame(job_id_of(tmpl), 99);
    ASSERT_TRUE(miner.send(slice(submit, 0, 5)));
    ASSERT_TRUE(await_polls(2));
    ASSERT_TRUE(miner.send(slice(submit, 5, 30)));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(miner.recv_available(1ms).size(), 0u) << "answered before the SUBMIT was whole";
    EXPECT_EQ(server_.count("CLIENT submit rejected: proof exceeds Share Target."), 0u);
    ASSERT_TRUE(miner.send(slice(submit, 30, submit.size())));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u) << server_.describe();
}

// ---------------------------------------------------------------------------
// A header is judged when its eighth byte arrives, before any body byte:
// seven good-looking bytes keep the connection, the eighth decides.

struct eighth_byte_case {
    const char *name;
    bytes header;
    const char *reason;
};

// Test listings show the case by its name.
void PrintTo(const eighth_byte_case &c, std::ostream *out) {
    *out << c.name;
}

class MinersEighthByte : public MinerServerTestWithParam<eighth_byte_case> {};

TEST_P(MinersEighthByte, BadHeaderIsRefusedWhenItsEighthByteArrives) {
    const eighth_byte_case &c = GetParam();
    ASSERT_TRUE(start_with(simple_template(0x46)));
    MinerClient miner;
    ASSERT_TRUE(connect(miner));

    ASSERT_TRUE(miner.send(slice(c.header, 0, 7)));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u) << server_.describe();

    ASSERT_TRUE(miner.send(slice(c.header, 7, 8)));
    ASSERT_TRUE(
        server_.wait_for_line(std::string("CLIENT disconnected: ") + c.reason + "; clients=0."));
    bytes received;
    EXPECT_TRUE(miner.wait_closed(5s, &received));
    EXPECT_TRUE(received.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MinersEighthByte,
    ::testing::Values(eighth_byte_case{"Version2", frame_header(k_type_address, 2),
                                       "invalid frame header"},
                      eighth_byte_case{"ReservedByte7", frame_header(k_type_address, 1, 0x0001),
                                       "invalid frame header"},
                      eighth_byte_case{"Type0", frame_header(0), "unsupported frame type"}),
    [](const ::testing::TestParamInfo<eighth_byte_case> &info) {
        return case_name(info.param.name);
    });

// ---------------------------------------------------------------------------
// A peer that closes in the middle of a frame, after the server has stored
// the first part of it, is dropped as "peer closed"; the other miner stays.

struct peer_closed_case {
    const char *name;
    bool register_first;
    bytes partial;
};

// Test listings show the case by its name.
void PrintTo(const peer_closed_case &c, std::ostream *out) {
    *out << c.name;
}

std::vector<peer_closed_case> peer_closed_cases() {
    const bytes address = address_frame(miner_address(21));
    const bytes submit = submit_frame(fill_id(0x55), 5);
    return {
        {"InsideHeader", false, slice(address, 0, 3)},
        {"HeaderOnly", false, slice(address, 0, 8)},
        {"InsideAddressBody", false, slice(address, 0, 40)},
        {"InsideSubmitBody", true, slice(submit, 0, 20)},
    };
}

class MinersPeerClosed : public MinerServerTestWithParam<peer_closed_case> {};

TEST_P(MinersPeerClosed, PeerClosingMidFrameIsDroppedAsPeerClosed) {
    const peer_closed_case &c = GetParam();
    const bytes tmpl = simple_template(0x47);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient healthy;
    ASSERT_TRUE(join(healthy, miner_address(20), tmpl));

    MinerClient leaving;
    if (c.register_first) {
        ASSERT_TRUE(join(leaving, miner_address(22), tmpl));
    } else {
        ASSERT_TRUE(connect(leaving));
    }
    ASSERT_TRUE(leaving.send(c.partial));
    ASSERT_TRUE(await_polls(2));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u) << server_.describe();
    leaving.close();

    ASSERT_TRUE(server_.wait_for_line("CLIENT disconnected: peer closed; clients=1."));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 1u) << server_.describe();
    EXPECT_EQ(count_prefix("CLIENT address registered:"), c.register_first ? 2u : 1u);
    ASSERT_TRUE(healthy.send(submit_frame(job_id_of(tmpl), 3)));
    EXPECT_EQ(healthy.recv_result(), std::optional<std::uint32_t>(1));
}

INSTANTIATE_TEST_SUITE_P(Partial, MinersPeerClosed, ::testing::ValuesIn(peer_closed_cases()),
                         [](const ::testing::TestParamInfo<peer_closed_case> &info) {
                             return case_name(info.param.name);
                         });

}  // namespace
}  // namespace vek_test
