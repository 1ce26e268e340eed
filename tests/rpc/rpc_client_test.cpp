// The chain RPC client against a scripted exchange function: request frames
// byte for byte, request ids, argument limits, and every response check with
// the status it yields. Frames are built by hand (fake_chain_node.h), never
// with the layout constants the client itself uses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fake_chain_node.h"
#include "vek_rpc_client.h"

namespace {

using vek_test::bytes;
using vek_test::fill_id;
using vek_test::frame_fields;
using vek_test::make_frame;
using vek_test::make_template;
using vek_test::read_be;
using vek_test::write_be;

constexpr uint16_t kInfo = vek_test::k_method_info;
constexpr uint16_t kTemplate = vek_test::k_method_template;
constexpr uint16_t kWork = vek_test::k_method_submit_work;
constexpr uint16_t kShare = vek_test::k_method_submit_share;
// Largest payload, and largest response capacity, that the client accepts. The frame layout test
// below pins its value, because an exchange room of 1052041 less the 24-byte header leaves
// 1052017.
constexpr size_t kLimit = vek_test::k_payload_limit;
// Fill for response buffers before a call. A byte that still holds it afterwards was not written,
// which is how the tests show that a failed call leaves the caller's buffer alone.
constexpr uint8_t kSentinel = 0xA5;

// The exchange function's side of a test: what the client handed over and
// what to give back. `answer` sees the request frame; an answer longer than
// the room the client gave is cut to that room but reported at full length,
// the way a faulty exchange function would.
struct scripted_exchange {
    // Left empty, it makes the exchange report failure just as `fail` does. It is given the
    // request so that an answer can echo the method and id the client really sent.
    std::function<bytes(const bytes &request)> answer;
    bool fail = false;
    // Frames are appended call after call, failed exchanges included, so a test that counts them
    // either clears the vector first or counts from the start of the test.
    std::vector<bytes> requests;
    std::vector<size_t> capacities;
};

// Plain function with the signature the client calls. It returns 0 for a failed exchange, leaving
// the response and its length unwritten, and 1 once both are filled in.
int exchange_thunk(void *context, const uint8_t *request, size_t request_length, uint8_t *response,
                   size_t capacity, size_t *response_length) {
    // The context is the pointer handed to vek_rpc_client_init, so it must be a live
    // scripted_exchange for as long as the client is used.
    auto *s = static_cast<scripted_exchange *>(context);
    // Recorded before the failure check, so a request whose exchange then fails still shows up as
    // sent.
    s->requests.emplace_back(request, request + request_length);
    s->capacities.push_back(capacity);
    if (s->fail || !s->answer) return 0;
    bytes a = s->answer(s->requests.back());
    // The copy stops at the client's room while the full size is reported below. With room for 208
    // bytes and an answer of 209, 208 bytes are written and 209 are claimed, so the client has to
    // compare the two itself.
    std::copy(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), capacity)),
              response);
    *response_length = a.size();
    return 1;
}

// A response to `request` with the given status and payload; `edit` may
// change any field before the frame is built.
bytes answer_to(const bytes &request, uint16_t status, const bytes &payload,
                const std::function<void(frame_fields &)> &edit = {}) {
    frame_fields f;
    // Method and id are taken from the request at offsets 8 and 12, so an unedited answer matches
    // whatever id the client has reached. Tests can therefore share one client over many calls.
    f.method = static_cast<uint16_t>(read_be(&request[8], 2));
    f.request_id = read_be(&request[12], 8);
    f.status = status;
    f.payload = payload;
    // Runs last, so an edit overrides the echoed values. The test for emptiness is needed because
    // calling an empty std::function throws.
    if (edit) edit(f);
    return make_frame(f);
}

// A template the client accepts by default: 68 bytes come before the block, so the default block
// length of 168 gives 236 bytes in total. The big-endian block length sits at offset 64 and the
// block starts at offset 68.
bytes good_template(uint32_t block_length = 168) {
    return make_template(fill_id(0x11), fill_id(0x22), block_length, fill_id(0x33), 7, 9, 0x44);
}

// 277 is the one share size the client sends; 276 and 278 are refused further down. Byte i holds i
// modulo 256, so a shifted or reordered copy in the request frame would not compare equal.
bytes share_payload() {
    bytes p(277);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
    return p;
}

