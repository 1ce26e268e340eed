// Admission: idle or half-speaking connections cannot lock miners out or
// blind the operator. Descriptors stay in reserve for telemetry and the
// chain node, a connection must register within its deadline, the oldest
// unregistered connection makes room for a new one, and a connection whose
// proofs the server keeps refusing is cut off, while honest miners, slow or
// busy, are served throughout.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

long long ms_since(steady::time_point start) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count());
}

// User and system CPU time of a process so far, in milliseconds.
long long cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return -1;
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

class MinersAdmission : public MinerServerTest {};

// The descriptor limit the server is held to in these tests: a few hundred,
// so that filling it takes a moment.
constexpr rlim_t k_server_descriptors = 300;

TEST_F(MinersAdmission, IdleConnectionsFillingEveryDescriptorLockNobodyOut) {
    constexpr std::size_t k_idle = 400;
    ASSERT_TRUE(allow_descriptors(4096));
    const bytes first = simple_template(0xa1);
    const bytes second = simple_template(0xa2, 700);
    ASSERT_TRUE(start_with(first));
    rlimit tight{k_server_descriptors, k_server_descriptors};
    ASSERT_EQ(prlimit(server_.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    const long long cpu_before = cpu_ms(server_.pid());
    const auto flood_started = steady::now();

    // More idle connections than the server may hold; the kernel completes
    // every handshake whether or not the server accepts.
    std::vector<MinerClient> idle(k_idle);
    for (std::size_t i = 0; i < k_idle; i++) {
        ASSERT_TRUE(idle[i].connect()) << "idle connection " << i;
    }
    // A new miner connects after them all, registers and gets the current
    // JOB: the oldest idle connection makes room for it. The listener's
    // queue is served in order, so every idle connection above has been
    // taken in or turned away by then.
    MinerClient miner;
    const auto joined_at = steady::now();
    ASSERT_TRUE(miner.connect());
    ASSERT_TRUE(miner.send(address_frame(miner_address(4242))));
    std::optional<bytes> job = recv_job_bytes(miner, 10s);
    const long long first_job_ms = ms_since(joined_at);
    // Telemetry answers beside them.
    const auto asked_at = steady::now();
    std::optional<std::string> miners = telemetry_field("miners");
    const long long telemetry_ms = ms_since(asked_at);
    std::printf(
        "slot filling: %zu idle connections; new miner's first JOB %s after %lld ms; telemetry "
        "%s after %lld ms, miners=%s; server CPU %lld ms over %lld ms\n",
        k_idle, job ? "received" : "NOT received", first_job_ms, miners ? "answered" : "NO answer",
        telemetry_ms, miners ? miners->c_str() : "-", cpu_ms(server_.pid()) - cpu_before,
        ms_since(flood_started));
    ASSERT_TRUE(job.has_value()) << server_.describe();
    ASSERT_TRUE(same_bytes(*job, oracle_job(first)));
    ASSERT_TRUE(miners.has_value()) << "no telemetry answer\n" << server_.describe();
    EXPECT_EQ(server_.count("CLIENT address registered: " + miner_address(4242) + "."), 1u);
    // The server held fewer connections than its limit, the reserve being
    // kept free, and it turned connections away or made room among them.
    const std::size_t held = std::stoul(*miners);
    EXPECT_LE(held, k_server_descriptors - 16 - 3);
    EXPECT_GT(held, k_server_descriptors / 2);
    EXPECT_GE(count_prefix("CLIENT disconnected: not registered; room made for a new connection;") +
                  count_prefix("WARN descriptor reserve reached; closed "),
              1u);

    // The chain connection closes and is made again: new work still comes,
    // and reaches the miner.
    std::size_t connections = node_.connection_count();
    node_.push_reply(k_method_template, fake_reply::ok(first).then_close());
    serve(second);
    ASSERT_TRUE(node_.wait_for_connections(connections + 1, 15s)) << server_.describe();
    ASSERT_TRUE(take_job(miner, second));
    EXPECT_EQ(telemetry_field("chain_connected"), std::optional<std::string>("true"));
    EXPECT_EQ(count_prefix("WARN accept failed"), 0u);
}

TEST_F(MinersAdmission, UnregisteredConnectionsCloseAtTheDeadlineAndSlowMinersAreServed) {
    const bytes tmpl = simple_template(0xa3);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient silent;
    ASSERT_TRUE(connect(silent));
    MinerClient dribbler;
    ASSERT_TRUE(connect(dribbler));
    MinerClient slow;
    ASSERT_TRUE(connect(slow));
    const auto connected_at = steady::now();
    const bytes address = address_frame(miner_address(77));
    const bytes dribbled = address_frame(miner_address(78));

    // The dribbler sends one byte of its ADDRESS every 3 s, which would take
    // nearly four minutes; the slow miner's ADDRESS takes 24 s in all, its
    // last bytes arriving well inside the deadline.
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        std::size_t dribbled_bytes = 0;
        std::size_t slow_bytes = 0;
        for (int second = 0; !stop.load() && second < 45; second++) {
            if (second % 3 == 0 && dribbled_bytes < dribbled.size()) {
                if (dribbler.send(bytes{dribbled[dribbled_bytes]})) dribbled_bytes++;
            }
            // The slow miner's frame in three pieces, at 0 s, 12 s and 24 s.
            if (second % 12 == 0 && slow_bytes < address.size()) {
                std::size_t piece = std::min<std::size_t>(26, address.size() - slow_bytes);
                if (slow.send(
                        bytes(address.begin() + static_cast<std::ptrdiff_t>(slow_bytes),
                              address.begin() + static_cast<std::ptrdiff_t>(slow_bytes + piece)))) {
                    slow_bytes += piece;
                }
            }
            for (int k = 0; k < 10 && !stop.load(); k++) {
                std::this_thread::sleep_for(100ms);  // pacing the dribble, not synchronising
            }
        }
    });
    struct Joiner {
        std::atomic<bool> &stop;
        std::thread &thread;
        ~Joiner() {
            stop = true;
            thread.join();
        }
    } joiner{stop, sender};

    ASSERT_TRUE(
        server_.wait_for_line("CLIENT address registered: " + miner_address(77) + ".", 40s));
    const long long registered_ms = ms_since(connected_at);
    ASSERT_TRUE(take_job(slow, tmpl));
    // The other two are still there when the slow miner makes it.
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);

    // Each line names the connection it closed, so that it leads to the
    // source.
    const std::string silent_peer = peer_of(silent);
    const std::string dribbler_peer = peer_of(dribbler);
    ASSERT_TRUE(silent.wait_closed(20s)) << server_.describe();
    const long long silent_closed_ms = ms_since(connected_at);
    ASSERT_TRUE(dribbler.wait_closed(20s)) << server_.describe();
    ASSERT_TRUE(wait_prefix_count("CLIENT disconnected: no ADDRESS within 30 s; peer=", 2));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 2u);
    for (const std::string &peer : {silent_peer, dribbler_peer}) {
        EXPECT_EQ(
            count_prefix("CLIENT disconnected: no ADDRESS within 30 s; " + peer + "; clients="), 1u)
            << peer;
    }
    // Closed at the deadline, not before it: the slow miner registered
    // after 24 s and they were still open then.
    EXPECT_GT(silent_closed_ms, registered_ms);

    // The slow miner goes on as any other.
    ASSERT_TRUE(slow.send(submit_frame(job_id_of(tmpl), 5)));
    EXPECT_EQ(slow.recv_result(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("1"));
    std::printf("deadline: slow miner registered after %lld ms; silent peer closed after %lld ms\n",
                registered_ms, silent_closed_ms);
}

