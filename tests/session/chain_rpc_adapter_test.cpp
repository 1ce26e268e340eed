// The chain RPC adapter over the real RPC client and a scripted exchange
// function. Every response frame and every expected request payload is built
// here by hand at literal offsets.
//
// Response frame:  0 "VEKC" | 4 version 2 | 6 kind 2 | 8 method | 10 status
//                  12 request id | 20 payload length | 24 payload
// Template:        0 base_id | 32 job_id | 64 block_length | 68 block
//                  (block 0 "VEKB", 4 version 3, 72 header_value,
//                  120 chain target, 152 nonce)
// Submit-work:     0 base_id | 32 job_id | 64 block_length | 68 identity(69)
//                  137 block, the nonce at 289
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "fake_chain_node.h"
#include "oracle.h"
#include "vek_chain_rpc_adapter.h"
#include "vek_rpc_client.h"
#include "vek_stratum.h"

// The operations below run through this and their results are read from captured references as
// soon as it returns, so it has to finish body before returning.
void run_on_large_stack(const std::function<void()> &body);  // large_stack.cpp

namespace {

using vek_test::bytes;
using vek_test::id32;
using vek_test::same_bytes;

constexpr uint16_t kTemplateMethod = vek_test::k_method_template;
constexpr uint16_t kSubmitWorkMethod = vek_test::k_method_submit_work;

// Writes the low width bytes of value, most significant first: 300 at width 4 becomes 00 00 01 2C.
// Bits above the width are dropped silently, and width may not exceed 8, or the shift would reach
// 64 bits.
void put_be(uint8_t *p, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) p[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

// Reads back what put_be wrote, shifting the earlier bytes up as each new one arrives. Past a
// width of 8 the first bytes would fall off the top.
uint64_t get_be(const uint8_t *p, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) value = (value << 8) | p[i];
    return value;
}

// The caller keeps offset + 32 within b; nothing here checks it.
id32 id_at(const bytes &b, size_t offset) {
    id32 id;
    std::memcpy(id.data(), b.data() + offset, 32);
    return id;
}

// A mining template: every id, target and block byte distinct from its
// neighbours, so a field read from the wrong offset shows.
constexpr uint64_t kHeaderValue = 0x8877665544332211;
// The template operation has no output for this nonce. Its value matters to the submit test, which
// plants it in a block and expects the adapter to replace it.
constexpr uint64_t kTemplateNonce = 0xDEADBEEFCAFEF00D;

// Builds a template whose length field agrees with its size; tests that want a mismatch overwrite
// bytes 64 to 67 afterwards. The seed shifts the base id alone, so seeds 0 and 1 give templates
// that differ only in their tip (first byte 0x10 against 0x11).
bytes hand_template(uint32_t block_length, uint8_t seed = 0) {
    bytes t(68 + block_length);
    for (size_t i = 0; i < 32; i++) t[i] = static_cast<uint8_t>(0x10 + i + seed);
    for (size_t i = 0; i < 32; i++) t[32 + i] = static_cast<uint8_t>(0x40 + i);
    put_be(&t[64], block_length, 4);
    // The pattern goes in first and the named fields are laid over it. The nonce, the last of
    // them, ends at block byte 160, so block_length must be at least 160.
    for (size_t i = 0; i < block_length; i++) t[68 + i] = static_cast<uint8_t>(i * 7 + 3);
    std::memcpy(&t[68], "VEKB", 4);
    t[72] = 0x00;
    t[73] = 0x03;
    put_be(&t[68 + 72], kHeaderValue, 8);
    for (size_t i = 0; i < 32; i++) t[68 + 120 + i] = static_cast<uint8_t>(0x80 + i);
    put_be(&t[68 + 152], kTemplateNonce, 8);
    return t;
}

// The exchange function: records each request frame and answers from a
// script. Like the TCP transport, it refuses a response frame larger than
// the client's buffer. An unscripted request fails the exchange.
struct ScriptedExchange {
    // One scripted answer. A non-zero status is one the node reports in a frame that arrives;
    // deliver false means that no frame arrives at all, and then status and payload are not used.
    struct reply {
        bool deliver = true;  // false: the exchange fails
        uint16_t status = 0;
        bytes payload;
    };
    std::deque<reply> replies;
    std::vector<bytes> requests;

