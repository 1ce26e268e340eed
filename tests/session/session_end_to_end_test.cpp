// The session interface end to end: the adapter, the RPC client and the TCP
// transport against the fake chain node on loopback, driven from this
// process and by the C example program. The node records every request; the
// submit-work payload it received is checked byte by byte against one built
// here from the template bytes it handed out.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "fake_chain_node.h"
#include "oracle.h"
#include "vek_chain_rpc_adapter.h"
#include "vek_rpc_client.h"
#include "vek_rpc_linux.h"
#include "vek_stratum.h"

// Stands up a fake node on a loopback port and stacks transport, RPC client, adapter and chain
// operations on top of it, so one session call travels down to a real TCP request. Each test
// compares the status that comes back up with the request the node recorded. In-process tests call
// the session directly and share one global job, which the fixture clears. The remaining tests
// start the example program as a child process and judge it by exit status, captured output and
// the node's records. Both kinds check submitted payloads against the same independently built
// bytes.
void run_on_large_stack(const std::function<void()> &body);  // large_stack.cpp

namespace {

using namespace std::chrono_literals;
using vek_test::bytes;
using vek_test::fake_chain_node;
using vek_test::fake_reply;
using vek_test::same_bytes;

constexpr uint16_t kTemplateMethod = vek_test::k_method_template;
constexpr uint16_t kSubmitWorkMethod = vek_test::k_method_submit_work;
// With this length the submit-work payload is 137 + 1200 = 1337 bytes, so the nonce at bytes 289
// to 296 lies well inside the block.
constexpr uint32_t kBlockLength = 1200;
constexpr auto kWait = 10s;

// "vek0_" and 63 characters, the zero at byte 68.
const std::array<uint8_t, 69> kIdentity = [] {
    // Zero-filled first, so byte 68 stays zero after the copy of 68 characters below.
    std::array<uint8_t, 69> identity{};
    const char text[] = "vek0_end-to-end-miner-0123456789abcdef0123456789abcdef0123456789abcd";
    static_assert(sizeof text - 1 == 68);
    std::memcpy(identity.data(), text, 68);
    return identity;
}();

// What the example program registers: its name, then hex digits by position.
const char kExampleIdentity[] =
    "vek0_session-example-56789abcdef0123456789abcdef0123456789abcdef0123";
// The size counts the literal's terminating zero, so the array can be read as the full 69 identity
// bytes that expected_work copies.
static_assert(sizeof kExampleIdentity == 69);

bytes node_template() {
    return vek_test::make_template(vek_test::fill_id(0x1B), vek_test::fill_id(0x2C), kBlockLength,
                                   vek_test::fill_id(0x3D), 0x0F0E0D0C0B0A0908, 0x7766554433221100,
                                   0xB7);
}

// The submit-work payload for a template, an identity and a nonce, built at
// literal offsets: the template header (base_id, job_id, block_length),
// the identity, the block, and the nonce at payload offset 289.
bytes expected_work(const bytes &tmpl, const uint8_t *identity, uint64_t nonce) {
    // The template must hold at least its 68 header bytes, or the unsigned subtraction wraps; the
    // nonce write needs 228 or more. For the 1268-byte template here the result is 137 + 1200
    // bytes.
    bytes p(137 + (tmpl.size() - 68));
    std::memcpy(&p[0], tmpl.data(), 68);
    std::memcpy(&p[68], identity, 69);
    std::memcpy(&p[137], tmpl.data() + 68, tmpl.size() - 68);
    // Overwrites eight bytes of the block just copied, so it has to come after that copy. Payload
    // offset 289 is block offset 152, or template offset 220, directly behind the 32-byte target
    // that the refresh test reads at 188.
    vek_test::write_be(&p[289], nonce, 8);
    return p;
}

// Kept out of the test's stack frame because of its size. It outlives a single test, so SetUp
// clears it.
vek_stratum_job g_job;  // just over 1 MiB

// The fixture is built anew for each test, so connection numbers, request records and the
// session's nonce count start over, while cases looped inside one test share them. Setup runs
// bottom up: the node must be listening before its port is known, and each layer is handed the
// address of the one beneath it.
class EndToEnd : public ::testing::Test {
   protected:
    void SetUp() override {
        // Port 0 lets the system choose a free port, which is why later code asks the node for it.
        // A failure here keeps the test body from running.
        ASSERT_TRUE(node.start("127.0.0.1", 0));
        node.set_default_reply(kTemplateMethod, fake_reply::ok(tmpl));
        // The accepted answer is 80 bytes long; the answer table below shows that 79 bytes turn
        // into status 5.
        node.set_default_reply(kSubmitWorkMethod, fake_reply::ok(bytes(80, 0x5E)));
        std::memset(&g_job, 0, sizeof g_job);
        vek_rpc_linux_init(&transport, "127.0.0.1", node.port());
        vek_rpc_client_init(&rpc, &transport, vek_rpc_linux_exchange);
        vek_chain_rpc_adapter_init(&adapter, &rpc);
        vek_chain_rpc_adapter_bind(&adapter, &ops);
        vek_stratum_session_init(&session, nullptr);
    }

