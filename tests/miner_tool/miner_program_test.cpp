// The vek-miner program against a scripted server socket: the frames it
// sends, the nonces it submits (each checked with OpenSSL), abandoning a
// replaced job, pairing RESULTs with SUBMITs, reconnecting, and stopping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "oracle.h"
#include "miner_peer.h"

using miner_test::header168;
using miner_test::miner_process;
using miner_test::now_ms;
using miner_test::scripted_server;
using vek_test::id32;

namespace {

constexpr int64_t kWaitMs = 20000;  // generous: sanitizer builds on a shared machine

// The prefix is 5 characters, then 16 and 48 hex digits, 69 in all, so the ADDRESS frame that
// carries it is 8 + 69 = 77 bytes long, the size the tests below expect.
const std::string kAddress = "vek0_0123456789abcdef" + std::string(48, 'c');

// About one nonce in 256 meets this share target.
const id32 kEasyShare = miner_test::bytes_of({0x00}, 0xff);
const id32 kNoBlock{};  // only an all-zero block id would meet it

// The port comes from the scripted server, so the server must exist before the miner starts. The
// extra options go last, in the order given.
std::vector<std::string> miner_args(const scripted_server &server, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(server.port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// Starts the miner, accepts it and returns its first frame.
std::vector<uint8_t> start_and_accept(scripted_server &server, miner_process &miner,
                                      std::vector<std::string> extra) {
    // An empty vector stands for any failure here, because gtest's ASSERT macros cannot be used in
    // a function that returns a value. Callers find out by asserting the size or content of the
    // frame, which an empty one never meets.
    if (server.port == 0 || !miner.start(miner_args(server, extra))) return {};
    int64_t deadline = now_ms() + kWaitMs;
    if (!server.accept_miner(deadline)) return {};
    return server.read_frame(deadline);
}

// Builds the expected frame by hand, independently of the miner's own encoder: 4 bytes of magic,
// version 1, type 5, two zero bytes, then the address with no length field and no terminator.
std::vector<uint8_t> address_frame(const std::string &address) {
    std::vector<uint8_t> f(8 + address.size());
    const uint8_t header[8] = {'V', 'E', 'K', 'M', 1, 5, 0, 0};
    std::memcpy(f.data(), header, 8);
    std::memcpy(f.data() + 8, address.data(), address.size());
    return f;
}

// The job id fills bytes 8 to 39, right after the header, in both SUBMIT and HASH_PROGRESS frames.
// The copy does not check the size, so the caller must pass a frame of at least 40 bytes.
id32 frame_job_id(const std::vector<uint8_t> &frame) {
    id32 id;
    std::memcpy(id.data(), frame.data() + 8, 32);
    return id;
}

// The ASSERT guards the 8-byte slice below it. A failed ASSERT returns from this helper alone, so
// the calling test goes on and must not count on the frame having a full header afterwards.
void expect_header(const std::vector<uint8_t> &frame, uint8_t type) {
    ASSERT_GE(frame.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 8),
              (std::vector<uint8_t>{'V', 'E', 'K', 'M', 1, type, 0, 0}));
}

// A SUBMIT for `job`: well formed, and its nonce really meets the share
// target by OpenSSL's SHA-256. Returns the block id.
id32 check_submit(const std::vector<uint8_t> &frame, const header168 &header,
                  const id32 &share_target) {
    expect_header(frame, 2);
    // The nonce is the big-endian 64-bit number at bytes 40 to 47, behind the job id. The block id
    // is computed from the header the test sent and this nonce, so a miner that hashed anything
    // else fails the target check.
    uint64_t nonce = vek_test::oracle_be64(frame.data() + 40);
    id32 id = vek_test::oracle_block_id(header.data(), nonce);
    EXPECT_TRUE(vek_test::oracle_meets(id, share_target)) << "nonce " << nonce;
    return id;
}

// Looks for the markers that sanitizer reports carry: the first is part of names such as
// AddressSanitizer, the second is how UndefinedBehaviorSanitizer words its findings. If the miner
// still runs at the call, what it writes later is not covered.
void expect_clean_stderr(const miner_process &miner) {
    std::string text = miner.stderr_text();
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
}

}  // namespace

TEST(MinerProgram, SendsAddressFirst) {
    struct row {
        const char *name;
        std::vector<std::string> extra;
    };
    const row rows[] = {
        {"given address", {"--threads", "1", "--quiet", "--address", kAddress}},
        {"generated address", {"--threads", "1", "--quiet"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_server server;
        miner_process miner;
        std::vector<uint8_t> first = start_and_accept(server, miner, r.extra);
        // Both rows give the same length: 8 header bytes plus "vek0_" and 64 hex digits. An empty
        // frame from a failed start also stops the test here, before the address is cut out of it.
        ASSERT_EQ(first.size(), 77u);
        expect_header(first, 5);
        std::string address(first.begin() + 8, first.end());
        // The row with a given address is recognised by its last argument, so kAddress has to stay
        // at the end of that list. The other row can be checked for shape alone, since the test
        // does not know the address in advance.
        if (r.extra.back() == kAddress) {
            EXPECT_EQ(first, address_frame(kAddress));
        } else {
            EXPECT_TRUE(std::regex_match(address, std::regex("vek0_[0-9a-f]{64}"))) << address;
        }
        expect_clean_stderr(miner);
    }
}

TEST(MinerProgram, SubmitsQualifyingNoncesAndAbandonsAReplacedJob) {
    for (const char *threads : {"1", "2"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        scripted_server server;
        miner_process miner;
        ASSERT_EQ(start_and_accept(server, miner, {"--threads", threads, "--quiet"}).size(), 77u);

        const id32 id_a = miner_test::bytes_of({0xaa, 0x01}, 0x0a);
        const id32 id_b = miner_test::bytes_of({0xbb, 0x02}, 0x0b);
        // The first block is exactly one header long, the second has 332 bytes after its header.
        // The SUBMITs for both are checked against the 168 header bytes alone.
        const std::vector<uint8_t> block_a = miner_test::make_block(21, 168);
        const std::vector<uint8_t> block_b = miner_test::make_block(22, 500);
        const header168 header_a = miner_test::header_of(block_a);
        const header168 header_b = miner_test::header_of(block_b);
        ASSERT_TRUE(
            server.send_bytes(vek_test::oracle_job_frame(id_a, kEasyShare, kNoBlock, 7, block_a)));

        // One deadline covers both jobs, so the sixteen distinct nonces must arrive within 20
        // seconds in total. At one share in about 256 hashes, eight of them take some 2,000 hashes
        // on average.
        int64_t deadline = now_ms() + kWaitMs;
        std::set<uint64_t> nonces_a;
        while (nonces_a.size() < 8) {
            std::vector<uint8_t> frame = server.read_frame(deadline);
            // An empty frame means that none came, so this has to stand before the type byte is
            // read.
            ASSERT_FALSE(frame.empty()) << "no SUBMIT for the first job in time";
            if (frame[5] != 2) continue;  // HASH_PROGRESS may come at any time
            ASSERT_EQ(frame_job_id(frame), id_a);
            check_submit(frame, header_a, kEasyShare);
            // insert().second is false for a nonce already in the set. With two threads this would
            // show them covering the same nonces. A repeat does not enlarge the set either, so the
            // loop still waits for eight different ones.
            EXPECT_TRUE(nonces_a.insert(vek_test::oracle_be64(&frame[40])).second)
                << "nonce submitted twice";
            ASSERT_TRUE(server.send_bytes(miner_test::result_frame(0)));
        }

        ASSERT_TRUE(
            server.send_bytes(vek_test::oracle_job_frame(id_b, kEasyShare, kNoBlock, 9, block_b)));
        // SUBMITs for the first job may still be in flight; once one names
        // the new job the miner has seen it, and none may follow for the old.
        bool seen_b = false;
        std::set<uint64_t> nonces_b;
        while (nonces_b.size() < 8) {
            std::vector<uint8_t> frame = server.read_frame(deadline);
            ASSERT_FALSE(frame.empty()) << "no SUBMIT for the second job in time";
            if (frame[5] != 2) continue;
            id32 job = frame_job_id(frame);
            // A late share for the first job is still checked against that job's header, and is
            // answered with status 2, which the miner counts as stale. It gets its RESULT like the
            // others, because skipping one would shift the pairing of those that follow. It does
            // not count towards the eight nonces of the new job.
            if (job == id_a) {
                ASSERT_FALSE(seen_b) << "SUBMIT for the replaced job after one for the new job";
                check_submit(frame, header_a, kEasyShare);
                ASSERT_TRUE(server.send_bytes(miner_test::result_frame(2)));
                continue;
            }
            ASSERT_EQ(job, id_b);
            seen_b = true;
            check_submit(frame, header_b, kEasyShare);
            EXPECT_TRUE(nonces_b.insert(vek_test::oracle_be64(&frame[40])).second)
                << "nonce submitted twice";
            ASSERT_TRUE(server.send_bytes(miner_test::result_frame(0)));
        }
        expect_clean_stderr(miner);
    }
}

// RESULTs name no SUBMIT: the miner pairs them by order. A second JOB sent
// after the RESULTs proves they were read (the stream is in order) once a
// SUBMIT names it; the closing summary then holds exactly their counts.
TEST(MinerProgram, PairsResultsWithSubmitsInOrderAndReportsProgress) {
    scripted_server server;
    miner_process miner;
    ASSERT_EQ(start_and_accept(server, miner, {"--threads", "1", "--progress-seconds", "1"}).size(),
              77u);
    // About half of the shares also meet this chain target.
    const id32 chain = miner_test::bytes_of({0x00, 0x7f}, 0xff);
    const id32 id_a = miner_test::bytes_of({0x31}, 0x01);
    const id32 id_b = miner_test::bytes_of({0x32}, 0x02);
    const std::vector<uint8_t> block_a = miner_test::make_block(31, 168);
    const std::vector<uint8_t> block_b = miner_test::make_block(32, 168);
    const header168 header_a = miner_test::header_of(block_a);
    // Passing a chain target that shares can really meet lets the miner find block candidates,
    // which the block count in the summary depends on.
    ASSERT_TRUE(server.send_bytes(vek_test::oracle_job_frame(id_a, kEasyShare, chain, 0, block_a)));

    // The miner starts each job at a random nonce, so whether an accepted
    // share is also a block is chance: after the fixed statuses, further
    // SUBMITs are accepted until the summary has both kinds to count.
    const uint32_t statuses[] = {0, 1, 0, 2, 3, 0, 4, 9, 0};
    // The test keeps its own tally to compare with the summary. The nine fixed statuses alone give
    // 4 accepted, 1 above target, 1 stale and 3 errors (3, 4 and 9); the further rounds add to
    // accepted and possibly to blocks.
    uint64_t accepted = 0, above = 0, stale = 0, errors = 0, blocks = 0;
    int64_t deadline = now_ms() + kWaitMs;
    size_t answered = 0;
    // Leaving the loop takes at least one accepted share that is a block and at least one that is
    // not. With blocks at 0 or equal to accepted, a miner that marked no share or every share as a
    // block would pass unnoticed.
    while (answered < std::size(statuses) || blocks == 0 || blocks == accepted) {
        uint32_t status = answered < std::size(statuses) ? statuses[answered] : 0;
        answered++;
        std::vector<uint8_t> frame;
        // The frame starts out empty, so at least one read happens, and HASH_PROGRESS frames are
        // passed over. The assertion inside keeps the type byte from being read out of an empty
        // frame.
        while (frame.empty() || frame[5] != 2) {
            frame = server.read_frame(deadline);
            ASSERT_FALSE(frame.empty()) << "no SUBMIT in time";
        }
        ASSERT_EQ(frame_job_id(frame), id_a);
        id32 id = check_submit(frame, header_a, kEasyShare);
        // A share already has a first byte of 0x00. Of the 256 values of its second byte, 0x00 to
        // 0x7f meet the chain target, which is 128 of 256, or half.
        bool block = vek_test::oracle_meets(id, chain);
        switch (status) {
            case 0:
                accepted++;
                // A block counts only when its share was accepted: one that meets the chain target
                // but is answered with 1, 2 or an error leaves the count alone. A miner that
                // paired a RESULT with the wrong share can therefore end with a different block
                // count.
                blocks += block ? 1 : 0;
                break;
            case 1:
                above++;
                break;
            case 2:
                stale++;
                break;
            default:
                errors++;
                break;
        }
        ASSERT_TRUE(server.send_bytes(miner_test::result_frame(status)));
    }

    ASSERT_TRUE(server.send_bytes(vek_test::oracle_job_frame(id_b, kEasyShare, chain, 0, block_b)));
    bool submit_b = false;
    bool progress_b = false;
    // Both frames are needed: the SUBMIT shows that the earlier RESULTs were read, the
    // HASH_PROGRESS is what the one-second interval should bring. SUBMITs in this loop get no
    // RESULT, so the tally above stays final.
    while (!submit_b || !progress_b) {
        std::vector<uint8_t> frame = server.read_frame(deadline);
        ASSERT_FALSE(frame.empty()) << "no SUBMIT and HASH_PROGRESS for the second job in time";
        // Frames of the first job may still be on their way and are dropped, whatever their type.
        if (frame_job_id(frame) != id_b) continue;
        if (frame[5] == 2) submit_b = true;
        if (frame[5] == 4) {
            expect_header(frame, 4);
            // The hash count and the elapsed time are big-endian 64-bit numbers at bytes 40 and
            // 48, behind the job id.
            EXPECT_GT(vek_test::oracle_be64(&frame[40]), 0u) << "hashes";
            EXPECT_GT(vek_test::oracle_be64(&frame[48]), 0u) << "elapsed_ms";
            progress_b = true;
        }
    }

    ASSERT_EQ(kill(miner.pid, SIGTERM), 0);
    ASSERT_TRUE(miner.read_all_output(now_ms() + kWaitMs));
    // This is the raw wait status. A process killed by SIGTERM's default action would not satisfy
    // WIFEXITED, so passing means that the miner handled the signal and returned 0 itself.
    int status = miner.wait_exit(now_ms() + kWaitMs);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    std::smatch m;
    // In this regex dialect a dot does not match a line break, so the five counts must stand on
    // the same line as "vek-miner stopped:". The double spaces between the columns are part of the
    // match.
    std::regex summary(
        "vek-miner stopped: .*accepted (\\d+)  above target (\\d+)  stale (\\d+)  errors (\\d+)"
        "  blocks (\\d+)");
    // The match results point into miner.output, so that string must not change while they are
    // read below.
    ASSERT_TRUE(std::regex_search(miner.output, m, summary)) << miner.output;
    EXPECT_EQ(std::stoull(m[1]), accepted) << miner.output;
    EXPECT_EQ(std::stoull(m[2]), above) << miner.output;
    EXPECT_EQ(std::stoull(m[3]), stale) << miner.output;
    EXPECT_EQ(std::stoull(m[4]), errors) << miner.output;
    EXPECT_EQ(std::stoull(m[5]), blocks) << miner.output;
    expect_clean_stderr(miner);
}

TEST(MinerProgram, ReconnectsAfterTheServerCloses) {
    scripted_server server;
    miner_process miner;
    ASSERT_EQ(start_and_accept(server, miner, {"--threads", "1", "--quiet", "--address", kAddress}),
              address_frame(kAddress));
    server.drop_miner();
    int64_t deadline = now_ms() + kWaitMs;
    ASSERT_TRUE(server.accept_miner(deadline)) << "no reconnection";
    // A new connection starts over with the ADDRESS frame, and the address must be the same as
    // before the drop.
    EXPECT_EQ(server.read_frame(deadline), address_frame(kAddress));
    expect_clean_stderr(miner);
}

// With --tls the first bytes on the wire open a TLS handshake, never the
// ADDRESS frame; a peer that drops the handshake (not one that fails
// verification) is a broken connection like any other, and the miner
// connects again.
TEST(MinerProgram, TlsStartsWithAHandshakeAndRetriesADroppedOne) {
    scripted_server server;
    miner_process miner;
    // start_and_accept does not fit here, as it would wait for a plain frame, so its check of the
    // port is repeated.
    ASSERT_NE(server.port, 0);
    ASSERT_TRUE(
        miner.start(miner_args(server, {"--tls", "--threads", "1", "--address", kAddress})));
    int64_t deadline = now_ms() + kWaitMs;
    ASSERT_TRUE(server.accept_miner(deadline));
    // A TLS record header is 5 bytes: the content type, two version bytes and two length bytes.
    // Type 0x16 is a handshake, and the first version byte is 0x03.
    uint8_t record[5];
    ASSERT_TRUE(server.read_exact(record, sizeof(record), deadline));
    EXPECT_EQ(record[0], 0x16) << "not a TLS handshake record";
    EXPECT_EQ(record[1], 0x03);
    server.drop_miner();
    ASSERT_TRUE(server.accept_miner(deadline)) << "no reconnection";
    // Read after the second connection was accepted, by which time the miner has been through the
    // failed handshake and the wait before the retry.
    EXPECT_NE(miner.stderr_text().find("vek-miner: TLS handshake: "), std::string::npos)
        << miner.stderr_text();
    EXPECT_NE(miner.stderr_text().find("vek-miner: reconnecting in 1 s"), std::string::npos)
        << miner.stderr_text();
    expect_clean_stderr(miner);
}

// Whatever the server gets wrong, the miner drops that connection and
// carries on: it connects again.
TEST(MinerProgram, DropsTheConnectionOnAnInvalidFrame) {
    // Takes a RESULT with status 0 and overwrites a single byte: offset 3 is the last letter of
    // the magic, 4 the version, 5 the type and 7 the second reserved byte.
    auto result_with = [](size_t at, uint8_t value) {
        std::vector<uint8_t> f = miner_test::result_frame(0);
        f[at] = value;
        return f;
    };
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
    };
    const row rows[] = {
        {"bad magic", result_with(3, 'X')},
        {"version 2", result_with(4, 2)},
        {"reserved byte", result_with(7, 1)},
        {"SUBMIT type from the server", result_with(5, 2)},
        {"block shorter than a header", vek_test::oracle_job_frame(id32{}, kEasyShare, kNoBlock, 0,
                                                                   miner_test::make_block(1, 100))},
        {"RESULT with no SUBMIT outstanding", miner_test::result_frame(0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_server server;
        miner_process miner;
        ASSERT_EQ(start_and_accept(server, miner, {"--threads", "1", "--quiet"}).size(), 77u);
        // No valid JOB goes out before these bytes, so the miner cannot have a SUBMIT outstanding,
        // which is what the last row relies on. The 100-byte block of the JOB row is 68 bytes
        // short of a header.
        ASSERT_TRUE(server.send_bytes(r.bytes));
        int64_t deadline = now_ms() + kWaitMs;
        // The old connection has to end before a new one is awaited; the reason is then looked for
        // in stderr, once the miner has moved on.
        EXPECT_TRUE(server.wait_closed(deadline)) << "connection kept";
        EXPECT_TRUE(server.accept_miner(deadline)) << "no reconnection";
        EXPECT_NE(miner.stderr_text().find("protocol error"), std::string::npos)
            << miner.stderr_text();
        expect_clean_stderr(miner);
    }
}

TEST(MinerProgram, StopsCleanlyOnSigintAndSigterm) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        scripted_server server;
        miner_process miner;
        ASSERT_EQ(start_and_accept(server, miner, {"--threads", "2"}).size(), 77u);
        ASSERT_TRUE(server.send_bytes(vek_test::oracle_job_frame(miner_test::bytes_of({7}, 7),
                                                                 kEasyShare, kNoBlock, 0,
                                                                 miner_test::make_block(7, 168))));
        // One deadline covers the first SUBMIT, the shutdown and the closing of the socket.
        int64_t deadline = now_ms() + kWaitMs;
        std::vector<uint8_t> frame;
        while (frame.empty() || frame[5] != 2) {  // the workers are hashing
            frame = server.read_frame(deadline);
            ASSERT_FALSE(frame.empty()) << "no SUBMIT in time";
        }
        ASSERT_EQ(kill(miner.pid, sig), 0);
        ASSERT_TRUE(miner.read_all_output(deadline));
        // The default action of both signals ends a process without an exit status, so a miner
        // without its own handling fails here.
        int status = miner.wait_exit(deadline);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        EXPECT_NE(miner.output.find("vek-miner stopped:"), std::string::npos) << miner.output;
        EXPECT_TRUE(server.wait_closed(deadline));
        expect_clean_stderr(miner);
    }
}

TEST(MinerProgram, CommandLineOutcomes) {
    struct row {
        std::vector<std::string> args;
        int exit_status;
        const char *stdout_pattern;
        const char *stderr_text;
    };
    // Usage errors exit with 2, while the well-formed command line whose CA file cannot be opened
    // exits with 1. The benchmark pattern uses [\s\S]* because a dot would not cross the line
    // breaks between the thread line and the total.
    const row rows[] = {
        {{"--help"}, 0, "usage: vek-miner", ""},
        {{"--bench", "1", "--threads", "1"},
         0,
         "thread 0 +[0-9.]+ [kMGT]?H/s[\\s\\S]*total +[0-9.]+ [kMGT]?H/s",
         ""},
        {{"--frobnicate"}, 2, "^$", "unknown option"},
        {{"--threads", "0"}, 2, "^$", "--threads"},
        {{"--ca", "/etc/ssl/certs/ca-certificates.crt"}, 2, "^$", "go with --tls"},
        {{"--tls", "--ca", "/nonexistent/pool-ca.pem"},
         1,
         "^$",
         "vek-miner: --ca /nonexistent/pool-ca.pem: No such file or directory\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args.front());
        miner_process miner;
        ASSERT_TRUE(miner.start(r.args));
        int64_t deadline = now_ms() + kWaitMs;
        ASSERT_TRUE(miner.read_all_output(deadline));
        int status = miner.wait_exit(deadline);
        // WEXITSTATUS has a meaning only for a process that exited by itself, so this must hold
        // before the status is compared.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), r.exit_status);
        EXPECT_TRUE(std::regex_search(miner.output, std::regex(r.stdout_pattern))) << miner.output;
        EXPECT_NE(miner.stderr_text().find(r.stderr_text), std::string::npos)
            << miner.stderr_text();
        expect_clean_stderr(miner);
    }
}
