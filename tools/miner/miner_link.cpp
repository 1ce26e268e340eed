/*
 * Runs one server connection from a single poll loop, over plain TCP or TLS. Each round queues a
 * due progress report and new finds, sends what the socket takes, then sleeps until the socket,
 * the wake descriptor or a timer needs attention. Received bytes gather in the session's buffer
 * until whole frames can be handled: a JOB replaces the pool's work, a RESULT settles the oldest
 * SUBMIT. Connecting and waiting watch the same wake descriptor and stop flag, so a stop cuts them
 * short; name resolution is the exception.
 */
#include "miner_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "miner_frames.h"
#include "vek_socket.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// One connection's state; lives for the duration of miner_link_serve.
struct session {
    int fd = -1;                    // borrowed from the caller
    miner_tls_link *tls = nullptr;  // borrowed; nullptr on a plain connection
    std::vector<uint8_t> in;        // received bytes; in[0..in_used) not yet consumed
    // in.size() can be larger than this; the bytes beyond are just room for the next receive.
    size_t in_used = 0;
    std::vector<uint8_t> out;  // bytes to send; out[0..out_sent) already sent
    size_t out_sent = 0;
    // Grows and shrinks in SUBMIT order, since a RESULT does not say which SUBMIT it answers.
    std::deque<bool> outstanding;  // per unanswered SUBMIT: did it meet the chain target
    bool has_job = false;
    uint8_t job_id[kIdSize] = {};
    // The pool's number for the current job, matched against each find before it is submitted.
    uint64_t generation = 0;
    int64_t progress_start_ms = 0;  // start of the current HASH_PROGRESS window
    // The pool's hash total when the window began; reports send the difference.
    uint64_t progress_start_hashes = 0;
    std::mt19937_64 random{std::random_device{}()};
};

// Reads until no full count comes back, so wake_fd must be non-blocking or the last read would
// hang.
void drain_wake(int wake_fd) {
    uint64_t count;
    while (read(wake_fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count))) {
    }
}

void queue_bytes(session *s, const uint8_t *bytes, size_t length) {
    s->out.insert(s->out.end(), bytes, bytes + length);
}

// Receives what the socket has, up to one chunk. On kFailed `why` says why.
SocketOutcome receive_some(session *s, std::string *why) {
    // Makes room for a full chunk behind the unread bytes. Resizing can move the buffer, so no
    // decoded block pointer may be kept across a receive.
    if (s->in.size() < s->in_used + kReadChunk) s->in.resize(s->in_used + kReadChunk);
    size_t got = 0;
    uint8_t *into = s->in.data() + s->in_used;
    SocketOutcome outcome = s->tls != nullptr ? miner_tls_recv(s->tls, into, kReadChunk, &got, why)
                                              : socket_recv_some(s->fd, into, kReadChunk, &got);
    if (outcome == SocketOutcome::kFailed && s->tls == nullptr) {
        *why = std::string("receive: ") + std::strerror(errno);
    }
    s->in_used += got;
    return outcome;
}

// Sends queued bytes until the socket's buffer is full or nothing is left.
// On kFailed `why` says why.
SocketOutcome send_some(session *s, std::string *why) {
    // A send may take only part of the queue. If 60 of 100 bytes go out, out_sent becomes 60 and
    // the next call resumes there, even in the middle of a frame. The queue is cleared only once
    // all of it has been sent; an empty queue counts as success.
    while (s->out_sent < s->out.size()) {
        size_t put = 0;
        const uint8_t *from = s->out.data() + s->out_sent;
        size_t length = s->out.size() - s->out_sent;
        SocketOutcome outcome = s->tls != nullptr ? miner_tls_send(s->tls, from, length, &put, why)
                                                  : socket_send_some(s->fd, from, length, &put);
        if (outcome == SocketOutcome::kFailed && s->tls == nullptr) {
            *why = std::string("send: ") + std::strerror(errno);
        }
        if (outcome != SocketOutcome::kData) return outcome;
        s->out_sent += put;
    }
    s->out.clear();
    s->out_sent = 0;
    return SocketOutcome::kData;
}

