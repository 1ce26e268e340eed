// Every line the server writes to its log, in one list.
//
// The log is an interface: operators read and grep it, the packaged mtail
// program (packaging/mtail/vek-stratum.mtail) turns it into counters, and
// `make run` summarises it. So each line is written from this list, never
// from a text of its own: the code passes the row's constant to log_line,
// whose format attribute checks the arguments against it.
//
// A row: X(constant, printf format, counted), where counted gives, for one
// or more example lines of the format, the counter series the mtail program
// moves for it: "SERIES|LINE" pairs, one per line of the text, SERIES being
// "name" or "name{label=\"value\"}", or "-" for a line that is not counted.
// The tests check every example against its format and feed it to mtail,
// which must move exactly the series given (tests/ops/mtail_test.sh); the
// reasons of "CLIENT disconnected" come from their own list below.
//
// Adding a line: a row here (with its examples, and its counter in the mtail
// program if it is counted), then the call. Changing a text: here, in the
// mtail program if it reads it, and in tools/run-system.sh if it does.
#pragma once

// Keeps the server's log texts and its disconnect reasons in two macro lists and expands each list
// twice: once into named string constants for the calls that log, and once into a constant array
// of rows that a program can walk. A drop reason reaches the log as the first %s of
// kLineDisconnected, so the second list feeds a row of the first. The work is done by the
// preprocessor and by constant initialisation, so there is no state to set up and no call order to
// keep. The macros a list mentions need to be defined before the list is expanded, not before it
// is written. Editing a row therefore changes the constant and the array entry together.
#define VEK_STRINGIFY_VALUE(x) #x
// Two steps are needed because # turns its argument into text before that argument is expanded.
// Here x stands away from any #, so it is expanded first:
// VEK_STRINGIFY(VEK_REGISTRATION_DEADLINE_SECONDS) passes 30 on and yields "30", and the
// neighbouring literals join into "no ADDRESS within 30 s". Calling VEK_STRINGIFY_VALUE directly
// would yield the text "VEK_REGISTRATION_DEADLINE_SECONDS" instead. The number is copied as it is
// spelled, so writing it as (30) or 30u would put the parentheses or the suffix into the log line.
#define VEK_STRINGIFY(x) VEK_STRINGIFY_VALUE(x)

// How long a connection may take to register (see kRegistrationDeadlineMs);
// a number of its own so that the reason in the log is made from it.
#define VEK_REGISTRATION_DEADLINE_SECONDS 30

// Has the shape of a registered address: the 5-byte prefix "vek0_" and 16 hex digits repeated four
// times, 5 + 64 = 69 characters, which is the length of the address field in the ADDRESS frame. It
// is a macro and not a constant because the examples below rely on adjacent string literals being
// joined, which works with literals and not with a variable.
#define VEK_EXAMPLE_ADDRESS "vek0_0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
// Stands for the text given to a %s that names a connection. In kLineProofLinesLeftOut and
// kLineRefusedOverLimit one %s takes the peer and the address together, so their examples join
// this text, " address=" and VEK_EXAMPLE_ADDRESS to show a single argument.
#define VEK_EXAMPLE_PEER "peer=10.0.0.5:43210"