    void TearDown() override {
        // The client side is closed while the node still runs. In the unreachable-node test the
        // stop below is the node's second.
        vek_rpc_linux_close(&transport);
        node.stop();
    }

    // Subscribes before registering, the order the example program reports too. Tests call this
    // before they submit.
    void ready_session() {
        ASSERT_EQ(vek_stratum_subscribe(&session, 1), 0);
        ASSERT_EQ(vek_stratum_register_identity(&session, kIdentity.data()), 0);
    }

    const bytes tmpl = node_template();
    fake_chain_node node;
    vek_rpc_linux transport{};
    vek_rpc_client rpc{};
    vek_chain_rpc_adapter adapter{};
    vek_chain_ops ops{};
    vek_stratum_session session{};
};

TEST_F(EndToEnd, SessionRefreshesAndSubmitsThroughTheAdapter) {
    ready_session();
    // Neither start value is a status the tests expect, so a call that never stored its result
    // shows up as a mismatch.
    int32_t refreshed = -100;
    int32_t submitted = -100;
    // Capturing by reference is sound because the helper returns only after the body has finished,
    // and aborts otherwise. The checks stay outside the lambda, since a fatal assertion inside
    // would leave the lambda and not the test.
    run_on_large_stack([&] {
        refreshed = vek_stratum_job_refresh(&g_job, &ops);
        submitted = vek_stratum_submit(&session, &g_job, 0x0123456789ABCDEF, &ops);
    });
    ASSERT_EQ(refreshed, 0);
    EXPECT_EQ(submitted, 0);

    // The job as the template holds it.
    EXPECT_EQ(g_job.block_length, kBlockLength);
    EXPECT_EQ(g_job.header_value, 0x7766554433221100u);
    EXPECT_EQ(0, std::memcmp(g_job.base_id, tmpl.data(), 32));
    EXPECT_EQ(0, std::memcmp(g_job.job_id, tmpl.data() + 32, 32));
    // The target is part of the block: template offset 188 is 68 header bytes plus block offset
    // 120.
    EXPECT_EQ(0, std::memcmp(g_job.chain_target, tmpl.data() + 188, 32));
    EXPECT_EQ(0, std::memcmp(g_job.block, tmpl.data() + 68, kBlockLength));

    // Refresh: tip and template; submit: tip and submit-work; one connection.
    ASSERT_TRUE(node.wait_for_requests(kSubmitWorkMethod, 1, kWait));
    std::vector<vek_test::recorded_request> seen = node.requests();
    ASSERT_EQ(seen.size(), 4u);
    // Asking for the tip uses the template method as well, so refresh accounts for two such
    // requests and submit for one more ahead of the work itself.
    const uint16_t methods[] = {kTemplateMethod, kTemplateMethod, kTemplateMethod,
                                kSubmitWorkMethod};
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].method, methods[i]) << "request " << i;
        // Request ids count from 1 across both session calls, so the submit-work request carries
        // id 4.
        EXPECT_EQ(seen[i].request_id, i + 1) << "request " << i;
        EXPECT_EQ(seen[i].connection, 0u) << "request " << i;
    }
    EXPECT_TRUE(
        same_bytes(seen[3].payload, expected_work(tmpl, kIdentity.data(), 0x0123456789ABCDEF)));
}