void start_job(const miner_context &context, session *s, const miner_job_frame &frame) {
    miner_job job;
    std::memcpy(job.job_id, frame.job_id, kIdSize);
    std::memcpy(job.share_target, frame.share_target, kTargetSize);
    std::memcpy(job.chain_target, frame.chain_target, kTargetSize);
    // miner_frame_scan has made sure that the block holds at least a full header. Only the header
    // is copied, so the job does not depend on the receive buffer.
    std::memcpy(job.header, frame.block, kBlockHeaderSize);
    // Every miner of the server gets the same block, and the address is not
    // hashed: a random start keeps miners from repeating each other's work.
    job.nonce_start = s->random();
    s->generation = miner_pool_set_job(context.pool, job);
    std::memcpy(s->job_id, frame.job_id, kIdSize);
    s->has_job = true;
    // A progress frame names a single job, so the window starts over with each new one, from the
    // pool's running total.
    s->progress_start_ms = miner_now_ms();
    s->progress_start_hashes = miner_pool_hashes(context.pool);
    miner_status_note(context.status, false, "job %02x%02x%02x%02x..., block %u bytes",
                      frame.job_id[0], frame.job_id[1], frame.job_id[2], frame.job_id[3],
                      frame.block_length);
}

// Handles every complete frame at the front of the receive buffer.
bool handle_frames(const miner_context &context, session *s, bool *heard, std::string *why) {
    // Offset of the first unhandled byte; it moves on a frame at a time, and the buffer is
    // compacted once after the loop.
    size_t start = 0;
    bool ok = true;
    while (ok) {
        miner_inbound frame{};
        miner_scan scan = miner_frame_scan(s->in.data() + start, s->in_used - start, &frame);
        // A partial frame stays in the buffer until more bytes arrive.
        if (scan == miner_scan::need_more) break;
        if (scan == miner_scan::invalid) {
            *why = "the server sent an invalid frame";
            ok = false;
            break;
        }
        const uint8_t *bytes = s->in.data() + start;
        if (frame.type == kFrameTypeJob) {
            miner_job_frame job;
            miner_job_decode(bytes, &job);
            start_job(context, s, job);
        } else if (s->outstanding.empty()) {
            *why = "the server sent a RESULT for no SUBMIT";
            ok = false;
            break;
        } else {
            // A complete frame that is not a JOB can only be a RESULT. The front entry tells
            // whether the share being answered also met the chain target.
            miner_stats_count_result(context.stats, miner_result_status(bytes),
                                     s->outstanding.front());
            s->outstanding.pop_front();
        }
        *heard = true;
        start += frame.size;
    }
    if (start > 0) {
        // The remainder can overlap its new place, hence memmove.
        std::memmove(s->in.data(), s->in.data() + start, s->in_used - start);
        s->in_used -= start;
    }
    // A big JOB block is not kept around once it has been handled.
    if (s->in.capacity() > 4 * kReadChunk && s->in_used < kReadChunk) {
        // shrink_to_fit can release only what lies beyond size(), so the size is cut first,
        // keeping the unread bytes and room for one chunk.
        s->in.resize(s->in_used + kReadChunk);
        s->in.shrink_to_fit();
    }
    return ok;
}

void submit_found(const miner_context &context, session *s) {
    // Returning here leaves the finds with the pool, to be taken in a later round.
    if (!s->has_job || s->outstanding.size() >= kMinerOutstandingLimit) return;
    std::vector<miner_found> found;
    // Takes no more than there is room for: with 1000 SUBMITs unanswered, at most 24.
    miner_pool_take_found(context.pool, kMinerOutstandingLimit - s->outstanding.size(), &found);
    for (const miner_found &find : found) {
        // take_found hands out only the pool's current generation, which is
        // this session's job: a nonce of replaced work is never submitted.
        if (find.generation != s->generation) continue;
        uint8_t frame[kSubmitFrameSize];
        miner_frame_submit(frame, s->job_id, find.nonce);
        queue_bytes(s, frame, sizeof(frame));
        // Pushed in the order the frames are queued, which the pairing with RESULTs relies on.
        s->outstanding.push_back(find.block);
        context.stats->submitted++;
    }
}

