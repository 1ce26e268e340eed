// Internals of the server module, shared by its files:
//   vek_stratum_server.cpp            lifecycle, startup and the tick
//   vek_stratum_server_handover.cpp   upgrade in place
//   vek_stratum_server_log.cpp        log_line
//   vek_stratum_server_io.cpp         listeners, send buffers, descriptor hygiene
//   vek_stratum_server_clients.cpp    accepting, reading and removing miners
//   vek_stratum_server_work.cpp       chain selection, template polling, JOBs
//   vek_stratum_server_submit.cpp     SUBMIT handling and RESULT frames
//   vek_stratum_server_telemetry.cpp  the status endpoint
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "vek_layout.h"
#include "vek_log_lines.h"
#include "vek_socket.h"
#include "vek_stratum_server.h"
#include "vek_text.h"
#include "vek_timing.h"

// The C header writes the record's sizes as numbers; they are the layouts'.
static_assert(VEK_CLIENT_BUFFER_SIZE == kMaxInboundFrameSize);
static_assert(VEK_CLIENT_ADDRESS_SIZE == kAddressSize + 1, "the address and a zero byte");
static_assert(sizeof(vek_stratum_server::template_) == kTemplateMaxSize);
static_assert(sizeof(vek_stratum_server::base_id) == kIdSize);
static_assert(sizeof(vek_stratum_server::job_id) == kIdSize);
static_assert(sizeof(vek_stratum_client::sent_job_id) == kIdSize);

inline constexpr uint16_t kMinerPort = 18475;
inline constexpr uint16_t kTelemetryPort = 18476;
inline constexpr int kListenBacklog = 4096;
inline constexpr const char *kLogPath = "/var/log/stratum/stratum.log";
inline constexpr const char *kConfigPath = VEK_CHAIN_CONFIG_PATH;
inline constexpr long kTickNanoseconds = kTickSleepMs * 1000000;
// The template is polled when the two low bits of tick_count are zero.
inline constexpr uint64_t kPollTickMask = 3;
// Reminder and heartbeat lines fall on every 30th poll.
inline constexpr uint64_t kPollLogInterval = 30;
// Frames handled per connection per tick; the rest waits in the socket for
// the next tick, in order. An honest miner sends one SUBMIT per share found
// and a HASH_PROGRESS now and then, a few dozen frames per tick at the very
// most; 1024 per tick (4096 a second) is far above that, yet bounds what one
// connection streaming frames without pause takes of a tick to a few
// milliseconds, so it can never hold up the other miners, telemetry, the
// template poll or a stop.
inline constexpr size_t kFramesPerTick = 1024;

// ---- admission ---------------------------------------------------------------
// Descriptors kept free below the soft limit whatever the miners do, so the
// server can still answer telemetry (one per request), reach its chain node
// again (one socket, and while resolving its name the C library briefly
// opens the hosts file, the resolver configuration and a DNS socket or two)
// and fit a send buffer (one probe socket). Sixteen leaves a margin over
// those seven and costs nothing beside the thousands a miner port needs.
inline constexpr uint64_t kDescriptorReserve = 16;
// A connection must register, with a whole and valid ADDRESS, this long
// after it was accepted. A miner sends its 77-byte ADDRESS as soon as it is
// connected: even over a slow, lossy link, where a lost segment is sent
// again after one, then two, then four seconds, that takes seconds, never
// half a minute. A peer that has not managed it by then only holds a
// descriptor that a miner may need.
// The reason logged when the deadline closes a connection is made from the
// same number (kDropRegistrationDeadline).
inline constexpr uint64_t kRegistrationDeadlineMs = VEK_REGISTRATION_DEADLINE_SECONDS * 1000ULL;
// Connections closed because only the reserve was left are logged at most
// once per this interval, with their count: a flood of connections must not
// become a flood of log lines.
inline constexpr uint64_t kReserveWarningIntervalMs = 10000;
// A connection whose proofs the server refuses itself (above the share
// target, a stale job, an invalid frame, one already forwarded) more than
// kRefusedProofLimit times within kProofWindowMs, none of its proofs having
// met the share target in the last kProofWindowMs, is dropped. An honest
// miner never sends a proof above the target of its JOB, finds a few proofs
// a minute, and sees one refused only when a new job crossed it in flight:
// one or two at a job change. Twelve in a minute with none good is no
// miner, and a flood is cut quickly: at one proof a second within 13 s, at
// ten within 1.3 s, at the thousands a streaming peer sends within its
// first tick. Every refusal costs the one thread a hash and a log line, so
// the cut also bounds what a flooder costs the log: 13 lines per
// connection, and each new connection must register first.
inline constexpr uint32_t kRefusedProofLimit = 12;
inline constexpr uint64_t kProofWindowMs = 60000;
inline constexpr unsigned kProofWindowSeconds = kProofWindowMs / 1000;
// A stale proof counts toward that limit only when its miner could have
// known better: the server had work when it arrived, and its job is neither
// the current one nor one that stopped being current within
// kRetiredJobGraceMs. Most stale answers are not the miner's doing: a share
// the node answers with some statuses drops everybody's work until the next
// poll, and a new job crosses the proofs already on their way. A pool whose
// chain node keeps failing must not cut its honest miners for that. A JOB
// reaches every miner within a fan-out, and a proof found on the old job is
// in flight for a round trip; over a slow, lossy link a segment is sent
// again after one, two and four seconds. Ten seconds covers that; a miner
// still naming an old job after it has no excuse, and made-up job ids are
// never excused.
inline constexpr uint64_t kRetiredJobGraceMs = 10000;

