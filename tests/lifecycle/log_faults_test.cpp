// The log never stops the server and never lies about itself. A log file
// system that fills up loses lines with one warning, counts them once it
// takes lines again, and keeps every line it has whole; something other
// than a regular file at the log path (a FIFO, with or without a reader) is
// refused and the lines go on into the file there was; standard output
// that nobody reads never stops the tick or a stop; SIGHUP reopens the log
// and nothing else.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "fake_chain_node.h"
#include "miner_client.h"
#include "sandbox.h"
#include "server_fixture.h"
#include "server_process.h"
#include "vek_timing.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;

constexpr auto k_tick_bound = std::chrono::seconds(VEK_TICK_BOUND_SECONDS);
const std::string k_status = "GET /status HTTP/1.0\r\n\r\n";

// Miners that connect, register and leave, one after the other: three or
// four log lines each, for as long as it runs.
class Churn {
   public:
    void start() {
        thread_ = std::thread([this] {
            unsigned seed = 0;
            while (!stop_) {
                MinerClient miner;
                if (miner.connect(5s) && miner.send(address_frame(miner_address(300 + seed++)))) {
                    (void)miner.recv_available(20ms);  // its JOB, when there is work
                    visits_++;
                }
            }
        });
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::uint64_t visits() const { return visits_; }
    ~Churn() { stop(); }

   private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> visits_{0};
};

// Every line "[YYYY-MM-DDTHH:MM:SSZ] TAG ...", whole: one timestamp, ending
// in a full stop.
::testing::AssertionResult lines_whole(const std::vector<std::string> &lines) {
    static const std::regex whole(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] [A-Z]+ [^\[]*\.)");
    for (const std::string &line : lines) {
        if (!std::regex_match(line, whole)) {
            return ::testing::AssertionFailure() << "not a whole line: \"" << line << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

std::vector<std::string> file_lines(const std::string &path) {
    return split_lines(read_file(path).value_or(""));
}

bool file_has(const std::string &path, const std::string &message) {
    for (const std::string &line : file_lines(path)) {
        if (strip_timestamp(line) == message) return true;
    }
    return false;
}

// The number in the message that starts with prefix, in the file; -1 when
// there is none.
long long number_after(const std::string &path, const std::string &prefix) {
    for (const std::string &line : file_lines(path)) {
        std::string message = strip_timestamp(line);
        if (message.rfind(prefix, 0) == 0) return std::stoll(message.substr(prefix.size()));
    }
    return -1;
}

class LogFaults : public ServerTest {
   protected:
    ::testing::AssertionResult start_with_work() {
        if (auto started = start_against_node(node_template_bytes()); !started) return started;
        return server_.wait_for_line(work_line(node_template_bytes()), 20s);
    }
    static bytes node_template_bytes() {
        return make_template(fill_id(0x41), fill_id(0x42), 300, fill_id(0x03), 1, 2, 0x5A);
    }
    static bool answered() {
        std::optional<std::string> status = telemetry_request(k_status, 20s);
        return status && status->find("\"service\":\"VEK-Stratum\"") != std::string::npos;
    }
};

// The log's file system fills up: the lines it cannot take are lost from the
// file (standard output still has them), said once on standard output and
// standard error, and counted in one line once space is freed. Every line
// the file holds is whole, before, between and after.
TEST_F(LogFaults, FullFileSystemLosesLinesWithOneWarningAndCountsThem) {
    ASSERT_EQ(mount("tmpfs", "/var/log/stratum", "tmpfs", 0, "size=64k,mode=0755"), 0);
    const std::string filler = "/var/log/stratum/filler";
    {
        std::string block(44 * 1024, 'x');
        FILE *f = std::fopen(filler.c_str(), "w");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    ASSERT_TRUE(start_with_work());
    Churn churn;
    churn.start();
    const std::string warning = std::string("WARN log file ") + k_log_path +
                                " cannot be written: errno=28; its lines are lost until it can.";
    ASSERT_TRUE(server_.wait_for_line(warning, 60s));
    std::uint64_t at_warning = churn.visits();
    while (churn.visits() < at_warning + 20) std::this_thread::sleep_for(50ms);  // pacing
    ASSERT_EQ(unlink(filler.c_str()), 0);
    const std::string resumed = "LOG file written again; ";
    ASSERT_TRUE(server_.wait_for_text(resumed, 20s));
    std::uint64_t at_resume = churn.visits();
    while (churn.visits() < at_resume + 5) std::this_thread::sleep_for(50ms);  // pacing
    churn.stop();
    ASSERT_TRUE(server_.signal(SIGTERM));
    ASSERT_EQ(server_.wait_exit(), 0);

    std::vector<std::string> file = file_lines(k_log_path);
    EXPECT_TRUE(lines_whole(file));
    EXPECT_EQ(strip_timestamp(file.back()), "STOP complete.");
    // A nearly full file system may take a short line between failures:
    // every count is in a line of its own.
    long long lost = 0;
    for (const std::string &line : file) {
        std::string message = strip_timestamp(line);
        if (message.rfind(resumed, 0) == 0) lost += std::stoll(message.substr(resumed.size()));
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(server_.count(warning), 1u) << "the warning came more than once a minute";
    // Standard output has every line, the warning as well.
    EXPECT_EQ(server_.lines().size(), file.size() + static_cast<std::size_t>(lost) + 1);
    EXPECT_NE(server_.stderr_text().find(warning), std::string::npos);
    EXPECT_FALSE(file_has(k_log_path, warning));
}

// A FIFO put at the log path (with nobody reading it, or with a reader) is
// never opened as the log: the server warns, naming the path, the tick goes
// on, and the lines go on into the file there was. Once the path holds a
// regular file again the log moves there.
class FifoAtLogPath : public LogFaults, public ::testing::WithParamInterface<bool> {};

TEST_P(FifoAtLogPath, IsRefusedAndTheTickGoesOn) {
    const bool reader = GetParam();
    ASSERT_TRUE(start_with_work());
    const std::string moved = std::string(k_log_path) + ".1";
    ASSERT_EQ(rename(k_log_path, moved.c_str()), 0);
    ASSERT_EQ(mkfifo(k_log_path, 0644), 0);
    int fd = -1;
    if (reader) fd = open(k_log_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const std::string warning =
        reader ? std::string("WARN log path ") + k_log_path +
                     " is not a regular file; the log stays where it was."
               : std::string("WARN log reopen failed: ") + k_log_path + " errno=6.";
    ASSERT_TRUE(server_.wait_for_line(warning, 10s));
    EXPECT_TRUE(answered()) << "the tick stopped";
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(401), node_template_bytes()));
    const std::string registered = "CLIENT address registered: " + miner_address(401) + ".";
    EXPECT_TRUE(file_has(moved, registered)) << "the lines did not go on into the old file";

    if (fd != -1) close(fd);
    ASSERT_EQ(unlink(k_log_path), 0);
    ASSERT_TRUE(server_.wait_for_line(std::string("LOG reopened ") + k_log_path + ".", 10s));
    EXPECT_TRUE(file_has(k_log_path, std::string("LOG reopened ") + k_log_path + "."));
    EXPECT_TRUE(lines_whole(file_lines(moved)));
}

INSTANTIATE_TEST_SUITE_P(Log, FifoAtLogPath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "WithAReader" : "WithoutAReader";
                         });

// SIGHUP, as operators and rotation scripts send it: the log is reopened
// at once, each time, and the server keeps running. It used to end the
// server with no "STOP complete.", and systemd did not restart it.
TEST_F(LogFaults, SighupReopensTheLogAndTheServerRunsOn) {
    ASSERT_TRUE(start_with_work());
    const std::string reopened = std::string("LOG reopened ") + k_log_path + ".";
    for (std::size_t i = 1; i <= 3; i++) {
        ASSERT_TRUE(server_.signal(SIGHUP));
        ASSERT_TRUE(server_.wait_for_count(reopened, i, 10s));
    }
    EXPECT_TRUE(server_.running());
    EXPECT_TRUE(answered());
    std::size_t in_file = 0;
    for (const std::string &line : file_lines(k_log_path)) {
        if (strip_timestamp(line) == reopened) in_file++;
    }
    EXPECT_EQ(in_file, 3u);
}

// Standard output a pipe that nobody reads (a stuck log reader, a paused
// terminal, a container's log driver): it fills and takes no more, yet the
// tick goes on, the status line is answered, the log file has every line,
// and a stop is honoured within the tick's bound. When the pipe is read
// again, the lines it missed are counted there.
TEST(LogStandardOutput, PipeNobodyReadsNeverStopsTheServer) {
    ASSERT_TRUE(enter_sandbox());
    const bytes tmpl = make_template(fill_id(0x51), fill_id(0x52), 300, fill_id(0x03), 1, 2, 0x5A);
    fake_chain_node node;
    node.set_default_reply(k_method_template, fake_reply::ok(tmpl));
    ASSERT_TRUE(node.start("127.0.0.1"));
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", node.port()}})));
    const std::string fifo = sandbox_files_dir() + "/stdout.fifo";
    const std::string err = sandbox_files_dir() + "/stderr";
    ChildProcess server("vek-stratum", 20ms);
    auto describe = [&] { return "log file:\n" + read_file(k_log_path).value_or("(none)"); };
    int reader = -1;
    ASSERT_TRUE(start_with_fifo_output(server, fifo, err, &reader));
    ASSERT_TRUE(
        server.wait_until([&] { return file_has(k_log_path, "TELEMETRY 0.0.0.0:18476 ready."); },
                          "the server's start", 20s, describe));

    // Lines until the pipe (64 KiB) is full and then some.
    Churn churn;
    churn.start();
    ASSERT_TRUE(server.wait_until([&] { return churn.visits() >= 600; },
                                  "600 miners through the server", 120s, describe));
    EXPECT_TRUE(server.running());
    std::optional<std::string> status = telemetry_request(k_status, 20s);
    EXPECT_TRUE(status && status->find("\"service\":\"VEK-Stratum\"") != std::string::npos)
        << "the tick stopped behind standard output";

    // Read again: the next line standard output takes counts what it missed.
    std::string seen;
    char chunk[65536];
    auto drain = [&] {
        ssize_t n;
        while ((n = read(reader, chunk, sizeof chunk)) > 0) seen.append(chunk, size_t(n));
        return seen.find("LOG standard output took no lines for a while; ") != std::string::npos;
    };
    ASSERT_TRUE(server.wait_until(drain, "the count of lines left out", 20s, describe));
    EXPECT_GT(number_after(k_log_path, "LOG standard output took no lines for a while; "), 0);
    churn.stop();

    // Full again, and stopped.
    while (true) {
        ssize_t n = read(reader, chunk, sizeof chunk);
        if (n <= 0) break;
    }
    Churn more;
    more.start();
    ASSERT_TRUE(server.wait_until([&] { return more.visits() >= 600; },
                                  "600 more miners through the server", 120s, describe));
    more.stop();
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(server.signal(SIGTERM));
    EXPECT_EQ(server.wait_exit(k_tick_bound + 5s, describe), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, k_tick_bound);
    std::vector<std::string> file = file_lines(k_log_path);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(strip_timestamp(file.back()), "STOP complete.");
    EXPECT_TRUE(lines_whole(file));
    close(reader);
    node.stop();
}

}  // namespace
}  // namespace vek_test
