// The TCP transport against the fake chain node on loopback: connection
// reuse, the one repeat for read-only requests, refusing oversized answers
// unread, exact reads, address fallback and time-outs. Request frames are
// built by hand; the node records what actually reached it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_chain_node.h"
#include "packet_filter.h"
#include "sandbox.h"
#include "vek_rpc_client.h"
#include "vek_rpc_linux.h"

namespace {

using namespace std::chrono_literals;
using vek_test::bytes;
using vek_test::connection_end;
using vek_test::fake_chain_node;
using vek_test::fake_reply;
using vek_test::fill_id;
using vek_test::frame_fields;
using vek_test::make_frame;
using vek_test::make_response;
using vek_test::make_template;

constexpr uint16_t kInfo = vek_test::k_method_info;
constexpr uint16_t kTemplate = vek_test::k_method_template;
constexpr uint16_t kWork = vek_test::k_method_submit_work;
constexpr uint16_t kShare = vek_test::k_method_submit_share;
constexpr size_t kLimit = vek_test::k_payload_limit;
constexpr auto kNodeWait = 10s;  // bound on waiting for the node thread to catch up

bytes request_frame(uint16_t method, uint64_t id, const bytes &payload = {}) {
    frame_fields f;
    f.kind = 1;
    f.method = method;
    f.request_id = id;
    f.payload = payload;
    return make_frame(f);
}

bytes sample_template() {
    return make_template(fill_id(0x01), fill_id(0x02), 300, fill_id(0x03), 42, 43, 0x5A);
}

size_t open_descriptors() {
    size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

class Transport : public ::testing::Test {
   protected:
    void SetUp() override { restart(); }
    void TearDown() override {
        vek_rpc_linux_close(&transport);
        node.reset();
    }

    // A fresh node with the usual answers, and a transport and client bound
    // to it and not yet connected.
    void restart() {
        vek_rpc_linux_close(&transport);
        node = std::make_unique<fake_chain_node>();
        ASSERT_TRUE(node->start("127.0.0.1", 0));
        vek_rpc_linux_init(&transport, "127.0.0.1", node->port());
        vek_rpc_client_init(&client, &transport, vek_rpc_linux_exchange);
        node->set_default_reply(kTemplate, fake_reply::ok(sample_template()));
        node->set_default_reply(kWork, fake_reply::ok(bytes(80, 0x80)));
        node->set_default_reply(kShare, fake_reply::ok(bytes(32, 0x32)));
    }

    int exchange(const bytes &request, bytes &response, size_t &length) {
        return vek_rpc_linux_exchange(&transport, request.data(), request.size(), response.data(),
                                      response.size(), &length);
    }

    unsigned poll_template() {
        size_t length = 0;
        return vek_rpc_client_mining_template(&client, buffer.data(), buffer.size(), &length);
    }

    std::unique_ptr<fake_chain_node> node;
    vek_rpc_linux transport{nullptr, 0, -1};
    vek_rpc_client client{};
    bytes buffer = bytes(kLimit);
};

TEST_F(Transport, TwoTemplateRequestsUseOneConnection) {
    const bytes expected = sample_template();
    for (int i = 0; i < 2; ++i) {
        size_t length = 0;
        ASSERT_EQ(vek_rpc_client_mining_template(&client, buffer.data(), kLimit, &length), 0u);
        ASSERT_EQ(length, expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin()));
    }
    EXPECT_NE(transport.fd, -1) << "the connection stays for the next exchange";
    EXPECT_EQ(node->connection_count(), 1u);
    auto seen = node->requests(kTemplate);
    ASSERT_EQ(seen.size(), 2u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].connection, 0u);
        bytes sent = request_frame(kTemplate, i + 1);
        EXPECT_EQ(bytes(seen[i].header.begin(), seen[i].header.end()), sent);
        EXPECT_TRUE(seen[i].payload.empty());
    }
}

