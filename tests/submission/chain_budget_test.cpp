// A tick's chain waits have a budget: once a tick is a second old it starts
// no more chain exchanges, so however slowly the node answers, a tick ends
// within its bound. The proofs it puts off wait, whole and in order, for
// the next ticks: every SUBMIT is still answered exactly once and in order,
// the exchanges go round the miners, a held block goes first (and is not
// left behind by a stop), and the template poll is never starved.
//
// A kept connection the node closed while idle (its own idle time-out, a
// proxy's, a restart) is noticed before a submission goes out on it, so
// the submission reaches the node on a new connection.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "submission_fixture.h"
#include "vek_timing.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr auto k_tick_bound = std::chrono::seconds(VEK_TICK_BOUND_SECONDS);
// Long enough that one exchange spends a tick's whole chain budget.
constexpr int k_slow_ms = 1500;
// The measured slow node: inside the node's 5 s answer bound, and the
// kind that used to stretch one tick over several shares' answers.
constexpr int k_slower_ms = 4500;
constexpr auto k_result_wait = 60s;

std::chrono::milliseconds since(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t);
}

// The payload field a share carries its miner's address in.
std::string share_address(const recorded_request &r) {
    return std::string(r.payload.begin() + 32, r.payload.begin() + 101);
}

std::uint64_t share_nonce(const recorded_request &r) {
    return read_be(&r.payload[101], 8);
}

// Asks for the status line over and over and keeps the longest wait for
// an answer: the longest any caller waited, whatever the ticks were doing.
class StatusWatch {
   public:
    void start() {
        thread_ = std::thread([this] {
            while (!stopping_) {
                clock_type::time_point asked = clock_type::now();
                std::optional<std::string> answer =
                    telemetry_request("GET /status HTTP/1.0\r\n\r\n", k_result_wait);
                if (answer && answer->find("\"service\":\"VEK-Stratum\"") != std::string::npos) {
                    answered_++;
                    std::chrono::milliseconds waited = since(asked);
                    std::lock_guard<std::mutex> lock(mutex_);
                    worst_ = std::max(worst_, waited);
                }
                std::this_thread::sleep_for(100ms);  // pacing, not synchronising
            }
        });
    }
    // Stops after the question in hand; the longest wait seen.
    std::chrono::milliseconds finish() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return worst_;
    }
    std::size_t answered() const { return answered_; }
    ~StatusWatch() { finish(); }

   private:
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> answered_{0};
    std::mutex mutex_;
    std::chrono::milliseconds worst_{0};
};

// The SUBMITs of several nonces in one write, as a miner that found them
// together sends them.
bytes submits(const bytes &tmpl, const std::vector<std::uint64_t> &nonces) {
    bytes all;
    for (std::uint64_t nonce : nonces) {
        bytes frame = submit_frame(job_id_of(tmpl), nonce);
        all.insert(all.end(), frame.begin(), frame.end());
    }
    return all;
}

// The statuses of the next `count` RESULTs, in the order they came.
std::vector<std::uint32_t> results(MinerClient &miner, std::size_t count) {
    std::vector<std::uint32_t> got;
    for (std::size_t i = 0; i < count; i++) {
        std::optional<std::uint32_t> status = miner.recv_result(k_result_wait);
        if (!status) break;
        got.push_back(*status);
    }
    return got;
}

using ChainBudget = SubmissionTest;

// Four shares found together, each answered 4.5 s late: once those were
// one 18 s tick; now each tick forwards one and the others wait their turn.
// Every caller is served within the bound meanwhile: the status line, and
// a miner registering (the balancer's check is one) gets its JOB.
TEST_F(ChainBudget, SlowNodeSharesWaitTheirTurnAndNoTickOutlastsTheBound) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x61);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 4);
    ASSERT_TRUE(start_with(tmpl));
    // Different answers, so that the RESULTs show their order.
    for (std::uint16_t status : {0, 7, 0, 9}) {
        node_.push_reply(k_method_submit_share, (status == 0 ? fake_reply::ok(share_reply_id())
                                                             : fake_reply::status(status))
                                                    .after(k_slower_ms));
    }
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(61), tmpl));
    StatusWatch watch;
    watch.start();

    ASSERT_TRUE(miner.send(submits(tmpl, shares)));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 1, k_default_wait));
    MinerClient newcomer;
    clock_type::time_point registering = clock_type::now();
    ASSERT_TRUE(join(newcomer, miner_address(62), tmpl));
    std::chrono::milliseconds registered_in = since(registering);

    EXPECT_EQ(results(miner, 4), (std::vector<std::uint32_t>{k_wire_accepted, k_wire_above_target,
                                                             k_wire_accepted, k_wire_error}));
    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), 4u) << "a share was lost or sent twice";
    for (std::size_t i = 0; i < seen.size(); i++) EXPECT_EQ(share_nonce(seen[i]), shares[i]);
    for (std::size_t i = 1; i < seen.size(); i++) {
        EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, std::chrono::milliseconds(k_slower_ms))
            << "a share went out before the one ahead of it was answered";
    }
    // A status request waits for the rest of one tick and the next tick's
    // miners: with this node, one exchange each, about 9.5 s at most.
    std::chrono::milliseconds worst = watch.finish();
    std::printf("[budget] worst status wait %lld ms, %zu answered; newcomer's JOB after %lld ms\n",
                static_cast<long long>(worst.count()), watch.answered(),
                static_cast<long long>(registered_in.count()));
    EXPECT_GT(watch.answered(), 0u);
    EXPECT_LT(worst, k_tick_bound);
    EXPECT_LT(registered_in, k_tick_bound) << "the registration waited behind chain exchanges";
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u);
}

