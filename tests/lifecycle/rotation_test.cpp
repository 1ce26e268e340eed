// The log file follows its path. Log rotation renames the file away (or
// removes it) while the server writes a steady stream of lines; by the next
// tick the server has opened a fresh file at the path, no line is lost, none
// is written twice, and nothing more goes into the file that was moved. A
// path that cannot be opened is retried on every tick, said once on standard
// output, and the lines go on into the old file until the path opens again.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "miner_client.h"
#include "sandbox.h"
#include "server_process.h"

namespace vek_test {
namespace {

const std::string k_reopened = std::string("LOG reopened ") + k_log_path + ".";
const std::string k_stale = "CLIENT stale job submission.";
// fopen of a directory for appending fails with EISDIR (21).
const std::string k_reopen_failed =
    std::string("WARN log reopen failed: ") + k_log_path + " errno=21.";

// A registered miner that sends SUBMITs for a job the server does not have,
// a burst at a time, and takes every RESULT before the next burst: one line
// "CLIENT stale job submission." per SUBMIT, a burst or so per tick, for as
// long as it runs. The server drops a connection whose proofs it keeps
// refusing, so every burst comes on a fresh connection and stays within
// what one connection may have refused.
class StaleStream {
   public:
    ::testing::AssertionResult start() {
        if (!register_miner()) return ::testing::AssertionFailure() << "miner did not register";
        thread_ = std::thread([this] { run(); });
        return ::testing::AssertionSuccess();
    }
    // Stops after the burst in hand and closes the connection (from this
    // side, so that the server's port is left with no connection waiting
    // out its close for the next test of this process); false when a
    // RESULT went missing.
    bool stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        miner_.close();
        return healthy_;
    }
    std::uint64_t sent() const { return sent_; }
    std::uint64_t connections() const { return connections_; }

   private:
    static constexpr int k_burst = 10;

    bool register_miner() {
        if (!miner_.connect()) return false;
        connections_++;
        return miner_.send(address_frame(miner_address(22)));
    }

    void run() {
        std::uint64_t nonce = 0;
        bool first = true;
        while (!stop_) {
            if (!first) {
                miner_.close();
                if (!register_miner()) {
                    healthy_ = false;
                    return;
                }
            }
            first = false;
            bytes burst;
            for (int i = 0; i < k_burst; i++) {
                bytes frame = submit_frame(id32{}, ++nonce);
                burst.insert(burst.end(), frame.begin(), frame.end());
            }
            if (!miner_.send(burst)) {
                healthy_ = false;
                return;
            }
            for (int i = 0; i < k_burst; i++) {
                if (miner_.recv_result(10s) != std::optional<std::uint32_t>(2)) {
                    healthy_ = false;
                    return;
                }
            }
            sent_ += k_burst;
        }
    }

    MinerClient miner_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> healthy_{true};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<std::uint64_t> connections_{0};
};

// Stops the stream and waits until the server has seen each of its
// connections close (with one or none still open beside it), so the server
// stops with no miner connection left.
::testing::AssertionResult stop_and_await_closes(StaleStream &stream, ServerProcess &server) {
    if (!stream.stop()) return ::testing::AssertionFailure() << "a RESULT went missing";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::size_t closed = server.count("CLIENT disconnected: peer closed; clients=0.") +
                                   server.count("CLIENT disconnected: peer closed; clients=1.");
        if (closed == stream.connections()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline) {
            return ::testing::AssertionFailure()
                   << closed << " of " << stream.connections() << " connections seen closed\n"
                   << server.describe();
        }
        std::this_thread::sleep_for(20ms);
    }
}

// What the test does to the log path while the stream runs.
enum class Move {
    kRename,  // renamed away, as logrotate's create mode does
    kRemove,  // removed; the test keeps it open to read it afterwards
    kBlock,   // renamed away and a folder put at the path until the path opens
              // again only after the folder is gone
};

struct move_case {
    const char *name;
    std::vector<Move> moves;
};

void PrintTo(const move_case &c, std::ostream *out) {
    *out << c.name;
}

// The whole content of an open file, read from its start.
std::string read_fd(int fd) {
    std::string text;
    char chunk[65536];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(fd, chunk, sizeof chunk, offset);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
    return text;
}

// One file that was moved away from the path, held open by the test.
struct moved_file {
    int fd = -1;
    std::string at_reopen;  // its content once the server had reopened
};

class LogRotation : public ::testing::TestWithParam<move_case> {};