#define VEK_LOG_LINES(X)                                                                           \
    /* ---- lifecycle ---- */                                                                      \
    X(kLineStart, "START VEK-Stratum development server.",                                         \
      "vek_stratum_starts_total|START VEK-Stratum development server.")                            \
    X(kLineLogFile, "LOG %s.", "-|LOG /var/log/stratum/stratum.log.")                              \
    X(kLineConfigPath, "CHAIN config %s.", "-|CHAIN config /etc/vek-stratum/config.json.")         \
    X(kLineConfigUnloadable, "ERROR unable to load Chain configuration: %s.",                      \
      "-|ERROR unable to load Chain configuration: /etc/vek-stratum/config.json.")                 \
    X(kLineConfigEmpty, "ERROR Chain configuration contains no servers.",                          \
      "-|ERROR Chain configuration contains no servers.")                                          \
    X(kLineChainUnavailable, "ERROR configured Chain server unavailable.",                         \
      "-|ERROR configured Chain server unavailable.")                                              \
    X(kLineServersLoaded, "CHAIN servers loaded=%zu.", "-|CHAIN servers loaded=2.")                \
    X(kLineListenerSocketFailed, "ERROR listener socket failed: errno=%d.",                        \
      "-|ERROR listener socket failed: errno=24.")                                                 \
    X(kLineListenerReuseFailed, "ERROR listener reuse setup failed: errno=%d.",                    \
      "-|ERROR listener reuse setup failed: errno=22.")                                            \
    X(kLineBindFailed, "ERROR bind 0.0.0.0:%u failed: errno=%d.",                                  \
      "-|ERROR bind 0.0.0.0:18475 failed: errno=98.")                                              \
    X(kLineListenFailed, "ERROR listen failed: errno=%d.", "-|ERROR listen failed: errno=98.")     \
    X(kLineListenerNonblockingFailed, "ERROR listener nonblocking failed: errno=%d.",              \
      "-|ERROR listener nonblocking failed: errno=9.")                                             \
    X(kLineListenReady, "LISTEN 0.0.0.0:%u ready.", "-|LISTEN 0.0.0.0:18475 ready.")               \
    X(kLineTelemetryListenerFailed, "ERROR unable to open telemetry listener on port %u.",         \
      "-|ERROR unable to open telemetry listener on port 18476.")                                  \
    X(kLineTelemetryReady, "TELEMETRY 0.0.0.0:%u ready.", "-|TELEMETRY 0.0.0.0:18476 ready.")      \
    X(kLineStartupFailed, "STOP startup failed.", "-|STOP startup failed.")                        \
    X(kLineStopRequested, "STOP requested.", "-|STOP requested.")                                  \
    X(kLineTelemetryClosed, "TELEMETRY port %u closed.", "-|TELEMETRY port 18476 closed.")         \
    X(kLineListenClosed, "LISTEN port %u closed.", "-|LISTEN port 18475 closed.")                  \
    X(kLineStopComplete, "STOP complete.", "-|STOP complete.")                                     \
    X(kLineUpgradeRefused, "WARN upgrade in place refused: %s; serving on as before.",             \
      "vek_stratum_upgrades_total{outcome=\"refused\"}|WARN upgrade in place refused: "            \
      "/usr/sbin/vek-stratum does not take over handover format 1 (it says \"vek-stratum "         \
      "1.0.0\"); serving on as before.")                                                           \
    X(kLineUpgradeHandingOver, "STOP upgrade in place: handing %zu miners over to %s.",            \
      "-|STOP upgrade in place: handing 19000 miners over to /usr/sbin/vek-stratum.")              \
    X(kLineUpgradeTakenOver, "START upgraded in place to vek-stratum %s: %zu miners taken over.",  \
      "vek_stratum_upgrades_total{outcome=\"done\"}|START upgraded in place to vek-stratum "       \
      "1.1.0: 19000 miners taken over.")                                                           \
    X(kLineHandoverUnreadable,                                                                     \
      "ERROR handover from the replaced program unreadable: %s; starting afresh.",                 \
      "vek_stratum_upgrades_total{outcome=\"failed\"}|ERROR handover from the replaced program "   \
      "unreadable: its digest does not match; starting afresh.")                                   \
    /* ---- the log file ---- */                                                                   \
    X(kLineReopenFailed, "WARN log reopen failed: %s errno=%d.",                                   \
      "-|WARN log reopen failed: /var/log/stratum/stratum.log errno=13.")                          \
    X(kLineReopened, "LOG reopened %s.", "-|LOG reopened /var/log/stratum/stratum.log.")           \
    X(kLineLogPathNotFile, "WARN log path %s is not a regular file; the log stays where it was.",  \
      "-|WARN log path /var/log/stratum/stratum.log is not a regular file; the log stays where "   \
      "it was.")                                                                                   \
    X(kLineLogWriteFailed,                                                                         \
      "WARN log file %s cannot be written: errno=%d; its lines are lost until it can.",            \
      "-|WARN log file /var/log/stratum/stratum.log cannot be written: errno=28; its lines are "   \
      "lost until it can.")                                                                        \
    X(kLineLogWriteResumed, "LOG file written again; %llu lines were lost from it.",               \
      "-|LOG file written again; 22 lines were lost from it.")                                     \
    X(kLineStdoutDropped,                                                                          \
      "LOG standard output took no lines for a while; %llu lines were left out there, the log "    \
      "file has them.",                                                                            \
      "-|LOG standard output took no lines for a while; 4096 lines were left out there, the log "  \
      "file has them.")                                                                            \
    /* ---- miner connections ---- */                                                              \
    X(kLineAcceptFailed, "WARN accept failed: errno=%d.",                                          \
      "vek_stratum_accept_failures_total{listener=\"miner\"}|WARN accept failed: errno=24.")       \
    X(kLineReserveReached,                                                                         \
      "WARN descriptor reserve reached; closed %llu new miner connections; last %s.",              \
      "vek_stratum_miners_refused_total{reason=\"descriptor reserve\"}|WARN descriptor "           \
      "reserve reached; closed 1 new miner connections; last " VEK_EXAMPLE_PEER ".")               \
    X(kLineNonblockingFailed, "CLIENT nonblocking setup failed: errno=%d.",                        \
      "vek_stratum_miners_refused_total{reason=\"nonblocking setup failed\"}|CLIENT "              \
      "nonblocking setup failed: errno=24.")                                                       \
    X(kLineNoMemory, "CLIENT rejected: host memory unavailable.",                                  \
      "vek_stratum_miners_refused_total{reason=\"host memory unavailable\"}|CLIENT rejected: "     \
      "host memory unavailable.")                                                                  \
    X(kLineConnected, "CLIENT connected; clients=%zu.",                                            \
      "vek_stratum_miners_connected_total|CLIENT connected; clients=3.")                           \
    X(kLineDisconnected, "CLIENT disconnected: %s; clients=%zu.",                                  \
      "vek_stratum_miners_dropped_total{reason=\"peer closed\"}|CLIENT disconnected: peer "        \
      "closed; clients=2.")                                                                        \
    X(kLineDuplicateAddress, "CLIENT duplicate ADDRESS rejected.",                                 \
      "-|CLIENT duplicate ADDRESS rejected.")                                                      \
    X(kLineInvalidAddress, "CLIENT invalid ADDRESS frame.", "-|CLIENT invalid ADDRESS frame.")     \
    X(kLineRegistered, "CLIENT address registered: %s.",                                           \
      "vek_stratum_miners_registered_total|CLIENT address registered: " VEK_EXAMPLE_ADDRESS        \
      ".\n" /* the balancer's health check (docs/examples/haproxy.cfg) */                          \
      "vek_stratum_miners_registered_total;vek_stratum_health_checks_total|CLIENT address "        \
      "registered: vek0_00000000000000000000000000000000000000000000000000000000c4ecc4ec.")        \
    X(kLineProgressBeforeAddress, "CLIENT HASH_PROGRESS before ADDRESS.",                          \
      "-|CLIENT HASH_PROGRESS before ADDRESS.")                                                    \
    /* ---- work ---- */                                                                           \
    X(kLineChainTarget, "CHAIN target %s:%u.",                                                     \
      "vek_stratum_chain_failovers_total|CHAIN target 10.0.0.2:18444.\n"                           \
      "vek_stratum_chain_retries_total|CHAIN target 10.0.0.1:18444.")                              \
    X(kLineJobUnformable, "ERROR active Chain template cannot form Miner JOB.",                    \
      "-|ERROR active Chain template cannot form Miner JOB.")                                      \
    X(kLineJobSent, "CLIENT job sent job=%s... block=%u bytes.",                                   \
      "-|CLIENT job sent job=00112233445566ff... block=512 bytes.")                                \
    X(kLineTemplateMalformed, "ERROR CHAIN mining template malformed: %zu bytes.",                 \
      "vek_stratum_chain_errors_total{kind=\"template_malformed\"}|ERROR CHAIN mining "            \
      "template malformed: 12 bytes.")                                                             \
    X(kLineTemplateLengthMismatch, "ERROR CHAIN template length mismatch frame=%zu block=%u.",     \
      "vek_stratum_chain_errors_total{kind=\"template_malformed\"}|ERROR CHAIN template "          \
      "length mismatch frame=300 block=40.")                                                       \
    X(kLineTemplateTooLarge, "ERROR CHAIN mining template too large to submit: block=%u bytes.",   \
      "vek_stratum_chain_errors_total{kind=\"template_too_large\"}|ERROR CHAIN mining "            \
      "template too large to submit: block=1048577 bytes.")                                        \
    X(kLineChainConnected, "CHAIN RPC connected %s:%u.", "-|CHAIN RPC connected 127.0.0.1:18444.") \
    X(kLineHeartbeat,                                                                              \
      "HEARTBEAT running chain=connected work=active clients=%zu base=%s... job=%s....",           \
      "-|HEARTBEAT running chain=connected work=active clients=1 base=00112233445566ff... "        \
      "job=00112233445566ff....")                                                                  \
    X(kLineWorkNew, "WORK new base=%s... job=%s... block=%u bytes.",                               \
      "-|WORK new base=00112233445566ff... job=00112233445566ff... block=512 bytes.")              \
    X(kLineTemplateUnavailable,                                                                    \
      "CHAIN RPC reachable; mining template unavailable code=5; retaining server and "             \
      "retrying.",                                                                                 \
      "vek_stratum_chain_errors_total{kind=\"template_unavailable\"}|CHAIN RPC reachable; "        \
      "mining template unavailable code=5; retaining server and retrying.")                        \
    X(kLineCapacityFailure,                                                                        \
      "ERROR CHAIN RPC capacity failure code=%d; connection remains available; retrying.",         \
      "vek_stratum_chain_errors_total{kind=\"capacity\"}|ERROR CHAIN RPC capacity failure "        \
      "code=9; connection remains available; retrying.")                                           \
    X(kLineWorkStale, "CHAIN work stale; invalidating current job and refreshing.",                \
      "vek_stratum_chain_errors_total{kind=\"work_stale\"}|CHAIN work stale; invalidating "        \
      "current job and refreshing.")                                                               \
    X(kLineConnectionLost, "CHAIN RPC connection unavailable code=%d; work invalidated.",          \
      "vek_stratum_chain_errors_total{kind=\"connection_lost\"}|CHAIN RPC connection "             \
      "unavailable code=11; work invalidated.")                                                    \
    X(kLineConnectionStillUnavailable,                                                             \
      "CHAIN RPC connection still unavailable code=%d; selecting next configured server.",         \
      "vek_stratum_chain_errors_total{kind=\"connection_unavailable\"}|CHAIN RPC connection "      \
      "still unavailable code=11; selecting next configured server.")                              \
    X(kLineTemplateRejected, "ERROR CHAIN mining-template RPC rejected code=%d; retrying.",        \
      "vek_stratum_chain_errors_total{kind=\"template_rejected\"}|ERROR CHAIN "                    \
      "mining-template RPC rejected code=3; retrying.")                                            \
    /* ---- submissions ---- */                                                                    \
    X(kLineSubmitBeforeAddress, "CLIENT SUBMIT before ADDRESS.",                                   \
      "-|CLIENT SUBMIT before ADDRESS.")                                                           \
    X(kLineInvalidSubmit, "CLIENT invalid submit frame.",                                          \
      "vek_stratum_submits_total{outcome=\"invalid\"}|CLIENT invalid submit frame.")               \
    X(kLineStaleSubmission, "CLIENT stale job submission.",                                        \
      "vek_stratum_submits_total{outcome=\"stale\"}|CLIENT stale job submission.")                 \
    X(kLineTemplateInvalidDuringSubmit, "ERROR active Chain template invalid during submit.",      \
      "vek_stratum_submits_total{outcome=\"invalid\"}|ERROR active Chain template invalid "        \
      "during submit.")                                                                            \
    X(kLineTargetInvalidDuringSubmit, "ERROR active Chain target invalid during submit.",          \
      "vek_stratum_submits_total{outcome=\"invalid\"}|ERROR active Chain target invalid "          \
      "during submit.")                                                                            \
    X(kLineAboveShareTarget, "CLIENT submit rejected: proof exceeds Share Target.",                \
      "vek_stratum_submits_total{outcome=\"above_target\"}|CLIENT submit rejected: proof "         \
      "exceeds Share Target.")                                                                     \
    X(kLineDuplicateProof, "CLIENT duplicate proof rejected nonce=%llu.",                          \
      "vek_stratum_submits_total{outcome=\"duplicate\"}|CLIENT duplicate proof rejected "          \
      "nonce=18446744073709551615.")                                                               \
    X(kLineProofLinesLeftOut,                                                                      \
      "CLIENT proof lines left out: stale=%u above_target=%u invalid=%u duplicate=%u; %s.",        \
      "vek_stratum_submits_total{outcome=\"stale\"};"                                              \
      "vek_stratum_submits_total{outcome=\"stale\"};"                                              \
      "vek_stratum_submits_total{outcome=\"above_target\"};"                                       \
      "vek_stratum_submits_total{outcome=\"duplicate\"}|CLIENT proof lines left out: stale=2 "     \
      "above_target=1 invalid=0 duplicate=1; " VEK_EXAMPLE_PEER " address=" VEK_EXAMPLE_ADDRESS    \
      ".")                                                                                         \
    X(kLineRefusedOverLimit,                                                                       \
      "CLIENT refused proofs over the limit: refused=%u accepted=0 in %u s; %s.",                  \
      "-|CLIENT refused proofs over the limit: refused=13 accepted=0 in 60 s; " VEK_EXAMPLE_PEER   \
      " address=" VEK_EXAMPLE_ADDRESS ".")                                                         \
    X(kLineShareVerified, "CLIENT qualifying share nonce=%llu Chain verified share=%s....",        \
      "vek_stratum_submits_total{outcome=\"accepted\"}|CLIENT qualifying share nonce=17 "          \
      "Chain verified share=00112233445566ff....")                                                 \
    /* A share or block the node answered with status s: the miner's answer */                     \
    /* follows s (0 accepted, 1 and 2 invalid, 7 above target, 10 stale, */                        \
    /* any other an error). */                                                                     \
    X(kLineShareResult, "CLIENT qualifying share nonce=%llu Chain result=%d.",                     \
      "vek_stratum_submits_total{outcome=\"invalid\"}|CLIENT qualifying share nonce=17 Chain "     \
      "result=1.\n"                                                                                \
      "vek_stratum_submits_total{outcome=\"invalid\"}|CLIENT qualifying share nonce=17 Chain "     \
      "result=2.\n"                                                                                \
      "vek_stratum_submits_total{outcome=\"error\"}|CLIENT qualifying share nonce=17 Chain "       \
      "result=5.\n"                                                                                \
      "vek_stratum_submits_total{outcome=\"above_target\"}|CLIENT qualifying share nonce=17 "      \
      "Chain result=7.\n"                                                                          \
      "vek_stratum_submits_total{outcome=\"error\"}|CLIENT qualifying share nonce=17 Chain "       \
      "result=9.\n"                                                                                \
      "vek_stratum_submits_total{outcome=\"stale\"}|CLIENT qualifying share nonce=17 Chain "       \
      "result=10.\n"                                                                               \
      "vek_stratum_submits_total{outcome=\"error\"}|CLIENT qualifying share nonce=17 Chain "       \
      "result=11.\n"                                                                               \
      "vek_stratum_submits_total{outcome=\"error\"}|CLIENT qualifying share nonce=17 Chain "       \
      "result=200.")                                                                               \
    X(kLineScratchFailed, "ERROR submission scratch allocation failed: %zu bytes.",                \
      "vek_stratum_submits_total{outcome=\"error\"}|ERROR submission scratch allocation "          \
      "failed: 1052001 bytes.")                                                                    \
    X(kLineBlockResult, "CLIENT submit nonce=%llu Chain result=%d response=%zu.",                  \
      "vek_stratum_submits_total{outcome=\"accepted\"};vek_stratum_blocks_accepted_total|"         \
      "CLIENT submit nonce=9 Chain result=0 response=80.\n"                                        \
      "vek_stratum_submits_total{outcome=\"invalid\"};vek_stratum_blocks_refused_total|"           \
      "CLIENT submit nonce=9 Chain result=1 response=0.\n"                                         \
      "vek_stratum_submits_total{outcome=\"error\"};vek_stratum_blocks_refused_total|"             \
      "CLIENT submit nonce=9 Chain result=5 response=0.\n"                                         \
      "vek_stratum_submits_total{outcome=\"stale\"};vek_stratum_blocks_refused_total|"             \
      "CLIENT submit nonce=9 Chain result=10 response=0.\n"                                        \
      "vek_stratum_submits_total{outcome=\"error\"};vek_stratum_blocks_refused_total|"             \
      "CLIENT submit nonce=9 Chain result=11 response=0.")                                         \
    X(kLineUnavailableAfterBlock,                                                                  \
      "CHAIN RPC endpoint unavailable after submission; selecting next configured server.",        \
      "vek_stratum_chain_errors_total{kind=\"unavailable_after_block\"}|CHAIN RPC endpoint "       \
      "unavailable after submission; selecting next configured server.")                           \
    /* ---- telemetry ---- */                                                                      \
    X(kLineTelemetryAcceptFailed, "WARN telemetry accept failed: errno=%d.",                       \
      "vek_stratum_accept_failures_total{listener=\"telemetry\"}|WARN telemetry accept "           \
      "failed: errno=24.")