// Two miners with three shares each, to a node that takes a tick's whole
// budget per share: the exchanges alternate between them, whichever
// connection is read first.
TEST_F(ChainBudget, ExchangesGoRoundTheMiners) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x62);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 6);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share,
                            fake_reply::ok(share_reply_id()).after(k_slow_ms));
    MinerClient first;
    MinerClient second;
    ASSERT_TRUE(join(first, miner_address(63), tmpl));
    ASSERT_TRUE(join(second, miner_address(64), tmpl));

    ASSERT_TRUE(first.send(submits(tmpl, {shares[0], shares[1], shares[2]})));
    ASSERT_TRUE(second.send(submits(tmpl, {shares[3], shares[4], shares[5]})));
    EXPECT_EQ(results(first, 3), std::vector<std::uint32_t>(3, k_wire_accepted));
    EXPECT_EQ(results(second, 3), std::vector<std::uint32_t>(3, k_wire_accepted));

    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), 6u);
    std::string order;
    for (const recorded_request &r : seen) {
        order += share_address(r) == miner_address(63) ? 'a' : 'b';
    }
    EXPECT_TRUE(order == "ababab" || order == "bababa")
        << "one miner's shares went ahead of the other's: " << order;
}

// Four miners, newest first in the server's list: busy, other, waiting,
// finder. While busy's share holds the node, the other three send: a share,
// a share and a block. In the next tick other's share takes the budget, and
// waiting's share and the block are held, waiting's first in turn. The
// block still goes first in the tick after; it ends the work, so waiting's
// share is then answered as stale, without blame.
TEST_F(ChainBudget, HeldBlockGoesBeforeHeldShares) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x63);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 3);
    const std::uint64_t block = find_nonce(tmpl, proof::block);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share,
                            fake_reply::ok(share_reply_id()).after(k_slow_ms));
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    freeze_work();
    MinerClient finder;
    MinerClient waiting;
    MinerClient other;
    MinerClient busy;
    ASSERT_TRUE(join(finder, miner_address(65), tmpl));
    ASSERT_TRUE(join(waiting, miner_address(66), tmpl));
    ASSERT_TRUE(join(other, miner_address(67), tmpl));
    ASSERT_TRUE(join(busy, miner_address(68), tmpl));

    ASSERT_TRUE(busy.send(submit_frame(job_id_of(tmpl), shares[0])));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 1, k_default_wait));
    ASSERT_TRUE(other.send(submit_frame(job_id_of(tmpl), shares[1])));
    ASSERT_TRUE(waiting.send(submit_frame(job_id_of(tmpl), shares[2])));
    ASSERT_TRUE(finder.send(submit_frame(job_id_of(tmpl), block)));

    EXPECT_EQ(busy.recv_result(k_result_wait), k_wire_accepted);
    EXPECT_EQ(other.recv_result(k_result_wait), k_wire_accepted);
    EXPECT_EQ(finder.recv_result(k_result_wait), k_wire_accepted);
    EXPECT_EQ(waiting.recv_result(k_result_wait), k_wire_stale);
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_EQ(node_.request_count(k_method_submit_share), 2u) << "a share went before the block";
    EXPECT_TRUE(contains_in_order(server_.lines(),
                                  {verified_share_line(shares[0]), verified_share_line(shares[1]),
                                   block_result_line(block, 0, 80), k_stale_line}));
    EXPECT_EQ(server_.count("CLIENT dropped"), 0u);
}