TEST_P(LogRotation, FreshFileByNextTickAndEveryLineExactlyOnce) {
    const move_case &c = GetParam();
    VEK_ENTER_SANDBOX();
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));
    StaleStream stream;
    ASSERT_TRUE(stream.start());

    std::vector<moved_file> moved;
    std::size_t stale_seen = 0;
    for (std::size_t i = 0; i < c.moves.size(); i++) {
        // Some lines into the current file first.
        stale_seen += 40;
        ASSERT_TRUE(server.wait_for_count(k_stale, stale_seen)) << "move " << i;
        int fd = open(k_log_path, O_RDONLY | O_CLOEXEC);
        ASSERT_NE(fd, -1) << "move " << i;
        moved.push_back({fd, ""});
        const std::string away = std::string(k_log_path) + "." + std::to_string(i + 1);
        switch (c.moves[i]) {
            case Move::kRename:
                ASSERT_EQ(rename(k_log_path, away.c_str()), 0);
                break;
            case Move::kRemove:
                ASSERT_EQ(unlink(k_log_path), 0);
                break;
            case Move::kBlock: {
                ASSERT_EQ(rename(k_log_path, away.c_str()), 0);
                ASSERT_EQ(mkdir(k_log_path, 0755), 0);
                ASSERT_TRUE(server.wait_for_line(k_reopen_failed));
                // The stream goes on into the moved file, and the path is
                // tried again on every tick without another warning.
                const std::size_t before = server.count(k_stale);
                ASSERT_TRUE(server.wait_for_count(k_stale, before + 200));
                EXPECT_EQ(server.count(k_reopen_failed), 1u);
                EXPECT_EQ(server.count(k_reopened), i);
                ASSERT_EQ(rmdir(k_log_path), 0);
                break;
            }
        }
        ASSERT_TRUE(server.wait_for_count(k_reopened, i + 1)) << "move " << i;
        // The fresh file is there and the moved one is complete: the
        // server wrote its last line there before the reopen line.
        struct stat fresh = {};
        EXPECT_EQ(stat(k_log_path, &fresh), 0) << "move " << i;
        EXPECT_TRUE(S_ISREG(fresh.st_mode)) << "move " << i;
        moved.back().at_reopen = read_fd(fd);
    }
    // More lines into the last file, then the stop.
    ASSERT_TRUE(server.wait_for_count(k_stale, server.count(k_stale) + 40));
    ASSERT_TRUE(stop_and_await_closes(stream, server));
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.no_sanitizer_report());
    EXPECT_EQ(server.stderr_text(), "");

    // Nothing went into a moved file after the reopen.
    std::string files;
    for (std::size_t i = 0; i < moved.size(); i++) {
        std::string now = read_fd(moved[i].fd);
        EXPECT_EQ(now.size(), moved[i].at_reopen.size()) << "moved file " << i;
        EXPECT_EQ(now, moved[i].at_reopen) << "moved file " << i;
        files += now;
        close(moved[i].fd);
    }
    // The files one after another hold the lines of standard output, each
    // once and in order (the warnings went to standard output only).
    files += read_file(k_log_path).value_or("");
    std::vector<std::string> expected;
    for (const std::string &line : server.raw_lines()) {
        if (strip_timestamp(line) != k_reopen_failed) expected.push_back(line);
    }
    std::vector<std::string> found = split_lines(files);
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_TRUE(found == expected) << "the files differ from standard output";
    EXPECT_EQ(server.count(k_reopened), c.moves.size());
    EXPECT_EQ(server.count(k_stale), stream.sent());
    std::cout << "[ rotation ] " << c.name << ": " << c.moves.size() << " moves, "
              << expected.size() << " lines written, " << found.size() << " found in "
              << moved.size() + 1 << " files, " << stream.sent() << " stale SUBMITs\n";
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, LogRotation,
                         ::testing::Values(move_case{"RenamedFiveTimesAndRemovedOnce",
                                                     {Move::kRename, Move::kRename, Move::kRemove,
                                                      Move::kRename, Move::kRename, Move::kRename}},
                                           move_case{"PathBlockedThenFree",
                                                     {Move::kRename, Move::kBlock, Move::kRename}}),
                         [](const ::testing::TestParamInfo<move_case> &info) {
                             return std::string(info.param.name);
                         });

// Without a move the server keeps its one file: no reopen line, no warning.
TEST(LogRotationHonest, UnmovedFileIsKept) {
    VEK_ENTER_SANDBOX();
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    ServerProcess server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.wait_for_line("TELEMETRY 0.0.0.0:18476 ready."));
    struct stat first = {};
    ASSERT_EQ(stat(k_log_path, &first), 0);
    StaleStream stream;
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(server.wait_for_count(k_stale, 200));
    ASSERT_TRUE(stop_and_await_closes(stream, server));
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(), 0);
    struct stat last = {};
    ASSERT_EQ(stat(k_log_path, &last), 0);
    EXPECT_EQ(last.st_ino, first.st_ino);
    EXPECT_EQ(server.count(k_reopened), 0u);
    EXPECT_EQ(server.stdout_text().find("WARN log"), std::string::npos);
    EXPECT_EQ(server.log_file_raw_lines(), server.raw_lines());
}

}  // namespace
}  // namespace vek_test