bytes work_payload(size_t length) {
    return bytes(length, 0x5C);
}

// Each test gets a fresh fixture, so its script is empty and its client's request ids start at 1.
// The client is bound to the address of `script`; tests may replace the contents of that member,
// and the binding stays valid.
class RpcClient : public ::testing::Test {
   protected:
    void SetUp() override { vek_rpc_client_init(&client, &script, exchange_thunk); }

    // Calls the client operation for `method` with a sentinel-filled buffer.
    unsigned run(uint16_t method, size_t capacity, bytes &buffer, size_t &length) {
        buffer.assign(capacity, kSentinel);
        // An arbitrary non-zero value, so that a later check for 0 proves the client cleared the
        // length rather than left it alone.
        length = 12345;
        switch (method) {
            case kInfo:
                return vek_rpc_client_info(&client, buffer.data(), capacity, &length);
            case kTemplate:
                return vek_rpc_client_mining_template(&client, buffer.data(), capacity, &length);
            case kWork: {
                // 137 bytes is the shortest work payload the client sends; 136 is refused in the
                // limits test.
                bytes p = work_payload(137);
                return vek_rpc_client_submit_work(&client, p.data(), p.size(), buffer.data(),
                                                  capacity, &length);
            }
            case kShare: {
                bytes p = share_payload();
                // Share submission takes no capacity and writes a 32-byte id, so the `capacity`
                // argument is set aside and the buffer is always 32 bytes here.
                buffer.assign(32, kSentinel);
                unsigned s =
                    vek_rpc_client_submit_share(&client, p.data(), p.size(), buffer.data());
                // This operation reports no length, so one is derived from the status to let
                // callers treat all four methods alike.
                length = s == 0 ? 32 : 0;
                return s;
            }
        }
        ADD_FAILURE() << "no operation for method " << method;
        // No test expects 99, so an unknown method cannot pass for a client status.
        return 99;
    }

    scripted_exchange script;
    vek_rpc_client client{};
};

// ---------------------------------------------------------------------------
// Response checks.

struct response_case {
    const char *name;
    uint16_t method;
    size_t capacity;
    // Must depend on nothing but the request. The table test calls it a second time with the
    // recorded request to work out which payload should have arrived.
    std::function<bytes(const bytes &request)> answer;
    unsigned expected;
};

bytes with(const bytes &request, uint16_t status, const bytes &payload,
           std::function<void(frame_fields &)> edit = {}) {
    return answer_to(request, status, payload, edit);
}