// A stop while the budget holds a found block (read in the tick the stop
// came in, behind another miner's share): the block still reaches the node
// and its miner its RESULT before the server stops.
TEST_F(ChainBudget, StopForwardsABlockTheBudgetHeld) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x64);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 2);
    const std::uint64_t block = find_nonce(tmpl, proof::block);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share,
                            fake_reply::ok(share_reply_id()).after(k_slow_ms));
    node_.set_default_reply(k_method_submit_work, fake_reply::ok(work_reply()));
    MinerClient finder;
    MinerClient other;
    MinerClient busy;
    ASSERT_TRUE(join(finder, miner_address(69), tmpl));
    ASSERT_TRUE(join(other, miner_address(70), tmpl));
    ASSERT_TRUE(join(busy, miner_address(71), tmpl));

    ASSERT_TRUE(busy.send(submit_frame(job_id_of(tmpl), shares[0])));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 1, k_default_wait));
    ASSERT_TRUE(other.send(submit_frame(job_id_of(tmpl), shares[1])));
    ASSERT_TRUE(finder.send(submit_frame(job_id_of(tmpl), block)));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 2, k_default_wait));
    ASSERT_TRUE(server_.signal(SIGTERM));
    EXPECT_EQ(server_.wait_exit(), 0);

    EXPECT_EQ(finder.recv_result(k_result_wait), k_wire_accepted);
    EXPECT_EQ(node_.request_count(k_method_submit_work), 1u);
    EXPECT_TRUE(contains_in_order(server_.lines(),
                                  {verified_share_line(shares[1]), block_result_line(block, 0, 80),
                                   "STOP requested.", "STOP complete."}));
}

// Shares keep coming, each taking a tick's whole budget: a poll the budget
// puts off comes first in the next tick, so a new job still reaches the
// miners within a few ticks.
TEST_F(ChainBudget, SharesComingAllTheTimeNeverStarveThePoll) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x65);
    const bytes next = submission_template(easy_chain_target(), 0x66);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 40);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share,
                            fake_reply::ok(share_reply_id()).after(k_slow_ms));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(70), tmpl));

    // Every share is sent at once: the server always has one to forward.
    ASSERT_TRUE(miner.send(submits(tmpl, shares)));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 2, k_default_wait));
    node_.set_default_reply(k_method_template, fake_reply::ok(next));
    clock_type::time_point changed = clock_type::now();
    ASSERT_TRUE(server_.wait_for_line(work_line(next), 30s))
        << "the poll starved behind the shares\n"
        << server_.describe();
    std::chrono::milliseconds took = since(changed);
    EXPECT_LT(took, 3 * k_tick_bound);
    EXPECT_LT(node_.request_count(k_method_submit_share), shares.size())
        << "the shares were not still coming";
    // Every SUBMIT answered once: accepted while its job lasted, stale after.
    std::vector<std::uint32_t> got;
    std::optional<std::uint32_t> status;
    while (got.size() < shares.size()) {
        std::optional<bytes> head = miner.recv_exact(8, k_result_wait);
        ASSERT_TRUE(head);
        if ((*head)[5] == k_type_job) {
            ASSERT_TRUE(miner.recv_exact(108 + next.size() - 68, k_result_wait));
            continue;
        }
        std::optional<bytes> rest = miner.recv_exact(4, k_result_wait);
        ASSERT_TRUE(rest);
        got.push_back(static_cast<std::uint32_t>(read_be(rest->data(), 4)));
    }
    auto first_stale = std::find(got.begin(), got.end(), k_wire_stale);
    EXPECT_TRUE(std::all_of(got.begin(), first_stale, [](std::uint32_t s) { return s == 0; }));
    EXPECT_TRUE(std::all_of(first_stale, got.end(), [](std::uint32_t s) { return s == 2; }));
    EXPECT_EQ(std::size_t(first_stale - got.begin()), node_.request_count(k_method_submit_share));
}

// The kept connection was closed by the node while idle, right after it
// answered the poll (its own idle time-out, a proxy's or a NAT's), or the
// node was restarted since: the share that comes next goes out on a new
// connection and is answered. It used to be sent on the closed connection
// and lost, and with it everybody's work.
class ClosedConnection : public SubmissionTestWithParam<bool> {};

TEST_P(ClosedConnection, NextShareReachesTheNode) {
    const bool restart = GetParam();
    const bytes tmpl = submission_template(easy_chain_target(), 0x67);
    const std::uint64_t share = find_nonce(tmpl, proof::share);
    ASSERT_TRUE(start_with(tmpl));
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(72), tmpl));

    std::size_t polls = node_.request_count(k_method_template);
    if (restart) {
        std::uint16_t port = node_.port();
        node_.stop();
        ASSERT_TRUE(node_.start("127.0.0.1", port));
    } else {
        node_.push_reply(k_method_template, fake_reply::ok(tmpl).then_close());
        ASSERT_TRUE(node_.wait_for_requests(k_method_template, polls + 1, k_default_wait));
        ASSERT_TRUE(node_.wait_for_end(node_.connection_count() - 1, k_default_wait));
    }
    EXPECT_EQ(submit(miner, job_id_of(tmpl), share), k_wire_accepted);
    EXPECT_EQ(node_.request_count(k_method_submit_share), 1u);
    EXPECT_EQ(server_.count(verified_share_line(share)), 1u);
    EXPECT_EQ(server_.count(share_result_line(share, 11)), 0u);
    EXPECT_EQ(server_.count(work_line(tmpl)), 1u) << "the work was dropped";
}

INSTANTIATE_TEST_SUITE_P(Node, ClosedConnection, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "Restarted" : "ClosedAfterItsAnswer";
                         });

}  // namespace
}  // namespace vek_test
