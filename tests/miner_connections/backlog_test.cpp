// A miner that stops reading costs the server a bounded amount of kernel
// memory: its connection's send buffer is set to room for two JOBs and a
// tick's RESULTs (the kernel doubles that for its bookkeeping), never left
// to the kernel's tuning, so the miner is dropped with "job send failed"
// once its backlog passes that, while miners that read keep every JOB.
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miners_fixture.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t k_block = 64 * 1024;
constexpr std::size_t k_job = 116 + k_block;
// A tick's RESULTs beside the JOB: 1024 frames of 12 bytes.
constexpr std::size_t k_result_room = 1024 * 12;
// What the kernel accounts a connection's send buffer at: twice the value
// of two JOBs and the RESULTs.
constexpr std::size_t k_bound = 2 * (2 * k_job + k_result_room);

// The server side of one miner connection, as ss shows it: the send
// buffer's size (tb) and the bytes queued in it (w).
struct send_side {
    std::size_t buffer = 0;
    std::size_t queued = 0;
};

// Reads the server's socket whose peer port is `port` with ss; nullopt when
// there is none (closed, or ss missing).
std::optional<send_side> server_socket(std::uint16_t port) {
    std::string command =
        "ss -tmnH state established '( sport = :18475 and dport = :" + std::to_string(port) +
        " )' 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string text;
    char chunk[4096];
    std::size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
    std::size_t at = text.find("skmem:(");
    if (at == std::string::npos) return std::nullopt;
    send_side side;
    std::istringstream fields(text.substr(at + 7, text.find(')', at) - at - 7));
    std::string field;
    while (std::getline(fields, field, ',')) {
        if (field.rfind("tb", 0) == 0) side.buffer = std::stoull(field.substr(2));
        if (field.rfind("w", 0) == 0) side.queued = std::stoull(field.substr(1));
    }
    return side;
}

std::uint16_t local_port(const MinerClient &miner) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(miner.fd(), reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

class MinersBacklog : public MinerServerTest {};

// 64 KiB blocks and a new job every poll. The miner that never reads is
// dropped after its backlog, and its send buffer and queue never pass
// the bound meanwhile; the miner beside it that reads has every JOB.
TEST_F(MinersBacklog, NonReaderIsDroppedAtItsBacklogAndReadersKeepTheirJobs) {
    constexpr std::size_t k_jobs = 12;
    std::vector<bytes> jobs;
    for (std::size_t i = 0; i < k_jobs; i++) {
        jobs.push_back(simple_template(static_cast<std::uint8_t>(0x10 + i), k_block));
    }
    ASSERT_TRUE(start_with(jobs[0]));
    MinerClient reader;
    ASSERT_TRUE(join(reader, miner_address(501), jobs[0]));
    for (std::size_t i = 1; i < k_jobs; i++) {
        node_.push_reply(k_method_template, fake_reply::ok(jobs[i]));
    }
    std::atomic<std::size_t> read_jobs{1};
    std::atomic<bool> stop{false};
    std::thread reading([&] {
        while (!stop) {
            std::optional<bytes> job = recv_job_bytes(reader, 2s);
            if (job) read_jobs++;
        }
    });

    // A small receive window, so the backlog lands in the server's buffer.
    MinerClient stuck;
    ASSERT_TRUE(connect(stuck, 4096));
    ASSERT_TRUE(register_as(stuck, miner_address(502)));
    const std::uint16_t port = local_port(stuck);
    send_side worst;
    const std::string dropped = "CLIENT disconnected: job send failed; clients=1.";
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server_.count(dropped) == 0 && std::chrono::steady_clock::now() < deadline) {
        if (std::optional<send_side> side = server_socket(port)) {
            worst.buffer = std::max(worst.buffer, side->buffer);
            worst.queued = std::max(worst.queued, side->queued);
        }
        std::this_thread::sleep_for(50ms);  // sampling, not synchronising
    }
    ASSERT_EQ(server_.count(dropped), 1u) << "the miner that stopped reading was kept\n"
                                          << server_.describe();
    // The JOBs the stuck miner was sent: the one its registration brought,
    // and one per new work until the drop.
    std::size_t work_seen = 0;
    std::size_t stuck_jobs = 0;
    bool registered = false;
    for (const std::string &line : server_.lines()) {
        if (line.rfind("WORK new ", 0) == 0) {
            work_seen++;
            if (registered) stuck_jobs++;
        }
        if (line == "CLIENT address registered: " + miner_address(502) + ".") {
            registered = true;
            stuck_jobs = 1;
        }
        if (line == dropped) break;
    }
    std::printf(
        "[backlog] dropped at its JOB number %zu; send buffer at most %zu, queued at most "
        "%zu (bound %zu)\n",
        stuck_jobs, worst.buffer, worst.queued, k_bound);
    EXPECT_GT(worst.buffer, 0u) << "ss showed nothing";
    EXPECT_LE(worst.buffer, k_bound);
    EXPECT_LE(worst.queued, k_bound);
    // Two JOBs in the buffer with room to spare, a little in the miner's
    // window: kept for its third JOB, dropped by its fourth, not left to
    // fill megabytes.
    EXPECT_GE(stuck_jobs, 3u) << "dropped before its backlog reached two JOBs";
    EXPECT_LE(stuck_jobs, 4u);

    // The reading miner has every JOB, and the next one after the drop.
    ASSERT_LT(work_seen, k_jobs);
    ASSERT_TRUE(server_.wait_for_line(job_sent_line(jobs[work_seen]), 20s));
    auto until = std::chrono::steady_clock::now() + 20s;
    while (read_jobs < work_seen + 1 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);  // pacing the look
    }
    stop = true;
    reading.join();
    EXPECT_GE(read_jobs.load(), work_seen + 1) << "the reading miner missed a JOB";
    EXPECT_EQ(server_.count("CLIENT disconnected: job send failed; clients=0."), 0u);
}

}  // namespace
}  // namespace vek_test