std::vector<response_case> response_cases() {
    // Payloads one byte either side of the 184 that an info reply must have. The lambdas below
    // capture them by value because they run after this function has returned and these locals are
    // gone.
    bytes info184(184, 0x01), info183(183, 0x01), info185(185, 0x01);
    std::vector<response_case> cases = {
        {"info 184 bytes", kInfo, 1000, [=](const bytes &r) { return with(r, 0, info184); }, 0},
        {"info 183 bytes", kInfo, 1000, [=](const bytes &r) { return with(r, 0, info183); }, 1},
        {"info 185 bytes", kInfo, 1000, [=](const bytes &r) { return with(r, 0, info185); }, 1},
        {"work reply 80 bytes", kWork, 100, [](const bytes &r) { return with(r, 0, bytes(80, 2)); },
         0},
        {"work reply 79 bytes", kWork, 100, [](const bytes &r) { return with(r, 0, bytes(79, 2)); },
         1},
        {"work reply 81 bytes", kWork, 100, [](const bytes &r) { return with(r, 0, bytes(81, 2)); },
         1},
        {"share reply 32 bytes", kShare, 32,
         [](const bytes &r) { return with(r, 0, bytes(32, 3)); }, 0},
        {"share reply 31 bytes", kShare, 32,
         [](const bytes &r) { return with(r, 0, bytes(31, 3)); }, 1},
        {"share reply empty", kShare, 32, [](const bytes &r) { return with(r, 0, {}); }, 1},

        // Frame header checks, in the order the client makes them.
        {"23 bytes received", kInfo, 1000,
         [=](const bytes &r) {
             // One byte less than the 24-byte header, so there is no complete header to check.
             bytes a = with(r, 0, info184);
             a.resize(23);
             return a;
         },
         1},
        {"more received than the room given", kInfo, 184,
         [=](const bytes &r) { return with(r, 0, info185); }, 1},
        {"magic VEKD", kInfo, 1000,
         [=](const bytes &r) {
             return with(r, 0, info184, [](frame_fields &f) { f.magic = {'V', 'E', 'K', 'D'}; });
         },
         1},
        {"magic vekc", kInfo, 1000,
         [=](const bytes &r) {
             return with(r, 0, info184, [](frame_fields &f) { f.magic = {'v', 'e', 'k', 'c'}; });
         },
         1},
        {"version 1", kInfo, 1000,
         [=](const bytes &r) {
             return with(r, 0, info184, [](frame_fields &f) { f.version = 1; });
         },
         1},
        {"version 3", kTemplate, 1000,
         [](const bytes &r) {
             return with(r, 0, good_template(), [](frame_fields &f) { f.version = 3; });
         },
         1},
        {"kind 1", kInfo, 1000,
         [=](const bytes &r) { return with(r, 0, info184, [](frame_fields &f) { f.kind = 1; }); },
         1},
        {"kind 3", kShare, 32,
         [](const bytes &r) {
             return with(r, 0, bytes(32, 3), [](frame_fields &f) { f.kind = 3; });
         },
         1},
        {"method of another request", kTemplate, 1000,
         [](const bytes &r) {
             return with(r, 0, good_template(), [](frame_fields &f) { f.method = 0x0001; });
         },
         1},
        {"request id plus one", kTemplate, 1000,
         [](const bytes &r) {
             return with(r, 0, good_template(), [](frame_fields &f) { ++*f.request_id; });
         },
         1},
        {"request id 0", kShare, 32,
         [](const bytes &r) {
             return with(r, 0, bytes(32, 3), [](frame_fields &f) { f.request_id = 0; });
         },
         1},
        {"length field one short", kInfo, 1000,
         [=](const bytes &r) {
             return with(r, 0, info184, [](frame_fields &f) { f.length_field = 183; });
         },
         1},
        {"length field one long", kInfo, 1000,
         [=](const bytes &r) {
             return with(r, 0, info184, [](frame_fields &f) { f.length_field = 185; });
         },
         1},
        {"length field with a high byte", kInfo, 1000,
         [=](const bytes &r) {
             // The low three bytes still say 184, the true payload size, so a client that ignored
             // the top byte of the length field would wrongly accept this frame.
             return with(r, 0, info184, [](frame_fields &f) { f.length_field = 0x01000000 + 184; });
         },
         1},
        // A header fault outranks the status it carries.
        {"status 5 with the wrong id", kTemplate, 1000,
         [](const bytes &r) {
             // With a matching id this answer would yield 5, as the bare status rows show. The
             // mismatch must turn it into 1, since a status from a reply to some other request
             // means nothing to this caller.
             return with(r, 5, {}, [](frame_fields &f) { f.request_id = *f.request_id + 7; });
         },
         1},

        // Statuses.
        {"status 5 with a 1-byte payload", kTemplate, 1000,
         [](const bytes &r) { return with(r, 5, bytes(1, 0)); }, 1},
        {"status 9 with a payload", kInfo, 1000,
         [=](const bytes &r) { return with(r, 9, info184); }, 1},
        {"status 11 from the node", kTemplate, 1000, [](const bytes &r) { return with(r, 11, {}); },
         1},
        {"status 12 from the node", kTemplate, 1000, [](const bytes &r) { return with(r, 12, {}); },
         1},
        {"status 65535 from the node", kShare, 32,
         [](const bytes &r) { return with(r, 0xFFFF, {}); }, 1},

        // Templates.
        {"template of 236 bytes", kTemplate, 1000,
         [](const bytes &r) { return with(r, 0, good_template(168)); }, 0},
        {"template with a body", kTemplate, 1000,
         [](const bytes &r) { return with(r, 0, good_template(500)); }, 0},
        {"template of 235 bytes", kTemplate, 1000,
         [](const bytes &r) { return with(r, 0, good_template(167)); }, 1},
        {"template block_length one too large", kTemplate, 1000,
         [](const bytes &r) {
             // The field claims 169 bytes while 168 follow it. Frame length and header agree with
             // each other here, so just the comparison inside the template can catch this.
             bytes t = good_template(168);
             write_be(&t[64], 169, 4);
             return with(r, 0, t);
         },
         1},
        {"template block_length one too small", kTemplate, 1000,
         [](const bytes &r) {
             // The opposite mismatch: 167 claimed with 168 present, leaving one byte that the
             // field does not account for.
             bytes t = good_template(168);
             write_be(&t[64], 167, 4);
             return with(r, 0, t);
         },
         1},
        {"template block magic VEKA", kTemplate, 1000,
         [](const bytes &r) {
             bytes t = good_template(168);
             // Changes the fourth byte of the block's own magic, which is separate from the
             // frame's magic and is checked as well.
             t[68 + 3] = 'A';
             return with(r, 0, t);
         },
         1},
        {"template block version 2", kTemplate, 1000,
         [](const bytes &r) {
             bytes t = good_template(168);
             // The block version is two bytes right after the block magic. Versions 2 and 4 are
             // both refused while the unedited template passes, so the client wants one exact
             // version and not a range.
             write_be(&t[68 + 4], 2, 2);
             return with(r, 0, t);
         },
         1},
        {"template block version 4", kTemplate, 1000,
         [](const bytes &r) {
             bytes t = good_template(168);
             write_be(&t[68 + 4], 4, 2);
             return with(r, 0, t);
         },
         1},
        {"template block version 0x0103", kTemplate, 1000,
         [](const bytes &r) {
             bytes t = good_template(168);
             // The low byte is 3, but the whole field is 259. A client that looked at the low byte
             // alone would let this through.
             write_be(&t[68 + 4], 0x0103, 2);
             return with(r, 0, t);
         },
         1},
    };
    // Every node status from 1 to 10 with an empty payload reaches the caller.
    for (uint16_t s = 1; s <= 10; ++s) {
        // `s` is captured by value so that each row keeps its own status after the loop moves on,
        // and the same number is what the caller must get back.
        cases.push_back({"bare node status", kTemplate, 1000,
                         [s](const bytes &r) { return with(r, s, {}); }, s});
    }
    return cases;
}

