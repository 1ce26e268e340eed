// Stale proofs and the limit on refused proofs: a proof that is stale
// through no fault of its miner (the work was dropped, or a new job crossed
// it in flight) never counts against the connection, however often the
// chain node drops the work; a miner that names an old job long after it
// was replaced, or made-up jobs, is cut as before.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

// One frame from the server: a JOB (its job id; the block is read and
// dropped) or a RESULT (its status).
struct miner_frame {
    bool job = false;
    id32 job_id{};
    std::uint32_t status = 0;
};

std::uint32_t be32_at(const bytes &b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Reads the 8-byte header, then the rest by type: 4 bytes of a RESULT, or
// the 108 bytes of a JOB and its block (length at JOB offset 104).
std::optional<miner_frame> next_frame(MinerClient &miner, std::chrono::milliseconds timeout = 5s) {
    std::optional<bytes> header = miner.recv_exact(8, timeout);
    if (!header) return std::nullopt;
    miner_frame frame;
    if ((*header)[5] == k_type_result) {
        std::optional<bytes> rest = miner.recv_exact(4, timeout);
        if (!rest) return std::nullopt;
        frame.status = be32_at(*rest, 0);
        return frame;
    }
    if ((*header)[5] != k_type_job) return std::nullopt;
    std::optional<bytes> rest = miner.recv_exact(108, timeout);
    if (!rest) return std::nullopt;
    std::optional<bytes> block = miner.recv_exact(be32_at(*rest, 96), timeout);
    if (!block) return std::nullopt;
    frame.job = true;
    std::copy(rest->begin(), rest->begin() + 32, frame.job_id.begin());
    return frame;
}

class MinersStale : public MinerServerTest {};

// The pool of the measurements that led here: every share the node is
// asked about is answered 11, which drops the work, and every poll brings
// a new job. One miner (the crowd) sends a share the moment a JOB comes and
// so drops the work; the honest miner's shares, sent right after, are all
// stale: none of its proofs is ever classified, so nothing of its own
// exempts it. It must stay connected, answered, and sent every new job, for
// longer than the minute its refusals are counted over.
TEST_F(MinersStale, HonestMinerStaysWhileTheNodeKeepsDroppingTheWork) {
    constexpr std::size_t k_jobs = 120;  // more than the polls of the test
    std::vector<bytes> templates;
    std::vector<std::vector<std::uint64_t>> shares;
    for (std::size_t i = 0; i < k_jobs; i++) {
        templates.push_back(working_template(static_cast<std::uint8_t>(0x10 + i)));
        shares.push_back(nonces_where(templates.back(), true, 2, 1));
    }
    auto template_of = [&](const id32 &job) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < k_jobs; i++) {
            if (job_id_of(templates[i]) == job) return i;
        }
        return std::nullopt;
    };
    // The node drops the connection on every share: the server answers 11.
    node_.set_default_reply(k_method_submit_share, fake_reply::close());
    ASSERT_TRUE(start_with(templates[0]));
    MinerClient honest;
    ASSERT_TRUE(join(honest, miner_address(120), templates[0]));
    MinerClient crowd;
    ASSERT_TRUE(join(crowd, miner_address(121), templates[0]));
    for (std::size_t i = 1; i < k_jobs; i++) {
        node_.push_reply(k_method_template, fake_reply::ok(templates[i]));
    }

    // Both hold the JOB of templates[0]: each round starts from the JOB
    // both miners have next.
    std::optional<std::size_t> crowd_job = 0;
    std::optional<std::size_t> honest_job = 0;
    std::size_t rounds = 0;
    std::size_t honest_results = 0;
    std::size_t crowd_dropped_work = 0;
    const auto until = steady::now() + 65s;
    while (steady::now() < until) {
        ASSERT_TRUE(crowd_job.has_value());
        ASSERT_TRUE(
            crowd.send(submit_frame(job_id_of(templates[*crowd_job]), shares[*crowd_job][0])));
        std::optional<miner_frame> frame;
        while ((frame = next_frame(crowd)) && frame->job) {
        }
        ASSERT_TRUE(frame.has_value()) << "the crowd's RESULT, round " << rounds;
        // 3: its share went to the node, which dropped the work; 2: a newer
        // job had replaced its own already.
        ASSERT_TRUE(frame->status == 3 || frame->status == 2) << frame->status << "\n"
                                                              << server_.describe();
        crowd_dropped_work += frame->status == 3 ? 1 : 0;

        ASSERT_TRUE(honest_job.has_value());
        ASSERT_TRUE(
            honest.send(submit_frame(job_id_of(templates[*honest_job]), shares[*honest_job][1])));
        rounds++;
        // The next JOB of each; the honest miner's RESULTs on the way are
        // all stale.
        for (MinerClient *miner : {&crowd, &honest}) {
            while ((frame = next_frame(*miner)) && !frame->job) {
                ASSERT_EQ(miner, &honest) << "a RESULT nobody asked for";
                EXPECT_EQ(frame->status, 2u);
                honest_results++;
            }
            ASSERT_TRUE(frame.has_value()) << (miner == &honest ? "honest" : "crowd")
                                           << " miner got no JOB after round " << rounds << "\n"
                                           << server_.describe();
            (miner == &honest ? honest_job : crowd_job) = template_of(frame->job_id);
        }
    }
    std::printf("work dropped %zu times in %zu rounds; the honest miner had %zu RESULTs\n",
                crowd_dropped_work, rounds, honest_results);
    EXPECT_GE(crowd_dropped_work, 30u);
    EXPECT_GE(honest_results + 1, rounds);
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
    EXPECT_EQ(count_prefix("CLIENT refused proofs over the limit"), 0u);
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("2"));
}

