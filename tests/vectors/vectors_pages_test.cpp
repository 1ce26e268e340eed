// The pages that quote the vectors and describe the two interfaces say what
// the server does: every quoted example is the vectors file's, line for
// line, and every example of the file is quoted; the table of chain node
// statuses is the server's table of chain answers; the RESULT statuses are
// the server's; and every size, limit and time the pages state is the one
// the code holds.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"
#include "vectors_file.h"
#include "vek_chain_answer.h"
#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_stratum_server_internal.h"
#include "vek_timing.h"

namespace vek_vectors {
namespace {

// Only these pages are searched for quotations; a byte string quoted elsewhere still counts as
// unquoted.
const char *const k_pages[] = {"docs/protocol.md", "docs/node.md"};

std::string read_page(const std::string &page) {
    std::string text = vek_test::read_file(std::string(VEK_SOURCE_DIR) + "/" + page).value_or("");
    // An unreadable page and an empty one look the same here. The failure does not stop the test,
    // so callers go on with empty text and may report more failures after this one.
    EXPECT_FALSE(text.empty()) << "cannot read " << page;
    return text;
}

// The page's text with every run of white space one blank, so that a
// phrase is found however the lines are wrapped.
std::string flat(const std::string &text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        // A newline or tab counts as a blank, so "within\n  5 s" becomes "within 5 s". The phrases
        // looked up must themselves have single blanks, table rows included, since only the page
        // goes through here.
        bool space = c == ' ' || c == '\n' || c == '\t';
        if (space && blank) continue;
        out += space ? ' ' : c;
        blank = space;
    }
    return out;
}

::testing::AssertionResult says(const std::string &page, const std::string &phrase) {
    // Finds the phrase anywhere in the page, as a plain substring. A number at the start of a
    // phrase would also match the tail of a longer one, "5 s" inside "15 s", which is why the
    // phrases carry words or bars around their numbers where they can.
    if (flat(read_page(page)).find(phrase) != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << page << " does not say: " << phrase;
}

std::string n(uint64_t value) {
    return std::to_string(value);
}

TEST(VectorPages, QuotationsAreTheFilesAndCoverIt) {
    std::optional<vectors_file> file = vectors_file::load();
    ASSERT_TRUE(file);
    // Gathered over all the pages before the check at the end, so a byte string needs a quotation
    // on one page, not on each.
    std::set<std::string> quoted;
    for (const char *page : k_pages) {
        SCOPED_TRACE(page);
        std::string error;
        std::optional<std::vector<quotation>> quotes = page_quotations(read_page(page), &error);
        ASSERT_TRUE(quotes) << error;
        for (const quotation &q : *quotes) {
            SCOPED_TRACE(q.name + " at line " + std::to_string(q.line));
            ASSERT_TRUE(file->has_bytes(q.name)) << "no such byte string in docs/vectors.txt";
            const std::vector<std::string> &want = file->lines(q.name);
            // Runs to the longer of the two, so that a block which stops early or goes on too long
            // is reported and not just one with a differing line. The texts in brackets stand in
            // for the side that has run out.
            for (std::size_t i = 0; i < std::max(q.lines.size(), want.size()); i++) {
                std::string got_line = i < q.lines.size() ? q.lines[i] : "(the block has ended)";
                std::string want_line = i < want.size() ? want[i] : "(the byte string has ended)";
                if (got_line != want_line) {
                    ADD_FAILURE() << page << ":" << q.line + 2 + static_cast<int>(i) << ": "
                                  << got_line << "\n  docs/vectors.txt has: " << want_line;
                    // One missing line would shift all those after it, so only the first
                    // difference is reported.
                    break;
                }
            }
            // Decodes the page's own lines, with their references looked up in the vectors file,
            // and compares the result with what get() expands from the file's lines.
            std::optional<bytes> decoded = file->decode(q.lines, &error);
            ASSERT_TRUE(decoded) << error;
            EXPECT_TRUE(vek_test::same_bytes(*decoded, file->get(q.name)));
            quoted.insert(q.name);
        }
    }
    for (const std::string &name : file->byte_names()) {
        EXPECT_EQ(quoted.count(name), 1u) << name << " is quoted on no page";
    }
}

std::vector<std::string> cells(const std::string &row) {
    std::vector<std::string> out;
    std::stringstream in(row);
    std::string cell;
    // For "| a | b |" this reads the empty text before the first bar, and the loop then gives "a"
    // and "b".
    std::getline(in, cell, '|');  // before the first bar
    while (std::getline(in, cell, '|')) {
        std::size_t first = cell.find_first_not_of(' ');
        std::size_t last = cell.find_last_not_of(' ');
        out.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    // Blanks after the closing bar make one more, empty cell, which is dropped. A last column left
    // empty is dropped the same way, so such a row comes out one cell short and fails the callers'
    // size checks.
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The rows of the page's table whose header row is `header`.
std::vector<std::vector<std::string>> table(const std::string &page, const std::string &header) {
    std::vector<std::vector<std::string>> rows;
    std::stringstream in(read_page(page));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        // The header must match to the character, blanks included, since this reads the page as it
        // stands and not through flat().
        if (line == header) {
            inside = true;
            std::getline(in, line);  // the |---| row
            continue;
        }
        if (!inside) continue;
        // The first line that does not begin with a bar ends the table; later tables on the page
        // are not read.
        if (line.rfind("|", 0) != 0) break;
        rows.push_back(cells(line));
    }
    // Without this a renamed header would give no rows, and a test that only loops over them would
    // pass without checking anything.
    EXPECT_FALSE(rows.empty()) << page << " has no table " << header;
    return rows;
}

std::string after_template(unsigned code) {
    // Success has wording of its own, as there is then a template to take up; the other codes are
    // described from their flags.
    if (code == VEK_RPC_OK) return "taken as work";
    const ChainAnswer &a = chain_answer(code);
    // With both poll flags set the cell must read "work dropped, next node"; with neither, "work
    // kept".
    return std::string(a.poll_clears_work ? "work dropped" : "work kept") +
           (a.poll_next_node ? ", next node" : "");
}

std::string after_share(unsigned code) {
    // Names the RESULT status the miner gets and adds only what departs from keeping the work. The
    // share column has no "next node" part, unlike the block column.
    const ChainAnswer &a = chain_answer(code);
    return "RESULT " + n(a.wire) + (a.share_clears_work ? ", work dropped" : "");
}

std::string after_block(unsigned code) {
    const ChainAnswer &a = chain_answer(code);
    return "RESULT " + n(a.wire) + (a.block_clears_work ? ", work dropped" : "") +
           (a.block_next_node ? ", next node" : "");
}

TEST(VectorPages, NodeStatusesAreTheServersChainAnswers) {
    auto rows =
        table("docs/node.md",
              "| Status | Name | After a template request | After a share | After a block |");
    // The rows by their first cell: the codes 0 to 11, and "higher".
    const unsigned k_higher = kRpcHighestNodeStatus + 1000;
    // Holds the key of each row found, so that the loops after this one can tell which statuses
    // the table leaves out.
    std::set<unsigned> seen;
    for (const auto &row : rows) {
        SCOPED_TRACE(row[0]);
        // Must stop the test and not merely record a failure, because the cells up to row[4] are
        // read below.
        ASSERT_EQ(row.size(), 5u);
        unsigned code = 0;
        unsigned row_key = 0;
        if (row[0] == "higher") {
            // The client refuses a status above the node's as malformed.
            code = VEK_RPC_INVALID;
            // The row is checked against the answer for VEK_RPC_INVALID but counted under a key of
            // its own; otherwise it could hide a missing row for that code.
            row_key = k_higher;
        } else if (row[0] == "none") {
            code = VEK_RPC_TRANSPORT;
            row_key = code;
            // This row has no number in its first cell, so the name cell must give the code in
            // brackets.
            EXPECT_NE(row[1].find("(" + n(VEK_RPC_TRANSPORT) + ")"), std::string::npos);
        } else {
            // A first cell that is neither a known word nor a number makes stoul() throw, which
            // ends the test as failed.
            code = static_cast<unsigned>(std::stoul(row[0]));
            row_key = code;
            EXPECT_LE(code, kRpcHighestNodeStatus);
        }
        seen.insert(row_key);
        EXPECT_EQ(row[2], after_template(code));
        EXPECT_EQ(row[3], after_share(code));
        EXPECT_EQ(row[4], after_block(code));
    }
    // Numbered rows stop at kRpcHighestNodeStatus and "none" stands for VEK_RPC_TRANSPORT, so a
    // code lying between the two could have no row and would fail here.
    for (unsigned code = 0; code <= VEK_RPC_TRANSPORT; code++) {
        EXPECT_EQ(seen.count(code), 1u) << "no row for status " << code;
    }
    EXPECT_EQ(seen.count(k_higher), 1u)
        << "no row for the statuses above " << kRpcHighestNodeStatus;
    EXPECT_TRUE(says("docs/node.md", "a status of 0 to " + n(kRpcHighestNodeStatus)));
}

TEST(VectorPages, ResultStatusesAreTheServers) {
    auto rows = table("docs/protocol.md", "| Status | Name | Meaning | What a miner should do |");
    // In the order of the page's rows, since the two are compared by position.
    const std::pair<uint32_t, const char *> names[] = {{VEK_RESULT_ACCEPTED, "accepted"},
                                                       {VEK_RESULT_ABOVE_TARGET, "above target"},
                                                       {VEK_RESULT_STALE, "stale"},
                                                       {VEK_RESULT_ERROR, "error"},
                                                       {VEK_RESULT_INVALID, "invalid"}};
    // Equal sizes are needed before the loop, which uses one index for both.
    ASSERT_EQ(rows.size(), std::size(names));
    for (std::size_t i = 0; i < rows.size(); i++) {
        EXPECT_EQ(rows[i][0], n(names[i].first));
        EXPECT_EQ(rows[i][1], names[i].second);
    }
    // The statuses whose proofs the server remembers as settled.
    std::string settled;
    // Works out the list from the chain answers instead of writing it down: a status belongs to it
    // if at least one answer with that wire value settles the proof.
    for (uint32_t wire = 0; wire <= VEK_RESULT_INVALID; wire++) {
        bool settles = false;
        for (unsigned code = 0; code < kChainAnswerCount; code++) {
            if (chain_answer(code).wire == wire && chain_answer_settles_proof(chain_answer(code))) {
                settles = true;
            }
        }
        if (settles) settled += settled.empty() ? n(wire) : ", " + n(wire);
    }
    // Turns the last comma into the page's wording: "0, 1, 4" would become "0, 1 or 4". This needs
    // at least two settling statuses; with fewer, rfind() finds nothing and replace() throws.
    std::size_t last = settled.rfind(", ");
    settled.replace(last, 2, " or ");
    EXPECT_TRUE(says("docs/protocol.md", "only when the answer is " + settled));
}

TEST(VectorPages, MinerFrameSizesAreTheLayouts) {
    const char *page = "docs/protocol.md";
    EXPECT_TRUE(says(page, "port " + n(kMinerPort)));
    EXPECT_TRUE(says(page, "same " + n(kFrameHeaderSize) + "-byte header"));
    // The type number and the direction are fixed text here and only the size comes from the code,
    // so a renumbered frame type needs a change to this phrase too.
    EXPECT_TRUE(says(page, "| 1 | JOB | server to miner | " + n(kJobFrameSize) + " bytes,"));
    EXPECT_TRUE(says(page, "| 2 | SUBMIT | miner to server | " + n(kSubmitFrameSize) + " bytes |"));
    EXPECT_TRUE(says(page, "| 3 | RESULT | server to miner | " + n(kResultFrameSize) + " bytes |"));
    EXPECT_TRUE(says(
        page, "| 4 | HASH_PROGRESS | miner to server | " + n(kHashProgressFrameSize) + " bytes |"));
    EXPECT_TRUE(
        says(page, "| 5 | ADDRESS | miner to server | " + n(kAddressFrameSize) + " bytes |"));
    EXPECT_TRUE(says(page, n(kAddressSize) + " bytes of text"));
    EXPECT_TRUE(says(page, n(kBlockHeaderSize) + " to " + n(kWorkMaxBlock)));
    EXPECT_TRUE(says(page, "one SHA-256 over " + n(kBlockIdPreimageSize) + " bytes: a " +
                               n(kBlockIdDomainSize) + "-byte domain tag"));
    // The offset is counted from the start of the hashed bytes, where the domain tag comes before
    // the header, so the nonce's offset in the header is moved on by the tag's size.
    EXPECT_TRUE(says(
        page, "| " + n(kBlockIdDomainSize + kBlockNonceOffset) + " | 8 | the nonce, big-endian |"));
}

TEST(VectorPages, MinerLimitsAreTheServers) {
    const char *page = "docs/protocol.md";
    // Whole seconds only: the division drops a remainder, so 1500 ms would be looked for as "1 s".
    const uint64_t deadline_s = kRegistrationDeadlineMs / 1000;
    const uint64_t window_s = kProofWindowMs / 1000;
    EXPECT_TRUE(says(page, "within " + n(deadline_s) + " s of connecting"));
    EXPECT_TRUE(says(page, "`no ADDRESS within " + n(deadline_s) + " s`"));
    EXPECT_TRUE(says(page, "more than " + n(kRefusedProofLimit) + " within " + n(window_s) +
                               " s, none of the connection's proofs having met the share target "
                               "in those " +
                               n(window_s) + " s"));
    // The next phrase says "a minute" in words, which no number put into it could follow, so the
    // constant itself is pinned. The same goes for the chain budget and the two JOBs below.
    EXPECT_EQ(window_s, 60u) << "the page calls the window a minute";
    // The limit is the count still allowed, so the page names the one after it.
    EXPECT_TRUE(says(page, "The " + n(kRefusedProofLimit + 1) + "th within a minute"));
    EXPECT_TRUE(says(page, "replaced within the last " + n(kRetiredJobGraceMs / 1000) + " s"));
    EXPECT_TRUE(says(page, "at most " + n(kFramesPerTick) + " frames of one connection per tick"));
    EXPECT_TRUE(says(page, "a tick sleeps " + n(kTickSleepMs) + " ms"));
    EXPECT_TRUE(says(page, "a tick lasts at most " + n(VEK_TICK_BOUND_SECONDS) + " s"));
    EXPECT_EQ(kChainBudgetMs, 1000) << "the pages call the chain budget a tick's first second";
    EXPECT_TRUE(says(page, "only in its first second"));
    EXPECT_EQ(kSendBufferJobs, 2u) << "the page says two JOBs";
    // The division gives how many whole RESULT frames fit in the room left for them; a part of a
    // frame is not counted.
    EXPECT_TRUE(says(page, "send buffer holds two JOBs (" + n(kJobFrameSize) +
                               " bytes and the block, each) and " +
                               n(kSendResultRoom / kResultFrameSize) + " RESULTs beside them"));
}

// Every reason the table of what closes a connection quotes is one the
// server writes, and every reason a miner's own doing can cause is quoted:
// all but the peer's own close and a failed receive.
TEST(VectorPages, ClosingReasonsAreTheServers) {
    auto rows = table("docs/protocol.md", "| Rule | Limit | Log reason |");
    std::set<std::string> quoted;
    for (const auto &row : rows) {
        ASSERT_EQ(row.size(), 3u);
        std::stringstream cell(row[2]);
        std::string part;
        // Reading up to each backtick yields text outside and inside the quotes by turns. For "`a`
        // or `b`" the outer read takes the empty start and then " or ", the inner one a and then
        // b. A cell without backticks adds nothing.
        while (std::getline(cell, part, '`')) {
            if (std::getline(cell, part, '`')) quoted.insert(part);
        }
    }
    std::set<std::string> written;
    for (const DropReasonRow &reason : kDropReasons) written.insert(reason.reason);
    // The two loops check opposite directions: this one catches a reason the page has wrong or out
    // of date, the next one a reason added to kDropReasons but not to the page.
    for (const std::string &reason : quoted) {
        EXPECT_EQ(written.count(reason), 1u) << "the server writes no reason " << reason;
    }
    for (const std::string &reason : written) {
        if (reason == kDropPeerClosed || reason == kDropReceiveFailed) continue;
        EXPECT_EQ(quoted.count(reason), 1u) << "docs/protocol.md leaves out " << reason;
    }
}

TEST(VectorPages, NodeSizesAndBoundsAreTheServers) {
    const char *page = "docs/node.md";
    EXPECT_TRUE(says(page, "a " + n(kRpcHeaderSize) + "-byte header"));
    EXPECT_TRUE(says(page, "| 4 | 2 | version, " + n(kRpcVersion) + " |"));
    EXPECT_TRUE(says(page, "| 20 | 4 | payload length, at most " + n(kRpcMaxPayload) + " |"));
    EXPECT_TRUE(says(page, "the template up to " + n(kRpcMaxPayload) + " bytes, a share's reply " +
                               n(kShareReplySize) + ", a block's " + n(kWorkReplySize)));
    EXPECT_TRUE(
        says(page, "| " + n(kSharePayloadSize) + " bytes | " + n(kShareReplySize) + " bytes |"));
    EXPECT_TRUE(says(page, "| " + n(kWorkBlockOffset) + " bytes and the block | " +
                               n(kWorkReplySize) + " bytes |"));
    EXPECT_TRUE(says(page, "| none | " + n(kInfoReplySize) + " bytes"));
    EXPECT_TRUE(says(page, "A " + n(kTemplateHeaderSize) + "-byte header, then the block"));
    EXPECT_TRUE(says(page, "the smallest template is " + n(kTemplateMinSize) + " bytes"));
    EXPECT_TRUE(says(page, "at most " + n(kWorkMaxBlock) + " bytes, so that a block found on it"));
    // The two numbers are checked as the page words them; the test does not add up whether the
    // offset and the largest block fit the payload.
    EXPECT_TRUE(says(page, "(" + n(kWorkBlockOffset) + " bytes and the block, at most " +
                               n(kRpcMaxPayload) + ")"));
    EXPECT_TRUE(says(page, "sends " + n(kSharePayloadSize) + " bytes:"));
    EXPECT_TRUE(says(page, "with a " + n(kShareReplySize) + "-byte payload"));
    // The article is part of the phrase, so a new reply size may call for "a" instead, here and on
    // the page.
    EXPECT_TRUE(says(page, "with an " + n(kWorkReplySize) + "-byte payload"));
    // The period is one more than the mask: a mask of 3 gives 4. The page has it in words, so it
    // is pinned here as a number.
    EXPECT_EQ(kPollTickMask + 1, 4u) << "the page says every fourth tick";
    EXPECT_TRUE(says(page, "every fourth tick (a tick is " + n(kTickSleepMs) + " ms)"));
    EXPECT_TRUE(says(page, "all its addresses together | " + n(kConnectTimeoutMs / 1000) + " s |"));
    EXPECT_TRUE(says(
        page, "a send or receive that makes no progress | " + n(kStallTimeoutMs / 1000) + " s |"));
    // The phrases for the time limits include the end of the row's first cell, which ties each
    // number to its own row and not to another with the same value.
    EXPECT_TRUE(says(page, "and the repeat | " + n(kExchangeTimeoutMs / 1000) + " s |"));
    EXPECT_TRUE(says(page, "A tick lasts at most " + n(VEK_TICK_BOUND_SECONDS) + " s"));
    EXPECT_TRUE(says(page, "each " + n(kConnectStaggerMs) + " ms after the one before"));
}

}  // namespace
}  // namespace vek_vectors
