// The JOB a miner receives: its bytes against an expectation built here
// from the template, the share target rule at its edges, the largest block
// over a real-looking network, and a miner that never reads.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

// The largest block that becomes work: one whose found solution still fits
// a submit-work payload (137 bytes and the block, at most 1052017 bytes).
constexpr std::uint32_t k_largest_block = 1051880;
static_assert(137 + k_largest_block == 1052017);

id32 target_of(std::initializer_list<std::uint8_t> head, std::uint8_t fill, std::uint8_t last) {
    id32 target;
    target.fill(fill);
    std::copy(head.begin(), head.end(), target.begin());
    target[31] = last;
    return target;
}

id32 capped() {
    return target_of({0x7f}, 0xff, 0xff);
}

struct job_case {
    const char *name;
    id32 chain_target;
    std::uint32_t block_length;
    std::optional<id32> share_target;  // written out by hand where the rule is at an edge
};

std::vector<job_case> job_cases() {
    id32 ordinary = target_of({0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9a}, 0x00, 0x00);
    // 0x123456789a * 10 = 0xb60b60b604
    id32 ordinary_times_ten =
        target_of({0x00, 0x00, 0x00, 0xb6, 0x0b, 0x60, 0xb6, 0x04}, 0x00, 0x00);
    id32 uncapped = target_of({0x7f}, 0xff, 0xf8);
    id32 one = target_of({}, 0x00, 0x01);
    id32 ten = target_of({}, 0x00, 0x0a);
    return {
        {"Ordinary", ordinary, 400, ordinary_times_ten},
        {"One", one, 400, ten},
        {"Zero", id32{}, 400, id32{}},
        {"TenTimesJustFits", target_of({0x0c}, 0xcc, 0xcc), 400, uncapped},
        {"TenTimesOneMoreIsCapped", target_of({0x0c}, 0xcc, 0xcd), 400, capped()},
        {"TopBitSetIsCapped", target_of({0x80}, 0x00, 0x00), 400, capped()},
        {"AllOnesIsCapped", target_of({}, 0xff, 0xff), 400, capped()},
        {"BlockHeaderOnly", target_of({0x00, 0x01}, 0x23, 0x45), 168, std::nullopt},
        {"LongerBlock", target_of({0x00, 0x00, 0x7f}, 0x9c, 0x01), 70000, std::nullopt},
    };
}

class MinersJob : public MinerServerTest {};