// The reasons of "CLIENT disconnected: %s; clients=%zu.": X(constant, reason,
// label, named), label being the mtail counter's reason label. A drop by one
// of the server's own rules (named 1) is written with client_remove_named,
// which puts the connection's peer text after the reason.
#define VEK_DROP_REASONS(X)                                                          \
    X(kDropPeerClosed, "peer closed", "peer closed", 0)                              \
    X(kDropReceiveFailed, "receive failed", "receive failed", 0)                     \
    X(kDropInvalidHeader, "invalid frame header", "invalid frame header", 0)         \
    X(kDropUnsupportedType, "unsupported frame type", "unsupported frame type", 0)   \
    X(kDropDuplicateAddress, "duplicate ADDRESS", "duplicate ADDRESS", 0)            \
    X(kDropInvalidAddress, "invalid ADDRESS", "invalid ADDRESS", 0)                  \
    X(kDropAddressRequired, "ADDRESS required", "ADDRESS required", 0)               \
    X(kDropResultSendFailed, "result send failed", "result send failed", 0)          \
    X(kDropJobSendFailed, "job send failed", "job send failed", 0)                   \
    X(kDropRegistrationDeadline,                                                     \
      "no ADDRESS within " VEK_STRINGIFY(VEK_REGISTRATION_DEADLINE_SECONDS) " s",    \
      "no ADDRESS within " VEK_STRINGIFY(VEK_REGISTRATION_DEADLINE_SECONDS) " s", 1) \
    X(kDropRoomMade, "not registered; room made for a new connection",               \
      "room made for a new connection", 1)                                           \
    X(kDropRefusedProofs, "refused proofs", "refused proofs", 1)