// The node drops the connection, either right after answering a template
// request or on receiving the next request. A connection closed while it
// was idle is noticed before anything is sent on it, so the next request,
// a submission too, goes once on a new connection. One closed on the request
// itself fails that attempt: a template request is repeated once on a new
// connection; a submission is never sent a second time.
TEST_F(Transport, NodeClosingTheConnectionRepeatsOnlyTemplateRequests) {
    struct close_case {
        const char *name;
        bool close_after_answer;  // else: close on the second request itself
        uint16_t method;
        size_t payload;
        unsigned expected;
        size_t connections;
        size_t seen;  // times the node saw the second request's method
    };
    const close_case cases[] = {
        {"closed after answering, template", true, kTemplate, 0, 0, 2, 2},
        {"closed after answering, submit work", true, kWork, 305, 0, 2, 1},
        {"closed after answering, submit share", true, kShare, 277, 0, 2, 1},
        {"closed after answering, largest submit work", true, kWork, kLimit, 0, 2, 1},
        {"closed on the request, template", false, kTemplate, 0, 0, 2, 3},
        {"closed on the request, submit work", false, kWork, 305, 11, 1, 1},
        {"closed on the request, submit share", false, kShare, 277, 11, 1, 1},
        // A payload too large to go out in one piece meets the reset
        // connection inside the send loop: it must fail, not raise SIGPIPE.
        {"closed on the request, largest submit work", false, kWork, kLimit, 11, 1, 1},
    };
    for (const close_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();

        if (c.close_after_answer) {
            node->push_reply(kTemplate, fake_reply::ok(sample_template()).then_close());
        } else {
            if (c.method == kTemplate)
                node->push_reply(kTemplate, fake_reply::ok(sample_template()));
            node->push_reply(c.method, fake_reply::close());
        }
        ASSERT_EQ(poll_template(), 0u);
        if (c.close_after_answer) {
            ASSERT_TRUE(node->wait_for_end(0, kNodeWait));
        }

        bytes payload(c.payload, 0x3C);
        size_t length = 0;
        unsigned status = 0;
        switch (c.method) {
            case kTemplate:
                status = poll_template();
                break;
            case kWork:
                status = vek_rpc_client_submit_work(&client, payload.data(), payload.size(),
                                                    buffer.data(), 80, &length);
                break;
            case kShare:
                status = vek_rpc_client_submit_share(&client, payload.data(), payload.size(),
                                                     buffer.data());
                break;
        }
        EXPECT_EQ(status, c.expected);
        EXPECT_EQ(node->connection_count(), c.connections);
        EXPECT_EQ(node->request_count(c.method), c.seen);
        EXPECT_EQ(transport.fd != -1, c.expected == 0);
    }
}

TEST_F(Transport, OversizedAnswerIsRefusedWithoutReadingIt) {
    struct oversize_case {
        const char *name;
        uint16_t method;
        uint32_t announced;  // payload length field of the answer
        size_t sent;         // payload bytes the node sends after the header
        size_t room;         // response buffer, header included
        int expected;
        size_t connections;
        connection_end end;
    };
    // Closing a socket with bytes still unread makes the kernel reset the
    // connection; the node sees that as peer_reset. A fully read answer
    // ends in an orderly close instead.
    const oversize_case cases[] = {
        {"submit share, room for 100", kShare, 1000, 1000, 124, 0, 1, connection_end::peer_reset},
        {"template, room for 100 (repeated)", kTemplate, 1000, 1000, 124, 0, 2,
         connection_end::peer_reset},
        {"template, room for 999 (repeated)", kTemplate, 1000, 1000, 1023, 0, 2,
         connection_end::peer_reset},
        {"submit work, largest announced length", kWork, 0xFFFFFFFF, 1000, 1024, 0, 1,
         connection_end::peer_reset},
        {"submit share, room for exactly 1000", kShare, 1000, 1000, 1024, 1, 1,
         connection_end::peer_closed},
    };
    for (const oversize_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        frame_fields answer;
        answer.method = c.method;
        answer.request_id = 1;
        answer.length_field = c.announced;
        answer.payload = bytes(c.sent, 0x77);
        node->set_default_reply(c.method, fake_reply::raw_bytes(make_frame(answer)));

        bytes response(c.room);
        size_t length = 99;
        EXPECT_EQ(exchange(request_frame(c.method, 1), response, length), c.expected);
        EXPECT_EQ(length, c.expected ? 24 + c.sent : 0u);
        EXPECT_EQ(transport.fd != -1, c.expected == 1);
        vek_rpc_linux_close(&transport);
        ASSERT_EQ(node->connection_count(), c.connections);
        for (size_t i = 0; i < c.connections; ++i) {
            ASSERT_TRUE(node->wait_for_end(i, kNodeWait));
            EXPECT_EQ(node->end_of(i), c.end) << "connection " << i;
        }
    }
}

