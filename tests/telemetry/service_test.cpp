// The endpoint inside the tick: one connection per tick, a client that
// never sends is closed unanswered without holding up the miners, and
// clients that leave early or send junk never stop the server answering.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "telemetry_fixture.h"

namespace vek_test {
namespace {

using steady = std::chrono::steady_clock;

// A template whose share target (ten times 1) no block id meets: every
// SUBMIT for it is answered at once with status 1, without the node.
bytes unreachable_target_template() {
    id32 target{};
    target[31] = 0x01;
    return make_template(fill_id(0x21), fill_id(0x42), 200, target, 7, 9, 0x33);
}

TEST_F(TelemetryTest, FiveClientsInOneTickAreAnsweredOnePerTick) {
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    constexpr std::size_t k_clients = 5;
    std::vector<TelemetryClient> clients(k_clients);
    for (TelemetryClient &c : clients) {
        ASSERT_TRUE(c.connect());
        ASSERT_TRUE(c.send(k_status_request));
    }

    // Read all five side by side, noting when each answer is complete.
    std::vector<std::string> answers(k_clients);
    std::vector<steady::time_point> done_at(k_clients);
    std::vector<bool> done(k_clients, false);
    const auto deadline = steady::now() + k_default_wait;
    while (std::count(done.begin(), done.end(), true) < static_cast<std::ptrdiff_t>(k_clients) &&
           steady::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < k_clients; i++) {
            if (!done[i]) {
                fds.push_back({clients[i].fd(), POLLIN, 0});
                which.push_back(i);
            }
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < fds.size(); k++) {
            if (fds[k].revents == 0) {
                continue;
            }
            char chunk[2048];
            ssize_t n = recv(fds[k].fd, chunk, sizeof chunk, MSG_DONTWAIT);
            std::size_t i = which[k];
            if (n > 0) {
                answers[i].append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                done[i] = true;
                done_at[i] = steady::now();
            }
        }
    }

    for (std::size_t i = 0; i < k_clients; i++) {
        ASSERT_TRUE(done[i]) << "client " << i << " got no complete answer\n" << server_.describe();
        std::optional<http_answer> parts = split_answer(answers[i]);
        ASSERT_TRUE(parts.has_value()) << "client " << i << ": \"" << answers[i] << "\"";
        EXPECT_EQ(parts->header, ok_header(parts->body.size())) << "client " << i;
    }
    // One answer per tick, and a tick includes a 250 ms sleep: from the first
    // answer to the fifth lie at least four sleeps. Three are asked for, to
    // leave room for a late first reading.
    std::sort(done_at.begin(), done_at.end());
    EXPECT_GE(done_at.back() - done_at.front(), std::chrono::milliseconds(750));
}

struct silent_case {
    const char *name;
    std::size_t silent_clients;
};

void PrintTo(const silent_case &c, std::ostream *os) {
    *os << c.name;
}

class SilentTelemetryClients : public TelemetryTestWithParam<silent_case> {};

TEST_P(SilentTelemetryClients, DoNotHoldUpMinersAndAreClosedUnanswered) {
    const bytes tmpl = unreachable_target_template();
    id32 job{};
    std::copy(tmpl.begin() + 32, tmpl.begin() + 64, job.begin());
    ASSERT_TRUE(start_with_work(tmpl));
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(3), tmpl));

    // Connected, never a byte sent, never closed by the test.
    std::vector<TelemetryClient> silent(GetParam().silent_clients);
    for (TelemetryClient &c : silent) {
        ASSERT_TRUE(c.connect());
    }
    // The endpoint takes one silent client per tick, after the miners are
    // serviced. The first SUBMIT may be answered before the first of them is
    // taken; every later one arrives while they are being taken. A tick or two
    // is what each answer needs; a server that waited on a silent client for
    // its request would take far longer.
    for (std::size_t round = 0; round <= silent.size() + 1; round++) {
        ASSERT_TRUE(miner.send(submit_frame(job, round)));
        std::optional<std::uint32_t> result = miner.recv_result(3s);
        ASSERT_TRUE(result.has_value())
            << "no RESULT " << round << " while silent telemetry clients were connected\n"
            << server_.describe();
        EXPECT_EQ(*result, 1u);
    }

    for (std::size_t i = 0; i < silent.size(); i++) {
        std::optional<std::string> answer = silent[i].read_until_eof(k_default_wait);
        ASSERT_TRUE(answer.has_value()) << "silent client " << i << " was not closed by the server";
        EXPECT_EQ(*answer, "") << "silent client " << i;
    }
    // The endpoint still serves.
    EXPECT_TRUE(status_body().has_value());
}

INSTANTIATE_TEST_SUITE_P(Telemetry, SilentTelemetryClients,
                         ::testing::Values(silent_case{"One", 1}, silent_case{"Three", 3}),
                         [](const auto &info) { return std::string(info.param.name); });

struct early_leave_case {
    const char *name;
    std::string request;
    bool reset;  // close with an RST (SO_LINGER 0) rather than a FIN
};

void PrintTo(const early_leave_case &c, std::ostream *os) {
    *os << c.name;
}

class ClientLeavesEarly : public TelemetryTestWithParam<early_leave_case> {};

TEST_P(ClientLeavesEarly, ServerKeepsAnswering) {
    const early_leave_case &c = GetParam();
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    for (int round = 0; round < 3; round++) {
        TelemetryClient client;
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send(c.request));
        if (c.reset) {
            linger hard{1, 0};
            ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
        }
        client.close();
    }
    // Each following request lands in a later tick than the ones left behind.
    for (int round = 0; round < 4; round++) {
        ASSERT_TRUE(status_body().has_value()) << "round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Telemetry, ClientLeavesEarly,
    ::testing::Values(early_leave_case{"StatusThenClose", k_status_request, false},
                      early_leave_case{"StatusThenReset", k_status_request, true},
                      early_leave_case{"NotFoundThenClose", "GET /nowhere HTTP/1.1\r\n\r\n", false},
                      early_leave_case{"NotFoundThenReset", "GET /nowhere HTTP/1.1\r\n\r\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TelemetryTest, RandomBytesNeverStopTheServer) {
    ASSERT_TRUE(start_with_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    std::mt19937 random(20240501);
    std::uniform_int_distribution<int> byte(0, 255);
    const std::size_t lengths[] = {1, 2, 11, 12, 100, 510, 511, 512, 513, 1024, 1999, 2000};
    for (std::size_t length : lengths) {
        std::string junk(length, '\0');
        for (char &ch : junk) {
            ch = static_cast<char>(byte(random));
        }
        ASSERT_NE(junk.rfind("GET /", 0), 0u) << "the junk happens to be a request";
        TelemetryClient client;
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send(junk));
        std::optional<std::string> answer = client.read_until_eof(k_default_wait);
        ASSERT_TRUE(answer.has_value()) << length << " bytes: no end of the answer\n"
                                        << server_.describe();
        if (length <= 511) {
            EXPECT_EQ(*answer, k_not_found) << length << " bytes";
        } else {
            // The server reads 511 bytes and closes with the rest unread, which
            // resets the connection: the 404 may be cut short on the way.
            EXPECT_EQ(k_not_found.rfind(*answer, 0), 0u)
                << length << " bytes: \"" << *answer << "\"";
        }
        // Junk left behind without waiting for an answer.
        TelemetryClient leaver;
        ASSERT_TRUE(leaver.connect());
        ASSERT_TRUE(leaver.send(junk));
        leaver.close();
    }
    EXPECT_TRUE(status_body().has_value());
}

}  // namespace
}  // namespace vek_test
