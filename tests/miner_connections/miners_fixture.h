// What every miner-connection test needs: a sandboxed server polling a
// scripted chain node, miners that register with it, and the JOB a miner
// must receive, built by the shared oracle from the template (never with
// the server's code).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "fake_chain_node.h"
#include "miner_client.h"
#include "sandbox.h"
#include "server_fixture.h"
#include "server_process.h"

namespace vek_test {

// 31 zero bytes and 0x01: the share target is then 10, which no block id
// meets in practice, so any SUBMIT for the current job is answered with
// status 1 and never reaches the chain node.
inline id32 tiny_target() {
    id32 target{};
    target[31] = 0x01;
    return target;
}

// A template whose block bytes past the header all differ from their
// neighbours, so a byte lost, doubled or moved on the way shows.
inline bytes patterned_template(const id32 &base_id, const id32 &job_id, std::uint32_t block_length,
                                const id32 &chain_target, std::uint64_t nonce, std::uint8_t seed) {
    bytes t =
        make_template(base_id, job_id, block_length, chain_target, nonce, 0x1122334455667788ULL, 0);
    for (std::size_t i = 68 + 168; i < t.size(); i++) {
        std::size_t k = i - (68 + 168);
        t[i] = static_cast<std::uint8_t>(k * 131 + (k >> 8) * 7 + (k >> 16) * 13 + seed);
    }
    return t;
}

inline bytes simple_template(std::uint8_t id_byte, std::uint32_t block_length = 400) {
    return patterned_template(fill_id(static_cast<std::uint8_t>(id_byte ^ 0x5a)), fill_id(id_byte),
                              block_length, tiny_target(), 0x0102030405060708ULL, id_byte);
}

// A chain target that about half of all proofs meet as shares (the share
// target is then capped just below 2^255) and one in twenty as blocks.
inline id32 easy_target() {
    id32 target{};
    target[0] = 0x0c;
    for (std::size_t i = 1; i < target.size(); i++) target[i] = 0xff;
    return target;
}

// For tests that trade many SUBMITs for RESULTs: a template on which about
// half of all nonces meet the share target. Answered by a node that refuses
// every share and block with status 7 (answer_proofs_above_target), every
// SUBMIT for the current job gets status 1, as on a tiny target, while the
// proofs that meet the share target show the server a miner at work, one
// that its limit on refused proofs leaves alone.
inline bytes working_template(std::uint8_t id_byte, std::uint32_t block_length = 400) {
    return patterned_template(fill_id(static_cast<std::uint8_t>(id_byte ^ 0x5a)), fill_id(id_byte),
                              block_length, easy_target(), 0x0102030405060708ULL, id_byte);
}

// Nonces from `from` up whose proofs are shares of tmpl (they meet the share
// target but not the chain target), or, with shares false, whose proofs
// miss the share target.
inline std::vector<std::uint64_t> nonces_where(const bytes &tmpl, bool shares, std::size_t count,
                                               std::uint64_t from) {
    const id32 share_target = oracle_share_target(&tmpl[68 + 120]);
    id32 chain_target{};
    std::copy(tmpl.begin() + 68 + 120, tmpl.begin() + 68 + 152, chain_target.begin());
    std::vector<std::uint64_t> found;
    for (std::uint64_t nonce = from; found.size() < count; nonce++) {
        id32 id = oracle_block_id(&tmpl[68], nonce);
        bool share = oracle_meets(id, share_target) && !oracle_meets(id, chain_target);
        bool above = !oracle_meets(id, share_target);
        if (shares ? share : above) found.push_back(nonce);
    }
    return found;
}

// How the server names the miner's connection in the lines of its own
// rules: "peer=ADDRESS:PORT" of the miner's end.
inline std::string peer_of(const MinerClient &miner) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(miner.fd(), reinterpret_cast<sockaddr *>(&local), &length) == -1) return "";
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &local.sin_addr, dotted, sizeof dotted);
    return std::string("peer=") + dotted + ":" + std::to_string(ntohs(local.sin_port));
}

inline std::string job_sent_line(const bytes &tmpl) {
    return "CLIENT job sent job=" + oracle_hex8(&tmpl[32]) +
           "... block=" + std::to_string(tmpl.size() - 68) + " bytes.";
}