// Turns a row into one definition and drops its examples. The macro brings its own semicolon
// because the list puts nothing between rows. With inline, every source file that includes this
// header shares one variable. With constexpr, the pointer cannot be changed and its text is known
// during compilation, which is what lets a format attribute compare the arguments with it; a
// pointer set at run time would give that check nothing to read.
#define VEK_LOG_LINE_CONSTANT(name, format, counted) inline constexpr const char *name = format;
// The row kLineChainTarget, for example, becomes inline constexpr const char *kLineChainTarget =
// "CHAIN target %s:%u."; at global scope. The drop reasons below land in the same scope, so a name
// used twice, in one list or across both, stops the build as a redefinition. The helper macro is
// undefined right after its single use, which keeps it out of the files that include this header.
VEK_LOG_LINES(VEK_LOG_LINE_CONSTANT)
#undef VEK_LOG_LINE_CONSTANT

#define VEK_DROP_REASON_CONSTANT(name, reason, label, named) \
    inline constexpr const char *name = reason;
VEK_DROP_REASONS(VEK_DROP_REASON_CONSTANT)
#undef VEK_DROP_REASON_CONSTANT

struct LogLineRow {
    // Made with # from the first column, for example "kLineStart", so renaming a constant in the
    // list renames it here as well. It is only text for naming a row to a person; nothing in the
    // row points back to the constant itself.
    const char *name;     // the constant's name
    // The same literal the constant gets, but written out a second time by the second expansion.
    // The language does not promise that two equal literals share one address, so match a row to a
    // constant by comparing the text and not the pointers. The formats end in a full stop and hold
    // no newline; a newline would also clash with the examples, where it separates one example
    // from the next. The conversions fix the argument types: %zu needs a size_t and %llu an
    // unsigned long long, so a uint64_t nonce needs a cast where that type is unsigned long, as on
    // 64-bit Linux.
    const char *format;   // printf format of the message
    // The order of splitting matters: first at each newline into examples, then at the first "|"
    // into series and line, and only then the series part at ";". Log lines contain semicolons of
    // their own, as in "CLIENT connected; clients=3.", so splitting at ";" first would cut the
    // line apart. The second example of kLineRegistered shows the full form: two series before the
    // "|", the registered counter and the health check counter, both moved by one line. A series
    // part of "-" means that the line must move no counter.
    const char *counted;  // "SERIES|LINE" examples, one per line of the text
};