// Milliseconds until the next report: 0 when overdue, INT64_MAX without a job. A window begun at
// 5000 with a 10 s interval has 3000 left at 12000.
int64_t progress_due_in(const miner_context &context, const session &s, int64_t now) {
    if (!s.has_job) return INT64_MAX;
    int64_t due = s.progress_start_ms + int64_t{context.options->progress_seconds} * 1000 - now;
    return due > 0 ? due : 0;
}

void report_progress(const miner_context &context, session *s, int64_t now) {
    // Also returns without a job, since the time left is then INT64_MAX.
    if (progress_due_in(context, *s, now) > 0) return;
    uint64_t hashes = miner_pool_hashes(context.pool);
    uint8_t frame[kHashProgressFrameSize];
    // Sends the time that really passed, which can exceed the interval when the loop wakes late.
    miner_frame_progress(frame, s->job_id, hashes - s->progress_start_hashes,
                         static_cast<uint64_t>(now - s->progress_start_ms));
    queue_bytes(s, frame, sizeof(frame));
    s->progress_start_ms = now;
    // Uses the same reading as the frame, so hashes done in between fall into the next window and
    // none are counted twice.
    s->progress_start_hashes = hashes;
}

int poll_timeout(int64_t due_ms) {
    // A negative timeout makes poll wait for an event with no time limit.
    if (due_ms == INT64_MAX) return -1;
    // The cap keeps the value within an int; waking early merely runs another round of the loop.
    return static_cast<int>(std::min<int64_t>(due_ms, 60000));
}

miner_link_end serve(const miner_context &context, session *s, bool *heard, std::string *why) {
    uint8_t address[kAddressFrameSize];
    miner_frame_address(address, context.options->address.c_str());
    // Queued before the loop starts, so it goes out ahead of any other frame.
    queue_bytes(s, address, sizeof(address));

    for (;;) {
        if (context.stop->load()) return miner_link_end::stopped;

        int64_t now = miner_now_ms();
        miner_status_tick(context.status, now, miner_pool_hashes(context.pool), *context.stats);
        report_progress(context, s, now);
        submit_found(context, s);
        // A full socket is no failure: the rest stays queued and poll watches for room.
        if (send_some(s, why) == SocketOutcome::kFailed) return miner_link_end::failed;

        // Taken after report_progress, so a report just queued counts as a full new interval.
        int64_t due =
            std::min(progress_due_in(context, *s, now), miner_status_due_in(context.status, now));
        pollfd fds[2] = {};
        fds[0].fd = s->fd;
        // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always
        // writable and poll would return at once, over and over.
        fds[0].events = s->tls != nullptr
                            ? miner_tls_poll_events(s->tls, !s->out.empty())
                            : static_cast<short>(POLLIN | (s->out.empty() ? 0 : POLLOUT));
        fds[1].fd = context.wake_fd;
        fds[1].events = POLLIN;
        if (poll(fds, 2, poll_timeout(due)) == -1) {
            // Back to the top, where a stop set by the signal handler is seen.
            if (errno == EINTR) continue;
            *why = std::string("poll: ") + std::strerror(errno);
            return miner_link_end::failed;
        }
        // Emptied before the next round looks at the stop flag and the finds, so a wake-up written
        // after this point ends the next poll.
        if (fds[1].revents & POLLIN) drain_wake(context.wake_fd);
        // Hang-ups and errors count as readable, so that the receive call reports what happened.
        bool readable = s->tls != nullptr ? miner_tls_read_ready(s->tls, fds[0].revents)
                                          : (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (readable) {
            // Read until the socket is empty so a burst of RESULTs is
            // counted in one pass.
            for (;;) {
                SocketOutcome got = receive_some(s, why);
                if (got == SocketOutcome::kPeerClosed) {
                    *why = "the server closed the connection";
                    return miner_link_end::closed;
                }
                if (got == SocketOutcome::kFailed) return miner_link_end::failed;
                // Runs after each chunk, so frames that came before a close have been handled when
                // the close is seen.
                if (!handle_frames(context, s, heard, why)) return miner_link_end::protocol;
                if (got == SocketOutcome::kWouldBlock) break;
            }
        }
    }
}

}  // namespace