// The first answer announces no payload and is followed at once by the whole
// answer to the next request. Reading exactly 24 bytes leaves that second
// frame for the next exchange, which the node itself never answers.
// The bytes behind an empty answer stay in the socket, unread; there they
// make the kept connection unfit for the next request (they answer nothing
// it asked), which goes on a new connection.
TEST_F(Transport, EmptyPayloadReadsOnlyTheHeader) {
    const bytes first = make_response(kInfo, 1, 0);
    const bytes behind = make_response(kInfo, 2, 0, {'a', 'b', 'c'});
    bytes both = first;
    both.insert(both.end(), behind.begin(), behind.end());
    node->push_reply(kInfo, fake_reply::raw_bytes(both));
    node->push_reply(kInfo, fake_reply::ok({'d', 'e'}));

    bytes response(200, 0xEE);
    size_t length = 0;
    ASSERT_EQ(exchange(request_frame(kInfo, 1), response, length), 1);
    EXPECT_EQ(length, 24u);
    EXPECT_EQ(bytes(response.begin(), response.begin() + 24), first);
    EXPECT_EQ(bytes(response.begin() + 24, response.end()), bytes(176, 0xEE))
        << "nothing past the header was received into the buffer";

    ASSERT_EQ(exchange(request_frame(kInfo, 2), response, length), 1);
    EXPECT_EQ(length, 26u);
    EXPECT_EQ(bytes(response.begin(), response.begin() + 26),
              make_response(kInfo, 2, 0, {'d', 'e'}));
    EXPECT_EQ(node->connection_count(), 2u) << "the unread bytes were taken for an answer";
    EXPECT_EQ(node->request_count(kInfo), 2u);
}

// Only request bytes 8 and 9 decide on the repeat, and only in a request of
// at least 24 bytes. The node drops every connection as it accepts it, so
// each attempt costs exactly one connection.
TEST_F(Transport, RepeatDependsOnlyOnRequestBytes8And9) {
    struct repeat_case {
        uint8_t at8, at9;
        size_t length;
        uint8_t filler;
        size_t attempts;
    };
    const repeat_case cases[] = {
        {0x00, 0x01, 24, 0x00, 2}, {0x20, 0x02, 24, 0xFF, 2}, {0x20, 0x02, 600, 0xAB, 2},
        {0x00, 0x02, 24, 0x00, 1}, {0x20, 0x01, 24, 0x00, 1}, {0x20, 0x03, 24, 0x00, 1},
        {0x20, 0x04, 24, 0x00, 1}, {0x01, 0x00, 24, 0x00, 1}, {0x02, 0x20, 24, 0x00, 1},
        {0x20, 0x02, 23, 0x00, 1}, {0x00, 0x01, 10, 0x00, 1}, {0x00, 0x00, 0, 0x00, 1},
    };
    node->set_close_on_accept(true);
    for (const repeat_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << "bytes " << int(c.at8) << " " << int(c.at9)
                                          << std::dec << ", length " << c.length);
        bytes request(std::max<size_t>(c.length, 10), c.filler);
        request[8] = c.at8;
        request[9] = c.at9;
        bytes response(1000);
        size_t length = 0;
        size_t before = node->connection_count();
        EXPECT_EQ(vek_rpc_linux_exchange(&transport, request.data(), c.length, response.data(),
                                         response.size(), &length),
                  0);
        EXPECT_EQ(node->connection_count() - before, c.attempts);
        EXPECT_EQ(transport.fd, -1);
    }
}

// ---------------------------------------------------------------------------
// A host name with two addresses whose first refuses.

std::vector<std::string> addresses_of(const char *name) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *list = nullptr;
    std::vector<std::string> out;
    if (getaddrinfo(name, "1", &hints, &list) != 0) return out;
    for (const addrinfo *a = list; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) !=
            0) {
            continue;
        }
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    freeaddrinfo(list);
    return out;
}

