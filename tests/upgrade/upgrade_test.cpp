// Upgrade in place: on SIGUSR2 the server hands everything over to the
// program installed at its path and runs it in its own process. Here the
// server runs from a copy of its own, which the tests replace (a new file
// at the same path, as a package upgrade does) or spoil.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "submission_fixture.h"
#include "vek_version.h"

namespace vek_test {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

const std::string k_taken_over_prefix = "START upgraded in place to vek-stratum ";

// Writes text to path as a new file (a new inode, as a package manager
// writes one) with the given mode.
::testing::AssertionResult put_file(const std::string &path, const std::string &text, mode_t mode) {
    const std::string fresh = path + ".new";
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return ::testing::AssertionFailure() << "cannot write " << fresh;
    }
    if (chmod(fresh.c_str(), mode) != 0 || rename(fresh.c_str(), path.c_str()) != 0) {
        return ::testing::AssertionFailure() << "cannot put " << path;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult install_server(const std::string &path) {
    std::ifstream in(VEK_BINARY, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return put_file(path, bytes.str(), 0755);
}

class UpgradeInPlace : public SubmissionTest {
   protected:
    void SetUp() override {
        SubmissionTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        image_ = sandbox_files_dir() + "/sbin/vek-stratum";
        ASSERT_EQ(mkdir((sandbox_files_dir() + "/sbin").c_str(), 0755), 0);
        ASSERT_TRUE(install_server(image_));
    }

    // The server, started from its own copy, with tmpl as its work.
    ::testing::AssertionResult start_from_image(const bytes &tmpl) {
        node_.set_default_reply(k_method_template, fake_reply::ok(tmpl));
        if (!node_.start("127.0.0.1")) return ::testing::AssertionFailure() << "node";
        if (!write_config(chain_config({{"127.0.0.1", node_.port()}}))) {
            return ::testing::AssertionFailure() << "config";
        }
        if (auto started = server_.start(image_); !started) return started;
        return server_.wait_for_line(work_line(tmpl), 20s);
    }

    // SIGUSR2, then the line that says how it went: taken over (true) or
    // refused (false, the line in *refused).
    ::testing::AssertionResult upgrade(std::string *refused = nullptr) {
        std::size_t taken = count_taken_over();
        std::size_t refusals = count_refused();
        if (!server_.signal(SIGUSR2)) return ::testing::AssertionFailure() << "not running";
        auto deadline = steady::now() + 30s;
        while (steady::now() < deadline) {
            if (count_taken_over() > taken) return ::testing::AssertionSuccess();
            if (count_refused() > refusals) {
                if (refused != nullptr) *refused = last_refused();
                return ::testing::AssertionFailure() << "refused: " << last_refused();
            }
            std::this_thread::sleep_for(20ms);  // polling the output file
        }
        return ::testing::AssertionFailure() << "no answer\n" << server_.describe();
    }

    std::size_t count_taken_over() const { return count_starting(k_taken_over_prefix); }
    std::size_t count_refused() const { return count_starting("WARN upgrade in place refused: "); }
    std::size_t count_starting(const std::string &prefix) const {
        std::size_t n = 0;
        for (const std::string &line : server_.lines()) n += line.rfind(prefix, 0) == 0;
        return n;
    }
    std::string last_refused() const {
        std::string last;
        for (const std::string &line : server_.lines()) {
            if (line.rfind("WARN upgrade in place refused: ", 0) == 0) last = line;
        }
        return last;
    }

    // A RESULT (its status) or a JOB (0xFFFFFFFF) from the miner.
    static std::optional<std::uint32_t> next_answer(MinerClient &miner,
                                                    std::chrono::milliseconds wait) {
        std::optional<bytes> head = miner.recv_exact(8, wait);
        if (!head) return std::nullopt;
        if ((*head)[5] == k_type_result) {
            std::optional<bytes> rest = miner.recv_exact(4, wait);
            if (!rest) return std::nullopt;
            return static_cast<std::uint32_t>(read_be(rest->data(), 4));
        }
        std::optional<bytes> rest = miner.recv_exact(108, wait);
        if (!rest || !miner.recv_exact(read_be(rest->data() + 96, 4), wait)) return std::nullopt;
        return 0xFFFFFFFFu;
    }

    std::string image_;
};

// The new program takes over the process and every connection, each where
// it was: a miner with a frame half sent finishes it and is answered, a
// SUBMIT the chain budget held across the upgrade (and a frame behind it)
// is answered once, in order, a connection not yet registered is still cut
// when its time from the first accept is up, and no miner is sent a JOB
// again, since the work did not change.
TEST_F(UpgradeInPlace, KeepsItsProcessEveryConnectionAndWhereEachWas) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x71);
    const std::vector<std::uint64_t> shares = find_nonces(tmpl, proof::share, 3);
    ASSERT_TRUE(start_from_image(tmpl));
    // Long enough that a share takes a tick's whole chain budget.
    node_.set_default_reply(k_method_submit_share, fake_reply::ok(share_reply_id()).after(1500));
    const pid_t pid = server_.pid();

    MinerClient idle;
    ASSERT_TRUE(join(idle, miner_address(81), tmpl));
    MinerClient halfway;
    ASSERT_TRUE(join(halfway, miner_address(82), tmpl));
    const bytes late = submit_frame(job_id_of(tmpl), shares[2]);
    ASSERT_TRUE(halfway.send(bytes(late.begin(), late.begin() + 20)));
    MinerClient busy;
    ASSERT_TRUE(join(busy, miner_address(83), tmpl));
    MinerClient unregistered;
    ASSERT_TRUE(unregistered.connect());
    const auto accepted = steady::now();

    // Two shares and a HASH_PROGRESS in one write: the first takes the
    // tick's budget, the second is held with the frame behind it, and the
    // upgrade comes at that tick's end.
    bytes frames = submit_frame(job_id_of(tmpl), shares[0]);
    for (const bytes &more :
         {submit_frame(job_id_of(tmpl), shares[1]), hash_progress_frame(job_id_of(tmpl), 1, 1)}) {
        frames.insert(frames.end(), more.begin(), more.end());
    }
    ASSERT_TRUE(busy.send(frames));
    ASSERT_TRUE(node_.wait_for_requests(k_method_submit_share, 1, k_default_wait));
    ASSERT_TRUE(install_server(image_));
    ASSERT_TRUE(upgrade());
    EXPECT_EQ(server_.pid(), pid);
    EXPECT_TRUE(server_.running());

    EXPECT_EQ(next_answer(busy, 20s), k_wire_accepted);
    EXPECT_EQ(next_answer(busy, 20s), k_wire_accepted) << "the held SUBMIT was not answered";
    ASSERT_TRUE(halfway.send(bytes(late.begin() + 20, late.end())));
    EXPECT_EQ(next_answer(halfway, 20s), k_wire_accepted) << "the half frame was lost";
    std::vector<recorded_request> seen = node_.requests(k_method_submit_share);
    ASSERT_EQ(seen.size(), 3u) << "a share was lost or sent twice";
    for (std::size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(read_be(&seen[i].payload[101], 8), shares[i]);
    }
    EXPECT_EQ(idle.recv_available(1s), bytes{}) << "a JOB without new work";
    EXPECT_EQ(busy.recv_available(1s), bytes{}) << "an answer twice";

    const std::string cut = "CLIENT disconnected: no ADDRESS within 30 s; peer=127.0.0.1:";
    ASSERT_TRUE(server_.wait_for_text(cut, 40s));
    const auto lived = steady::now() - accepted;
    EXPECT_GE(lived, 29s) << "cut before its time";
    EXPECT_LT(lived, 33s) << "its time started again with the new program";
    EXPECT_TRUE(contains_in_order(
        server_.lines(), {"STOP upgrade in place: handing 4 miners over to " + image_ + ".",
                          k_taken_over_prefix + VEK_STRATUM_VERSION + ": 4 miners taken over."}));
    EXPECT_EQ(server_.count("START VEK-Stratum development server."), 1u);
    EXPECT_EQ(count_starting("CLIENT disconnected:"), 1u) << server_.describe();
}

// Whatever is at the path that cannot take over, the running server refuses
// the upgrade with one line saying why, and serves on, its miners kept; a
// program that can take over then does.
TEST_F(UpgradeInPlace, RefusedWhenThePathHoldsNoServerThatTakesOver) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x72);
    ASSERT_TRUE(start_from_image(tmpl));
    const pid_t pid = server_.pid();
    MinerClient miner;
    ASSERT_TRUE(join(miner, miner_address(84), tmpl));
    struct refusal {
        const char *name;
        std::string program;  // empty: no file at the path
        std::string says;     // in the refusal line
    };
    const refusal cases[] = {
        {"nothing at the path", "", "cannot be run: No such file or directory"},
        {"a version without upgrades in place", "#!/bin/sh\necho 'vek-stratum 1.0.0'\n",
         "does not take over handover format 1 (it says \"vek-stratum 1.0.0\")"},
        {"a version that reads another format",
         "#!/bin/sh\necho 'vek-stratum 9.0.0 (handover 7 8)'\n",
         "does not take over handover format 1 (it says \"vek-stratum 9.0.0 (handover 7 8)\")"},
        {"a program that does not answer", "#!/bin/sh\nsleep 30\n",
         "does not take over handover format 1 (it says \"\")"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program.empty()) {
            ASSERT_EQ(unlink(image_.c_str()), 0);
        } else {
            ASSERT_TRUE(put_file(image_, c.program, 0755));
        }
        std::string refused;
        EXPECT_FALSE(upgrade(&refused));
        EXPECT_EQ(refused, "WARN upgrade in place refused: " + image_ + " " + c.says +
                               "; serving on as before.");
        EXPECT_EQ(server_.pid(), pid);
        // Still served, on the connection it had.
        ASSERT_TRUE(miner.send(submit_frame(id32{}, 1)));
        EXPECT_EQ(next_answer(miner, 10s), k_wire_stale);
    }
    ASSERT_TRUE(install_server(image_));
    EXPECT_TRUE(upgrade());
    EXPECT_EQ(server_.pid(), pid);
    ASSERT_TRUE(miner.send(submit_frame(id32{}, 2)));
    EXPECT_EQ(next_answer(miner, 10s), k_wire_stale);
    EXPECT_EQ(count_refused(), std::size(cases));
    EXPECT_EQ(count_starting("CLIENT disconnected:"), 0u);
}

