// The vectors exchanged with the real server, in the sandbox: a fake chain
// node answers with the vectors' replies, a miner sends the vectors' frames,
// and what the server sends back to either (the JOB, each RESULT, each
// request to the node) must be the vectors, byte for byte. A request's id
// is the server's own count, so a request is compared with its vector
// once the id is put in place.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_chain_node.h"
#include "miner_client.h"
#include "oracle.h"
#include "server_fixture.h"
#include "vectors_file.h"

namespace vek_vectors {
namespace {

using namespace std::chrono_literals;
using vek_test::fake_reply;
using vek_test::frame_fields;
using vek_test::MinerClient;
using vek_test::recorded_request;
using vek_test::same_bytes;

constexpr std::size_t k_header = 24;

// A reply vector as the fake node's answer: every field as the vector has
// it, but the method and request id echo whatever request it answers.
fake_reply reply_from(const bytes &frame) {
    frame_fields fields;
    std::copy(frame.begin(), frame.begin() + 4, fields.magic.begin());
    fields.version = static_cast<uint16_t>(vek_test::read_be(&frame[4], 2));
    fields.kind = static_cast<uint16_t>(vek_test::read_be(&frame[6], 2));
    fields.status = static_cast<uint16_t>(vek_test::read_be(&frame[10], 2));
    fields.payload = slice(frame, k_header, frame.size() - k_header);
    return fake_reply::with_frame(fields);
}

// The request as the node received it, header and payload.
bytes whole(const recorded_request &request) {
    bytes frame(request.header.begin(), request.header.end());
    frame.insert(frame.end(), request.payload.begin(), request.payload.end());
    return frame;
}

// The vector with the request id the server chose.
bytes with_id(bytes vector, uint64_t id) {
    vek_test::write_be(&vector[12], id, 8);
    return vector;
}

struct exchange_case {
    const char *name;
    const char *submit;        // the SUBMIT the miner sends
    uint16_t method;           // the request it makes of the node; 0: none
    const char *node_reply;    // the node's answer to it
    const char *request;       // the request the node must receive
    const char *result;        // the RESULT the miner must receive
    const char *result_again;  // the RESULT for the same SUBMIT once more; null: not sent
};

void PrintTo(const exchange_case &c, std::ostream *out) {
    *out << c.name;
}

class VectorsWithServer : public vek_test::ServerTest,
                          public ::testing::WithParamInterface<exchange_case> {
   protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::optional<vectors_file> loaded = vectors_file::load();
        ASSERT_TRUE(loaded);
        file_ = std::move(*loaded);
    }

    // The server polls the node for the vectors' template and a miner
    // registers with the vectors' ADDRESS: its JOB must be the vectors'.
    void start_and_join(MinerClient &miner) {
        bytes tmpl = file_.get("template");
        ASSERT_TRUE(start_against_node(tmpl));
        ASSERT_TRUE(server_.wait_for_line(vek_test::work_line(tmpl)));
        std::vector<recorded_request> polls = node_.requests(vek_test::k_method_template);
        ASSERT_FALSE(polls.empty());
        // The server's first request of all: id 1, as in the vector.
        EXPECT_TRUE(same_bytes(whole(polls[0]), file_.get("rpc.template.request")));
        // The node's answer to it, as fake_reply::ok wrote it.
        EXPECT_TRUE(same_bytes(vek_test::make_response(vek_test::k_method_template, 1, 0, tmpl),
                               file_.get("rpc.template.reply")));

        ASSERT_TRUE(miner.connect());
        ASSERT_TRUE(miner.send(file_.get("address.frame")));
        std::optional<bytes> job = vek_test::recv_job_bytes(miner);
        ASSERT_TRUE(job) << server_.describe();
        EXPECT_TRUE(same_bytes(*job, file_.get("job.frame")));
    }

    ::testing::AssertionResult result_is(MinerClient &miner, const char *name) {
        std::optional<bytes> result = miner.recv_exact(12, vek_test::k_default_wait);
        if (!result) return ::testing::AssertionFailure() << "no RESULT\n" << server_.describe();
        return same_bytes(*result, file_.get(name));
    }

    vectors_file file_;
};

TEST_P(VectorsWithServer, SubmitIsAnsweredWithTheVectors) {
    const exchange_case &c = GetParam();
    if (c.method != 0) node_.set_default_reply(c.method, reply_from(file_.get(c.node_reply)));
    MinerClient miner;
    ASSERT_NO_FATAL_FAILURE(start_and_join(miner));

    ASSERT_TRUE(miner.send(file_.get(c.submit)));
    EXPECT_TRUE(result_is(miner, c.result));
    if (c.method != 0) {
        std::vector<recorded_request> sent = node_.requests(c.method);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_GT(sent[0].request_id, 1u) << "the server's ids count up from its first poll";
        EXPECT_TRUE(same_bytes(whole(sent[0]), with_id(file_.get(c.request), sent[0].request_id)));
    }
    for (uint16_t method : {vek_test::k_method_submit_share, vek_test::k_method_submit_work}) {
        if (method != c.method) {
            EXPECT_EQ(node_.request_count(method), 0u);
        }
    }
    if (c.result_again != nullptr) {
        ASSERT_TRUE(miner.send(file_.get(c.submit)));
        EXPECT_TRUE(result_is(miner, c.result_again));
        EXPECT_EQ(node_.request_count(c.method), 1u) << "a settled proof is not sent again";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, VectorsWithServer,
    ::testing::Values(
        exchange_case{"above_target", "above.submit", 0, nullptr, nullptr, "result.1", nullptr},
        exchange_case{"stale", "stale.submit", 0, nullptr, nullptr, "result.2", nullptr},
        exchange_case{"share", "share.submit", vek_test::k_method_submit_share, "rpc.share.reply",
                      "rpc.share.request", "result.0", "result.4"},
        exchange_case{"share_refused", "share.submit", vek_test::k_method_submit_share,
                      "rpc.refusal", "rpc.share.request", "result.1", nullptr},
        exchange_case{"block", "block.submit", vek_test::k_method_submit_work, "rpc.work.reply",
                      "rpc.work.request", "result.0", nullptr}),
    [](const ::testing::TestParamInfo<exchange_case> &info) { return info.param.name; });

// The HASH_PROGRESS of the vectors gives the miner the rate the file says,
// as the status line shows it.
class VectorsProgress : public vek_test::ServerTest {};

TEST_F(VectorsProgress, HashProgressShowsItsRate) {
    std::optional<vectors_file> loaded = vectors_file::load();
    ASSERT_TRUE(loaded);
    bytes tmpl = loaded->get("template");
    ASSERT_TRUE(start_against_node(tmpl));
    ASSERT_TRUE(server_.wait_for_line(vek_test::work_line(tmpl)));
    MinerClient miner;
    ASSERT_TRUE(miner.connect());
    ASSERT_TRUE(miner.send(loaded->get("address.frame")));
    ASSERT_TRUE(vek_test::recv_job_bytes(miner)) << server_.describe();
    ASSERT_TRUE(miner.send(loaded->get("hash_progress.frame")));

    const std::string want = std::to_string(loaded->number("hash_progress.rate"));
    const std::string request = "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    auto deadline = std::chrono::steady_clock::now() + vek_test::k_default_wait;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<std::string> answer = vek_test::telemetry_request(request);
        ASSERT_TRUE(answer);
        last = *answer;
        if (vek_test::status_line_field(last, "hashrate") == want) break;
    }
    EXPECT_EQ(vek_test::status_line_field(last, "hashrate"), want) << last;
}

}  // namespace
}  // namespace vek_vectors