// A job just replaced is excused for a few seconds, for the proofs that
// crossed the change in flight, more of them than the limit; a miner still
// naming it long after is counted and cut at the thirteenth.
TEST_F(MinersStale, JobJustReplacedIsExcusedAndTheSameJobLaterIsNot) {
    const bytes first = working_template(0xc1);
    const bytes second = working_template(0xc2);
    ASSERT_TRUE(start_with(first));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(122), first));
    serve(second);
    ASSERT_TRUE(take_job(miner, second));

    const std::vector<std::uint64_t> shares = nonces_where(first, true, 33, 1);
    // shares[from..to) for the first job in one send; every RESULT stale.
    auto batch = [&](std::size_t from, std::size_t to, const char *what) {
        bytes frames;
        for (std::size_t k = from; k < to; k++) {
            bytes frame = submit_frame(job_id_of(first), shares[k]);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(miner.send(frames));
        for (std::size_t k = from; k < to; k++) {
            ASSERT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2)) << what << k;
        }
    };
    ASSERT_NO_FATAL_FAILURE(batch(0, 20, "in flight "));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);

    // Twelve polls are twelve ticks of four, well past the ten seconds.
    ASSERT_TRUE(await_polls(12, 30s));
    ASSERT_NO_FATAL_FAILURE(batch(20, 32, "late "));
    const std::string named = peer_of(miner) + " address=" + miner_address(122);
    ASSERT_TRUE(miner.send(submit_frame(job_id_of(first), shares[32])));
    ASSERT_TRUE(miner.wait_closed());
    EXPECT_TRUE(server_.wait_for_line(
        "CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 s; " + named + "."));
}

// While the server has no work at all, no job id can be right: every SUBMIT
// is answered stale and none counts.
TEST_F(MinersStale, StaleProofsWithoutWorkAreNotCounted) {
    const bytes tmpl = working_template(0xc3);
    node_.set_default_reply(k_method_template, fake_reply::status(5));
    ASSERT_TRUE(node_.start("127.0.0.1"));
    ASSERT_TRUE(start_server(chain_config({{"127.0.0.1", node_.port()}})));
    ASSERT_TRUE(server_.wait_for_text("CHAIN RPC reachable; mining template unavailable"));
    MinerClient miner;
    ASSERT_TRUE(connect(miner));
    ASSERT_TRUE(register_as(miner, miner_address(123)));
    id32 made_up = job_id_of(tmpl);
    for (std::uint64_t k = 0; k < 40; k++) {
        made_up[31] = static_cast<std::uint8_t>(k);
        ASSERT_TRUE(miner.send(submit_frame(made_up, k)));
        ASSERT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2)) << "proof " << k;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
    EXPECT_EQ(server_.count("CLIENT stale job submission."), 40u);
}

