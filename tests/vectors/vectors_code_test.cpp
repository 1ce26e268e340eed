// The vectors of docs/vectors.txt against the code that makes and reads
// those bytes in the server and its tools: the layouts and the template
// reader, the JOB builder, share classification, the RESULT writer, the
// hash rate of a HASH_PROGRESS, the chain RPC client, and vek-miner's frame
// code; and against the independent oracle (OpenSSL's SHA-256 and big
// numbers, frames laid out by hand).
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_chain_node.h"
#include "miner_client.h"
#include "miner_frames.h"
#include "oracle.h"
#include "vectors_file.h"
#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_miner_job.h"
#include "vek_rpc_client.h"
#include "vek_share_verify.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

namespace vek_vectors {
namespace {

using vek_test::id32;
using vek_test::same_bytes;

// Bytes of any other length give an all-zero id and record no failure, so nothing is copied past
// the end of the fixed-size array. A caller that needs the length checked has to do it itself.
id32 id_of(const bytes &b) {
    id32 id{};
    if (b.size() == id.size()) std::copy(b.begin(), b.end(), id.begin());
    return id;
}

// Loads the vectors afresh for each test and keeps the pieces that several tests compare against.
// A fatal failure in SetUp keeps the test body from running, so the bodies can rely on the fields
// being filled.
class Vectors : public ::testing::Test {
   protected:
    void SetUp() override {
        std::optional<vectors_file> loaded = vectors_file::load();
        ASSERT_TRUE(loaded);
        file_ = std::move(*loaded);
        template_ = file_.get("template");
        block_ = file_.get("block");
        // A template is its header and then the block up to the last byte, with nothing behind it.
        // The tests below lean on this when they take the block as everything after the header.
        ASSERT_EQ(template_.size(), kTemplateHeaderSize + block_.size());
        chain_target_ = slice(block_, kBlockChainTargetOffset, kTargetSize);
        // The share target is read from the JOB frame, while the chain target stands in the block.
        // ShareTargetsFollowTheRule later ties the two together through the share_target.example
        // pair.
        share_target_ = slice(file_.get("job.frame"), kJobShareTargetOffset, kTargetSize);
        job_id_ = slice(template_, kTemplateJobIdOffset, kIdSize);
    }