// The numeric address at the other end of a connected socket.
std::string peer_of(int fd) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char text[NI_MAXHOST] = "";
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == -1) return "";
    if (getnameinfo(reinterpret_cast<sockaddr *>(&peer), size, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
        return "";
    }
    return text;
}

bool refuses(const std::string &address, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) {
        return false;
    }
    int fd = socket(list->ai_family, list->ai_socktype, list->ai_protocol);
    bool refused = fd != -1 && connect(fd, list->ai_addr, list->ai_addrlen) == -1;
    if (fd != -1) close(fd);
    freeaddrinfo(list);
    return refused;
}

// Returns "" when the transport skipped the refusing first address of name
// and fetched a template from a node on the second; "SKIP: why" when the
// machine cannot stage that; anything else describes the failure.
std::string fallback_scenario(const char *name) {
    std::vector<std::string> list = addresses_of(name);
    if (list.size() < 2) return std::string("SKIP: ") + name + " has fewer than two addresses";
    for (int attempt = 0; attempt < 5; ++attempt) {
        fake_chain_node node;
        if (!node.start(list[1], 0)) return "SKIP: cannot listen on " + list[1];
        // Something else may listen on the first address at this port.
        if (!refuses(list[0], node.port())) continue;
        node.set_default_reply(kTemplate, fake_reply::ok(sample_template()));

        vek_rpc_linux transport;
        vek_rpc_linux_init(&transport, name, node.port());
        bytes request = request_frame(kTemplate, 1);
        bytes response(2000);
        size_t length = 0;
        int ok = vek_rpc_linux_exchange(&transport, request.data(), request.size(), response.data(),
                                        response.size(), &length);
        std::string peer = ok ? peer_of(transport.fd) : "";
        vek_rpc_linux_close(&transport);
        bytes expected = make_response(kTemplate, 1, 0, sample_template());
        if (!ok) return "exchange failed; addresses " + list[0] + ", " + list[1];
        if (length != expected.size() ||
            !std::equal(expected.begin(), expected.end(), response.begin())) {
            return "the answer differs from the node's";
        }
        if (peer != list[1]) return "connected to " + peer + " instead of " + list[1];
        if (node.connection_count() != 1) return "the node saw more than one connection";
        return "";
    }
    return "SKIP: the first address of " + std::string(name) + " kept answering";
}

// Gives the calling process its own view of /etc/hosts.
std::string private_hosts(const std::string &text) {
    // A normal user gets mounts of its own in a user namespace of its own,
    // as the sandbox does.
    if (geteuid() != 0) {
        std::string why = vek_test::enter_user_namespace();
        if (!why.empty()) return why;
    }
    if (unshare(CLONE_NEWNS) == -1) return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) {
        return std::string("private mounts: ") + strerror(errno);
    }
    char path[] = "/tmp/vek-hosts-XXXXXX";
    int fd = mkstemp(path);
    if (fd == -1) return std::string("mkstemp: ") + strerror(errno);
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    bool bound = written && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != -1;
    std::string why = bound ? "" : std::string("bind /etc/hosts: ") + strerror(errno);
    unlink(path);  // the bind mount keeps the file for as long as it is needed
    return why;
}

// Runs the scenario in a child with a private /etc/hosts, so the machine's
// own file is neither needed nor touched. The test process must be single
// threaded here (no node running), since the child unshares its mounts.
std::string fallback_in_child(const std::string &hosts, const char *name) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) == -1) return std::string("pipe: ") + strerror(errno);
    pid_t pid = fork();
    if (pid == -1) return std::string("fork: ") + strerror(errno);
    if (pid == 0) {
        close(out[0]);
        std::string why = private_hosts(hosts);
        std::string verdict =
            why.empty() ? fallback_scenario(name) : "SKIP: no private /etc/hosts (" + why + ")";
        size_t done = 0;
        while (done < verdict.size()) {
            ssize_t n = write(out[1], verdict.data() + done, verdict.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string verdict;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) break;
        char chunk[256];
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n > 0) verdict.append(chunk, static_cast<size_t>(n));
        if (n == 0) ended = true;
        if (n == -1 && errno != EINTR) break;
    }
    close(out[0]);
    if (!ended) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!ended) return "the child did not finish within 60 s";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child ended abnormally";
    return verdict;
}