// A peer that sends excused stale proofs (its previous job, replaced
// moments ago) at full speed for 15 s is answered every time and never cut,
// but the lines it makes the server write are bounded: 100 at once, then two
// a second, and a count of the rest, so the counters made from the log still
// count every SUBMIT. A miner beside it that sends one stale proof after
// each job change keeps every line and its connection.
TEST_F(MinersStale, ExcusedStaleFloodIsAnsweredButItsLinesAreBounded) {
    constexpr auto k_flood = 15s;
    // As many as the server takes from one connection in a tick.
    constexpr int k_burst = 1024;
    std::vector<bytes> jobs;
    for (std::uint8_t i = 0; i < 14; i++) jobs.push_back(simple_template(0x60 + i));
    ASSERT_TRUE(start_with(jobs[0]));
    MinerClient honest;
    MinerClient flooder;
    ASSERT_TRUE(join(honest, miner_address(70), jobs[0]));
    ASSERT_TRUE(join(flooder, miner_address(71), jobs[0]));
    // A new job about every two polls, for longer than the flood.
    for (std::size_t i = 1; i < jobs.size(); i++) {
        node_.push_reply(k_method_template, fake_reply::ok(jobs[i]));
        node_.push_reply(k_method_template, fake_reply::ok(jobs[i]));
    }

    std::atomic<std::size_t> honest_stale{0};
    std::atomic<bool> honest_ok{true};
    // Joined however the test ends. Once asked to stop it still takes the
    // RESULTs of the SUBMITs it sent.
    std::jthread honest_miner([&](std::stop_token stop) {
        id32 current = job_id_of(jobs[0]);
        std::size_t sent = 0;
        auto give_up = steady::time_point::max();
        while (!stop.stop_requested() || (honest_stale < sent && steady::now() < give_up)) {
            if (stop.stop_requested() && give_up == steady::time_point::max()) {
                give_up = steady::now() + 20s;
            }
            std::optional<miner_frame> frame = next_frame(honest, 1s);
            if (!frame) continue;
            if (frame->job) {
                // The share found on the job just replaced, sent as it comes.
                if (stop.stop_requested()) continue;
                if (!honest.send(submit_frame(current, 1))) honest_ok = false;
                sent++;
                current = frame->job_id;
            } else if (frame->status == 2) {
                honest_stale++;
            } else {
                honest_ok = false;
            }
        }
        if (honest_stale < sent) honest_ok = false;
    });

    // The flood names the job before the one the flooder has: from the
    // first job change on, a proof that is always excused.
    std::optional<miner_frame> changed = next_frame(flooder, 10s);
    ASSERT_TRUE(changed && changed->job) << server_.describe();
    std::size_t flood_stale = 0;
    id32 previous = job_id_of(jobs[0]);
    id32 current = changed->job_id;
    std::uint64_t nonce = 0;
    auto until = steady::now() + k_flood;
    while (steady::now() < until) {
        bytes burst;
        for (int i = 0; i < k_burst; i++) {
            bytes frame = submit_frame(previous, ++nonce);
            burst.insert(burst.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(flooder.send(burst)) << "the flooder was cut";
        for (int answered = 0; answered < k_burst;) {
            std::optional<miner_frame> frame = next_frame(flooder, 10s);
            ASSERT_TRUE(frame) << "a RESULT went missing\n" << server_.describe();
            if (frame->job) {
                previous = current;
                current = frame->job_id;
                continue;
            }
            EXPECT_EQ(frame->status, 2u);
            flood_stale++;
            answered++;
        }
    }
    flooder.close();
    ASSERT_TRUE(server_.wait_for_text("CLIENT disconnected: peer closed;"));
    honest_miner.request_stop();
    honest_miner.join();
    EXPECT_TRUE(honest_ok) << "the honest miner was refused or cut";
    EXPECT_GE(honest_stale.load(), 3u);

    std::size_t stale_lines = server_.count("CLIENT stale job submission.");
    std::size_t left_out = 0;
    std::size_t reports = 0;
    const std::string report = "CLIENT proof lines left out: stale=";
    for (const std::string &line : server_.lines()) {
        if (line.rfind(report, 0) != 0) continue;
        reports++;
        left_out += std::stoull(line.substr(report.size()));
        EXPECT_NE(line.find("peer=127.0.0.1:"), std::string::npos) << line;
        EXPECT_NE(line.find(" address=" + miner_address(71) + "."), std::string::npos) << line;
    }
    std::printf(
        "[stale flood] %zu SUBMITs answered in %lld s: %zu lines written, %zu left out "
        "in %zu reports\n",
        flood_stale, static_cast<long long>(k_flood.count()), stale_lines, left_out, reports);
    // Far more than the lines it may cause, however busy the machine.
    const std::size_t seconds = static_cast<std::size_t>(k_flood.count()) + 2;
    EXPECT_GT(flood_stale, 10 * (100 + 2 * seconds)) << "no flood at all";
    // Every stale SUBMIT is in the log: a line of its own, or a count.
    EXPECT_EQ(stale_lines + left_out, flood_stale + honest_stale.load());
    // The flooder's own lines: 100 at once and two a second, a report every
    // 10 s and one when it left.
    EXPECT_LE(stale_lines, honest_stale.load() + 100 + 2 * seconds);
    EXPECT_LE(reports, seconds / 10 + 2);
    EXPECT_EQ(count_prefix("CLIENT disconnected: refused proofs"), 0u);
}

}  // namespace
}  // namespace vek_test