    vectors_file file_;
    bytes template_;
    bytes block_;
    bytes chain_target_;
    bytes share_target_;
    bytes job_id_;
};

// Works on small texts written here and not on the vectors file, so it uses a plain TEST and still
// says something when that file cannot be loaded.
TEST(VectorsFileFormat, RefusesWhatItDoesNotDescribe) {
    struct row {
        const char *text;
        // Searched for inside the parser's message, so the message may say more around it, but
        // these words have to stay in it.
        const char *why;
    };
    // A line "@b" under a name stands for the bytes of b. In the fourth row a needs b and b needs
    // a, which expansion could never finish, so it has to be refused. In the seventh row a has no
    // byte line at all before b begins.
    const row rows[] = {
        {"a:\n  0g\n", "not lower-case hex"},
        {"a:\n  abc\n", "an odd number of hex digits"},
        {"a:\n  @b\n", "no byte string b"},
        {"a:\n  @b\n\nb:\n  @a\n", "a reference cycle"},
        {"a:\n  00\n\na:\n  01\n", "a given twice"},
        {"  00\n", "outside a byte string"},
        {"a:\n\nb: 1\n", "a has no bytes"},
        {"a b:\n  00\n", "a name of letters"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string error;
        EXPECT_FALSE(vectors_file::parse(r.text, &error));
        EXPECT_NE(error.find(r.why), std::string::npos) << error;
    }
    std::string error;
    // Expected result: a takes 00 01 from its first line, the note after "--" is dropped, and @b
    // adds ff although b is defined further down, giving 00 01 ff. The line "n: 7" is a number,
    // not a byte string, and follows b without a blank line.
    std::optional<vectors_file> good =
        vectors_file::parse("# a comment\na:\n  00 01  -- note\n  @b\n\nb:\n  ff\nn: 7\n", &error);
    ASSERT_TRUE(good) << error;
    EXPECT_EQ(good->get("a"), (bytes{0x00, 0x01, 0xff}));
    EXPECT_EQ(good->number("n"), 7u);
}

TEST_F(Vectors, TheTemplateIsReadAsTheServerReadsIt) {
    TemplateView view = {};
    // Fatal on failure, because the checks below follow the pointers that the parser puts into the
    // view.
    ASSERT_EQ(template_parse(template_.data(), template_.size(), &view), TemplateCheck::kOk);
    EXPECT_EQ(view.block_length, block_.size());
    EXPECT_TRUE(same_bytes(bytes(view.block, view.block + view.block_length), block_));
    EXPECT_TRUE(same_bytes(slice(block_, 0, kBlockHeaderSize), file_.get("block_header")));
    EXPECT_EQ(0, std::memcmp(view.block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic));
    EXPECT_EQ(load_be16(view.block + kBlockVersionOffset), kBlockVersion);
    // The first half of share_target.example has to be this template's own chain target. That
    // makes the pair a worked example for the template and not an unrelated one.
    EXPECT_TRUE(same_bytes(bytes(view.chain_target, view.chain_target + kTargetSize),
                           slice(file_.get("share_target.example"), 0, kTargetSize)));
}

// The frame is compared in two parts, because the builder writes just the fixed kJobFrameSize
// bytes and reports the block's length separately. The oracle's job is then compared with both
// parts together, block included.
TEST_F(Vectors, TheJobIsTheOneTheServerBuilds) {
    bytes job = file_.get("job.frame");
    ASSERT_EQ(job.size(), kJobFrameSize + block_.size());
    uint8_t frame[kJobFrameSize];
    uint32_t block_length = 0;
    ASSERT_EQ(1, vek_miner_job_build(template_.data(), template_.size(), frame, &block_length));
    EXPECT_TRUE(same_bytes(bytes(frame, frame + kJobFrameSize), slice(job, 0, kJobFrameSize)));
    EXPECT_EQ(block_length, block_.size());
    EXPECT_TRUE(same_bytes(slice(job, kJobFrameSize, block_.size()), block_));
    EXPECT_TRUE(same_bytes(job, vek_test::oracle_job(template_)));
}

// Each vector is a pair, the chain target first and the share target expected from it second. The
// server's code and the oracle each derive the second half from the first, so a mistake in one of
// them or in the file shows as a mismatch.
TEST_F(Vectors, ShareTargetsFollowTheRule) {
    for (const char *name : {"share_target.example", "share_target.below_cap",
                             "share_target.capped", "share_target.top"}) {
        SCOPED_TRACE(name);
        bytes pair = file_.get(name);
        ASSERT_EQ(pair.size(), 2 * kTargetSize);
        bytes chain = slice(pair, 0, kTargetSize);
        bytes want = slice(pair, kTargetSize, kTargetSize);
        uint8_t share[kTargetSize];
        vek_miner_job_share_target(chain.data(), share);
        EXPECT_TRUE(same_bytes(bytes(share, share + kTargetSize), want));
        id32 oracle = vek_test::oracle_share_target(chain.data());
        EXPECT_TRUE(same_bytes(oracle, want));
    }
    // Links the rule to the JOB: the share target in job.frame is the one worked out in the
    // example.
    EXPECT_TRUE(same_bytes(slice(file_.get("share_target.example"), kTargetSize, kTargetSize),
                           share_target_));
}

// Each proof's verdict, block id and RESULT, by the server's classifier and
// by the oracle.
TEST_F(Vectors, ProofsAreJudgedAsTheServerJudgesThem) {
    // The elements are copied into std::string because the loop builds names such as
    // "above.submit" with +, which two string literals would not allow.
    for (const std::string name : {"above", "share", "block"}) {
        SCOPED_TRACE(name);
        bytes submit = file_.get(name + ".submit");
        ASSERT_EQ(submit.size(), kSubmitFrameSize);
        EXPECT_TRUE(same_bytes(slice(submit, 0, kFrameHeaderSize),
                               vek_test::frame_header(vek_test::k_type_submit)));
        EXPECT_TRUE(same_bytes(slice(submit, kSubmitJobIdOffset, kIdSize), job_id_));
        uint64_t nonce = load_be64(submit.data() + kSubmitNonceOffset);
        bytes want_id = file_.get(name + ".block_id");

        // The oracle works from the block and the nonce alone. Its id is checked against the file
        // before it is used, so the verdict below rests on an id that both agree on.
        id32 oracle_id = vek_test::oracle_block_id(block_.data(), nonce);
        EXPECT_TRUE(same_bytes(oracle_id, want_id));
        bool meets_share = vek_test::oracle_meets(oracle_id, id_of(share_target_));
        bool meets_chain = vek_test::oracle_meets(oracle_id, id_of(chain_target_));
        // The chain target is asked first, so a proof that meets both targets counts as "block"
        // and not as "share".
        std::string oracle_verdict = meets_chain ? "block" : meets_share ? "share" : "above";
        EXPECT_EQ(oracle_verdict, file_.scalar(name + ".verdict"));

        uint8_t id[kIdSize] = {};
        int32_t verdict = vek_share_classify(block_.data(), block_.size(), nonce,
                                             share_target_.data(), chain_target_.data(), id);
        // Taken from the oracle's verdict, which was just compared with the file, so classifier,
        // oracle and file must all agree on each proof.
        const int32_t expected = oracle_verdict == "block"   ? VEK_SHARE_BLOCK
                                 : oracle_verdict == "share" ? VEK_SHARE_QUALIFYING
                                                             : VEK_SHARE_REJECTED;
        EXPECT_EQ(verdict, expected);
        // The id is compared only for proofs that are not rejected; for a rejected one this test
        // asks nothing of the id buffer.
        if (verdict != VEK_SHARE_REJECTED) {
            EXPECT_TRUE(same_bytes(bytes(id, id + kIdSize), want_id));
        }
        // A proof the server refuses itself is answered as above target; the
        // others as the node answers them, accepted here.
        uint32_t result = static_cast<uint32_t>(file_.number(name + ".result"));
        EXPECT_EQ(result,
                  verdict == VEK_SHARE_REJECTED ? VEK_RESULT_ABOVE_TARGET : VEK_RESULT_ACCEPTED);
    }
}

// Closes the chain from bytes to id: the oracle lays out the same preimage from block and nonce,
// its SHA-256 is the block id of the share vector, and the preimage begins with the block id
// domain.
TEST_F(Vectors, ThePreimageIsTheBytesHashed) {
    bytes preimage = file_.get("share.preimage");
    ASSERT_EQ(preimage.size(), kBlockIdPreimageSize);
    // If get returns a temporary, it lives until the end of this statement, and the nonce is read
    // out before then. Keeping the pointer for a later line would not be sound.
    uint64_t nonce = load_be64(file_.get("share.submit").data() + kSubmitNonceOffset);
    EXPECT_TRUE(same_bytes(preimage, vek_test::oracle_block_preimage(block_.data(), nonce)));
    EXPECT_TRUE(same_bytes(vek_test::oracle_sha256(preimage.data(), preimage.size()),
                           file_.get("share.block_id")));
    EXPECT_EQ(0, std::memcmp(preimage.data(), kBlockIdDomain, kBlockIdDomainSize));
}

// Checks only that the vector is consistent: the frame has the size of a SUBMIT but names a job id
// other than the template's, and the file gives the stale status for it.
TEST_F(Vectors, TheStaleProofNamesAnotherJob) {
    bytes submit = file_.get("stale.submit");
    ASSERT_EQ(submit.size(), kSubmitFrameSize);
    EXPECT_FALSE(same_bytes(slice(submit, kSubmitJobIdOffset, kIdSize), job_id_));
    EXPECT_EQ(file_.number("stale.result"), VEK_RESULT_STALE);
}

// The server's own RESULT writer, on one end of a socket pair, for the code
// behind each wire status.
TEST_F(Vectors, ResultsAreTheOnesTheServerWrites) {
    const std::pair<unsigned, uint32_t> codes[] = {{VEK_RPC_OK, VEK_RESULT_ACCEPTED},
                                                   {VEK_RPC_ABOVE_TARGET, VEK_RESULT_ABOVE_TARGET},
                                                   {VEK_RPC_STALE, VEK_RESULT_STALE},
                                                   {VEK_RPC_UNAVAILABLE, VEK_RESULT_ERROR},
                                                   {VEK_RPC_INVALID, VEK_RESULT_INVALID}};
    for (auto [code, wire] : codes) {
        SCOPED_TRACE(code);
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
        // Only the descriptor is set, and the call below passes null as its first argument, so the
        // writer has to get by with the client's socket and the code.
        vek_stratum_client client = {};
        client.fd = pair[0];
        client_send_result(nullptr, &client, code);
        // One byte longer than a RESULT, so that a writer sending too much is seen as a wrong
        // count and not cut down to the right size.
        uint8_t got[kResultFrameSize + 1] = {};
        // Both ends are in this process, so whatever was written is already waiting. Without
        // MSG_DONTWAIT a writer that sent nothing would hang the test; this way recv returns -1
        // and the size check fails.
        ssize_t n = recv(pair[1], got, sizeof got, MSG_DONTWAIT);
        // Both ends are closed before the fatal check, which would otherwise leave the function
        // with them open.
        close(pair[0]);
        close(pair[1]);
        ASSERT_EQ(n, static_cast<ssize_t>(kResultFrameSize));
        // The vectors are named by wire status, not by RPC code; above target, for example, is
        // result.1.
        bytes want = file_.get("result." + std::to_string(wire));
        EXPECT_TRUE(same_bytes(bytes(got, got + kResultFrameSize), want));
        EXPECT_EQ(vek_test::parse_result(want), wire);
    }
}

TEST_F(Vectors, HashProgressGivesTheRate) {
    bytes frame = file_.get("hash_progress.frame");
    ASSERT_EQ(frame.size(), kHashProgressFrameSize);
    EXPECT_TRUE(same_bytes(slice(frame, kHashProgressJobIdOffset, kIdSize), job_id_));
    uint64_t hashes = load_be64(frame.data() + kHashProgressHashesOffset);
    uint64_t elapsed = load_be64(frame.data() + kHashProgressElapsedOffset);
    // Rebuilding the whole frame from the two numbers just read shows that they came from the
    // right offsets and in the right order. Swapped fields would not give the same bytes, unless
    // both were equal.
    EXPECT_TRUE(same_bytes(frame, vek_test::hash_progress_frame(id_of(job_id_), hashes, elapsed)));
    EXPECT_EQ(hash_rate_per_second(hashes, elapsed), file_.number("hash_progress.rate"));
}

// vek-miner writes and reads the same bytes.
TEST_F(Vectors, VekMinerFramesAreTheVectors) {
    bytes address = file_.get("address.frame");
    ASSERT_EQ(address.size(), kAddressFrameSize);
    // Points into the frame and has no terminating zero, so its length is passed along wherever a
    // string or a check is made from it. It is valid only while address is unchanged.
    const char *text = reinterpret_cast<const char *>(address.data() + kAddressFrameAddressOffset);
    EXPECT_TRUE(miner_address_valid(text, kAddressSize));
    uint8_t frame[kAddressFrameSize];
    miner_frame_address(frame, text);
    EXPECT_TRUE(same_bytes(bytes(frame, frame + kAddressFrameSize), address));
    EXPECT_TRUE(same_bytes(address, vek_test::address_frame(std::string(text, kAddressSize))));

    // The stale proof belongs here too: the miner's code builds a SUBMIT from whatever job id it
    // is given, and whether that job is current plays no part in the layout.
    for (const std::string name : {"above", "share", "block", "stale"}) {
        SCOPED_TRACE(name);
        bytes submit = file_.get(name + ".submit");
        uint8_t built[kSubmitFrameSize];
        miner_frame_submit(built, submit.data() + kSubmitJobIdOffset,
                           load_be64(submit.data() + kSubmitNonceOffset));
        EXPECT_TRUE(same_bytes(bytes(built, built + kSubmitFrameSize), submit));
    }

    bytes progress = file_.get("hash_progress.frame");
    uint8_t built[kHashProgressFrameSize];
    miner_frame_progress(built, progress.data() + kHashProgressJobIdOffset,
                         load_be64(progress.data() + kHashProgressHashesOffset),
                         load_be64(progress.data() + kHashProgressElapsedOffset));
    EXPECT_TRUE(same_bytes(bytes(built, built + kHashProgressFrameSize), progress));

    bytes job = file_.get("job.frame");
    miner_inbound inbound = {};
    // The scan has to report a complete frame before the decoder runs, since miner_job_decode is
    // given no length and cannot tell a short buffer by itself.
    ASSERT_EQ(miner_frame_scan(job.data(), job.size(), &inbound), miner_scan::complete);
    EXPECT_EQ(inbound.type, kFrameTypeJob);
    // The size covers the whole JOB, the fixed part and the block behind it, while block_length
    // below counts the block alone.
    EXPECT_EQ(inbound.size, job.size());
    miner_job_frame decoded = {};
    miner_job_decode(job.data(), &decoded);
    EXPECT_TRUE(same_bytes(bytes(decoded.job_id, decoded.job_id + kIdSize), job_id_));
    EXPECT_TRUE(
        same_bytes(bytes(decoded.share_target, decoded.share_target + kTargetSize), share_target_));
    EXPECT_EQ(decoded.block_length, block_.size());

    // Runs through the wire statuses from 0 up to VEK_RESULT_INVALID, so the file needs a result
    // vector for each number in between. A status added above that one would not be covered until
    // the bound is moved.
    for (uint32_t status = 0; status <= VEK_RESULT_INVALID; status++) {
        bytes result = file_.get("result." + std::to_string(status));
        ASSERT_EQ(miner_frame_scan(result.data(), result.size(), &inbound), miner_scan::complete);
        EXPECT_EQ(inbound.type, kFrameTypeResult);
        EXPECT_EQ(miner_result_status(result.data()), status);
    }
}

// ---- the chain RPC ----------------------------------------------------------

// An exchange that plays the node: each request must be the next expected
// one, byte for byte, and is answered with its reply.
struct scripted_node {
    std::vector<std::pair<bytes, bytes>> steps;  // (request, reply)
    // Index of the step to play next, and so also the number of requests answered from the script.
    // Tests compare it with the number of steps to find a request that was never sent.
    size_t next = 0;
};

// The exchange function handed to vek_rpc_client_init, with the scripted_node as its context. It
// returns 1 when a reply was delivered and 0 when none was.
int scripted_exchange(void *context, const uint8_t *request, size_t request_length,
                      uint8_t *response, size_t capacity, size_t *response_length) {
    auto *node = static_cast<scripted_node *>(context);
    *response_length = 0;
    if (node->next >= node->steps.size()) {
        ADD_FAILURE() << "a request beyond the script";
        return 0;
    }
    // The step is used up before the comparison, so the failure message counts requests from 1. A
    // request that differs records a failure but still gets its reply, which lets the test go on
    // and show later differences.
    const auto &[want, reply] = node->steps[node->next++];
    EXPECT_TRUE(same_bytes(bytes(request, request + request_length), want))
        << "request " << node->next;
    // A reply that does not fit is not cut short: nothing is copied, the response length stays 0
    // and the exchange fails.
    if (reply.size() > capacity) return 0;
    std::memcpy(response, reply.data(), reply.size());
    *response_length = reply.size();
    return 1;
}

// The share and block of the vectors as the server fills the two payloads.
bytes share_payload(const vectors_file &file) {
    // The three frames are indexed at fixed offsets without a size check here, so they must be
    // whole. The payload takes the job id and block header from the template, the address from the
    // ADDRESS frame and the nonce from the share's SUBMIT.
    bytes tmpl = file.get("template");
    bytes address = file.get("address.frame");
    bytes submit = file.get("share.submit");
    bytes payload(kSharePayloadSize);
    std::memcpy(&payload[kShareJobIdOffset], &tmpl[kTemplateJobIdOffset], kIdSize);
    std::memcpy(&payload[kShareAddressOffset], &address[kAddressFrameAddressOffset], kAddressSize);
    // Copied as raw bytes, since the nonce has the same byte order in the SUBMIT and in the
    // payload. work_payload decodes it instead, because write_work_payload takes a number.
    std::memcpy(&payload[kShareNonceOffset], &submit[kSubmitNonceOffset], kBlockNonceSize);
    std::memcpy(&payload[kShareHeaderOffset], &tmpl[kTemplateBlockOffset], kBlockHeaderSize);
    return payload;
}

bytes work_payload(const vectors_file &file) {
    bytes tmpl = file.get("template");
    bytes address = file.get("address.frame");
    bytes submit = file.get("block.submit");
    // Checked before any offset is used; with a template shorter than its header, the subtraction
    // below would wrap around to a huge length. The failure is recorded with ADD_FAILURE because a
    // fatal assertion cannot be used in a function that returns a value.
    if (tmpl.size() < kTemplateMinSize || address.size() != kAddressFrameSize ||
        submit.size() != kSubmitFrameSize) {
        ADD_FAILURE() << "the vectors' template, ADDRESS or SUBMIT has the wrong size";
        return {};
    }
    uint32_t block_length = static_cast<uint32_t>(tmpl.size() - kTemplateHeaderSize);
    // Sized for the fixed fields and the block behind them, then trimmed to the length the writer
    // reports. A writer that reports fewer bytes therefore shows up in the comparison with the
    // vector.
    bytes payload(kWorkBlockOffset + block_length);
    size_t length = write_work_payload(
        payload.data(), &tmpl[kTemplateBaseIdOffset], &tmpl[kTemplateJobIdOffset],
        &address[kAddressFrameAddressOffset], &tmpl[kTemplateBlockOffset], block_length,
        load_be64(&submit[kSubmitNonceOffset]));
    payload.resize(length);
    return payload;
}

TEST_F(Vectors, TheRpcClientSendsAndTakesTheVectors) {
    scripted_node node;
    // The order matters: the three requests carry the ids 1, 2 and 3, and they are compared byte
    // for byte, so the calls below must be made in this sequence on one client.
    node.steps = {{file_.get("rpc.template.request"), file_.get("rpc.template.reply")},
                  {file_.get("rpc.share.request"), file_.get("rpc.share.reply")},
                  {file_.get("rpc.work.request"), file_.get("rpc.work.reply")}};
    vek_rpc_client client;
    vek_rpc_client_init(&client, &node, scripted_exchange);

    bytes got(kRpcMaxPayload);
    size_t length = 0;
    ASSERT_EQ(VEK_RPC_OK, vek_rpc_client_mining_template(&client, got.data(), got.size(), &length));
    EXPECT_TRUE(same_bytes(slice(got, 0, length), template_));

    bytes share = share_payload(file_);
    // The payload is compared on its own before the call, so that a wrong field is told apart from
    // a wrong RPC header.
    EXPECT_TRUE(
        same_bytes(share, slice(file_.get("rpc.share.request"), kRpcHeaderSize, share.size())));
    uint8_t share_reply[kShareReplySize];
    ASSERT_EQ(VEK_RPC_OK,
              vek_rpc_client_submit_share(&client, share.data(), share.size(), share_reply));
    EXPECT_TRUE(
        same_bytes(bytes(share_reply, share_reply + kShareReplySize), file_.get("share.block_id")));

    bytes work = work_payload(file_);
    EXPECT_TRUE(
        same_bytes(work, slice(file_.get("rpc.work.request"), kRpcHeaderSize, work.size())));
    uint8_t work_reply[kWorkReplySize];
    ASSERT_EQ(VEK_RPC_OK, vek_rpc_client_submit_work(&client, work.data(), work.size(), work_reply,
                                                     sizeof work_reply, &length));
    EXPECT_TRUE(same_bytes(bytes(work_reply, work_reply + length),
                           slice(file_.get("rpc.work.reply"), kRpcHeaderSize, kWorkReplySize)));
    // The exchange itself reports a request too many; this finds one too few.
    EXPECT_EQ(node.next, node.steps.size());
}

TEST_F(Vectors, TheRefusalReachesTheMinerAsAboveTarget) {
    scripted_node node;
    node.steps = {{file_.get("rpc.template.request"), file_.get("rpc.template.reply")},
                  {file_.get("rpc.share.request"), file_.get("rpc.refusal")}};
    vek_rpc_client client;
    vek_rpc_client_init(&client, &node, scripted_exchange);
    bytes got(kRpcMaxPayload);
    size_t length = 0;
    // Asked for its request id, not for its content: it uses up id 1, so the share goes out with
    // id 2 as in the vector.
    ASSERT_EQ(VEK_RPC_OK, vek_rpc_client_mining_template(&client, got.data(), got.size(), &length));
    bytes share = share_payload(file_);
    uint8_t reply[kShareReplySize];
    // A known pattern, so that a write to the first byte, which is checked below, can be seen.
    std::memset(reply, 0xa5, sizeof reply);
    unsigned status = vek_rpc_client_submit_share(&client, share.data(), share.size(), reply);
    EXPECT_EQ(status, VEK_RPC_ABOVE_TARGET);
    EXPECT_EQ(reply[0], 0xa5) << "a refusal leaves the reply untouched";
    // Follows the refusal the rest of the way: the RPC status is mapped to the wire status, and
    // result.1 is the frame that carries it to the miner.
    EXPECT_EQ(chain_answer(status).wire, VEK_RESULT_ABOVE_TARGET);
    EXPECT_EQ(vek_test::parse_result(file_.get("result.1")), VEK_RESULT_ABOVE_TARGET);
}

// The frames once more, from the test support's hand-built chain RPC bytes,
// which never read the layouts.
TEST_F(Vectors, RpcFramesAreLaidOutAsTheHandBuiltOnes) {
    struct row {
        const char *name;
        uint16_t kind;
        uint16_t method;
        uint16_t status;
        uint64_t id;
        bytes payload;
    };
    // Kind 1 is a request and kind 2 a reply, and a reply repeats its request's id. The refusal
    // therefore has id 2 like the share request; it differs from the accepting reply in its status
    // and its empty payload.
    const row rows[] = {
        {"rpc.template.request", 1, vek_test::k_method_template, 0, 1, {}},
        {"rpc.template.reply", 2, vek_test::k_method_template, 0, 1, template_},
        {"rpc.share.request", 1, vek_test::k_method_submit_share, 0, 2, share_payload(file_)},
        {"rpc.share.reply", 2, vek_test::k_method_submit_share, 0, 2, file_.get("share.block_id")},
        {"rpc.refusal", 2, vek_test::k_method_submit_share, VEK_RPC_ABOVE_TARGET, 2, {}},
        {"rpc.work.request", 1, vek_test::k_method_submit_work, 0, 3, work_payload(file_)},
        {"rpc.work.reply", 2, vek_test::k_method_submit_work, 0, 3,
         slice(file_.get("rpc.work.reply"), kRpcHeaderSize, kWorkReplySize)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        vek_test::frame_fields fields;
        fields.kind = r.kind;
        fields.method = r.method;
        fields.status = r.status;
        fields.request_id = r.id;
        fields.payload = r.payload;
        EXPECT_TRUE(same_bytes(file_.get(r.name), vek_test::make_frame(fields)));
    }
}

}  // namespace
}  // namespace vek_vectors