TEST_F(MinersAdmission, RefusedProofFloodIsCutWhileAnHonestMinerIsServed) {
    constexpr std::size_t k_flooders = 4;
    const bytes tmpl = working_template(0xa4);
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(bytes(32, 0x5c)));
    ASSERT_TRUE(start_with(tmpl));
    const id32 job = job_id_of(tmpl);
    const std::vector<std::uint64_t> above = nonces_where(tmpl, false, 200, 1);
    const std::vector<std::uint64_t> good = nonces_where(tmpl, true, 40, 1'000'000);

    MinerClient honest;
    ASSERT_TRUE(join(honest, miner_address(90), tmpl));
    std::vector<MinerClient> flooders(k_flooders);
    std::vector<std::string> named;  // how the server's lines name each flooder
    for (std::size_t i = 0; i < k_flooders; i++) {
        const std::string address = miner_address(static_cast<unsigned>(91 + i));
        ASSERT_TRUE(join(flooders[i], address, tmpl));
        named.push_back(peer_of(flooders[i]) + " address=" + address);
    }
    const long long cpu_before = cpu_ms(server_.pid());
    const auto flood_started = steady::now();

    // Each flooder sends its 200 proofs above the share target at once; the
    // server answers the first twelve and then cuts the connection.
    bytes burst;
    for (std::uint64_t nonce : above) {
        bytes frame = submit_frame(job, nonce);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    for (MinerClient &flooder : flooders) {
        ASSERT_TRUE(flooder.send(burst));
    }
    std::vector<bytes> answers(k_flooders);
    std::size_t closed = 0;
    for (std::size_t i = 0; i < k_flooders; i++) {
        closed += flooders[i].wait_closed(5s, &answers[i]) ? 1 : 0;
    }
    const long long flood_cpu = cpu_ms(server_.pid()) - cpu_before;
    const long long flood_ms = ms_since(flood_started);
    std::printf(
        "refused-proof flood: %zu flooders sending %zu proofs each, %zu cut off, %zu answers to "
        "the "
        "first; server CPU %lld ms over %lld ms\n",
        k_flooders, above.size(), closed, answers[0].size() / 12, flood_cpu, flood_ms);
    ASSERT_EQ(closed, k_flooders) << server_.describe();
    for (std::size_t i = 0; i < k_flooders; i++) {
        ASSERT_EQ(answers[i].size(), 12u * 12u) << "flooder " << i;
        for (std::size_t k = 0; k < 12; k++) {
            bytes frame(answers[i].begin() + static_cast<std::ptrdiff_t>(k * 12),
                        answers[i].begin() + static_cast<std::ptrdiff_t>(k * 12 + 12));
            EXPECT_EQ(parse_result(frame), std::optional<std::uint32_t>(1)) << "answer " << k;
        }
    }
    ASSERT_TRUE(wait_prefix_count("CLIENT disconnected: refused proofs; peer=", k_flooders));
    for (const std::string &name : named) {
        EXPECT_EQ(count_prefix("CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 "
                               "s; " +
                               name + "."),
                  1u)
            << name;
        EXPECT_EQ(count_prefix("CLIENT disconnected: refused proofs; " + name + "; clients="), 1u)
            << name;
    }
    EXPECT_EQ(count_prefix("CLIENT submit rejected: proof exceeds Share Target."), 13 * k_flooders);

    // The honest miner beside them: its shares are accepted, and proofs that
    // a job change made stale, more of them than the limit once it has done
    // good work, never cut it.
    // good[from..to) on job in one send; each RESULT must be status.
    auto batch = [&](std::size_t from, std::size_t to, std::uint32_t status, const char *what) {
        bytes frames;
        for (std::size_t k = from; k < to; k++) {
            bytes frame = submit_frame(job, good[k]);
            frames.insert(frames.end(), frame.begin(), frame.end());
        }
        ASSERT_TRUE(honest.send(frames));
        for (std::size_t k = from; k < to; k++) {
            ASSERT_EQ(honest.recv_result(), std::optional<std::uint32_t>(status)) << what << k;
        }
    };
    ASSERT_NO_FATAL_FAILURE(batch(0, 20, 0, "share "));
    const bytes next = working_template(0xa5);
    serve(next);
    ASSERT_TRUE(take_job(honest, next));
    ASSERT_NO_FATAL_FAILURE(batch(20, 40, 2, "stale "));
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), k_flooders);
    EXPECT_EQ(telemetry_field("miners"), std::optional<std::string>("1"));
}

TEST_F(MinersAdmission, RefusedProofsUpToTheLimitAreAnsweredAndOneMoreCuts) {
    const bytes tmpl = simple_template(0xa6);
    ASSERT_TRUE(start_with(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(95), tmpl));
    // No proof of its has met the target yet; twelve refused in a window
    // are allowed, the thirteenth is one too many.
    id32 stale = job_id_of(tmpl);
    stale[0] ^= 0x01;
    for (std::uint64_t k = 0; k < 12; k++) {
        ASSERT_TRUE(miner.send(submit_frame(stale, k)));
        ASSERT_EQ(miner.recv_result(), std::optional<std::uint32_t>(2)) << "proof " << k;
    }
    EXPECT_EQ(count_prefix("CLIENT disconnected:"), 0u);
    const std::string named = peer_of(miner) + " address=" + miner_address(95);
    ASSERT_TRUE(miner.send(submit_frame(stale, 12)));
    ASSERT_TRUE(miner.wait_closed());
    EXPECT_TRUE(server_.wait_for_line(
        "CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 s; " + named + "."));
    EXPECT_TRUE(
        server_.wait_for_line("CLIENT disconnected: refused proofs; " + named + "; clients=0."));
}

}  // namespace
}  // namespace vek_test