// Lines about the proofs the server answers itself (stale, above the share
// target, invalid, duplicate) are the lines a peer can make the server
// write as fast as it sends frames, whatever the limits on refused proofs
// excuse. Each connection gets kProofLineBurst of them at once and one per
// kProofLineMs after that (a token bucket); the lines past that are left
// out, their RESULTs sent all the same, and counted by kind in one line,
// "CLIENT proof lines left out: ...", at most every kProofLineReportMs and
// when the connection ends, so the counters made from the log stay exact.
// An honest miner sends a stale proof or two at a job change and, during
// an outage, its shares as it finds them, far below two a second. So one
// connection writes at most 100 such lines at once, then two a second and
// a report every 10 s: under 200 bytes of log a second.
inline constexpr uint64_t kProofLineBurst = 100;
inline constexpr uint64_t kProofLineMs = 500;
inline constexpr uint64_t kProofLineReportMs = 10000;
enum ProofLine { kProofLineStale, kProofLineAboveTarget, kProofLineInvalid, kProofLineDuplicate };
static_assert(sizeof(vek_stratum_client::proof_lines_left_out) / sizeof(uint32_t) ==
              kProofLineDuplicate + 1);
// Whether the connection's budget lets a line of this kind be written now;
// false counts it as left out (and writes the report when one is due).
bool proof_line_allowed(vek_stratum_server *server, vek_stratum_client *client, ProofLine kind);
// Writes the count of lines left out, if any, and starts counting afresh.
void proof_lines_report(vek_stratum_server *server, vek_stratum_client *client);

// What names a connection in the lines the server's own rules write:
// "peer=ADDRESS:PORT", and " address=" with the registered address once
// the connection has one. Behind a balancer the peer is the balancer's
// connection, whose source port finds the miner in the balancer's log.
inline constexpr size_t kPeerTextSize = 128;
void peer_text(char *text, size_t size, uint32_t address, uint16_t port);
void client_peer_text(const vek_stratum_client *client, char *text, size_t size);