TEST_F(RpcClient, EachResponseGetsItsStatusAndOnlySuccessTouchesTheBuffer) {
    for (const response_case &c : response_cases()) {
        SCOPED_TRACE(std::string(c.name) + ", expected status " + std::to_string(c.expected));
        // Drops the requests of the previous row. The client is not initialised again, so its ids
        // keep rising from row to row; the answers echo them and stay valid.
        script = {};
        script.answer = c.answer;
        bytes buffer;
        size_t length = 0;
        unsigned status = run(c.method, c.capacity, buffer, length);
        EXPECT_EQ(status, c.expected);
        // Exactly one exchange shows that the status came from judging the response and not from a
        // refusal of the arguments, which would also give 1.
        ASSERT_EQ(script.requests.size(), 1u);
        if (status == 0) {
            // Rebuilds the frame the node sent from the recorded request, since the script does
            // not keep its answers. Everything after the first 24 bytes is the payload the caller
            // should hold.
            bytes answer = c.answer(script.requests.back());
            bytes payload(answer.begin() + 24, answer.end());
            ASSERT_EQ(length, payload.size());
            EXPECT_TRUE(std::equal(payload.begin(), payload.end(), buffer.begin()));
        } else {
            EXPECT_EQ(length, 0u);
            // The buffer's own size is used because `run` makes it 32 bytes for a share, whatever
            // capacity the row names.
            EXPECT_EQ(buffer, bytes(buffer.size(), kSentinel));
        }
    }
}

