// Fault injection for failover rehearsal: failure statuses, dropped
// connections and held answers, each as the options say and no more.
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "devnode_peer.h"
#include "devnode_process.h"

namespace devnode_test {
namespace {

TEST(DevnodeFaults, FailStatusAnswersEveryRequest) {
    const unsigned statuses[] = {5, 9, 10};
    for (unsigned status : statuses) {
        SCOPED_TRACE(status);
        devnode_process node;
        ASSERT_TRUE(node.start({"--fail-status", std::to_string(status)}));
        rpc_peer peer(node.port());
        const std::uint16_t methods[] = {kTemplate, kInfo, kSubmitShare, kSubmitWork};
        for (std::uint16_t method : methods) {
            std::optional<response> r =
                peer.call(method, method == kSubmitShare ? bytes(277, 0) : bytes{});
            ASSERT_TRUE(r);
            EXPECT_EQ(status, r->status);
            EXPECT_EQ(0u, r->length);
        }
        EXPECT_EQ(4u, node.count("): answering status " + std::to_string(status) + "."));
        EXPECT_EQ(0u, node.count("SHARE ")) << "a failed request is not judged";
        EXPECT_TRUE(node.stop(SIGTERM));
    }
}

TEST(DevnodeFaults, FailEveryNthRequestCountsAcrossConnections) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--fail-status", "9", "--fail-every", "3"}));
    rpc_peer a(node.port());
    rpc_peer b(node.port());
    const std::uint16_t expected[] = {0, 0, 9, 0, 0, 9};
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i + 1);
        std::optional<response> r = (i % 2 == 0 ? a : b).call(kTemplate);
        ASSERT_TRUE(r);
        EXPECT_EQ(expected[i], r->status);
    }
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeFaults, FailForEndsAfterItsWindow) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--fail-status", "5", "--fail-for", "1"}));
    rpc_peer peer(node.port());
    std::optional<response> early = peer.call(kTemplate);
    ASSERT_TRUE(early);
    EXPECT_EQ(5, early->status);
    ASSERT_TRUE(node.wait_for("FAULT failure window of 1 s over; serving normally."));
    std::optional<response> later = peer.call(kTemplate);
    ASSERT_TRUE(later);
    EXPECT_EQ(0, later->status);
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeFaults, DropEveryNthRequestClosesUnanswered) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--drop-every", "2"}));
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        rpc_peer peer(node.port());
        ASSERT_TRUE(fetch_template(peer));
        ASSERT_TRUE(peer.send_bytes(request_frame(kTemplate, 99, {})));
        EXPECT_TRUE(peer.closed_by_node()) << "closed with no answer";
    }
    EXPECT_EQ(2u, node.count("CONN closed 127.0.0.1:"));
    EXPECT_EQ(2u, node.count(": dropped by fault injection."));
    EXPECT_TRUE(node.stop(SIGTERM));
}

// A node that fails part-way: served normally until then, then the open
// connection is closed under its peer, and a new connection is accepted but
// closed unanswered at its first request.
TEST(DevnodeFaults, DropAfterServesThenFailsPartWay) {
    devnode_process node;
    // Long enough that the first round trip surely ends before the failure.
    ASSERT_TRUE(node.start({"--drop-after", "5"}));
    ASSERT_TRUE(
        node.wait_for("FAULT failing 5 s after start: every connection closed, every "
                      "request dropped."));
    rpc_peer before(node.port());
    ASSERT_TRUE(fetch_template(before)) << "served normally before the failure";
    ASSERT_TRUE(
        node.wait_for("FAULT 5 s after start: closing every connection; dropping every request "
                      "from now on."));
    EXPECT_TRUE(before.closed_by_node()) << "the open connection was kept";

    rpc_peer after(node.port());
    ASSERT_TRUE(after.send_bytes(request_frame(kTemplate, 7, {})));
    EXPECT_TRUE(after.closed_by_node()) << "closed with no answer";
    ASSERT_TRUE(node.wait_for("(method 0x2002): closing the connection unanswered."));
    EXPECT_EQ(2u, node.count(": dropped by fault injection."));
    EXPECT_TRUE(node.stop(SIGTERM));
}

