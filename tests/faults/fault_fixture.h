// What the fault tests share: the sandboxed server with two chain nodes of
// the test's making, and an observer that stands in for the server's users
// while a fault plays out. The observer runs one miner and one telemetry
// client, each on a thread of its own: the miner keeps submitting and
// waiting for each RESULT (taking any JOB that arrives meanwhile), the
// telemetry client keeps asking for the status line. Each records the
// longest it had to wait for an answer; as the server answers both only
// between ticks, the longest wait is the longest tick the fault caused.
// The miner's SUBMITs are probes the server refuses (stale or above the
// share target), and the server cuts a connection after twelve of those in
// a minute, so the miner sends them on a fresh connection every ten; a
// second miner that never submits stays connected all along and counts the
// JOBs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "server_fixture.h"

namespace vek_test {

using namespace std::chrono_literals;

// A chain exchange ends within this, whatever the node does.
constexpr std::chrono::milliseconds k_exchange_bound = 10s;
// Room for the rest of the tick and a loaded machine on top of it; far below
// what a single unbounded exchange used to cost (minutes).
constexpr std::chrono::milliseconds k_tick_allowance = k_exchange_bound + 8s;
// How long the observer waits for any one answer before calling it lost.
constexpr std::chrono::milliseconds k_answer_wait = 60s;

struct observation {
    std::chrono::milliseconds worst_result{0};  // longest wait for a RESULT
    std::chrono::milliseconds worst_status{0};  // longest wait for a status line
    std::size_t results = 0;
    std::size_t statuses = 0;
    std::size_t jobs = 0;
    std::string failure;  // the first thing that went wrong; empty when nothing did
};

class observer {
   public:
    ~observer() { finish(); }

    void start() {
        miner_ = std::thread([this] { miner_loop(); });
        listener_ = std::thread([this] { listener_loop(); });
        telemetry_ = std::thread([this] { telemetry_loop(); });
    }

    // Stops both clients (each after its current question) and returns what
    // they saw.
    observation finish() {
        stopping_ = true;
        if (miner_.joinable()) miner_.join();
        if (listener_.joinable()) listener_.join();
        if (telemetry_.joinable()) telemetry_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

    std::size_t jobs() const { return jobs_; }
    std::size_t results() const { return results_; }

   private:
    using clock = std::chrono::steady_clock;

    static std::chrono::milliseconds since(clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t);
    }