TEST_F(RpcClient, PayloadWithoutAResponseBufferIsACapacityFailure) {
    size_t length = 77;
    script.answer = [](const bytes &r) { return answer_to(r, 0, good_template()); };
    // The template itself is valid and the stated capacity of 1000 would hold its 236 bytes, so
    // the null buffer alone leads to status 9.
    EXPECT_EQ(vek_rpc_client_mining_template(&client, nullptr, 1000, &length), 9u);
    EXPECT_EQ(length, 0u);
    // The missing buffer is noticed before the size rule of the method.
    script.answer = [](const bytes &r) { return answer_to(r, 0, bytes(183, 1)); };
    // A 183-byte info reply gives 1 when there is a buffer, as in the table above. Getting 9 here
    // is what shows the order of the two checks.
    EXPECT_EQ(vek_rpc_client_info(&client, nullptr, 184, &length), 9u);
    EXPECT_EQ(length, 0u);
}

TEST_F(RpcClient, ExchangeFailureIsTransportAndLeavesTheBufferAlone) {
    script.fail = true;
    bytes buffer;
    size_t length = 0;
    // No answer is scripted, and each of the four operations must report 11. That number is the
    // client's own for a failed exchange, which is why a node sending status 11 is turned into 1
    // in the table.
    for (uint16_t method : {kInfo, kTemplate, kWork, kShare}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(run(method, 300, buffer, length), 11u);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(buffer, bytes(buffer.size(), kSentinel));
    }
}

// ---------------------------------------------------------------------------
// Request frames.

TEST_F(RpcClient, RequestFramesAreLaidOutByteForByte) {
    // Status 5 with an empty payload is a well-formed reply to any of the methods, so one answer
    // serves all four rows. The statuses are not examined here, just the frames that went out.
    script.answer = [](const bytes &r) { return answer_to(r, 5, {}); };
    bytes buffer;
    size_t length = 0;
    struct expected_frame {
        uint16_t method;
        size_t capacity;  // handed to the client
        uint8_t method_bytes[2];
        uint8_t length_bytes[4];
        size_t exchange_room;  // 24 + the client's capacity
    };
    // Expected bytes are spelled out by hand. The work payload of 137 bytes is 0x89 and the share
    // payload of 277 is 0x0115, both big-endian in four bytes; the rooms are 184 + 24 = 208, 80 +
    // 24 = 104 and 32 + 24 = 56.
    const expected_frame frames[] = {
        {kInfo, 184, {0x00, 0x01}, {0, 0, 0, 0}, 208},
        {kTemplate, kLimit, {0x20, 0x02}, {0, 0, 0, 0}, 1052041},
        {kWork, 80, {0x20, 0x03}, {0, 0, 0, 0x89}, 104},
        {kShare, 32, {0x20, 0x04}, {0, 0, 0x01, 0x15}, 56},
    };
    uint8_t id = 0;
    for (const expected_frame &e : frames) {
        SCOPED_TRACE(e.method);
        run(e.method, e.capacity, buffer, length);
        // Raised before the comparison because the first id sent is 1. The four frames carry ids 1
        // to 4, so the last byte of the eight-byte id field is enough to hold it.
        ++id;
        const bytes &r = script.requests.back();
        // In order: magic, version 2, kind 1, method, a zero status field, the id and the payload
        // length. Kind 1 marks a request; the same kind in a response is refused in the table
        // above.
        const uint8_t header[24] = {'V',
                                    'E',
                                    'K',
                                    'C',
                                    0x00,
                                    0x02,
                                    0x00,
                                    0x01,
                                    e.method_bytes[0],
                                    e.method_bytes[1],
                                    0x00,
                                    0x00,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    0,
                                    id,
                                    e.length_bytes[0],
                                    e.length_bytes[1],
                                    e.length_bytes[2],
                                    e.length_bytes[3]};
        // Stops the test before the iterators below could run past the end of a short frame.
        ASSERT_GE(r.size(), 24u);
        EXPECT_EQ(bytes(r.begin(), r.begin() + 24), bytes(header, header + 24));
        EXPECT_EQ(script.capacities.back(), e.exchange_room);
        size_t payload = read_be(e.length_bytes, 4);
        EXPECT_EQ(r.size(), 24 + payload);
    }
    // The payloads follow their headers unchanged.
    EXPECT_EQ(bytes(script.requests[2].begin() + 24, script.requests[2].end()), work_payload(137));
    EXPECT_EQ(bytes(script.requests[3].begin() + 24, script.requests[3].end()), share_payload());
}

uint64_t id_of(const bytes &request) {
    return read_be(&request[12], 8);
}