// A program that claims to take over but is no server (a broken build): the
// process is that program from then on and ends with it. Under systemd the
// unit then restarts the server afresh (its miners reconnect).
TEST_F(UpgradeInPlace, ProgramThatFailsAfterTakingOverEndsTheProcess) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x73);
    ASSERT_TRUE(start_from_image(tmpl));
    ASSERT_TRUE(put_file(image_,
                         "#!/bin/sh\n[ \"$1\" = --version ] && echo 'vek-stratum 9 (handover 1)'\n"
                         "exit 3\n",
                         0755));
    ASSERT_TRUE(server_.signal(SIGUSR2));
    EXPECT_EQ(server_.wait_exit(), 3);
    std::vector<std::string> lines = server_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "STOP upgrade in place: handing 0 miners over to " + image_ + ".");
}

// What a replaced program hands over cannot be read (damaged on the way):
// the new program says so, closes every descriptor it was handed (the old
// listener too, whose port it then binds afresh) and starts afresh.
TEST_F(UpgradeInPlace, UnreadableHandoverStartsAfresh) {
    ASSERT_TRUE(write_config(chain_config({{"127.0.0.1", k_idle_chain_port}})));
    const std::string out = sandbox_files_dir() + "/unreadable.out";
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // A handover with the right magic and format and a payload whose
        // digest does not match, and a listener on the miner port as an
        // old program would leave it.
        int fd = memfd_create("vek-stratum-handover", MFD_ALLOW_SEALING);
        bytes handover = {'V', 'E', 'K', 'H', 'O', 'V', 'E', 'R', 0, 0, 0, 1};
        bytes length(8, 0);
        length[7] = 4;
        handover.insert(handover.end(), length.begin(), length.end());
        handover.insert(handover.end(), 32 + 4, 0xAB);
        if (fd == -1 ||
            write(fd, handover.data(), handover.size()) != static_cast<ssize_t>(handover.size())) {
            _exit(120);
        }
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(18475);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener, 16) != 0) {
            _exit(121);
        }
        int output = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        execl(image_.c_str(), "vek-stratum", static_cast<char *>(nullptr));
        _exit(122);
    }
    auto started = [&] {
        std::string text = read_file(out).value_or("");
        return text.find("TELEMETRY 0.0.0.0:18476 ready.") != std::string::npos;
    };
    auto deadline = steady::now() + 20s;
    while (!started() && steady::now() < deadline) std::this_thread::sleep_for(20ms);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    for (const std::string &line : split_lines(read_file(out).value_or(""))) {
        lines.push_back(strip_timestamp(line));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(contains_in_order(
        lines, {"ERROR handover from the replaced program unreadable: its digest does not "
                "match; starting afresh.",
                "START VEK-Stratum development server.", "LISTEN 0.0.0.0:18475 ready.",
                "TELEMETRY 0.0.0.0:18476 ready.", "STOP complete."}));
}