    // Replies are handed out in the order these three helpers queue them, one for each request, so
    // a test must queue as many as the operation under test will ask for.
    void ok(bytes payload) { replies.push_back({true, 0, std::move(payload)}); }
    void status(uint16_t code) { replies.push_back({true, code, {}}); }
    void fail() { replies.push_back({false, 0, {}}); }

    // Returns 1 with a whole frame in response, or 0 with a response length of 0. It has the
    // signature the RPC client calls, so the object itself arrives through the transport pointer
    // given to vek_rpc_client_init.
    static int exchange(void *transport, const uint8_t *request, size_t request_length,
                        uint8_t *response, size_t response_capacity, size_t *response_length) {
        auto *self = static_cast<ScriptedExchange *>(transport);
        *response_length = 0;
        // Recorded before anything can fail, so requests also counts exchanges that were refused
        // or had no script. That is what lets a test prove that nothing was sent.
        self->requests.emplace_back(request, request + request_length);
        // Below 24 bytes there is no whole header whose method and request id could be echoed.
        if (self->replies.empty() || request_length < 24) return 0;
        // The reply leaves the queue before its size is judged, so a refused one is used up and
        // cannot answer the next request.
        reply r = std::move(self->replies.front());
        self->replies.pop_front();
        size_t frame_length = 24 + r.payload.size();
        if (!r.deliver || frame_length > response_capacity) return 0;

        std::memcpy(response, "VEKC", 4);
        response[4] = 0x00;
        response[5] = 0x02;
        response[6] = 0x00;
        response[7] = 0x02;
        // Method and request id are copied from the request, so the response always matches it and
        // a script need not know which operation will consume its reply.
        response[8] = request[8];
        response[9] = request[9];
        put_be(response + 10, r.status, 2);
        std::memcpy(response + 12, request + 12, 8);
        put_be(response + 20, r.payload.size(), 4);
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (!r.payload.empty()) std::memcpy(response + 24, r.payload.data(), r.payload.size());
        *response_length = frame_length;
        return 1;
    }
};

uint16_t method_of(const bytes &request) {
    return static_cast<uint16_t>(get_be(&request[8], 2));
}

// Needs a recorded frame of at least 24 bytes; a request that is only a header gives an empty
// payload.
bytes payload_of(const bytes &request) {
    return bytes(request.begin() + 24, request.end());
}

// The outputs of the template operation, with sentinels so that writes show.
struct template_outputs {
    id32 base_id;
    id32 job_id;
    id32 chain_target;
    uint64_t header_value = 0x5555555555555555;
    // Neither zero nor a length used in these tests: a refused template operation must set it to
    // 0, and a start value of 0 would hide that it did not.
    uint64_t block_length = 12345;
    bytes block;

    // capacity sizes the real buffer. The capacity told to the adapter is a separate argument of
    // fetch(), so the two can differ.
    explicit template_outputs(size_t capacity) : block(capacity, 0xEE) {
        base_id.fill(0xEE);
        job_id.fill(0xEE);
        chain_target.fill(0xEE);
    }
    // True when a failed operation wrote none of its outputs. block_length is left out because
    // failures set it to 0, which the tests check on its own.
    bool untouched_but_length() const {
        id32 sentinel;
        sentinel.fill(0xEE);
        for (uint8_t b : block) {
            if (b != 0xEE) return false;
        }
        return base_id == sentinel && job_id == sentinel && chain_target == sentinel &&
               header_value == 0x5555555555555555;
    }
};

// "vek0_" and 63 characters, the zero at byte 68.
const std::array<uint8_t, 69> kIdentity = [] {
    // Zeroed first because the loop stops at byte 67, so byte 68 keeps the terminating zero. The
    // letters start with f at byte 5, since i rather than i - 5 picks them.
    std::array<uint8_t, 69> identity{};
    std::memcpy(identity.data(), "vek0_", 5);
    for (size_t i = 5; i < 68; i++) identity[i] = static_cast<uint8_t>('a' + i % 26);
    return identity;
}();

// Calls go from the ops table to the adapter, on to the RPC client and into node, which records
// the request and answers from its script. Google Test builds a new fixture for each test, so the
// script starts empty and request ids start again at 1.
class Adapter : public ::testing::Test {
   protected:
    void SetUp() override {
        // Wired from the transport upwards. The links are plain pointers between members of the
        // fixture, so they hold for as long as the test runs.
        vek_rpc_client_init(&rpc, &node, &ScriptedExchange::exchange);
        vek_chain_rpc_adapter_init(&adapter, &rpc);
        vek_chain_rpc_adapter_bind(&adapter, &ops);
    }