// The node's answer to the block, through the client's status, the adapter's
// table and the session's pass-through rule.
TEST_F(EndToEnd, NodeAnswersToTheBlockReachTheSessionCaller) {
    struct answer_case {
        const char *name;
        fake_reply reply;
        int32_t status;
    };
    // Node and session numbers overlap with different meanings: node status 7 comes back as 9,
    // while node status 10 comes back as 7. Other refusals, and a reply of the wrong length,
    // collapse into 5.
    const answer_case cases[] = {
        {"taken", fake_reply::ok(bytes(80)), 0},
        {"stale", fake_reply::status(10), 7},
        {"above target", fake_reply::status(7), 9},
        {"unavailable", fake_reply::status(5), 5},
        {"capacity", fake_reply::status(9), 5},
        {"node status 2", fake_reply::status(2), 5},
        {"reply of 79 bytes", fake_reply::ok(bytes(79)), 5},
    };
    ready_session();
    int32_t refreshed = -100;
    // One refresh serves all the cases, so a refused submit must leave the job usable for the next
    // one.
    run_on_large_stack([&] { refreshed = vek_stratum_job_refresh(&g_job, &ops); });
    ASSERT_EQ(refreshed, 0);

    // Nonces run from 500 to 506. A new one per case means the last recorded payload can match
    // only if this case's submit reached the node.
    uint64_t nonce = 500;
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        node.push_reply(kSubmitWorkMethod, c.reply);
        int32_t submitted = -100;
        run_on_large_stack([&] { submitted = vek_stratum_submit(&session, &g_job, nonce, &ops); });
        EXPECT_EQ(submitted, c.status);
        std::vector<vek_test::recorded_request> work = node.requests(kSubmitWorkMethod);
        ASSERT_FALSE(work.empty());
        EXPECT_TRUE(same_bytes(work.back().payload, expected_work(tmpl, kIdentity.data(), nonce)));
        nonce++;
    }
    // Refused submits count too: seven cases, of which one is taken, leave the count at seven.
    EXPECT_EQ(session.nonce_count, std::size(cases));
}

TEST_F(EndToEnd, UnreachableNodeIsAChainError) {
    ready_session();
    node.stop();  // nothing listens on the port any more
    int32_t refreshed = -100;
    run_on_large_stack([&] { refreshed = vek_stratum_job_refresh(&g_job, &ops); });
    EXPECT_EQ(refreshed, 5);
    // SetUp cleared the job, so this checks that a failed refresh does not mark it valid.
    EXPECT_EQ(g_job.valid, 0u);
}

// ---------------------------------------------------------------------------
// The C example program.
// ---------------------------------------------------------------------------

struct example_run {
    int exit_status = -1;  // -1: did not start or end in time; 128 + n: signal n
    std::string out;
    std::string err;
};

// Creates the file and returns its path with the descriptor closed, because the child's output is
// directed there by path. An empty string means creation failed.
std::string scratch_file() {
    char path[] = "/tmp/vek-session-example-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return {};
    close(fd);
    return path;
}

// Reads raw bytes through stream buffer iterators, which keep whitespace and newlines, so callers
// can match whole output lines. A file that cannot be opened yields an empty string.
std::string slurp_and_remove(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return text;
}

// Runs the example with args, standard output and error into scratch files,
// and waits for it to end, at most timeout (then it is killed and the test
// fails).
example_run run_example(const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    example_run run;
    std::string out_path = scratch_file();
    std::string err_path = scratch_file();
    if (out_path.empty() || err_path.empty()) {
        ADD_FAILURE() << "no scratch file";
        return run;
    }
    // By convention the program's own path is argument zero; the caller's arguments follow it.
    std::vector<std::string> argv{VEK_SESSION_EXAMPLE};
    argv.insert(argv.end(), args.begin(), args.end());
    vek_test::ChildProcess example("the session example", 10ms);
    if (::testing::AssertionResult started =
            example.start(VEK_SESSION_EXAMPLE, argv, out_path, err_path, true);
        !started) {
        // A failed start is recorded without ending the test. The exit status stays -1, and the
        // scratch files are still read and removed below.
        ADD_FAILURE() << started.message();
    } else {
        run.exit_status = example.wait_exit(timeout, [] { return std::string(); });
    }
    run.out = slurp_and_remove(out_path);
    run.err = slurp_and_remove(err_path);
    return run;
}