// ---- log ------------------------------------------------------------------
// The hex helpers (hex8, hex32) and the timestamp come from vek_text.h.
// One line, "[YYYY-MM-DDTHH:MM:SSZ] message\n", to standard output and, when
// open, to the log file; both flushed. server may be null.
void log_line(vek_stratum_server *server, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Makes standard output the log's way: a descriptor of its own that never
// blocks. Called once, before the first line.
void log_prepare_stdout();
// Opens the log path for appending, creating it with the usual mode, only
// when it is a regular file, and without waiting (a FIFO without a reader
// fails at once). Null on failure, with *error the errno, or 0 when the
// path is something other than a regular file.
FILE *log_open(int *error);
// Once per tick: when the log path no longer names the open file (renamed
// or removed, as log rotation does), or after SIGHUP asked for it, opens
// the path afresh and writes from then on into the new file only. A failed
// open (or a path that is no regular file) keeps the old file and is tried
// again on the next tick.
void log_follow_path(vek_stratum_server *server);
// The same line for a message formatted beforehand (length bytes, no line
// feed): a message that is the same for many lines is formatted once.
void log_message(vek_stratum_server *server, const char *message, size_t length);
// Lines standard output has left out and not yet reported, and more of
// them, as an upgrade in place hands them on.
uint64_t log_stdout_dropped();
void log_stdout_dropped_add(uint64_t lines);

// ---- socket I/O -----------------------------------------------------------
// The server's names for the shared socket module (vek_socket.h).
// The send rule: MSG_NOSIGNAL, partial sends continued, EINTR repeated; a
// send of 0 bytes or any other error (EAGAIN included) fails. 1 when every
// byte went out; a length of 0 succeeds without a call. flags are added to
// every send (MSG_MORE: the kernel holds the bytes until a send without it,
// so that several small frames leave in one segment).
[[nodiscard]] int send_all(int64_t fd, const uint8_t *bytes, size_t length, int flags = 0);

using RecvOutcome = SocketOutcome;
// One receive of at most length bytes, repeated after EINTR. *got receives
// the byte count on kData.
[[nodiscard]] RecvOutcome recv_some(int64_t fd, uint8_t *buffer, size_t length, size_t *got);

// Opens a non-blocking IPv4 listener on 0.0.0.0:port with SO_REUSEADDR.
// Returns the socket, or -1 with *failed_step naming the step that failed
// and *error its errno. Nothing stays open on failure.
enum class ListenStep { kSocket, kReuse, kBind, kListen, kNonblocking };
int64_t open_listener(uint16_t port, ListenStep *failed_step, int *error);
// A JOB is sent in one go and never queued, so a miner's send buffer must
// take the whole of the JOB about to be sent, and a miner that stops reading
// must be dropped ("job send failed") before it holds much more than that.
// So the buffer is set, from the accept on, to room for kSendBufferJobs
// JOBs (frame and block) and kSendResultRoom beside them: a miner still
// taking in one JOB on a slow link when the next comes keeps it, and one
// that stops reading is dropped at the JOB after those. Setting it ends the
// kernel's own tuning, which would grow it to megabytes for a peer that
// stops reading. It follows the largest JOB sent on the connection
// (send_fitted) and never shrinks, so a JOB still on its way never keeps the
// next one out. SO_SNDBUFFORCE where privileged, else at most
// net.core.wmem_max. The kernel counts its buffers' overhead against twice
// the value, so a connection holds at most 2 x (2 x JOB + kSendResultRoom)
// of kernel memory: about 280 KiB with a 64 KiB block, 27 KiB with a
// 512-byte one.
inline constexpr size_t kSendBufferJobs = 2;
inline constexpr size_t kSendResultRoom = kFramesPerTick * kResultFrameSize;
void fit_send_buffer(vek_stratum_client *client, size_t job_bytes);
// Descriptors this process has open now: the entries of /proc/self/fd, or,
// without /proc, the lowest free descriptor number.
uint64_t count_open_descriptors();
// Adds O_NONBLOCK to a descriptor's flags; 0 on success, else errno.
int set_nonblocking(int64_t fd);
// Closes *fd when it is not -1 and stores -1.
void close_fd(int64_t *fd);

// ---- miner connections ------------------------------------------------------
// Creates the epoll set that tells service_clients which miner sockets have
// something to read. Without one (epoll unavailable) every connection is
// read every tick, as it is when its socket could not join the set.
void open_ready_set(vek_stratum_server *server);
// Closes connections that missed the registration deadline, then accepts
// every pending connection while the descriptor reserve allows it.
void accept_clients(vek_stratum_server *server);
// Reads and handles the frames of every connection with something to read,
// each up to kFramesPerTick: what a connection holds for the chain first,
// in an order that lets no connection wait for ever (see the definition).
void service_clients(vek_stratum_server *server);
// Links a connection the replaced image handed over behind last, the one
// adopted before it (null for the first: they come newest first), and into
// the queue of those not registered.
void client_adopt(vek_stratum_server *server, vek_stratum_client *client, vek_stratum_client *last);
// Adds every connection to the epoll set, after a handover.
void watch_clients(vek_stratum_server *server);
// Forwards every block the chain budget holds, past the budget: the last
// thing a stopping server does with its miners.
void forward_held_blocks(vek_stratum_server *server);
void register_address(vek_stratum_server *server, vek_stratum_client *client);
void record_hash_progress(vek_stratum_server *server, vek_stratum_client *client);
// Unlinks, closes and frees client; logs the reason when one is given. Does
// nothing when client is not in the list or server is null.
void client_remove(vek_stratum_server *server, vek_stratum_client *client, const char *reason);
// The same for a drop by one of the server's own rules: the reason is
// followed by "; " and the connection's peer text, so the line leads to
// the source.
void client_remove_named(vek_stratum_server *server, vek_stratum_client *client,
                         const char *reason);
// Magic "VEKM", version 1 and both reserved bytes zero; the type is not looked at.
bool frame_header_valid(const uint8_t *header);
// Hash rate of a report: hashes * 1000 / elapsed_ms without overflow,
// saturating at 2^64 - 1; 0 when elapsed_ms is 0.
uint64_t hash_rate_per_second(uint64_t hashes, uint64_t elapsed_ms);

// ---- work ------------------------------------------------------------------
void clear_work(vek_stratum_server *server);
// Whether job_id stopped being current within kRetiredJobGraceMs.
bool job_retired_lately(const vek_stratum_server *server, const uint8_t *job_id);
int chain_transport_select(vek_stratum_server *server, uint64_t index);
void chain_transport_next(vek_stratum_server *server);
void poll_template(vek_stratum_server *server);
void send_pending_jobs(vek_stratum_server *server);
void client_send_job(vek_stratum_server *server, vek_stratum_client *client);
// Bytes of the current work's JOB, frame and block; the frame alone
// without work.
size_t current_job_bytes(const vek_stratum_server *server);
// The selected chain server, or null when the selection is out of range.
const vek_chain_server *selected_chain_server(const vek_stratum_server *server);

// ---- the tick's chain budget ------------------------------------------------
// Whether a chain exchange may start now: the tick is younger than
// kChainBudgetMs (or the budget is waived). A grant names the connection
// it is for (null for a template poll), so that the next tick's reading
// can begin after it; a refusal is remembered for the tick.
[[nodiscard]] bool chain_exchange_may_start(vek_stratum_server *server, vek_stratum_client *client);

// ---- submission ------------------------------------------------------------
// Wire status of a RESULT for an internal result code.
uint32_t result_wire_status(unsigned code);
void client_send_result(vek_stratum_server *server, vek_stratum_client *client, unsigned code);
// Handles the whole SUBMIT in client->buffer, or, when its proof is for the
// chain node and the tick's chain budget is spent, leaves it there with
// client->held set, for a later tick to hand back.
void process_submission(vek_stratum_server *server, vek_stratum_client *client);
// Clears client->held, counting a held block out.
void hold_release(vek_stratum_server *server, vek_stratum_client *client);
// Called with every well-formed template the chain node hands out (now in
// template_): the forwarded proofs are forgotten once the bytes they were
// found on change, a new job or the same ids with new bytes. The same bytes
// again, after the work was dropped, keep them: they are still the same
// proofs to the chain node.
void replay_template_taken(vek_stratum_server *server, size_t length);

// ---- upgrade in place ------------------------------------------------------
// On SIGUSR2 (systemctl reload) the server hands everything it knows over to
// the program image installed at its path and replaces its own image with
// it, keeping its process and every connection. kHandoverFormat is the
// layout of what it hands over; an image takes over only from the formats
// its --version line names, "(handover 1)".
inline constexpr unsigned kHandoverFormat = 1;
// At start: remembers the path of this program's image.
void handover_note_image();
// Between two ticks: checks the image at the path (it runs, and takes over
// from this format), hands the state over and runs it. Returns only when
// something failed, logged, the server serving on as before.
void upgrade_in_place(vek_stratum_server *server);
enum class HandoverStart {
    kNone,        // an ordinary start: nothing was handed over
    kTakenOver,   // the record holds what the replaced image handed over
    kUnreadable,  // something was handed over but cannot be read (reason)
};
// At start, before anything is opened: takes over what a replaced image
// handed over, if anything.
HandoverStart handover_take_over(vek_stratum_server *server, char *reason, size_t size);
// After an unreadable handover: releases what was read of it and closes
// every inherited descriptor, for an ordinary start.
void handover_forget(vek_stratum_server *server);
void handover_close_inherited();
// The stop signals are blocked across the replacement of the image, so that
// none strikes before the new image has its handlers; it unblocks them.
void handover_unblock_signals();

// ---- telemetry -------------------------------------------------------------
void telemetry_service(vek_stratum_server *server);