TEST(TransportAddresses, FirstAddressRefusingFallsBackToTheNext) {
    std::string verdict = "none";
    for (const char *name : {"localhost", "ip6-localhost", "localhost6"}) {
        if (addresses_of(name).size() >= 2) {
            verdict = fallback_scenario(name);
            break;
        }
    }
    if (verdict == "none") {
        // No such name on this machine: stage one with two loopback addresses.
        const char *name = "vek-two-addresses.test";
        std::string hosts =
            "127.0.0.1 localhost\n127.0.0.2 " + std::string(name) + "\n127.0.0.1 " + name + "\n";
        verdict = fallback_in_child(hosts, name);
    }
    if (verdict.rfind("SKIP: ", 0) == 0) GTEST_SKIP() << verdict.substr(6);
    EXPECT_EQ(verdict, "");
}

// ---------------------------------------------------------------------------

// A node that holds its answer back on every connection, or sends it a byte
// at a time, costs the caller the exchange bound (10 s) and no more, the
// repeat included: the repeat gets only what is left of it.
TEST_F(Transport, StalledOrTricklingNodeFailsWithinTheExchangeBound) {
    struct stall_case {
        const char *name;
        fake_reply reply;
    };
    // 24 + 368 bytes at 200 ms a byte would take over a minute.
    const stall_case cases[] = {
        {"never answers", fake_reply::hang()},
        {"trickles", fake_reply::ok(sample_template()).trickled(200)},
    };
    for (const stall_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        node->set_default_reply(kTemplate, c.reply);
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(poll_template(), 11u);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, 9500ms);
        EXPECT_LT(took, 20s) << "the exchange outlived its bound";
        EXPECT_EQ(transport.fd, -1);
        EXPECT_GE(node->request_count(kTemplate), 1u);
        ASSERT_TRUE(node->wait_for_end(0, kNodeWait));
        EXPECT_EQ(node->end_of(0), connection_end::peer_closed);
    }
}

// A connection the node has silently forgotten (a NAT or firewall that
// dropped the flow, a node restarted without a reset) shows only as
// silence. Five seconds without progress is a stall: the template request
// goes once more on a new connection and is answered there, well inside
// the exchange bound.
TEST_F(Transport, StalledConnectionIsRepeatedOnANewOneAfterFiveSeconds) {
    struct stall_case {
        const char *name;
        fake_reply first;  // the answer on the first connection
    };
    const stall_case cases[] = {
        {"silent for good", fake_reply::hang()},
        {"silent for 7 s, then closes", fake_reply::close().after(7000)},
    };
    for (const stall_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        node->push_reply(kTemplate, c.first);
        EXPECT_EQ(poll_template(), 0u);
        std::vector<vek_test::recorded_request> seen = node->requests(kTemplate);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].connection, 0u);
        EXPECT_EQ(seen[1].connection, 1u) << "the repeat must go on a new connection";
        auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(seen[1].arrived -
                                                                         seen[0].arrived);
        std::printf("[stall] %s: repeat %lld ms after the request\n", c.name,
                    static_cast<long long>(gap.count()));
        EXPECT_GE(gap, 4500ms) << "the request was given up before it stalled";
        EXPECT_LT(gap, 6500ms) << "the stall was not noticed after 5 s";
        EXPECT_NE(transport.fd, -1) << "the new connection is kept";
        ASSERT_TRUE(node->wait_for_end(0, kNodeWait));
        EXPECT_EQ(node->end_of(0), connection_end::peer_closed);
    }
}