TEST_F(RpcClient, RequestIdsStartAtOneAndAdvanceWhateverTheOutcome) {
    script.answer = [](const bytes &r) { return answer_to(r, 0, good_template()); };
    bytes buffer(1000);
    size_t length = 0;
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, &length), 0u);
    script.fail = true;
    // The failed exchange still uses up id 2. A retry therefore never reuses the id of a request
    // that may have reached the node.
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, &length), 11u);
    script.fail = false;
    script.answer = [](const bytes &r) {
        return answer_to(r, 0, good_template(), [](frame_fields &f) { f.kind = 1; });
    };
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, &length), 1u);
    // A request refused before it is built takes no id.
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), kLimit + 1, &length), 1u);
    // The script still answers with kind 1, so this call fails too, but its frame is sent. The
    // status equals that of the refused call before it; the request count and the ids are what
    // tell them apart.
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, &length), 1u);
    // Five calls, four frames: the one asking for a capacity above the limit never reached the
    // exchange, and the ids run 1 to 4 without a gap.
    ASSERT_EQ(script.requests.size(), 4u);
    EXPECT_EQ(id_of(script.requests[0]), 1u);
    EXPECT_EQ(id_of(script.requests[1]), 2u);
    EXPECT_EQ(id_of(script.requests[2]), 3u);
    EXPECT_EQ(id_of(script.requests[3]), 4u);

    // Initialising again resets the counter but not the script, so the new request is appended
    // after the four older ones and is read from the back.
    vek_rpc_client_init(&client, &script, exchange_thunk);
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, &length), 1u);
    EXPECT_EQ(id_of(script.requests.back()), 1u) << "a new binding starts again at 1";
}

TEST_F(RpcClient, RequestIdWrapsPastTheLargestValueToOne) {
    script.answer = [](const bytes &r) { return answer_to(r, 5, {}); };
    bytes buffer(32);
    size_t length = 0;
    // Sets the counter directly, since 2^64 - 1 calls are out of reach. It holds the id the next
    // request will carry, so the three calls must send the maximum, then 1, then 2.
    client.next_request_id = UINT64_MAX;
    for (int i = 0; i < 3; ++i) vek_rpc_client_info(&client, buffer.data(), 32, &length);
    ASSERT_EQ(script.requests.size(), 3u);
    EXPECT_EQ(bytes(script.requests[0].begin() + 12, script.requests[0].begin() + 20),
              bytes(8, 0xFF));
    EXPECT_EQ(id_of(script.requests[1]), 1u);
    EXPECT_EQ(id_of(script.requests[2]), 2u);

    client.next_request_id = 0;
    vek_rpc_client_info(&client, buffer.data(), 32, &length);
    EXPECT_EQ(id_of(script.requests.back()), 1u) << "0 is never sent";
    // With 0 stored, the client sends 1 and must leave 2 behind; storing 1 would make the next
    // request repeat the id.
    EXPECT_EQ(client.next_request_id, 2u);
}

// ---------------------------------------------------------------------------
// Arguments and limits: refused before anything is sent.

TEST_F(RpcClient, PayloadAndCapacityLimits) {
    script.answer = [](const bytes &r) { return answer_to(r, 0, bytes(80, 1)); };
    // Really as large as the biggest capacity claimed below, so each capacity passed to the client
    // is true of the buffer behind it.
    bytes buffer(kLimit + 1);
    size_t length = 0;
    struct limit_case {
        size_t payload;
        size_t capacity;
        unsigned expected;
        bool sent;
    };
    // Pairs on both sides of each bound: payloads from 137 up to the limit are sent, while 0, 136
    // and the limit plus one are not. Capacity is accepted at the limit itself and refused one
    // above it.
    const limit_case cases[] = {
        {kLimit, 80, 0, true},       {kLimit + 1, 80, 1, false}, {137, kLimit, 0, true},
        {137, kLimit + 1, 1, false}, {136, 80, 1, false},        {0, 80, 1, false},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE("payload " + std::to_string(c.payload) + " capacity " +
                     std::to_string(c.capacity));
        script.requests.clear();
        bytes payload = work_payload(c.payload);
        // Reset for each row, so the 0 expected after a refusal must have been written by that
        // very call.
        length = 999;
        EXPECT_EQ(vek_rpc_client_submit_work(&client, payload.data(), payload.size(), buffer.data(),
                                             c.capacity, &length),
                  c.expected);
        EXPECT_EQ(script.requests.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            // The largest payload still gets its full 24-byte header on top, so the limit applies
            // to the payload and not to the whole frame.
            EXPECT_EQ(script.requests[0].size(), 24 + c.payload);
        }
        EXPECT_EQ(length, c.expected == 0 ? 80u : 0u);
    }

    // The same capacity limit for the requests without a payload.
    script.answer = [](const bytes &r) { return answer_to(r, 0, good_template()); };
    script.requests.clear();
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), kLimit, &length), 0u);
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), kLimit + 1, &length), 1u);
    EXPECT_EQ(vek_rpc_client_info(&client, buffer.data(), kLimit + 1, &length), 1u);
    // Just the first of the three calls stays within the limit, so one request is all that may
    // have been recorded.
    EXPECT_EQ(script.requests.size(), 1u);
}