    void fail(const std::string &what) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopping_ && seen_.failure.empty()) seen_.failure = what;
    }

    // Reads frames until a RESULT; a JOB on the way updates job.
    bool await_result(MinerClient &miner, id32 &job, clock::time_point asked) {
        for (;;) {
            auto left = k_answer_wait - since(asked);
            if (left <= 0ms) return false;
            std::optional<bytes> head = miner.recv_exact(8, left);
            if (!head) return false;
            std::uint8_t type = (*head)[5];
            if (type == k_type_result) {
                return miner.recv_exact(4, k_answer_wait).has_value();
            }
            if (type != k_type_job) {
                fail("frame of type " + std::to_string(type) + " from the server");
                return false;
            }
            std::optional<bytes> rest = miner.recv_exact(108, k_answer_wait);
            if (!rest) return false;
            std::size_t block_length = (std::size_t((*rest)[96]) << 24) |
                                       (std::size_t((*rest)[97]) << 16) |
                                       (std::size_t((*rest)[98]) << 8) | std::size_t((*rest)[99]);
            if (!miner.recv_exact(block_length, k_answer_wait)) return false;
            std::copy(rest->begin(), rest->begin() + 32, job.begin());
        }
    }

    // The miner that counts JOBs: registered once, it only reads.
    void listener_loop() {
        MinerClient miner;
        if (!miner.connect(30s) || !miner.send(address_frame(miner_address(911)))) {
            fail("the listening miner could not connect and register");
            return;
        }
        bytes in;
        while (!stopping_) {
            bytes got = miner.recv_available(200ms);
            in.insert(in.end(), got.begin(), got.end());
            while (in.size() >= 116) {
                if (in[5] != k_type_job) {
                    fail("frame of type " + std::to_string(in[5]) + " to the listening miner");
                    return;
                }
                std::size_t block_length = (std::size_t(in[104]) << 24) |
                                           (std::size_t(in[105]) << 16) |
                                           (std::size_t(in[106]) << 8) | std::size_t(in[107]);
                if (in.size() < 116 + block_length) break;
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(116 + block_length));
                jobs_++;
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.jobs++;
            }
        }
    }

    // Refused probes per connection, below the server's limit of twelve.
    static constexpr std::size_t k_probes_per_connection = 10;

    void miner_loop() {
        MinerClient miner;
        id32 job{};
        std::uint64_t nonce = 1;
        for (std::size_t probes = 0; !stopping_; probes++) {
            if (probes % k_probes_per_connection == 0) {
                if (!miner.connect(30s) || !miner.send(address_frame(miner_address(912)))) {
                    fail("the miner could not connect and register");
                    return;
                }
            }
            clock::time_point asked = clock::now();
            if (!miner.send(submit_frame(job, nonce++))) {
                fail("SUBMIT not sent");
                return;
            }
            if (!await_result(miner, job, asked)) {
                fail("no RESULT within " + std::to_string(k_answer_wait.count()) + " ms");
                return;
            }
            auto waited = since(asked);
            results_++;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.results++;
                seen_.worst_result = std::max(seen_.worst_result, waited);
            }
            std::this_thread::sleep_for(250ms);  // pacing, not synchronising
        }
    }

    // Asks until a status line comes back. The server gives a connection
    // only a few milliseconds for its request, so a client thread that a
    // loaded machine delays between connect and send is closed unanswered;
    // it asks again, and the wait counts from its first attempt.
    bool ask_status(clock::time_point asked) {
        while (since(asked) < k_answer_wait) {
            TelemetryClient client;
            if (!client.connect(30s) || !client.send("GET /status HTTP/1.0\r\n\r\n")) {
                if (stopping_) return false;
                std::this_thread::sleep_for(50ms);  // pacing the next attempt
                continue;
            }
            std::optional<std::string> answer = client.read_until_eof(k_answer_wait);
            if (!answer) return false;
            if (answer->find("{\"service\":\"VEK-Stratum\"") != std::string::npos) return true;
            if (!answer->empty()) return false;
        }
        return false;
    }

    void telemetry_loop() {
        while (!stopping_) {
            clock::time_point asked = clock::now();
            if (!ask_status(asked)) {
                fail("no status line within " + std::to_string(k_answer_wait.count()) + " ms");
                return;
            }
            auto waited = since(asked);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen_.statuses++;
                seen_.worst_status = std::max(seen_.worst_status, waited);
            }
            std::this_thread::sleep_for(200ms);  // pacing, not synchronising
        }
    }

    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> jobs_{0};
    std::atomic<std::size_t> results_{0};
    std::mutex mutex_;
    observation seen_;
    std::thread miner_;
    std::thread listener_;
    std::thread telemetry_;
};

// The miners and telemetry were served throughout, and no tick outlasted
// one bounded chain exchange. Prints the figures for the record.
inline ::testing::AssertionResult served_throughout(const char *fault, const observation &o) {
    std::printf(
        "[fault] %s: worst tick %lld ms (telemetry), worst RESULT wait %lld ms, "
        "%zu status lines, %zu RESULTs, %zu JOBs\n",
        fault, static_cast<long long>(o.worst_status.count()),
        static_cast<long long>(o.worst_result.count()), o.statuses, o.results, o.jobs);
    std::fflush(stdout);
    if (!o.failure.empty()) return ::testing::AssertionFailure() << fault << ": " << o.failure;
    if (o.results == 0 || o.statuses == 0) {
        return ::testing::AssertionFailure() << fault << ": no RESULT or no status line at all";
    }
    if (o.worst_status >= k_tick_allowance || o.worst_result >= k_tick_allowance) {
        return ::testing::AssertionFailure()
               << fault << ": a tick took " << std::max(o.worst_status, o.worst_result).count()
               << " ms";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vek_test