// The honest side of the stall rule: a node that answers slowly but keeps
// sending is never cut off while the exchange bound allows (24 bytes at
// 300 ms each take 7.2 s, longer than one stall); a submission that stalls
// fails after 5 s and is never sent again.
TEST_F(Transport, ProgressKeepsAnExchangeAliveAndAStalledSubmissionIsNotRepeated) {
    node->set_default_reply(kTemplate, fake_reply::status(5).trickled(300));
    EXPECT_EQ(poll_template(), 5u);
    EXPECT_EQ(node->request_count(kTemplate), 1u);
    EXPECT_EQ(node->connection_count(), 1u);
    EXPECT_NE(transport.fd, -1);

    restart();
    node->set_default_reply(kShare, fake_reply::hang());
    bytes payload(277, 0x11);
    bytes reply(32);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vek_rpc_client_submit_share(&client, payload.data(), payload.size(), reply.data()),
              11u);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s) << "a stalled submission waited for more than one stall";
    EXPECT_EQ(node->request_count(kShare), 1u);
    EXPECT_EQ(node->connection_count(), 1u) << "a submission was sent again";
    EXPECT_EQ(transport.fd, -1);
}

// A response that does not answer the request just sent leaves the stream
// out of step: the client refuses it (status 1) and the transport drops the
// connection, so the next request is answered on a fresh one. A refusal
// that does answer the request keeps the connection.
TEST_F(Transport, ResponseToAnotherRequestClosesTheConnection) {
    const bytes tmpl = sample_template();
    frame_fields other_method;
    other_method.method = kInfo;
    other_method.payload = tmpl;
    frame_fields request_kind;
    request_kind.kind = 1;
    request_kind.payload = tmpl;
    struct step_case {
        const char *name;
        std::vector<fake_reply> replies;  // for the first requests, in order
        unsigned first_status;            // of the request the fault hits
        unsigned fault_request;           // 1-based number of that request
    };
    const step_case cases[] = {
        // Already waiting when the next request is due: the connection goes
        // before the request, which is answered in step on a new one.
        {"one frame too many",
         {fake_reply::ok(tmpl).followed_by(make_response(kTemplate, 77, 0, tmpl))},
         0,
         2},
        {"wrong request id", {fake_reply::wrong_id(tmpl)}, 1, 1},
        {"wrong method", {fake_reply::with_frame(other_method)}, 1, 1},
        {"request kind", {fake_reply::with_frame(request_kind)}, 1, 1},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (const fake_reply &r : c.replies) node->push_reply(kTemplate, r);
        for (unsigned i = 1; i < c.fault_request; ++i) ASSERT_EQ(poll_template(), 0u);
        EXPECT_EQ(poll_template(), c.first_status);
        if (c.first_status != 0) {
            EXPECT_EQ(transport.fd, -1) << "the connection is out of step and must go";
        }
        for (int i = 0; i < 3; ++i) EXPECT_EQ(poll_template(), 0u) << "request after the fault";
        EXPECT_EQ(node->connection_count(), 2u);
    }

    restart();
    node->push_reply(kTemplate, fake_reply::status(5));
    EXPECT_EQ(poll_template(), 5u);
    EXPECT_NE(transport.fd, -1) << "a refusal of this very request keeps the connection";
    EXPECT_EQ(poll_template(), 0u);
    EXPECT_EQ(node->connection_count(), 1u);
}

TEST_F(Transport, SmallCapacityOrMissingArgumentFailsWithoutNetworkActivity) {
    bytes request = request_frame(kInfo, 1);
    bytes response(24 + 184);
    size_t length = 7;
    struct argument_case {
        const char *name;
        void *record;
        const uint8_t *request;
        uint8_t *response;
        size_t capacity;
        size_t *length;
    };
    vek_rpc_linux no_host;
    vek_rpc_linux_init(&no_host, nullptr, node->port());
    const argument_case cases[] = {
        {"capacity 23", &transport, request.data(), response.data(), 23, &length},
        {"capacity 0", &transport, request.data(), response.data(), 0, &length},
        {"no record", nullptr, request.data(), response.data(), response.size(), &length},
        {"no host", &no_host, request.data(), response.data(), response.size(), &length},
        {"no request", &transport, nullptr, response.data(), response.size(), &length},
        {"no response", &transport, request.data(), nullptr, response.size(), &length},
        {"no length", &transport, request.data(), response.data(), response.size(), nullptr},
    };
    for (const argument_case &c : cases) {
        SCOPED_TRACE(c.name);
        length = 7;
        EXPECT_EQ(vek_rpc_linux_exchange(c.record, c.request, request.size(), c.response,
                                         c.capacity, c.length),
                  0);
        if (c.length != nullptr) {
            EXPECT_EQ(length, 0u);
        }
        EXPECT_EQ(transport.fd, -1);
    }
    // Had any of those connected, this exchange would not be connection 0.
    node->set_default_reply(kInfo, fake_reply::ok(bytes(184, 0x18)));
    ASSERT_EQ(exchange(request, response, length), 1);
    EXPECT_EQ(length, 208u);
    EXPECT_EQ(node->connection_count(), 1u);
    ASSERT_EQ(node->requests().size(), 1u);
    EXPECT_EQ(node->requests()[0].connection, 0u);
}

