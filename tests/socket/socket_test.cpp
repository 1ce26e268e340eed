// The shared socket calls on a non-blocking stream pair: the outcomes a
// receive can come to, the send rule that never queues, the waits against a
// deadline and the non-blocking connect.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vek_socket.h"

namespace {

// Generous: the machine may be loaded, and no assertion depends on speed.
constexpr int64_t kWaitMs = 10000;
// For waits that must end at their deadline, nothing ever arriving.
constexpr int64_t kShortMs = 100;

class Pair : public testing::Test {
   protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near_ = fds[0];
        far_ = fds[1];
        ASSERT_EQ(socket_set_nonblocking(near_), 0);
        ASSERT_NE(fcntl(near_, F_GETFL, 0) & O_NONBLOCK, 0);
    }
    void TearDown() override {
        close_far();
        if (near_ != -1) close(near_);
    }
    void close_far() {
        if (far_ != -1) close(far_);
        far_ = -1;
    }
    void write_far(const char *text) {
        ASSERT_EQ(write(far_, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
    }
    // Sends from near until its buffer is full.
    void fill_near() {
        std::vector<uint8_t> block(65536, 0x5a);
        size_t sent = 0;
        while (socket_send_some(near_, block.data(), block.size(), &sent) == SocketOutcome::kData) {
        }
    }
    int near_ = -1;  // the side under test, non-blocking
    int far_ = -1;   // the peer, blocking
};

TEST_F(Pair, ReceiveOutcomes) {
    uint8_t buffer[16];
    size_t got = 99;
    EXPECT_EQ(socket_recv_some(near_, buffer, sizeof buffer, &got), SocketOutcome::kWouldBlock);
    EXPECT_EQ(got, 0u);

    write_far("abc");
    ASSERT_EQ(socket_recv_some(near_, buffer, sizeof buffer, &got), SocketOutcome::kData);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(buffer, "abc", 3), 0);

    // At most length bytes are taken; the rest stays for the next receive.
    write_far("defgh");
    ASSERT_EQ(socket_recv_some(near_, buffer, 2, &got), SocketOutcome::kData);
    EXPECT_EQ(got, 2u);
    ASSERT_EQ(socket_recv_some(near_, buffer, sizeof buffer, &got), SocketOutcome::kData);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(std::memcmp(buffer, "fgh", 3), 0);

    close_far();
    EXPECT_EQ(socket_recv_some(near_, buffer, sizeof buffer, &got), SocketOutcome::kPeerClosed);
    EXPECT_EQ(got, 0u);

    EXPECT_EQ(socket_recv_some(-1, buffer, sizeof buffer, &got), SocketOutcome::kFailed);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Pair, SendAllFailsOnAFullBufferInsteadOfQueueing) {
    const uint8_t byte = 1;
    EXPECT_TRUE(socket_send_all(near_, &byte, 0));
    EXPECT_TRUE(socket_send_all(near_, &byte, 1));
    fill_near();
    size_t sent = 99;
    EXPECT_EQ(socket_send_some(near_, &byte, 1, &sent), SocketOutcome::kWouldBlock);
    EXPECT_EQ(sent, 0u);
    EXPECT_FALSE(socket_send_all(near_, &byte, 1));
}

// Pieces leave as one stream in their order; empty pieces are skipped and
// nothing at all succeeds without a call.
TEST_F(Pair, SendPiecesLeaveInOrderAsOneStream) {
    uint8_t head[] = {'h', 'e', 'a', 'd'};
    uint8_t body[] = {'b', 'o', 'd', 'y', '!'};
    struct pieces_case {
        const char *name;
        std::vector<iovec> pieces;
        const char *expected;
    };
    const std::vector<pieces_case> cases = {
        {"TwoPieces", {{head, sizeof head}, {body, sizeof body}}, "headbody!"},
        {"EmptyFirst", {{head, 0}, {body, sizeof body}}, "body!"},
        {"EmptyBetween", {{head, sizeof head}, {nullptr, 0}, {body, 2}}, "headbo"},
        {"AllEmpty", {{head, 0}, {body, 0}}, ""},
        {"None", {}, ""},
    };
    for (const pieces_case &c : cases) {
        ASSERT_TRUE(socket_send_pieces(near_, c.pieces.data(), c.pieces.size())) << c.name;
        const std::string expected = c.expected;
        // A marker behind the pieces shows where they end.
        ASSERT_TRUE(socket_send_all(near_, reinterpret_cast<const uint8_t *>("#"), 1)) << c.name;
        std::string got;
        char chunk[64];
        while (got.empty() || got.back() != '#') {
            ssize_t n = read(far_, chunk, sizeof chunk);
            ASSERT_GT(n, 0) << c.name;
            got.append(chunk, static_cast<size_t>(n));
        }
        EXPECT_EQ(got, expected + "#") << c.name;
    }
    // More pieces than the rule takes fail without sending anything.
    std::vector<iovec> many(kSendPiecesMax + 1, iovec{head, 1});
    EXPECT_FALSE(socket_send_pieces(near_, many.data(), many.size()));
    uint8_t byte = 0;
    EXPECT_EQ(recv(far_, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// A buffer that takes only part of the pieces ends the attempt as a failure,
// and what did go out is the start of the stream, in order.
TEST_F(Pair, SendPiecesFailOnAFullBufferAfterAPrefix) {
    std::vector<uint8_t> frame(116);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> block(4 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(i * 7 + 3);
    const iovec pieces[] = {{frame.data(), frame.size()}, {block.data(), block.size()}};
    EXPECT_FALSE(socket_send_pieces(near_, pieces, 2));

    std::vector<uint8_t> expected(frame);
    expected.insert(expected.end(), block.begin(), block.end());
    std::vector<uint8_t> got;
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = recv(far_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) break;
        got.insert(got.end(), chunk, chunk + n);
    }
    ASSERT_GT(got.size(), frame.size());
    ASSERT_LT(got.size(), expected.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));

    close_far();
    EXPECT_FALSE(socket_send_pieces(near_, pieces, 2));
}

TEST_F(Pair, SendToAClosedPeerFailsWithoutSignal) {
    // Without MSG_NOSIGNAL this raises SIGPIPE and ends the test program.
    close_far();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    size_t sent = 0;
    EXPECT_EQ(socket_send_some(near_, bytes, sizeof bytes, &sent), SocketOutcome::kFailed);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(socket_send_all(near_, bytes, sizeof bytes));
    EXPECT_EQ(socket_send_within(near_, bytes, sizeof bytes, socket_now_ms() + kWaitMs),
              SocketOutcome::kFailed);
}

TEST_F(Pair, SendWithinWaitsForTheReaderAndEndsAtItsDeadline) {
    fill_near();
    const uint8_t byte = 7;
    EXPECT_EQ(socket_send_within(near_, &byte, 1, socket_now_ms() + kShortMs),
              SocketOutcome::kWouldBlock);

    // A reader that drains everything up to the marker byte 7.
    std::thread reader([this] {
        uint8_t chunk[4096];
        for (;;) {
            ssize_t n = read(far_, chunk, sizeof chunk);
            if (n <= 0 || chunk[n - 1] == 7) return;
        }
    });
    EXPECT_EQ(socket_send_within(near_, &byte, 1, socket_now_ms() + kWaitMs), SocketOutcome::kData);
    reader.join();
}

TEST_F(Pair, ExactReceiveGathersPiecesAndReportsWhatStoppedIt) {
    uint8_t buffer[8] = {};
    size_t got = 99;
    EXPECT_EQ(socket_recv_exact(near_, buffer, 0, socket_now_ms(), &got), SocketOutcome::kData);
    EXPECT_EQ(got, 0u);

    // Two pieces from another thread, arriving while the receive runs.
    std::thread writer([this] {
        write_far("abcd");
        write_far("efgh");
    });
    ASSERT_EQ(socket_recv_exact(near_, buffer, 8, socket_now_ms() + kWaitMs, &got),
              SocketOutcome::kData);
    writer.join();
    EXPECT_EQ(got, 8u);
    EXPECT_EQ(std::memcmp(buffer, "abcdefgh", 8), 0);

    // Nothing more comes: the deadline ends it, with what came so far.
    write_far("xy");
    EXPECT_EQ(socket_recv_exact(near_, buffer, 4, socket_now_ms() + kShortMs, &got),
              SocketOutcome::kWouldBlock);
    EXPECT_EQ(got, 2u);

    // The peer closes inside the count.
    write_far("z");
    close_far();
    EXPECT_EQ(socket_recv_exact(near_, buffer, 4, socket_now_ms() + kWaitMs, &got),
              SocketOutcome::kPeerClosed);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(buffer[0], 'z');
}

TEST_F(Pair, ReceiveWithinTakesWhatIsThereEvenPastTheDeadline) {
    write_far("late");
    uint8_t buffer[8];
    size_t got = 0;
    EXPECT_EQ(socket_recv_within(near_, buffer, sizeof buffer, &got, 0), SocketOutcome::kData);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(socket_recv_within(near_, buffer, sizeof buffer, &got, 0),
              SocketOutcome::kWouldBlock);
    EXPECT_FALSE(socket_wait(near_, POLLIN, socket_now_ms() + kShortMs));
    write_far("!");
    EXPECT_TRUE(socket_wait(near_, POLLIN, socket_now_ms() + kWaitMs));
}

// A loopback listener on a port of the system's choosing.
int listen_loopback(sockaddr_in *address) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    *address = {};
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof *address;
    if (bind(fd, reinterpret_cast<sockaddr *>(address), sizeof *address) == -1 ||
        listen(fd, 4) == -1 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(address), &length) == -1) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketConnect, ConnectsOrNamesTheReason) {
    sockaddr_in address;
    int listener = listen_loopback(&address);
    ASSERT_NE(listener, -1) << std::strerror(errno);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1);
    int error = -1;
    EXPECT_EQ(socket_connect_within(fd, reinterpret_cast<sockaddr *>(&address), sizeof address,
                                    socket_now_ms() + kWaitMs, &error),
              SocketOutcome::kData);
    EXPECT_EQ(error, 0);
    close(fd);

    // The same port with nobody listening any more: refused, and said so.
    close(listener);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(socket_connect_within(fd, reinterpret_cast<sockaddr *>(&address), sizeof address,
                                    socket_now_ms() + kWaitMs, &error),
              SocketOutcome::kFailed);
    EXPECT_EQ(error, ECONNREFUSED);
    close(fd);
}

TEST(SocketSetup, NonblockingReportsTheError) {
    EXPECT_EQ(socket_set_nonblocking(-1), EBADF);
}

}  // namespace