inline std::optional<std::string> telemetry_field(const std::string &key) {
    std::optional<std::string> answer = telemetry_request("GET /status HTTP/1.0\r\n\r\n");
    if (!answer) {
        return std::nullopt;
    }
    return status_line_field(*answer, key);
}

// The server started against one fake chain node that serves `first` as its
// mining template until told otherwise. TearDown stops it with SIGTERM and
// requires exit status 0 and no sanitizer report.
class MinerServerTest : public ServerTest {
   protected:
    // Starts node and server and waits for the first WORK line.
    ::testing::AssertionResult start_with(const bytes &first) {
        if (auto started = start_against_node(first); !started) {
            return started;
        }
        return server_.wait_for_text("WORK new base=");
    }

    // The node answers every share and every block with status 7 (above
    // its target): wire status 1, and the work stays.
    void answer_proofs_above_target() {
        node_.set_default_reply(k_method_submit_share, fake_reply::status(7));
        node_.set_default_reply(k_method_submit_work, fake_reply::status(7));
    }

    void serve(const bytes &tmpl) {
        node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    }

    // Lines whose message starts with prefix.
    std::size_t count_prefix(const std::string &prefix) const {
        std::size_t n = 0;
        for (const std::string &line : server_.lines()) {
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    ::testing::AssertionResult wait_prefix_count(
        const std::string &prefix, std::size_t n,
        std::chrono::milliseconds timeout = k_default_wait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count_prefix(prefix) < n) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "timed out waiting for " << n << " lines starting \"" << prefix << "\"\n"
                       << server_.describe();
            }
            std::this_thread::sleep_for(5ms);  // polling the output file, not synchronising
        }
        return ::testing::AssertionSuccess();
    }

    // Connects and waits until the server has accepted the connection.
    ::testing::AssertionResult connect(MinerClient &miner, int receive_buffer = 0) {
        if (!miner.connect(5s, receive_buffer)) {
            return ::testing::AssertionFailure() << "miner could not connect";
        }
        accepted_++;
        return wait_prefix_count("CLIENT connected; clients=", accepted_);
    }

    // Sends a valid ADDRESS and waits for its registration line.
    ::testing::AssertionResult register_as(MinerClient &miner, const std::string &address) {
        std::size_t before = server_.count("CLIENT address registered: " + address + ".");
        if (!miner.send(address_frame(address))) {
            return ::testing::AssertionFailure() << "ADDRESS not sent";
        }
        return server_.wait_for_count("CLIENT address registered: " + address + ".", before + 1);
    }

    // Connects, registers (both awaited in the log) and takes the JOB that
    // registration brings; the JOB must be exactly the one for `tmpl`.
    ::testing::AssertionResult join(MinerClient &miner, const std::string &address,
                                    const bytes &tmpl, int receive_buffer = 0) {
        if (auto connected = connect(miner, receive_buffer); !connected) {
            return connected;
        }
        if (auto registered = register_as(miner, address); !registered) {
            return registered;
        }
        return take_job(miner, tmpl);
    }

    // Waits for the node to see `more` template requests beyond those seen so
    // far: with more >= 2 at least one whole tick has run after the call.
    ::testing::AssertionResult await_polls(std::size_t more,
                                           std::chrono::milliseconds timeout = 10s) {
        std::size_t target = node_.request_count(k_method_template) + more;
        if (!node_.wait_for_requests(k_method_template, target, timeout)) {
            return ::testing::AssertionFailure()
                   << "the server made no " << target << "th template request\n"
                   << server_.describe();
        }
        return ::testing::AssertionSuccess();
    }

    std::size_t accepted_ = 0;  // connections the server has logged as accepted
};

template <typename Param>
class MinerServerTestWithParam : public MinerServerTest,
                                 public ::testing::WithParamInterface<Param> {};

// Each miner costs a descriptor here and one in the server, which inherits
// the limit.
inline ::testing::AssertionResult allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return ::testing::AssertionFailure() << "getrlimit failed";
    }
    if (limit.rlim_cur >= wanted) {
        return ::testing::AssertionSuccess();
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
        return ::testing::AssertionFailure()
               << "RLIMIT_NOFILE hard limit " << limit.rlim_max << " is below " << wanted;
    }
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) == -1) {
        return ::testing::AssertionFailure() << "setrlimit to " << wanted << " failed";
    }
    return ::testing::AssertionSuccess();
}

inline std::string case_name(const char *name) {
    return name;
}

}  // namespace vek_test