// One miner follows a series of templates: the first JOB comes with its
// registration, each later one with new work, and every JOB is exactly the
// frame and block built here from the template.
TEST_F(MinersJob, JobBytesFollowTheTemplate) {
    const std::vector<job_case> cases = job_cases();
    std::vector<bytes> templates;
    for (std::size_t i = 0; i < cases.size(); i++) {
        const job_case &c = cases[i];
        if (c.share_target) {
            ASSERT_EQ(oracle_share_target(c.chain_target.data()), *c.share_target) << c.name;
        }
        id32 base = fill_id(static_cast<std::uint8_t>(0x10 + i));
        id32 job = fill_id(static_cast<std::uint8_t>(0x80 + i));
        job[0] = static_cast<std::uint8_t>(i);  // hex8 in the log must keep the leading zero
        templates.push_back(patterned_template(base, job, c.block_length, c.chain_target,
                                               0xfedcba9876543210ULL + i,
                                               static_cast<std::uint8_t>(i)));
    }

    ASSERT_TRUE(start_with(templates[0]));
    MinerClient miner;
    const std::string address = miner_address(30);
    ASSERT_TRUE(join(miner, address, templates[0])) << cases[0].name;
    // Nothing comes between the registration and its JOB (which is logged
    // right after it is sent).
    ASSERT_TRUE(server_.wait_for_line(job_sent_line(templates[0])));
    std::vector<std::string> lines = server_.lines();
    auto registered =
        std::find(lines.begin(), lines.end(), "CLIENT address registered: " + address + ".");
    ASSERT_NE(registered, lines.end());
    ASSERT_NE(registered + 1, lines.end());
    EXPECT_EQ(*(registered + 1), job_sent_line(templates[0]));

    for (std::size_t i = 1; i < templates.size(); i++) {
        serve(templates[i]);
        std::optional<bytes> job = recv_job_bytes(miner);
        ASSERT_TRUE(job.has_value()) << cases[i].name << "\n" << server_.describe();
        EXPECT_TRUE(same_bytes(*job, oracle_job(templates[i]))) << cases[i].name;
    }
    ASSERT_TRUE(server_.wait_for_line(job_sent_line(templates.back())));
    for (std::size_t i = 0; i < templates.size(); i++) {
        EXPECT_EQ(server_.count(job_sent_line(templates[i])), 1u) << cases[i].name;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
}

// Every miner of a fan-out gets the JOB of the template the server holds at
// that moment, as one frame followed by exactly its block and nothing else:
// the next bytes on each connection are the RESULT of a SUBMIT sent after
// it. Dropping the work (a stale answer) and getting the same ids back with
// other block bytes and another length must send those new bytes, not the
// JOB sent before.
TEST_F(MinersJob, EveryMinerGetsFrameThenBlockOfTheTemplateHeld) {
    const bytes first = simple_template(0x41, 400);
    const bytes second =
        patterned_template(fill_id(0x52), fill_id(0x62), 70000, tiny_target(), 0x0a0b0c0d, 9);
    const bytes same_ids_other_block =
        patterned_template(fill_id(0x52), fill_id(0x62), 3000, tiny_target(), 0x0a0b0c0e, 10);
    ASSERT_NE(oracle_job(second), oracle_job(same_ids_other_block));

    ASSERT_TRUE(start_with(first));
    std::vector<MinerClient> miners(3);
    for (std::size_t i = 0; i < miners.size(); i++) {
        ASSERT_TRUE(join(miners[i], miner_address(60 + static_cast<unsigned>(i)), first)) << i;
    }
    auto check_round = [&](const bytes &tmpl, const char *round) {
        for (std::size_t i = 0; i < miners.size(); i++) {
            std::optional<bytes> job = recv_job_bytes(miners[i]);
            ASSERT_TRUE(job.has_value()) << round << " miner " << i << "\n" << server_.describe();
            EXPECT_TRUE(same_bytes(*job, oracle_job(tmpl))) << round << " miner " << i;
            // Nothing between the block and the answer to the next SUBMIT.
            ASSERT_TRUE(miners[i].send(submit_frame(fill_id(0xee), 1))) << round;
            EXPECT_EQ(miners[i].recv_result(), std::optional<std::uint32_t>(2))
                << round << " miner " << i;
        }
    };
    serve(second);
    check_round(second, "new work");
    ASSERT_TRUE(server_.wait_for_count(job_sent_line(second), miners.size()));

    node_.push_reply(k_method_template, fake_reply::status(10));
    serve(same_ids_other_block);
    ASSERT_TRUE(
        server_.wait_for_text("CHAIN work stale; invalidating current job and refreshing."));
    check_round(same_ids_other_block, "same ids after stale");
    ASSERT_TRUE(server_.wait_for_count(job_sent_line(same_ids_other_block), miners.size()));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u) << server_.describe();
}

// ---------------------------------------------------------------------------
// The largest JOB reaches a miner that reads normally, whatever the path:
// plain loopback, a miner with a 4096-byte receive buffer (so almost the
// whole megabyte waits in the server's send buffer), and a 1500-byte MTU as
// on a real network, where the kernel would size a fresh connection's send
// buffer far below a megabyte; also right after a small JOB, for which the
// buffer had no need to grow.

struct large_case {
    const char *name;
    int receive_buffer;  // SO_RCVBUF of the miner before connecting; 0 leaves the default
    int mtu;             // MTU of the sandbox's loopback; 0 leaves it
    bool small_first;    // a 400-byte block first: the buffer must grow for the big one
};

// Test listings show the case by its name.
void PrintTo(const large_case &c, std::ostream *out) {
    *out << c.name;
}

::testing::AssertionResult set_loopback_mtu(int mtu) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return ::testing::AssertionFailure() << "socket: " << std::strerror(errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = mtu;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (ioctl(fd, SIOCSIFMTU, &request) == -1) {
        result = ::testing::AssertionFailure()
                 << "SIOCSIFMTU lo " << mtu << ": " << std::strerror(errno);
    } else {
        ifreq check{};
        std::strncpy(check.ifr_name, "lo", IFNAMSIZ - 1);
        if (ioctl(fd, SIOCGIFMTU, &check) == -1 || check.ifr_mtu != mtu) {
            result = ::testing::AssertionFailure() << "the loopback MTU did not become " << mtu;
        }
    }
    close(fd);
    return result;
}

class MinersLargeJob : public MinerServerTestWithParam<large_case> {};