    int32_t tip(uint8_t *tip_id) {
        // -100 is a result no test expects, so an operation that was never run cannot pass for one
        // that was.
        int32_t result = -100;
        run_on_large_stack([&] { result = ops.tip(ops.context, tip_id); });
        return result;
    }

    // capacity may claim more than out.block holds, as long as the scripted block fits the real
    // buffer: with UINT64_MAX the adapter still copies just the block's own bytes.
    int32_t fetch(template_outputs &out, uint64_t capacity) {
        int32_t result = -100;
        run_on_large_stack([&] {
            result = ops.template_(ops.context, out.base_id.data(), out.job_id.data(),
                                   out.chain_target.data(), &out.header_value, out.block.data(),
                                   capacity, &out.block_length);
        });
        return result;
    }

    // block_length is passed on as given, even where it differs from block.size(), so that refused
    // lengths can be tried. The ids are fixed here and repeated in expected_work(); change both
    // together.
    int32_t submit(const bytes &block, uint64_t block_length, uint64_t nonce) {
        id32 base_id, job_id;
        for (size_t i = 0; i < 32; i++) {
            base_id[i] = static_cast<uint8_t>(0xA0 + i);
            job_id[i] = static_cast<uint8_t>(0x60 + i);
        }
        int32_t result = -100;
        run_on_large_stack([&] {
            result = ops.submit(ops.context, base_id.data(), job_id.data(), block.data(),
                                block_length, kIdentity.data(), nonce);
        });
        return result;
    }

    // The submit-work payload submit() above must produce.
    static bytes expected_work(const bytes &block, uint64_t nonce) {
        bytes p(137 + block.size());
        for (size_t i = 0; i < 32; i++) p[i] = static_cast<uint8_t>(0xA0 + i);
        for (size_t i = 0; i < 32; i++) p[32 + i] = static_cast<uint8_t>(0x60 + i);
        put_be(&p[64], block.size(), 4);
        std::memcpy(&p[68], kIdentity.data(), 69);
        std::memcpy(&p[137], block.data(), block.size());
        // Byte 289 is 137 + 152, the nonce inside the copied block. It has to be written after the
        // block, which would otherwise put the old nonce back.
        put_be(&p[289], nonce, 8);
        return p;
    }