TEST_F(RpcClient, MissingArgumentsAreRefusedWithoutAnExchange) {
    // A working answer is scripted on purpose: if a bad share call slipped through, it would
    // succeed and record a request instead of failing for some other reason.
    script.answer = [](const bytes &r) { return answer_to(r, 0, bytes(32, 1)); };
    bytes buffer(2000, kSentinel);
    bytes share = share_payload();
    // One byte under and one byte over the required 277, to show that the share size must match
    // exactly.
    bytes share_short(276, 1), share_long(278, 1);
    bytes work = work_payload(200);
    size_t length = 5;

    vek_rpc_client no_exchange{};
    // A client without an exchange function can be set up; it is the later call that is refused.
    vek_rpc_client_init(&no_exchange, &script, nullptr);

    EXPECT_EQ(vek_rpc_client_info(nullptr, buffer.data(), 184, &length), 1u);
    EXPECT_EQ(length, 0u) << "the length is cleared even for a null client";
    EXPECT_EQ(vek_rpc_client_info(&no_exchange, buffer.data(), 184, &length), 1u);
    EXPECT_EQ(vek_rpc_client_info(&client, buffer.data(), 184, nullptr), 1u);
    EXPECT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), 1000, nullptr), 1u);
    // Set again because the earlier calls have already cleared it, and the check after the next
    // call needs a value to see change.
    length = 5;
    EXPECT_EQ(vek_rpc_client_submit_work(&client, nullptr, 200, buffer.data(), 80, &length), 1u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(
        vek_rpc_client_submit_work(&client, work.data(), work.size(), buffer.data(), 80, nullptr),
        1u);
    EXPECT_EQ(vek_rpc_client_submit_share(&client, share_short.data(), 276, buffer.data()), 1u);
    EXPECT_EQ(vek_rpc_client_submit_share(&client, share_long.data(), 278, buffer.data()), 1u);
    EXPECT_EQ(vek_rpc_client_submit_share(&client, nullptr, 277, buffer.data()), 1u);
    EXPECT_EQ(vek_rpc_client_submit_share(&client, share.data(), 277, nullptr), 1u);
    EXPECT_EQ(vek_rpc_client_submit_share(nullptr, share.data(), 277, buffer.data()), 1u);
    EXPECT_TRUE(script.requests.empty());
    // One buffer served all the refused calls that were given one, so a single comparison at the
    // end covers them together.
    EXPECT_EQ(buffer, bytes(buffer.size(), kSentinel));

    vek_rpc_client_init(nullptr, &script, exchange_thunk);  // tolerated
}

TEST_F(RpcClient, SubmitShareReturnsTheNodesShareId) {
    bytes id(32);
    // Bytes 0xC0 to 0xDF, all different, so an id copied from the wrong offset or in the wrong
    // order would not match.
    for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xC0 + i);
    script.answer = [&](const bytes &r) { return answer_to(r, 0, id); };
    bytes share = share_payload();
    uint8_t out[32] = {};
    EXPECT_EQ(vek_rpc_client_submit_share(&client, share.data(), share.size(), out), 0u);
    EXPECT_EQ(bytes(out, out + 32), id);
}

}  // namespace