// Builds one braced row and the comma after it; the comma left after the last row is allowed in an
// initialiser list. The values are matched to the members of LogLineRow by position, and since all
// three are const char pointers, swapping two members or two columns would still compile and
// quietly mix up formats and examples. The format and examples are not used with #, so macros
// inside them, such as VEK_EXAMPLE_PEER, are expanded before the row is built.
#define VEK_LOG_LINE_ROW(name, format, counted) {#name, format, counted},
// Entries follow the order of the list, and the array length is taken from the number of rows, so
// a new row needs no count to be updated. There is no closing null entry: walk the array with a
// range-based for or with its size. The row kLineServersLoaded becomes {"kLineServersLoaded",
// "CHAIN servers loaded=%zu.", "-|CHAIN servers loaded=2."}. The array does not depend on the
// constants above; both come from the list on their own.
inline constexpr LogLineRow kLogLines[] = {VEK_LOG_LINES(VEK_LOG_LINE_ROW)};
#undef VEK_LOG_LINE_ROW

// Carries what is needed to work out the log line and the counter of a drop reason, because
// kLineDisconnected has a single example and cannot show them all. For kDropReceiveFailed with two
// clients left, the line is "CLIENT disconnected: receive failed; clients=2." and the series to
// move is vek_stratum_miners_dropped_total with the reason label "receive failed".
struct DropReasonRow {
    // Holds the identifier as text, for example "kDropPeerClosed", and comes from the same column
    // as the constant, so the two cannot drift apart.
    const char *name;    // the constant's name
    // May contain a semicolon itself: kDropRoomMade gives "CLIENT disconnected: not registered;
    // room made for a new connection; clients=2." A reader of the log therefore cannot end the
    // reason at the first semicolon and has to look for the "; clients=" part that the format adds
    // after it.
    const char *reason;  // the text after "CLIENT disconnected: "
    // Equals the reason text in every row but kDropRoomMade, whose label leaves out the leading
    // "not registered; ". The label of kDropRegistrationDeadline is built from
    // VEK_REGISTRATION_DEADLINE_SECONDS just like its reason, so raising the limit from 30 to 45
    // turns both into "no ADDRESS within 45 s". That is a different label value, and so a
    // different counter series, which the mtail program and anything that queries the old label
    // have to follow.
    const char *label;   // the reason label of the dropped counter
    // Set for the deadline, room-made and refused-proofs rows. The constant generated from the
    // same row drops this value, so code that holds only kDropRefusedProofs cannot learn from it
    // which way of removing the client to use. The flag and the choice of client_remove_named at
    // the place of the drop have to be kept in step by hand, for a new row as well as for a
    // changed one.
    int named;           // 1: written with the connection's peer text after it
};

// Fills DropReasonRow by position. The first three columns are text, so exchanging reason and
// label would compile without a warning and show up only as a wrong log line or counter. The last
// column is passed on without quotes and stays a number.
#define VEK_DROP_REASON_ROW(name, reason, label, named) {#name, reason, label, named},
// The row kDropRoomMade becomes {"kDropRoomMade", "not registered; room made for a new
// connection", "room made for a new connection", 1}. As with kLogLines, the length follows the
// list and no closing entry marks the end. The deadline number is read again during this second
// expansion, so VEK_REGISTRATION_DEADLINE_SECONDS must keep one value throughout the header;
// redefining it between the two expansions would make the constant and its row disagree.
inline constexpr DropReasonRow kDropReasons[] = {VEK_DROP_REASONS(VEK_DROP_REASON_ROW)};
#undef VEK_DROP_REASON_ROW
