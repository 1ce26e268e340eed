// Request frames at the edges: malformed headers close the connection and
// nothing else; odd but well-formed requests get status 1; pipelined and
// split requests are answered in order; many connections are served at once.
#include <cstring>

#include "devnode_peer.h"
#include "devnode_process.h"

namespace devnode_test {
namespace {

// Each case gets a connection of its own, since the node ends it, while one bystander stays open
// throughout and must still get templates after every bad header.
TEST(DevnodeFrames, MalformedHeaderClosesOnlyThatConnection) {
    struct header_case {
        const char *name;
        std::function<void(bytes &)> spoil;
        const char *logged;
    };
    // The edits show the header layout: magic at 0, version at 4, kind at 6, status at 10 and
    // payload length at 20, high byte first. 1052018 is one more than the largest payload, which
    // the next test sends and gets answered.
    const header_case cases[] = {
        {"magic VEKX", [](bytes &f) { f[3] = 'X'; }, "bad magic"},
        {"version 1", [](bytes &f) { put16(f.data() + 4, 1); }, "bad version"},
        {"version 3", [](bytes &f) { put16(f.data() + 4, 3); }, "bad version"},
        {"kind 2", [](bytes &f) { put16(f.data() + 6, 2); }, "not a request"},
        {"kind 0", [](bytes &f) { put16(f.data() + 6, 0); }, "not a request"},
        {"status 1", [](bytes &f) { put16(f.data() + 10, 1); }, "non-zero status in a request"},
        {"payload 1052018", [](bytes &f) { put32(f.data() + 20, 1052018); },
         "payload over the limit"},
        {"payload length top byte set", [](bytes &f) { f[20] = 0x80; }, "payload over the limit"},
    };
    devnode_process node;
    ASSERT_TRUE(node.start());
    rpc_peer bystander(node.port());
    ASSERT_TRUE(fetch_template(bystander));
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        rpc_peer peer(node.port());
        // Built afresh for every case, so each header has exactly one thing wrong with it.
        bytes frame = request_frame(kTemplate, 1, {});
        c.spoil(frame);
        ASSERT_TRUE(peer.send_bytes(frame));
        EXPECT_TRUE(peer.closed_by_node());
        EXPECT_TRUE(node.wait_for(std::string(": ") + c.logged + "."));
        EXPECT_TRUE(fetch_template(bystander)) << "other connections are still served";
    }
    // Lines that end in "peer closed" are connections ended from the test's side. Taking them off
    // leaves those the node ended itself, one for each of the 8 cases.
    EXPECT_EQ(std::size(cases),
              node.count("CONN closed 127.0.0.1:") - node.count(": peer closed."));
    EXPECT_TRUE(node.stop(SIGTERM));
}

// All cases share one connection: a refusal of this kind must leave it usable, also after a
// payload of 1052017 bytes, which the node has to read in full to find the next header.
TEST(DevnodeFrames, WellFormedOddRequestsGetStatus1) {
    struct odd_case {
        const char *name;
        std::uint16_t method;
        bytes payload;
    };
    const odd_case cases[] = {
        {"unknown method", 0x7777, {}},
        {"method 0", 0x0000, {}},
        {"info with a payload", kInfo, bytes(1, 0)},
        {"template with a payload", kTemplate, bytes(3, 7)},
        {"unknown method at the payload limit", 0x2005, bytes(1052017, 0x5A)},
    };
    devnode_process node;
    ASSERT_TRUE(node.start());
    rpc_peer peer(node.port());
    for (const odd_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<response> r = peer.call(c.method, c.payload);
        ASSERT_TRUE(r);
        EXPECT_EQ(1, r->status);
        EXPECT_EQ(0u, r->length);
    }
    EXPECT_TRUE(fetch_template(peer)) << "the connection stays usable";
    EXPECT_TRUE(node.stop(SIGTERM));
}

// Sends four requests as one run of bytes in three pieces. The node must keep an incomplete header
// until the rest comes, and must go on to the next request when one piece holds several.
TEST(DevnodeFrames, PipelinedAndSplitRequestsAreAnsweredInOrder) {
    devnode_process node;
    ASSERT_TRUE(node.start());
    rpc_peer peer(node.port());
    bytes burst;
    const std::uint64_t ids[] = {70, 71, 72, 73};
    const std::uint16_t methods[] = {kTemplate, kInfo, 0x7777, kTemplate};
    for (size_t i = 0; i < std::size(ids); i++) {
        bytes frame = request_frame(methods[i], ids[i], {});
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    // Cut inside the first header and inside the third one.
    ASSERT_TRUE(peer.send_bytes(bytes(burst.begin(), burst.begin() + 7)));
    // This piece completes the first request, carries the whole second one and ends within the
    // third.
    ASSERT_TRUE(peer.send_bytes(bytes(burst.begin() + 7, burst.begin() + 55)));
    ASSERT_TRUE(peer.send_bytes(bytes(burst.begin() + 55, burst.end())));
    // The ids and methods are compared in sending order. The unknown method 0x7777 must take its
    // turn too and not be overtaken by the template request behind it.
    for (size_t i = 0; i < std::size(ids); i++) {
        std::optional<response> r = peer.read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(ids[i], r->id);
        EXPECT_EQ(methods[i], r->method);
    }
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeFrames, ServesManyConnectionsAtOnce) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--body-bytes", "100000"}));
    // Holding every peer here keeps all 64 connections open until the test ends.
    std::vector<std::unique_ptr<rpc_peer>> peers;
    for (int i = 0; i < 64; i++) {
        peers.push_back(std::make_unique<rpc_peer>(node.port()));
        ASSERT_TRUE(peers.back()->connected());
        // Every request goes out before any answer is read, so the node holds
        // many large answers in flight at once.
        ASSERT_TRUE(peers.back()->send_bytes(request_frame(kTemplate, 1000 + i, {})));
    }
    id32 job{};
    for (int i = 0; i < 64; i++) {
        std::optional<response> r = peers[i]->read_response();
        ASSERT_TRUE(r);
        EXPECT_EQ(1000u + i, r->id);
        // 68 bytes before the block, its 168-byte header and the body asked for make 100236 bytes
        // per answer, about 6.4 MB over all 64. The size must hold before the job id is read from
        // offset 32.
        ASSERT_EQ(68u + 168 + 100000, r->payload.size());
        // The first answer sets the job id and the rest must match it: with no new block in
        // between, every connection is given the same job.
        if (i == 0) job = id_at(r->payload.data() + 32);
        EXPECT_EQ(job, id_at(r->payload.data() + 32));
    }
    EXPECT_TRUE(node.stop(SIGTERM));
}

}  // namespace
}  // namespace devnode_test