// The exit status follows the submit result: 0 when the work is taken, 1 when the node refuses it.
// Cases without an answer of their own rely on the default reply from SetUp.
TEST_F(EndToEnd, ExampleProgramSubmitsOneNonce) {
    struct example_case {
        const char *name;
        std::vector<std::string> nonce_args;
        uint64_t nonce;
        std::optional<fake_reply> answer;
        int exit_status;
        std::string submit_line;
    };
    const example_case cases[] = {
        {"decimal nonce, taken", {"12345"}, 12345, std::nullopt, 0, "submit 0\n"},
        {"hexadecimal nonce, taken",
         {"0xFEDCBA9876543210"},
         0xFEDCBA9876543210,
         std::nullopt,
         0,
         "submit 0\n"},
        {"default nonce, taken", {}, 1, std::nullopt, 0, "submit 0\n"},
        {"stale", {"77"}, 77, fake_reply::status(10), 1, "submit 7\n"},
        {"above target", {"78"}, 78, fake_reply::status(7), 1, "submit 9\n"},
    };
    for (const example_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The node's records pile up over the cases, so the count is taken before the run and must
        // then grow by exactly one.
        size_t before = node.request_count(kSubmitWorkMethod);
        if (c.answer) node.push_reply(kSubmitWorkMethod, *c.answer);
        std::vector<std::string> args = {"127.0.0.1", std::to_string(node.port())};
        args.insert(args.end(), c.nonce_args.begin(), c.nonce_args.end());

        example_run run = run_example(args, 30s);
        EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
        EXPECT_EQ(run.err, "");  // no sanitizer report either
        EXPECT_NE(run.out.find("subscribe 0\nregister 0\nrefresh 0\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(c.submit_line), std::string::npos) << run.out;

        ASSERT_EQ(node.request_count(kSubmitWorkMethod), before + 1);
        std::vector<vek_test::recorded_request> work = node.requests(kSubmitWorkMethod);
        EXPECT_TRUE(same_bytes(
            work.back().payload,
            expected_work(tmpl, reinterpret_cast<const uint8_t *>(kExampleIdentity), c.nonce)));
    }
}

TEST_F(EndToEnd, ExampleProgramRefusesBadArgumentsWithoutContactingTheNode) {
    // Several cases sit just past a limit: 65536 is one more than the largest 16-bit port, and
    // 18446744073709551616 is 2^64, one more than a 64-bit nonce can hold. Others have trailing
    // characters, a minus sign, or too few or too many arguments.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"127.0.0.1"},
        {"127.0.0.1", "0"},
        {"127.0.0.1", "65536"},
        {"127.0.0.1", "-1"},
        {"127.0.0.1", "18444x"},
        {"127.0.0.1", "18444", "-5"},
        {"127.0.0.1", "18444", "18446744073709551616"},
        {"127.0.0.1", "18444", "1", "extra"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string joined;
        for (const std::string &a : args) joined += "[" + a + "]";
        SCOPED_TRACE(joined);
        example_run run = run_example(args, 30s);
        // Status 2 sets a usage error apart from the 1 that a refused refresh or submit gives.
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_NE(run.err.find("usage:"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(node.connection_count(), 0u);
}

TEST_F(EndToEnd, ExampleProgramFailsWhenTheNodeRefusesTheTemplate) {
    // Replaces the good template from SetUp, so the refresh fails although the node is reachable.
    node.set_default_reply(kTemplateMethod, fake_reply::status(5));
    example_run run = run_example({"127.0.0.1", std::to_string(node.port())}, 30s);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.out.find("refresh 5\n"), std::string::npos) << run.out;
    // The program has to stop after the failed refresh, so no submit line may be printed, not even
    // one reporting an error.
    EXPECT_EQ(run.out.find("submit"), std::string::npos) << run.out;
    EXPECT_EQ(node.request_count(kSubmitWorkMethod), 0u);
}

}  // namespace