    ScriptedExchange node;
    vek_rpc_client rpc{};
    vek_chain_rpc_adapter adapter{};
    vek_chain_ops ops{};
};

// ---------------------------------------------------------------------------
// Binding and arguments.
// ---------------------------------------------------------------------------

TEST_F(Adapter, BindPointsEveryOperationAtTheAdapter) {
    EXPECT_EQ(adapter.rpc, &rpc);
    EXPECT_EQ(ops.context, &adapter);
    EXPECT_NE(ops.tip, nullptr);
    EXPECT_NE(ops.template_, nullptr);
    EXPECT_NE(ops.submit, nullptr);

    vek_chain_rpc_adapter_bind(&adapter, nullptr);  // a null table: nothing to do
    vek_chain_rpc_adapter_init(nullptr, &rpc);      // a null adapter: nothing to do

    vek_chain_ops rebound{};
    vek_chain_rpc_adapter_bind(nullptr, &rebound);  // stored as it is
    EXPECT_EQ(rebound.context, nullptr);
    // The same three functions are bound whatever the adapter, so context is the one thing that
    // tells two tables apart.
    EXPECT_EQ(rebound.tip, ops.tip);
    EXPECT_EQ(rebound.template_, ops.template_);
    EXPECT_EQ(rebound.submit, ops.submit);
}

// Null rpc, null context: every operation answers 1 before any exchange.
TEST_F(Adapter, WithoutAClientEveryOperationIsABadArgument) {
    vek_chain_rpc_adapter empty{};
    vek_chain_rpc_adapter_init(&empty, nullptr);
    for (void *context : {static_cast<void *>(&empty), static_cast<void *>(nullptr)}) {
        SCOPED_TRACE(context == nullptr ? "null context" : "null rpc");
        ops.context = context;
        uint8_t tip_id[32];
        template_outputs out(1024);
        // 168 bytes is an acceptable block, so the 1 from submit can only come from the missing
        // client and not from the length.
        bytes block(168, 1);
        EXPECT_EQ(tip(tip_id), 1);
        EXPECT_EQ(fetch(out, out.block.size()), 1);
        EXPECT_EQ(out.block_length, 0u);
        EXPECT_TRUE(out.untouched_but_length());
        EXPECT_EQ(submit(block, block.size(), 1), 1);
    }
    EXPECT_TRUE(node.requests.empty());
}

// Each call has exactly one null and otherwise acceptable lengths, so a 1 points at that null. The
// 32-byte id is also passed as the 69-byte identity, so the submit calls rely on being refused
// before anything is copied.
TEST_F(Adapter, NullPointersAreBadArgumentsWithNothingSent) {
    uint8_t id[32] = {};
    uint64_t value = 0;
    uint64_t length = 777;
    bytes block(1024);
    int32_t results[11] = {};
    run_on_large_stack([&] {
        void *c = ops.context;
        results[0] = ops.tip(c, nullptr);
        results[1] = ops.template_(c, nullptr, id, id, &value, block.data(), 1024, &length);
        results[2] = ops.template_(c, id, nullptr, id, &value, block.data(), 1024, &length);
        results[3] = ops.template_(c, id, id, nullptr, &value, block.data(), 1024, &length);
        results[4] = ops.template_(c, id, id, id, nullptr, block.data(), 1024, &length);
        results[5] = ops.template_(c, id, id, id, &value, nullptr, 1024, &length);
        results[6] = ops.template_(c, id, id, id, &value, block.data(), 1024, nullptr);
        results[7] = ops.submit(c, nullptr, id, block.data(), 200, id, 1);
        results[8] = ops.submit(c, id, nullptr, block.data(), 200, id, 1);
        results[9] = ops.submit(c, id, id, nullptr, 200, id, 1);
        results[10] = ops.submit(c, id, id, block.data(), 200, nullptr, 1);
    });
    for (int32_t r : results) EXPECT_EQ(r, 1);
    EXPECT_EQ(length, 0u);  // zeroed before the checks
    EXPECT_TRUE(node.requests.empty());
}

// ---------------------------------------------------------------------------
// Status translation: every RPC status through every operation.
// ---------------------------------------------------------------------------

struct translation_case {
    const char *name;
    bool deliver;
    // Used only when deliver is true.
    uint16_t node_status;
    // What the adapter must answer. Node statuses 7, 9 and 10 keep a meaning of their own as 9, 10
    // and 7; the other rows end as 5.
    int32_t status;
};

// Node statuses 11 and 12 never reach the adapter as such: the client reads
// a status above 10 as a malformed response (1). A failed exchange is the
// client's own 11.
const translation_case kTranslations[] = {
    {"node 1", true, 1, 5},
    {"node 2", true, 2, 5},
    {"node 3", true, 3, 5},
    {"node 4", true, 4, 5},
    {"node 5", true, 5, 5},
    {"node 6", true, 6, 5},
    {"node 7", true, 7, 9},
    {"node 8", true, 8, 5},
    {"node 9", true, 9, 10},
    {"node 10", true, 10, 7},
    {"node 11", true, 11, 5},
    {"node 12", true, 12, 5},
    {"transport failure", false, 0, 5},
};

// Queues exactly one reply, to be used up by the single operation that follows it.
void script(ScriptedExchange &node, const translation_case &c) {
    if (c.deliver) {
        node.status(c.node_status);
    } else {
        node.fail();
    }
}

TEST_F(Adapter, TipTranslatesEveryRpcStatus) {
    for (const translation_case &c : kTranslations) {
        SCOPED_TRACE(c.name);
        script(node, c);
        uint8_t tip_id[32];
        std::memset(tip_id, 0xEE, 32);
        EXPECT_EQ(tip(tip_id), c.status);
        for (uint8_t b : tip_id) ASSERT_EQ(b, 0xEE);
    }
    // One request per row: a failed exchange or an error status is not retried. A retry would also
    // take the next row's reply and shift the results after it.
    EXPECT_EQ(node.requests.size(), std::size(kTranslations));
}

TEST_F(Adapter, TemplateTranslatesEveryRpcStatus) {
    for (const translation_case &c : kTranslations) {
        SCOPED_TRACE(c.name);
        script(node, c);
        // There is ample room, so the 10 for node status 9 is a translated status and not the
        // adapter's own capacity failure, which has the same number.
        template_outputs out(4096);
        EXPECT_EQ(fetch(out, out.block.size()), c.status);
        EXPECT_EQ(out.block_length, 0u);
        EXPECT_TRUE(out.untouched_but_length());
    }
    EXPECT_EQ(node.requests.size(), std::size(kTranslations));
}

TEST_F(Adapter, SubmitTranslatesEveryRpcStatus) {
    bytes block(200, 0x31);
    for (const translation_case &c : kTranslations) {
        SCOPED_TRACE(c.name);
        script(node, c);
        EXPECT_EQ(submit(block, block.size(), 99), c.status);
    }
    EXPECT_EQ(node.requests.size(), std::size(kTranslations));
}

// ---------------------------------------------------------------------------
// Tip and template.
// ---------------------------------------------------------------------------

TEST_F(Adapter, TipIsTheBaseIdOfAWholeTemplate) {
    // The seed makes the base id start at 0x15, so it shares no byte position with the unseeded
    // template's id.
    bytes t = hand_template(400, 0x05);
    node.ok(t);
    uint8_t tip_id[32];
    ASSERT_EQ(tip(tip_id), 0);
    EXPECT_EQ(0, std::memcmp(tip_id, t.data(), 32));

    // One empty template request, the client's first.
    ASSERT_EQ(node.requests.size(), 1u);
    const bytes &request = node.requests[0];
    ASSERT_EQ(request.size(), 24u);
    EXPECT_EQ(0, std::memcmp(request.data(), "VEKC", 4));
    EXPECT_EQ(get_be(&request[4], 2), 2u);
    // A request is kind 1; the scripted responses carry kind 2 in the same two bytes.
    EXPECT_EQ(get_be(&request[6], 2), 1u);
    EXPECT_EQ(method_of(request), kTemplateMethod);
    EXPECT_EQ(get_be(&request[12], 8), 1u);
    EXPECT_EQ(get_be(&request[20], 4), 0u);
}

TEST_F(Adapter, TemplateReportsEveryFieldFromItsOffset) {
    bytes t = hand_template(1000);
    node.ok(t);
    // Twice the block, so that bytes 1000 to 1999 can show a write past its end.
    template_outputs out(2000);
    ASSERT_EQ(fetch(out, out.block.size()), 0);
    EXPECT_EQ(out.base_id, id_at(t, 0));
    EXPECT_EQ(out.job_id, id_at(t, 32));
    // 188 is 68 + 120: the target is read from inside the block, not from the template's own
    // header.
    EXPECT_EQ(out.chain_target, id_at(t, 188));
    EXPECT_EQ(out.header_value, kHeaderValue);  // block offset 72
    EXPECT_EQ(out.block_length, 1000u);
    EXPECT_TRUE(same_bytes(bytes(out.block.begin(), out.block.begin() + 1000),
                           bytes(t.begin() + 68, t.end())));
    for (size_t i = 1000; i < out.block.size(); i++) ASSERT_EQ(out.block[i], 0xEE) << i;
    ASSERT_EQ(node.requests.size(), 1u);
    EXPECT_EQ(method_of(node.requests[0]), kTemplateMethod);
}

TEST_F(Adapter, SmallestTemplateHasA168ByteBlock) {
    bytes t = hand_template(168);
    ASSERT_EQ(t.size(), 236u);
    node.ok(t);
    // The capacity equals the block length exactly, which must be enough.
    template_outputs out(168);
    ASSERT_EQ(fetch(out, 168), 0);
    EXPECT_EQ(out.block_length, 168u);
    EXPECT_EQ(out.header_value, kHeaderValue);
    EXPECT_EQ(out.chain_target, id_at(t, 188));
    EXPECT_TRUE(same_bytes(out.block, bytes(t.begin() + 68, t.end())));
}

TEST_F(Adapter, BlockLongerThanTheCapacityIsACapacityFailure) {
    struct capacity_case {
        uint64_t capacity;
        int32_t status;
    };
    // 199 and 200 stand on either side of the 200-byte block. UINT64_MAX would expose a capacity
    // that is narrowed or added to before it is compared.
    for (const capacity_case &c :
         {capacity_case{10, 10}, capacity_case{0, 10}, capacity_case{199, 10},
          capacity_case{200, 0}, capacity_case{UINT64_MAX, 0}}) {
        SCOPED_TRACE("capacity " + std::to_string(c.capacity));
        node.ok(hand_template(200));
        template_outputs out(400);
        EXPECT_EQ(fetch(out, c.capacity), c.status);
        if (c.status != 0) {
            EXPECT_EQ(out.block_length, 0u);
            EXPECT_TRUE(out.untouched_but_length());
        } else {
            EXPECT_EQ(out.block_length, 200u);
        }
    }
}

// A template whose block could not be sent back in one submit-work payload
// (more than 1051880 bytes, though the template itself fits a frame) is as
// unusable as a malformed one: 2, with nothing written, however much room
// the caller gives. The largest block that can be submitted is handed out.
TEST_F(Adapter, TemplateWhoseBlockCannotBeSubmittedIsUnusable) {
    struct size_case {
        uint32_t block_length;
        int32_t status;
    };
    // Both limits come from a payload of 1052017 bytes. A template spends 68 of them before its
    // block, which leaves 1051949; submit-work spends 137, which leaves 1051880. The 69 bytes
    // between are the identity.
    for (const size_case &c :
         {size_case{1051880, 0}, size_case{1051881, 2}, size_case{1051949, 2}}) {
        SCOPED_TRACE("block length " + std::to_string(c.block_length));
        node.ok(hand_template(c.block_length));
        // Sized for the largest case, so a refusal cannot be put down to capacity, which would
        // answer 10.
        template_outputs out(1051949);
        EXPECT_EQ(fetch(out, out.block.size()), c.status);
        if (c.status != 0) {
            EXPECT_EQ(out.block_length, 0u);
            EXPECT_TRUE(out.untouched_but_length());
        } else {
            EXPECT_EQ(out.block_length, c.block_length);
        }
    }
}

// The adapter would answer 2 to such templates, but the client refuses them
// first as malformed (1), which the adapter translates to 5.
TEST_F(Adapter, MalformedTemplatesAreRefusedByTheClient) {
    struct malformed_case {
        const char *name;
        bytes reply;
    };
    // Starts as the smallest template of 236 bytes. Dropping one byte and announcing 167 keeps the
    // length field true, so only the minimum size is broken.
    bytes short_template = hand_template(168);
    short_template.pop_back();
    put_be(&short_template[64], 167, 4);  // consistent, but 235 bytes
    bytes field_high = hand_template(168);
    put_be(&field_high[64], 169, 4);
    bytes field_low = hand_template(300);
    put_be(&field_low[64], 299, 4);
    const malformed_case cases[] = {
        {"235 bytes", short_template},
        {"length field one too large", field_high},
        {"length field one too small", field_low},
    };
    for (const malformed_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is queued again for the second operation, since the first one uses it up.
        node.ok(c.reply);
        uint8_t tip_id[32];
        EXPECT_EQ(tip(tip_id), 5);
        node.ok(c.reply);
        template_outputs out(1024);
        EXPECT_EQ(fetch(out, out.block.size()), 5);
        EXPECT_EQ(out.block_length, 0u);
        EXPECT_TRUE(out.untouched_but_length());
    }
}

// ---------------------------------------------------------------------------
// Submit.
// ---------------------------------------------------------------------------

TEST_F(Adapter, SubmitWorkPayloadLayout) {
    for (uint32_t length : {168u, 169u, 5000u, 1051880u}) {
        SCOPED_TRACE("block length " + std::to_string(length));
        bytes block(length);
        for (size_t i = 0; i < length; i++) block[i] = static_cast<uint8_t>(i * 11 + 5);
        put_be(&block[152], kTemplateNonce, 8);  // the block's own nonce, to be replaced
        const uint64_t nonce = 0x0102030405060708;
        // The fixture outlives the round, so without this requests[0] would still be the frame of
        // the previous length.
        node.requests.clear();
        node.ok(bytes(80, 0x77));

        ASSERT_EQ(submit(block, length, nonce), 0);
        ASSERT_EQ(node.requests.size(), 1u);
        const bytes &request = node.requests[0];
        EXPECT_EQ(method_of(request), kSubmitWorkMethod);
        EXPECT_EQ(get_be(&request[20], 4), 137u + length);
        bytes payload = payload_of(request);
        EXPECT_EQ(payload.size(), 137u + length);
        // expected_work receives the block with its old nonce and overwrites it, so this
        // comparison fails both when the nonce is not replaced and when a neighbouring byte
        // changes.
        EXPECT_TRUE(same_bytes(payload, expected_work(block, nonce)));
        const uint8_t nonce_bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_EQ(0, std::memcmp(&payload[289], nonce_bytes, 8));
        // The largest length, 1051880, is 0x00100CE8, so the top byte of the big-endian field is 0
        // in these cases. A little-endian field would put a non-zero byte here.
        EXPECT_EQ(payload[64], 0);
    }
}

TEST_F(Adapter, SubmitPayloadSizesAtBothEnds) {
    for (uint32_t length : {168u, 1051880u}) {
        node.requests.clear();
        node.ok(bytes(80));
        ASSERT_EQ(submit(bytes(length, 0x42), length, 1), 0);
        ASSERT_EQ(node.requests.size(), 1u);
        // 24 header bytes and the payload: 137 + 168 = 305 at the small end, 137 + 1051880 =
        // 1052017 at the large one.
        EXPECT_EQ(node.requests[0].size(), 24u + (length == 168 ? 305u : 1052017u));
    }
}

TEST_F(Adapter, SubmitRefusesBlocksOutsideOneHeaderToOnePayload) {
    bytes block(1051882, 0x42);
    // 167 and 1051881 lie one outside the range. UINT64_MAX catches a check made on the sum: 137 +
    // UINT64_MAX wraps to 136, which looks small enough. The buffer covers the other lengths, but
    // that one must be refused before the block is read.
    for (uint64_t length : {uint64_t{0}, uint64_t{1}, uint64_t{167}, uint64_t{1051881},
                            uint64_t{1051882}, UINT64_MAX}) {
        SCOPED_TRACE("block length " + std::to_string(length));
        EXPECT_EQ(submit(block, length, 1), 1);
    }
    EXPECT_TRUE(node.requests.empty());
}

// The adapter would answer 2 to a reply that is not 80 bytes, but the client
// refuses it first: as malformed (1, becoming 5), or, when it is longer than
// the 80 bytes the adapter leaves room for, the exchange refuses the frame
// (11, becoming 5).
TEST_F(Adapter, SubmitReplyMustBe80Bytes) {
    struct reply_case {
        size_t size;
        int32_t status;
    };
    // The room is a frame of 24 + 80 = 104 bytes. A reply of 81 makes 105 and fails in the
    // exchange, while 79 arrives and is refused for its length.
    for (const reply_case &c : {reply_case{80, 0}, reply_case{0, 5}, reply_case{79, 5},
                                reply_case{81, 5}, reply_case{184, 5}}) {
        SCOPED_TRACE("reply of " + std::to_string(c.size) + " bytes");
        node.ok(bytes(c.size, 0x11));
        EXPECT_EQ(submit(bytes(168, 1), 168, 1), c.status);
    }
}

// ---------------------------------------------------------------------------
// The session over the adapter.
// ---------------------------------------------------------------------------

vek_stratum_job g_job;  // just over 1 MiB

TEST_F(Adapter, RefreshIsStaleWhenTheTipMovesBetweenItsTwoRequests) {
    std::memset(&g_job, 0, sizeof g_job);
    node.ok(hand_template(300, 0));
    // Only the base id differs from the first reply, so nothing but the moved tip can explain the
    // 7. The job was zeroed beforehand, and its zeros afterwards show that the fetched template
    // was not kept as valid work.
    node.ok(hand_template(300, 1));  // another base id
    int32_t result = -100;
    run_on_large_stack([&] { result = vek_stratum_job_refresh(&g_job, &ops); });
    EXPECT_EQ(result, 7);
    EXPECT_EQ(g_job.valid, 0u);
    EXPECT_EQ(g_job.block_length, 0u);
    ASSERT_EQ(node.requests.size(), 2u);
    EXPECT_EQ(method_of(node.requests[0]), kTemplateMethod);
    EXPECT_EQ(method_of(node.requests[1]), kTemplateMethod);
}

TEST_F(Adapter, RefreshOfABlockBeyondTheJobIsACapacityFailure) {
    std::memset(&g_job, 0, sizeof g_job);
    struct size_case {
        uint32_t block_length;
        int32_t status;
    };
    // The order matters: the job is not cleared between the cases, so the refused second block has
    // a good job to leave alone.
    for (const size_case &c : {size_case{1048576, 0}, size_case{1048577, 10}}) {
        SCOPED_TRACE("block length " + std::to_string(c.block_length));
        bytes t = hand_template(c.block_length);
        // Two copies, because a refresh makes two template requests and is stale unless both carry
        // the same base id.
        node.ok(t);
        node.ok(t);
        int32_t result = -100;
        run_on_large_stack([&] { result = vek_stratum_job_refresh(&g_job, &ops); });
        EXPECT_EQ(result, c.status);
        EXPECT_EQ(g_job.block_length, 1048576u);  // from the first, kept by the second
    }
}

TEST_F(Adapter, SessionSubmitMakesATemplateRequestThenASubmitWork) {
    std::memset(&g_job, 0, sizeof g_job);
    bytes t = hand_template(500);
    // These two answer the refresh. The third copy below answers the template request that submit
    // makes first, with the base id the job was built on, and the 80 bytes answer the submit-work
    // itself.
    node.ok(t);
    node.ok(t);
    vek_stratum_session session;
    vek_stratum_session_init(&session, nullptr);
    ASSERT_EQ(vek_stratum_subscribe(&session, 1), 0);
    ASSERT_EQ(vek_stratum_register_identity(&session, kIdentity.data()), 0);
    int32_t refreshed = -100;
    int32_t submitted = -100;
    node.ok(t);
    node.ok(bytes(80));
    run_on_large_stack([&] {
        refreshed = vek_stratum_job_refresh(&g_job, &ops);
        submitted = vek_stratum_submit(&session, &g_job, 0xABCDEF, &ops);
    });
    ASSERT_EQ(refreshed, 0);
    ASSERT_EQ(submitted, 0);
    ASSERT_EQ(node.requests.size(), 4u);
    const uint16_t methods[] = {kTemplateMethod, kTemplateMethod, kTemplateMethod,
                                kSubmitWorkMethod};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(method_of(node.requests[i]), methods[i]);
        // Ids run on across refresh and submit because both go through the same client.
        EXPECT_EQ(get_be(&node.requests[i][12], 8), i + 1);  // request ids 1 to 4
    }

    bytes expected(137 + 500);
    // The first 68 bytes of a template and of a submit-work payload have the same layout, so they
    // can be copied whole. From byte 68 on the identity pushes the block 69 bytes further back.
    std::memcpy(&expected[0], t.data(), 68);  // base_id, job_id, block_length
    std::memcpy(&expected[68], kIdentity.data(), 69);
    std::memcpy(&expected[137], t.data() + 68, 500);
    // Last, because the block copied above brings the template's own nonce to these bytes.
    put_be(&expected[289], 0xABCDEF, 8);
    EXPECT_TRUE(same_bytes(payload_of(node.requests[3]), expected));
}

}  // namespace