TEST_P(MinersLargeJob, ArrivesWholeAndTheMinerStays) {
    const large_case &c = GetParam();
    if (c.mtu != 0) {
        ASSERT_TRUE(set_loopback_mtu(c.mtu));
    }
    const bytes first =
        c.small_first ? patterned_template(fill_id(0x01), fill_id(0xa1), 400, tiny_target(), 77, 1)
                      : patterned_template(fill_id(0x01), fill_id(0xa1), k_largest_block,
                                           tiny_target(), 77, 1);
    const bytes second =
        patterned_template(fill_id(0x02), fill_id(0xa2), k_largest_block, tiny_target(), 78, 2);
    ASSERT_EQ(second.size(), 68u + 1051880u);
    ASSERT_TRUE(start_with(first));
    ASSERT_TRUE(server_.wait_for_line(work_line(first)));

    MinerClient miner;
    ASSERT_TRUE(connect(miner, c.receive_buffer));
    ASSERT_TRUE(register_as(miner, miner_address(40)));
    std::optional<bytes> job = recv_job_bytes(miner, 60s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(first)));

    // A second largest JOB right behind the first, on the same connection.
    serve(second);
    job = recv_job_bytes(miner, 60s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(second)));

    ASSERT_TRUE(miner.send(submit_frame(fill_id(0xee), 1)));
    EXPECT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(server_.count("CLIENT disconnected: job send failed; clients=0."), 0u)
        << server_.describe();
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
    EXPECT_EQ(server_.count(job_sent_line(first)), 1u);
    EXPECT_EQ(server_.count(job_sent_line(second)), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, MinersLargeJob,
    ::testing::Values(large_case{"Loopback", 0, 0, false},
                      large_case{"SmallReceiveBuffer", 4096, 0, false},
                      large_case{"Mtu1500", 0, 1500, false},
                      large_case{"Mtu1500SmallReceiveBuffer", 4096, 1500, false},
                      large_case{"Mtu1500AfterSmallJob", 0, 1500, true},
                      large_case{"Mtu1500SmallReceiveBufferAfterSmallJob", 4096, 1500, true}),
    [](const ::testing::TestParamInfo<large_case> &info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// A miner that never reads fills its buffers after a few megabyte JOBs; the
// next JOB cannot be sent whole and the miner is dropped, while a miner that
// reads gets every JOB before and after.

class MinersSlowReader : public MinerServerTest {};

TEST_F(MinersSlowReader, NeverReadingMinerIsDroppedWithJobSendFailed) {
    auto nth = [](std::size_t n) {
        return patterned_template(fill_id(0x30), fill_id(static_cast<std::uint8_t>(0xb0 + n)),
                                  1000000, tiny_target(), n, static_cast<std::uint8_t>(n));
    };
    ASSERT_TRUE(start_with(nth(0)));
    MinerClient reader;
    ASSERT_TRUE(join(reader, miner_address(50), nth(0)));
    MinerClient sleeper;
    ASSERT_TRUE(connect(sleeper));
    ASSERT_TRUE(register_as(sleeper, miner_address(51)));

    const std::string dropped = "CLIENT disconnected: job send failed; clients=1.";
    constexpr std::size_t k_most_jobs = 12;
    std::size_t n = 1;
    for (; n <= k_most_jobs && server_.count(dropped) == 0; n++) {
        serve(nth(n));
        std::optional<bytes> job = recv_job_bytes(reader, 30s);
        ASSERT_TRUE(job.has_value()) << "job " << n << "\n" << server_.describe();
        EXPECT_TRUE(same_bytes(*job, oracle_job(nth(n)))) << "job " << n;
    }
    ASSERT_EQ(server_.count(dropped), 1u) << "still not dropped after " << k_most_jobs << " jobs\n"
                                          << server_.describe();
    EXPECT_EQ(server_.count(job_sent_line(nth(0))), 2u) << "the sleeper did not get its first JOB";
    // What the sleeper has, once it reads to the end, is its JOBs in order,
    // each frame right before its block, up to where the last one was cut
    // off: nothing was queued to be sent later, nothing came in between.
    bytes received;
    EXPECT_TRUE(sleeper.wait_closed(30s, &received));
    bytes stream;
    for (std::size_t k = 0; k < n; k++) {
        const bytes job = oracle_job(nth(k));
        stream.insert(stream.end(), job.begin(), job.end());
    }
    ASSERT_GE(received.size(), oracle_job(nth(0)).size());
    ASSERT_LT(received.size(), stream.size());
    EXPECT_TRUE(std::equal(received.begin(), received.end(), stream.begin()))
        << "the sleeper's bytes are not its JOBs in order";

    // The reader is unaffected: the next JOB and a RESULT still reach it.
    serve(nth(n));
    std::optional<bytes> job = recv_job_bytes(reader, 30s);
    ASSERT_TRUE(job.has_value()) << server_.describe();
    EXPECT_TRUE(same_bytes(*job, oracle_job(nth(n))));
    ASSERT_TRUE(reader.send(submit_frame(fill_id(0xee), 1)));
    EXPECT_EQ(reader.recv_result(), std::optional<std::uint32_t>(2));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 1u) << server_.describe();
}

}  // namespace
}  // namespace vek_test