TEST_F(Transport, NoAddressConnectingFailsWithNothingLeftOpen) {
    // A bound socket that never listens holds a port on which every
    // connection is refused, and no one else can take it meanwhile.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(holder, -1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_NE(bind(holder, reinterpret_cast<sockaddr *>(&address), size), -1);
    ASSERT_NE(getsockname(holder, reinterpret_cast<sockaddr *>(&address), &size), -1);
    vek_rpc_linux_init(&transport, "127.0.0.1", ntohs(address.sin_port));

    bytes request = request_frame(kTemplate, 1);
    bytes response(1000);
    size_t length = 3;
    size_t descriptors = open_descriptors();
    EXPECT_EQ(exchange(request, response, length), 0);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(transport.fd, -1);
    EXPECT_EQ(open_descriptors(), descriptors);
    close(holder);
}

TEST_F(Transport, CloseKeepsHostAndPortAndTheNextExchangeReconnects) {
    EXPECT_EQ(transport.fd, -1) << "init does not connect";
    ASSERT_EQ(poll_template(), 0u);
    vek_rpc_linux_close(&transport);
    EXPECT_EQ(transport.fd, -1);
    EXPECT_STREQ(transport.host, "127.0.0.1");
    EXPECT_EQ(transport.port, node->port());
    vek_rpc_linux_close(&transport);  // already closed: nothing happens
    vek_rpc_linux_close(nullptr);
    vek_rpc_linux_init(nullptr, "127.0.0.1", 1);

    ASSERT_EQ(poll_template(), 0u);
    EXPECT_EQ(node->connection_count(), 2u);
    ASSERT_TRUE(node->wait_for_end(0, kNodeWait));
    EXPECT_EQ(node->end_of(0), connection_end::peer_closed);
}

}  // namespace

