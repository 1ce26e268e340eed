// What the share submission tests share: a sandboxed server working on one
// template from a scripted chain node (and a second node to fail over to),
// miners that register and take their JOB, nonces chosen by their class, and
// the payloads the chain node must receive, built by hand.
//
// Every expectation is computed independently of the server's code: the
// block id and the share target by the shared oracle (oracle.h), the
// payloads here with literal offsets.
//
// Submit-share payload (277 bytes):
//   0 job_id (32) | 32 address (69) | 101 nonce (8) | 109 block header (168)
// Submit-work payload (template length + 69 bytes):
//   0 template header (68) | 68 address (69) | 137 block, nonce at 289..296
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "oracle.h"
#include "fake_chain_node.h"
#include "miner_client.h"
#include "sandbox.h"
#include "server_fixture.h"
#include "server_process.h"

namespace vek_test {

constexpr std::uint32_t k_wire_accepted = 0;
constexpr std::uint32_t k_wire_above_target = 1;
constexpr std::uint32_t k_wire_stale = 2;
constexpr std::uint32_t k_wire_error = 3;
constexpr std::uint32_t k_wire_invalid = 4;

// The nonce field of every template here; it must reach the node unchanged
// inside a share's block header.
constexpr std::uint64_t k_template_nonce = 0x0102030405060708ULL;
// Miners' nonces start here: eight distinct bytes, so a byte out of place in
// a payload shows, and above 2^63, so a signed print in a log line shows.
constexpr std::uint64_t k_first_nonce = 0x8877665544332211ULL;

// 0x00 and 31 bytes 0xFF: a block id meets it when its first byte is 0
// (1 in 256), and the share target, ten times as much (0x09 and 30 bytes
// 0xFF and 0xF6), when its first byte is below 0x0A (about 1 in 26). Every
// class turns up within a few thousand nonces.
inline id32 easy_chain_target() {
    id32 target;
    target.fill(0xFF);
    target[0] = 0x00;
    return target;
}

inline id32 patterned_id(std::uint8_t seed, std::uint8_t step) {
    id32 id{};
    for (std::size_t i = 0; i < id.size(); i++) {
        id[i] = static_cast<std::uint8_t>(seed + i * step);
    }
    return id;
}

// A template whose block carries a pattern in every byte that no field
// names (header bytes 6..71, 80..119, 160..167 and the body), so a header
// byte lost or moved on its way into the hash or a payload shows.
inline bytes submission_template(const id32 &chain_target, std::uint8_t seed = 0x31,
                                 std::uint32_t block_length = 400) {
    bytes t = make_template(patterned_id(static_cast<std::uint8_t>(seed ^ 0xA5), 7),
                            patterned_id(seed, 11), block_length, chain_target, k_template_nonce,
                            0x1122334455667788ULL, 0);
    auto named = [](std::size_t offset) {
        return offset < 6 || (offset >= 72 && offset < 80) || (offset >= 120 && offset < 160);
    };
    for (std::size_t offset = 0; offset < block_length; offset++) {
        if (!named(offset)) {
            t[68 + offset] = static_cast<std::uint8_t>(offset * 29 + seed);
        }
    }
    return t;
}

inline id32 chain_target_of(const bytes &tmpl) {
    id32 target{};
    std::copy(tmpl.begin() + 188, tmpl.begin() + 220, target.begin());
    return target;
}

enum class proof { above_share_target, share, block };

inline const char *proof_name(proof p) {
    switch (p) {
        case proof::above_share_target:
            return "above the share target";
        case proof::share:
            return "a qualifying share";
        case proof::block:
            return "a block";
    }
    return "?";
}

// Big-endian byte strings of equal width compare as numbers under memcmp.
inline proof classify(const bytes &tmpl, std::uint64_t nonce) {
    id32 id = oracle_block_id(&tmpl[68], nonce);
    id32 chain = chain_target_of(tmpl);
    id32 share = oracle_share_target(chain.data());
    if (std::memcmp(id.data(), share.data(), 32) > 0) {
        return proof::above_share_target;
    }
    return std::memcmp(id.data(), chain.data(), 32) <= 0 ? proof::block : proof::share;
}

// The first `count` nonces from k_first_nonce upwards whose block id falls
// in class `wanted` and, when lead_byte is given, begins with that byte.
inline std::vector<std::uint64_t> find_nonces(
    const bytes &tmpl, proof wanted, std::size_t count = 1,
    std::optional<std::uint8_t> lead_byte = std::nullopt) {
    std::vector<std::uint64_t> found;
    constexpr std::uint64_t k_tries = 200000;
    for (std::uint64_t i = 0; i < k_tries && found.size() < count; i++) {
        const std::uint64_t nonce = k_first_nonce + i;
        if ((!lead_byte || oracle_block_id(&tmpl[68], nonce)[0] == *lead_byte) &&
            classify(tmpl, nonce) == wanted) {
            found.push_back(nonce);
        }
    }
    if (found.size() < count) {
        ADD_FAILURE() << "only " << found.size() << " of " << count << " nonces "
                      << proof_name(wanted) << " in " << k_tries << " tries";
        found.resize(count, k_first_nonce);
    }
    return found;
}

inline std::uint64_t find_nonce(const bytes &tmpl, proof wanted,
                                std::optional<std::uint8_t> lead_byte = std::nullopt) {
    return find_nonces(tmpl, wanted, 1, lead_byte)[0];
}

// With easy_chain_target() the share target is 0x09FF..F6: a block id
// beginning 0x09 is a share only if the factor is ten (not eight), one
// beginning 0x0A is above it only if the factor is ten (not sixteen).
constexpr std::uint8_t k_top_of_share_band = 0x09;
constexpr std::uint8_t k_just_above_share_band = 0x0A;

inline bytes expected_share_payload(const bytes &tmpl, const std::string &address,
                                    std::uint64_t nonce) {
    bytes p(277, 0);
    std::copy(tmpl.begin() + 32, tmpl.begin() + 64, p.begin());
    std::copy(address.begin(), address.end(), p.begin() + 32);
    oracle_put_be64(&p[101], nonce);
    std::copy(tmpl.begin() + 68, tmpl.begin() + 68 + 168, p.begin() + 109);
    return p;
}

inline bytes expected_work_payload(const bytes &tmpl, const std::string &address,
                                   std::uint64_t nonce) {
    bytes p(tmpl.size() + 69, 0);
    std::copy(tmpl.begin(), tmpl.begin() + 68, p.begin());
    std::copy(address.begin(), address.end(), p.begin() + 68);
    std::copy(tmpl.begin() + 68, tmpl.end(), p.begin() + 137);
    oracle_put_be64(&p[289], nonce);
    return p;
}

// The 32-byte id the node gives an accepted share; its first 8 bytes appear
// in the log as a0a1a2a3a4a5a6a7.
inline bytes share_reply_id() {
    bytes id(32);
    for (std::size_t i = 0; i < id.size(); i++) {
        id[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return id;
}

inline bytes work_reply() {
    return bytes(80, 0x5C);
}

inline std::string verified_share_line(std::uint64_t nonce) {
    return "CLIENT qualifying share nonce=" + std::to_string(nonce) +
           " Chain verified share=a0a1a2a3a4a5a6a7....";
}

inline std::string share_result_line(std::uint64_t nonce, int status) {
    return "CLIENT qualifying share nonce=" + std::to_string(nonce) +
           " Chain result=" + std::to_string(status) + ".";
}

inline std::string block_result_line(std::uint64_t nonce, int status, std::size_t response) {
    return "CLIENT submit nonce=" + std::to_string(nonce) +
           " Chain result=" + std::to_string(status) + " response=" + std::to_string(response) +
           ".";
}

inline const char *const k_rejected_line = "CLIENT submit rejected: proof exceeds Share Target.";
inline const char *const k_stale_line = "CLIENT stale job submission.";
inline const char *const k_bad_target_line = "ERROR active Chain target invalid during submit.";
inline const char *const k_failover_line =
    "CHAIN RPC endpoint unavailable after submission; selecting next configured server.";

// A sandboxed server against one or two fake chain nodes. TearDown stops it
// with SIGTERM and requires exit status 0 and no sanitizer report.
class SubmissionTest : public ServerTest {
   protected:
    void TearDown() override {
        ServerTest::TearDown();
        second_node_.stop();
    }

    // Starts the node (and, when asked, the second node, listed after it),
    // then the server; returns once the server has taken tmpl as its work.
    ::testing::AssertionResult start_with(const bytes &tmpl, bool second_node = false) {
        ::testing::AssertionResult started =
            second_node ? start_against_node(tmpl, {&second_node_}) : start_against_node(tmpl);
        if (!started) {
            return started;
        }
        return server_.wait_for_line(work_line(tmpl));
    }

    // From now on the node answers template requests with status 5: the
    // server keeps whatever work it holds, and work it drops stays dropped.
    void freeze_work() { node_.set_default_reply(k_method_template, fake_reply::status(5)); }

    // Serves tmpl again from `node` and waits for the server to take it as
    // new work once more (its WORK line once more).
    ::testing::AssertionResult serve_again(fake_chain_node &node, const bytes &tmpl) {
        std::size_t before = server_.count(work_line(tmpl));
        node.set_default_reply(k_method_template, fake_reply::ok(tmpl));
        return server_.wait_for_count(work_line(tmpl), before + 1);
    }

    // Sends one SUBMIT and returns the status of the RESULT that answers it.
    std::optional<std::uint32_t> submit(MinerClient &miner, const id32 &job_id,
                                        std::uint64_t nonce) {
        if (!miner.send(submit_frame(job_id, nonce))) {
            ADD_FAILURE() << "SUBMIT not sent";
            return std::nullopt;
        }
        std::optional<std::uint32_t> status = miner.recv_result(k_default_wait);
        if (!status) {
            ADD_FAILURE() << "no RESULT for nonce " << nonce << "\n" << server_.describe();
        }
        return status;
    }

    std::size_t submissions_seen() const {
        return node_.request_count(k_method_submit_share) +
               node_.request_count(k_method_submit_work) +
               second_node_.request_count(k_method_submit_share) +
               second_node_.request_count(k_method_submit_work);
    }

    std::string target_line(const fake_chain_node &node) const {
        return "CHAIN target 127.0.0.1:" + std::to_string(node.port()) + ".";
    }

    fake_chain_node second_node_;
};

template <typename Param>
class SubmissionTestWithParam : public SubmissionTest,
                                public ::testing::WithParamInterface<Param> {};

}  // namespace vek_test