int miner_link_connect(const miner_context &context, std::string *why) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Blocks until the resolver answers; neither the stop flag nor the connect timeout applies
    // here.
    int rc =
        getaddrinfo(context.options->host.c_str(), context.options->port.c_str(), &hints, &found);
    if (rc != 0) {
        *why = std::string("cannot resolve ") + context.options->host + ": " + gai_strerror(rc);
        return -1;
    }
    int fd = -1;
    *why = "no address to connect to";
    // Tries the addresses in the resolver's order until one connects. If none does, `why` keeps
    // the reason of the last attempt.
    for (addrinfo *ai = found; ai != nullptr && fd == -1; ai = ai->ai_next) {
        if (context.stop->load()) break;
        // Non-blocking from the start, so connect returns at once and the wait below can be
        // interrupted.
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd == -1) {
            *why = std::string("socket: ") + std::strerror(errno);
            continue;
        }
        int error = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == -1) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd fds[2] = {{fd, POLLOUT, 0}, {context.wake_fd, POLLIN, 0}};
                // Set per address: two that never answer can take 20 s together.
                int64_t deadline = miner_now_ms() + kMinerConnectTimeoutMs;
                // Stands if the loop ends by the deadline or a stop; otherwise it is overwritten
                // with the real outcome.
                error = ETIMEDOUT;
                while (!context.stop->load()) {
                    // Recomputed each time, so wake-ups and signals do not extend the wait.
                    int64_t left = deadline - miner_now_ms();
                    if (left <= 0) break;
                    int ready = poll(fds, 2, static_cast<int>(left));
                    if (ready == -1 && errno != EINTR) {
                        error = errno;
                        break;
                    }
                    // Left undrained, the descriptor would stay readable and make the poll spin. A
                    // stop is not lost, as the loop tests the flag itself.
                    if (ready > 0 && (fds[1].revents & POLLIN)) drain_wake(context.wake_fd);
                    if (ready > 0 && fds[0].revents != 0) {
                        socklen_t length = sizeof(error);
                        // Readiness only means that the attempt has ended. SO_ERROR tells how,
                        // with 0 for a connection.
                        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1) {
                            error = errno;
                        }
                        break;
                    }
                }
            }
        }
        if (error != 0) {
            *why = std::string("connect: ") + std::strerror(error);
            close(fd);
            // Back to -1, which lets the loop try the next address and marks failure if there is
            // none.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd != -1) {
        // SUBMITs are small and late ones go stale: send each at once.
        int one = 1;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    return fd;
}

miner_link_end miner_link_serve(const miner_context &context, int fd, miner_tls_link *tls,
                                bool *heard, std::string *why) {
    // Fresh for each connection, so unsent bytes, unanswered SUBMITs and the old job do not carry
    // over to the next.
    session s;
    s.fd = fd;
    s.tls = tls;
    *heard = false;
    miner_link_end end = serve(context, &s, heard, why);
    // Whatever ended the connection, its job can no longer be submitted.
    miner_pool_clear_job(context.pool);
    return end;
}

void miner_link_wait(const miner_context &context, int64_t ms) {
    int64_t deadline = miner_now_ms() + ms;
    while (!context.stop->load()) {
        int64_t left = deadline - miner_now_ms();
        if (left <= 0) return;
        pollfd wake = {context.wake_fd, POLLIN, 0};
        // Worker wake-ups also end this poll; they are drained and the wait goes on for the time
        // left.
        if (poll(&wake, 1, static_cast<int>(left)) > 0) drain_wake(context.wake_fd);
    }
}

const char *miner_link_end_name(miner_link_end end) {
    switch (end) {
        case miner_link_end::stopped:
            return "stopped";
        case miner_link_end::closed:
            return "closed by the server";
        case miner_link_end::failed:
            return "failed";
        case miner_link_end::protocol:
            return "protocol error";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}