namespace {

// Binds a UDP socket on address:53 that never answers: a name server that
// has gone silent.
int silent_name_server(const char *address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

bool write_text(const char *path, const std::string &text) {
    unlink(path);  // may be a link into the host's files
    FILE *f = fopen(path, "w");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

int timed_template_exchange(vek_rpc_linux &transport, std::chrono::milliseconds &took) {
    bytes request = request_frame(kTemplate, 1);
    bytes response(2000);
    size_t length = 0;
    auto started = std::chrono::steady_clock::now();
    int ok = vek_rpc_linux_exchange(&transport, request.data(), request.size(), response.data(),
                                    response.size(), &length);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started);
    return ok;
}

}  // namespace

// An address that drops every packet never answers a SYN; the kernel alone
// would keep retrying for minutes. Connecting gives up after 5 s, so with
// the one repeat a template exchange fails within 10 s.
TEST(TransportDeadlines, AddressDroppingEveryPacketFailsWithinTheConnectBound) {
    ASSERT_TRUE(vek_test::enter_sandbox());
    ASSERT_TRUE(vek_test::drop_packets_to("127.0.0.3", true));
    vek_rpc_linux transport;
    vek_rpc_linux_init(&transport, "127.0.0.3", 18444);
    std::chrono::milliseconds took{};
    size_t descriptors = open_descriptors();
    EXPECT_EQ(timed_template_exchange(transport, took), 0);
    EXPECT_GE(took, 9500ms) << "each of the two attempts waits its 5 s";
    EXPECT_LT(took, 15s);
    EXPECT_EQ(transport.fd, -1);
    EXPECT_EQ(open_descriptors(), descriptors);
    vek_rpc_linux_close(&transport);
}

// A resolver whose name server never answers would hold a lookup for its
// own time-outs and attempts (here 3 x 30 s). The lookup is given up at the
// connect bound; a numeric address never reaches the resolver at all.
TEST(TransportDeadlines, SilentNameServerIsGivenUpAtTheConnectBound) {
    ASSERT_TRUE(vek_test::enter_sandbox());
    ASSERT_TRUE(
        write_text("/etc/resolv.conf", "nameserver 127.0.0.53\noptions timeout:30 attempts:3\n"));
    ASSERT_TRUE(write_text("/etc/hosts", "127.0.0.1 localhost\n"));
    ASSERT_TRUE(write_text("/etc/nsswitch.conf", "hosts: files dns\n"));
    int name_server = silent_name_server("127.0.0.53");
    ASSERT_NE(name_server, -1);

    vek_rpc_linux transport;
    vek_rpc_linux_init(&transport, "chain-node.vek-test.example", 18444);
    std::chrono::milliseconds took{};
    EXPECT_EQ(timed_template_exchange(transport, took), 0);
    EXPECT_GE(took, 9500ms) << "each of the two attempts waits its 5 s";
    EXPECT_LT(took, 15s);
    EXPECT_EQ(transport.fd, -1);
    vek_rpc_linux_close(&transport);

    fake_chain_node node;
    ASSERT_TRUE(node.start("127.0.0.1", 0));
    node.set_default_reply(kTemplate, fake_reply::ok(sample_template()));
    vek_rpc_linux_init(&transport, "127.0.0.1", node.port());
    EXPECT_EQ(timed_template_exchange(transport, took), 1);
    EXPECT_LT(took, 2s) << "a numeric address waited for the resolver";
    vek_rpc_linux_close(&transport);
    node.stop();
    close(name_server);
}

// A host whose first address swallows every packet (an AAAA record to an
// unreachable address, say) and whose second answers: the second attempt
// starts a short stagger after the first rather than once the first has
// used the whole connect bound, and the request is answered there. Both
// addresses dark: the connect bound still ends it.
TEST(TransportDeadlines, DeadFirstAddressLeavesTheNextItsTime) {
    ASSERT_TRUE(vek_test::enter_sandbox());
    ASSERT_TRUE(vek_test::drop_packets_to("127.0.0.3", true));
    ASSERT_TRUE(write_text("/etc/hosts",
                           "127.0.0.1 localhost\n127.0.0.3 chain-node.test\n"
                           "127.0.0.1 chain-node.test\n"));
    ASSERT_TRUE(write_text("/etc/nsswitch.conf", "hosts: files\n"));
    // The resolver sorts by its precedence table first: the dead address is
    // given the higher one, as a dead IPv6 address has over IPv4 by default.
    ASSERT_TRUE(write_text("/etc/gai.conf",
                           "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\n"
                           "precedence ::/96 20\nprecedence ::ffff:0:0/96 10\n"
                           "precedence ::ffff:127.0.0.3/128 45\n"));
    const std::vector<std::string> order{"127.0.0.3", "127.0.0.1"};
    ASSERT_EQ(addresses_of("chain-node.test"), order) << "the resolver reordered the addresses";

    fake_chain_node node;
    ASSERT_TRUE(node.start("127.0.0.1", 0));
    node.set_default_reply(kTemplate, fake_reply::ok(sample_template()));
    vek_rpc_linux transport;
    vek_rpc_linux_init(&transport, "chain-node.test", node.port());
    std::chrono::milliseconds took{};
    EXPECT_EQ(timed_template_exchange(transport, took), 1);
    EXPECT_LT(took, 2s) << "the live address waited for the dead one";
    ASSERT_NE(transport.fd, -1);
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(getpeername(transport.fd, reinterpret_cast<sockaddr *>(&peer), &length), 0);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(node.connection_count(), 1u);
    vek_rpc_linux_close(&transport);

    ASSERT_TRUE(vek_test::drop_packets_to("127.0.0.1", true));
    size_t descriptors = open_descriptors();
    EXPECT_EQ(timed_template_exchange(transport, took), 0);
    EXPECT_GE(took, 9500ms) << "each of the two attempts waits its 5 s";
    EXPECT_LT(took, 15s);
    EXPECT_EQ(transport.fd, -1);
    EXPECT_EQ(open_descriptors(), descriptors) << "an attempt was left open";
    vek_rpc_linux_close(&transport);
    node.stop();
}