TEST(DevnodeFaults, StallHoldsOnlyThatAnswer) {
    devnode_process node;
    // Long enough that the other connection's round trip surely ends first.
    ASSERT_TRUE(node.start({"--stall-ms", "3000", "--stall-every", "2"}));
    rpc_peer held(node.port());
    rpc_peer other(node.port());
    ASSERT_TRUE(fetch_template(held));                                // request 1
    ASSERT_TRUE(held.send_bytes(request_frame(kTemplate, 500, {})));  // request 2, held
    ASSERT_TRUE(node.wait_for("FAULT request 2 (method 0x2002): holding the answer for 3000 ms."));
    std::optional<response> quick = other.call(kInfo);  // request 3
    ASSERT_TRUE(quick);
    EXPECT_EQ(0, quick->status);
    EXPECT_FALSE(held.readable_now()) << "the held answer waits while others are served";
    std::optional<response> late = held.read_response();
    ASSERT_TRUE(late);
    EXPECT_EQ(500u, late->id);
    EXPECT_EQ(0, late->status);
    EXPECT_TRUE(node.stop(SIGTERM));
}

// A node that ends idle connections: a connection is closed the given time
// after its last answer went out, while one whose next request comes sooner
// stays open and is served.
TEST(DevnodeFaults, IdleCloseEndsOnlyIdleConnections) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--idle-close-ms", "1000"}));
    ASSERT_TRUE(node.wait_for("FAULT closing each connection 1000 ms after its last answer."));
    rpc_peer idle(node.port());
    rpc_peer busy(node.port());
    ASSERT_TRUE(fetch_template(idle));
    auto answered = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; i++) {
        ASSERT_TRUE(fetch_template(busy)) << "a connection in use was closed";
        if (std::chrono::steady_clock::now() - answered < std::chrono::milliseconds(800)) {
            EXPECT_FALSE(idle.readable_now()) << "closed before its idle time was up";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // pacing below the limit
    }
    EXPECT_TRUE(idle.closed_by_node());
    EXPECT_EQ(1u, node.count(" idle for 1000 ms after its last answer: closing it."));
    EXPECT_TRUE(node.stop(SIGTERM));
}

// A node slow to verify: shares and blocks are answered late, templates at
// once, even on the connection that waits for a share's answer afterwards.
TEST(DevnodeFaults, SubmitDelayHoldsOnlySubmissions) {
    devnode_process node;
    ASSERT_TRUE(node.start({"--submit-delay-ms", "1500"}));
    rpc_peer peer(node.port());
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(fetch_template(peer));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    for (std::uint16_t method : {kSubmitShare, kSubmitWork}) {
        SCOPED_TRACE(method);
        asked = std::chrono::steady_clock::now();
        std::optional<response> r = peer.call(method, bytes(method == kSubmitShare ? 277 : 200, 0));
        ASSERT_TRUE(r);
        EXPECT_NE(0, r->status) << "a made-up proof is refused";
        EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
    }
    EXPECT_EQ(2u, node.count(": answering the submission after 1500 ms."));
    EXPECT_TRUE(node.stop(SIGTERM));
}

// A node with a broken template encoder: every template is spoiled the one
// way asked for, is still a well-framed status-0 answer, and each is logged.
TEST(DevnodeFaults, BadTemplateSpoilsEveryTemplate) {
    struct row {
        const char *kind;
        const char *logged;
        std::function<void(const bytes &)> check;  // on the template payload
    };
    const row rows[] = {
        {"length", "block_length one more than the block",
         [](const bytes &t) { EXPECT_EQ(get32(&t[64]), t.size() - 68 + 1); }},
        {"short", "a block shorter than its header",
         [](const bytes &t) {
             EXPECT_EQ(t.size(), 68u + 68u);
             EXPECT_EQ(get32(&t[64]), 68u) << "the length agrees; the header is cut";
         }},
        {"magic", "block magic VEKX",
         [](const bytes &t) { EXPECT_EQ(0, std::memcmp(&t[68], "VEKX", 4)); }},
        {"version", "block version 2", [](const bytes &t) { EXPECT_EQ(get16(&t[72]), 2); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        devnode_process node;
        ASSERT_TRUE(node.start({"--bad-template", r.kind}));
        ASSERT_TRUE(node.wait_for(std::string("FAULT answering every template malformed: ") +
                                  r.logged + "."));
        rpc_peer peer(node.port());
        for (int request = 1; request <= 2; request++) {
            std::optional<response> answer = peer.call(kTemplate);
            ASSERT_TRUE(answer);
            EXPECT_EQ(0, answer->status);
            EXPECT_EQ(answer->length, answer->payload.size());
            r.check(answer->payload);
            EXPECT_EQ(1u, node.count("FAULT request " + std::to_string(request) +
                                     " (method 0x2002): answering a malformed template: " +
                                     r.logged + "."));
        }
        std::optional<response> info = peer.call(kInfo);
        ASSERT_TRUE(info);
        EXPECT_EQ(184u, info->payload.size()) << "only templates are spoiled";
        EXPECT_TRUE(node.stop(SIGTERM));
    }
}

}  // namespace
}  // namespace devnode_test