// systemctl reload runs the unit's helper, which reports how the upgrade
// went: 0 when the new program took over, 1 (and the server's reason) when
// it was refused.
TEST_F(UpgradeInPlace, ReloadHelperReportsHowTheUpgradeWent) {
    const bytes tmpl = submission_template(easy_chain_target(), 0x74);
    ASSERT_TRUE(start_from_image(tmpl));
    // The helper as installed: its two numbers filled in as at install time.
    const std::string helper = sandbox_files_dir() + "/reload";
    std::string text =
        read_file(std::string(VEK_SOURCE_DIR) + "/packaging/vek-stratum-reload.in").value_or("");
    for (const char *name : {"@VEK_TICK_BOUND_SECONDS@", "@VEK_RELOAD_WAIT_SECONDS@"}) {
        for (std::size_t at; (at = text.find(name)) != std::string::npos;) {
            text.replace(at, std::strlen(name), "20");
        }
    }
    ASSERT_TRUE(put_file(helper, text, 0755));
    auto run_helper = [&](std::string *output) {
        std::string command = helper + " " + std::to_string(server_.pid()) + " 2>&1";
        FILE *pipe = popen(command.c_str(), "r");
        char chunk[1024];
        std::size_t n;
        while (pipe != nullptr && (n = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
            output->append(chunk, n);
        }
        int status = pipe != nullptr ? pclose(pipe) : -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string output;
    EXPECT_EQ(run_helper(&output), 0) << output;
    EXPECT_NE(output.find("] " + k_taken_over_prefix), std::string::npos) << output;

    ASSERT_TRUE(put_file(image_, "#!/bin/sh\necho 'vek-stratum 1.0.0'\n", 0755));
    output.clear();
    EXPECT_EQ(run_helper(&output), 1) << output;
    EXPECT_NE(output.find("] WARN upgrade in place refused: "), std::string::npos) << output;
    EXPECT_TRUE(server_.running());
}

}  // namespace
}  // namespace vek_test
