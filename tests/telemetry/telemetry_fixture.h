// What the telemetry tests share: a sandboxed server, the exact answers the
// endpoint gives (written out here as literal text), and the strict JSON
// reader of tests/support to show that the status line is JSON and what its
// strings decode to.
//
// 200 answer: "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
//             "Content-Length: N\r\nCache-Control: no-store\r\n"
//             "Connection: close\r\n\r\n" and the status line (N bytes)
// 404 answer: the 64 bytes of k_not_found, nothing after them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.h"
#include "oracle.h"
#include "fake_chain_node.h"
#include "miner_client.h"
#include "sandbox.h"
#include "server_fixture.h"
#include "server_process.h"

namespace vek_test {

inline const std::string k_not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline const std::string k_status_request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
inline const std::string k_zero_id(64, '0');

inline std::string ok_header(std::size_t content_length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(content_length) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
}

// The status line as the endpoint must write it, keys in order, no spaces.
struct status_fields {
    bool chain_connected = false;
    std::string chain_host;  // as it stands in the line (escaped)
    unsigned chain_port = 0;
    bool work_available = false;
    std::size_t miners = 0;
    std::uint64_t hashrate = 0;
    std::string job_id = k_zero_id;
    std::string base_id = k_zero_id;
    std::string target = k_zero_id;
    std::uint64_t uptime_seconds = 0;
};

inline std::string status_line(const status_fields &f) {
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    return "{\"service\":\"VEK-Stratum\",\"status\":\"running\",\"chain_connected\":" +
           flag(f.chain_connected) + ",\"chain_host\":\"" + f.chain_host +
           "\",\"chain_port\":" + std::to_string(f.chain_port) +
           ",\"work_available\":" + flag(f.work_available) +
           ",\"miners\":" + std::to_string(f.miners) +
           ",\"hashrate\":" + std::to_string(f.hashrate) + ",\"job_id\":\"" + f.job_id +
           "\",\"base_id\":\"" + f.base_id + "\",\"target\":\"" + f.target +
           "\",\"uptime_seconds\":" + std::to_string(f.uptime_seconds) + "}\n";
}

// A 200 answer split at the blank line; nullopt when there is none.
struct http_answer {
    std::string header;  // through the blank line
    std::string body;
};

inline std::optional<http_answer> split_answer(const std::string &answer) {
    std::size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return http_answer{answer.substr(0, end + 4), answer.substr(end + 4)};
}

// A sandboxed server; TearDown stops it with SIGTERM and requires exit
// status 0 and no sanitizer report.
class TelemetryTest : public ServerTest {
   protected:
    // Starts the server with the configuration text and waits until its
    // telemetry port is open.
    ::testing::AssertionResult start_with_config(const std::string &config) {
        if (auto started = start_server(config); !started) {
            return started;
        }
        return server_.wait_for_line("TELEMETRY 0.0.0.0:18476 ready.");
    }

    // Starts the node serving tmpl and the server against it; returns once
    // the server has taken tmpl as its work.
    ::testing::AssertionResult start_with_work(const bytes &tmpl) {
        if (auto started = start_against_node(tmpl); !started) {
            return started;
        }
        if (auto ready = server_.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."); !ready) {
            return ready;
        }
        return server_.wait_for_text("WORK new base=");
    }

    // Whole seconds since just before the server started: no uptime it
    // reports can be larger.
    std::uint64_t max_uptime() const {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::steady_clock::now() - started_at_)
                                              .count()) +
               1;
    }

    // One GET /status; the status line, after checking the header against
    // its length. nullopt (with a failure recorded) when the answer is not a
    // well-formed 200.
    std::optional<std::string> status_body() {
        std::optional<std::string> answer = telemetry_request(k_status_request, k_default_wait);
        if (!answer) {
            ADD_FAILURE() << "no telemetry answer\n" << server_.describe();
            return std::nullopt;
        }
        std::optional<http_answer> parts = split_answer(*answer);
        if (!parts) {
            ADD_FAILURE() << "answer without a header end: \"" << *answer << "\"";
            return std::nullopt;
        }
        if (parts->header != ok_header(parts->body.size())) {
            ADD_FAILURE() << "header \"" << parts->header << "\" for a body of "
                          << parts->body.size() << " bytes";
            return std::nullopt;
        }
        return parts->body;
    }

    // Asks again, each time in a later tick, until the field reads `value`.
    ::testing::AssertionResult wait_for_field(const std::string &key, const std::string &value,
                                              std::chrono::milliseconds timeout = k_default_wait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string last;
        while (std::chrono::steady_clock::now() < deadline) {
            std::optional<std::string> body = status_body();
            if (!body) {
                return ::testing::AssertionFailure() << "no status line";
            }
            last = *body;
            if (status_line_field(last, key) == value) {
                return ::testing::AssertionSuccess();
            }
        }
        return ::testing::AssertionFailure()
               << "\"" << key << "\" never became " << value << "; last line: " << last;
    }
};

template <typename Param>
class TelemetryTestWithParam : public TelemetryTest, public ::testing::WithParamInterface<Param> {};

// A template whose ids and chain target use every hex letter, so a
// capital or a byte out of order shows in the status line.
inline bytes lettered_template() {
    id32 base{}, job{}, target{};
    for (std::size_t i = 0; i < 32; i++) {
        base[i] = static_cast<std::uint8_t>(0xA0 + i * 13);
        job[i] = static_cast<std::uint8_t>(0xF5 - i * 7);
        target[i] = static_cast<std::uint8_t>(0x0B + i * 37);
    }
    target[0] = 0x00;
    target[1] = 0xEF;
    return make_template(base, job, 300, target, 0x0102030405060708ULL, 0x1122334455667788ULL,
                         0xCD);
}

}  // namespace vek_test
