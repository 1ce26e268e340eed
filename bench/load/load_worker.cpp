// One worker process of the load generator: its share of the miners on one
// epoll loop. Each miner connects, sends ADDRESS, and is established once
// its first whole JOB is in. After the parent's start signal the worker
// sends SUBMITs at its share of the total rate, round robin over its
// miners, and a HASH_PROGRESS per miner every few seconds; the flooding
// worker instead streams HASH_PROGRESS frames as fast as its socket takes
// them. RESULTs come back in order per connection, so each one is matched
// with the oldest unanswered SUBMIT of its miner; one that finds none (a
// SUBMIT answered twice) is counted apart, as a fault of the server's.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "load_common.h"
#include "vek_layout.h"
#include "vek_share_verify.h"
#include "vek_wire.h"

namespace {

enum class MinerState : uint8_t { kIdle, kConnecting, kRegistering, kEstablished, kClosed };

// SUBMITs to one miner go out in batches of up to this many frames per
// send when its rate is high, about one batch per 50 ms, so the generator
// spends its time on SUBMITs rather than on system calls.
constexpr uint64_t kSubmitBatchMax = 16;
constexpr double kSubmitBatchSeconds = 0.05;
// A partial send keeps the rest of its frames here so the stream stays whole.
constexpr size_t kPendingCapacity = kSubmitBatchMax * kSubmitFrameSize;
// Bytes taken from a socket per recv.
constexpr size_t kReadChunk = 65536;
// The flooding miner's send buffer: whole HASH_PROGRESS frames only, so
// any partial send ends on a frame boundary again after wrapping.
constexpr size_t kFloodFrames = 1024;
// Work per loop pass is capped so receiving never waits behind a burst.
constexpr uint64_t kMaxSendsPerPass = 4096;
constexpr int kEpollEvents = 512;
constexpr int kLoopTimeoutMs = 1;

struct LocalJob {
    uint8_t id[kIdSize];
    uint8_t share_target[kTargetSize];
    uint8_t chain_target[kTargetSize];
    uint8_t header[kBlockHeaderSize];  // the block header every miner of this job got
};

struct Miner {
    int fd = -1;
    MinerState state = MinerState::kIdle;
    uint8_t head[kJobFrameSize];  // frame being assembled: RESULT or the JOB's fixed part
    uint32_t head_have = 0;
    uint64_t frame_start_ns = 0;  // when the first byte of the frame in `head` arrived
    uint32_t block_left = 0;      // bytes of the current JOB's block still to come
    uint32_t block_pos = 0;
    int receiving_job = -1;  // job slot of the JOB being received
    int current_job = -1;    // job slot the next SUBMIT is for
    uint8_t pending[kPendingCapacity];
    uint16_t pending_length = 0;
    uint32_t ring_head = 0;  // oldest unanswered SUBMIT in sent_at
    uint32_t ring_count = 0;
    uint64_t good_sent_ns = 0;  // when its last proof meeting the target went; 0: none yet
};

class Worker {
   public:
    Worker(const WorkerPlan &plan, SharedState *shared, ResultTimeline *timeline)
        : plan_(plan),
          shared_(shared),
          report_(worker_report(shared, plan.index)),
          timeline_(timeline) {}
    int run();

   private:
    void start_connections(uint64_t now);
    void open_connection(uint32_t index);
    void on_event(uint32_t index, uint32_t events);
    void on_connected(uint32_t index);
    void read_miner(uint32_t index);
    void parse(uint32_t index, const uint8_t *data, size_t length, uint64_t t);
    void on_result(Miner &m, uint64_t t);
    bool on_job_header(Miner &m);
    void on_job_complete(Miner &m, uint64_t t);
    int job_slot(const uint8_t *id);
    void close_miner(uint32_t index, bool reset = false);
    void check_ready(uint64_t now);
    void send_submits(uint64_t now);
    void send_progress(uint64_t now);
    void flood();
    bool flush_pending(Miner &m);
    bool send_frame(Miner &m, const uint8_t *frame, size_t length);
    uint64_t next_nonce(const LocalJob &job);
    uint64_t nonce_with(const LocalJob &job, int32_t wanted);
    uint64_t unanswered() const;
    void finish();

    WorkerPlan plan_;
    SharedState *shared_;
    WorkerReport *report_;
    ResultTimeline *timeline_;
    int epoll_ = -1;
    std::vector<Miner> miners_;
    std::vector<uint64_t> sent_at_;  // ring_size_ entries per miner
    uint32_t ring_size_ = 0;
    std::vector<LocalJob> jobs_;
    uint64_t connections_started_ = 0;
    uint64_t connect_begin_ns_ = 0;
    uint64_t settled_ = 0;  // miners established or failed
    bool ready_ = false;
    uint64_t submit_attempts_ = 0;
    uint64_t progress_attempts_ = 0;
    uint64_t progress_miners_ = 0;  // established miners at the start signal
    uint32_t submit_cursor_ = 0;
    uint64_t submit_batch_ = 1;  // SUBMITs per send to one miner
    uint32_t progress_cursor_ = 0;
    uint64_t nonce_ = 0;
    std::vector<uint8_t> flood_buffer_;
    size_t flood_offset_ = 0;
    uint64_t flood_bytes_ = 0;
    bool flood_armed_ = false;
};

void write_header(uint8_t *frame, uint8_t type) {
    std::memcpy(frame + kFrameMagicOffset, kFrameMagic, sizeof kFrameMagic);
    frame[kFrameVersionOffset] = kFrameVersion;
    frame[kFrameTypeOffset] = type;
    store_be16(frame + kFrameReservedOffset, 0);
}

void fill_progress(uint8_t *frame, const uint8_t *job_id, uint64_t hashes, uint64_t elapsed_ms) {
    write_header(frame, kFrameTypeHashProgress);
    std::memcpy(frame + kHashProgressJobIdOffset, job_id, kIdSize);
    store_be64(frame + kHashProgressHashesOffset, hashes);
    store_be64(frame + kHashProgressElapsedOffset, elapsed_ms);
}

uint32_t next_power_of_two(uint64_t v) {
    uint32_t p = 1;
    while (p < v && p < (1u << 20)) p <<= 1;
    return p;
}

int Worker::run() {
    report_->miners = plan_.miners;
    epoll_ = epoll_create1(0);
    if (epoll_ == -1) {
        std::perror("vek-load-miners: epoll_create1");
        return 1;
    }
    miners_.resize(plan_.miners);
    // Room for about 8 s of one miner's SUBMITs without an answer, at least 32.
    double per_miner = plan_.miners > 0 ? plan_.submit_rate / static_cast<double>(plan_.miners) : 0;
    uint64_t wanted = static_cast<uint64_t>(per_miner * 8.0) + 1;
    ring_size_ = next_power_of_two(wanted < 32 ? 32 : wanted);
    if (ring_size_ > 4096) ring_size_ = 4096;
    sent_at_.assign(plan_.miners * ring_size_, 0);
    submit_batch_ = static_cast<uint64_t>(per_miner * kSubmitBatchSeconds);
    if (submit_batch_ < 1) submit_batch_ = 1;
    if (submit_batch_ > kSubmitBatchMax) submit_batch_ = kSubmitBatchMax;
    jobs_.resize(kJobSlots);
    // Nonces of different workers never meet: the worker number is in the top bits.
    nonce_ = static_cast<uint64_t>(plan_.index + 1) << 48;
    if (plan_.flood) {
        flood_buffer_.resize(kFloodFrames * kHashProgressFrameSize);
    }
    connect_begin_ns_ = now_ns();

    epoll_event events[kEpollEvents];
    for (;;) {
        uint64_t now = now_ns();
        if (!ready_) {
            start_connections(now);
            check_ready(now);
        }
        if (load_flag(&shared_->stop) != 0) break;
        if (ready_ && load_flag(&shared_->go) != 0) {
            uint64_t end = load_time(&shared_->end_ns);
            if (now < end) {
                if (plan_.flood) {
                    flood();
                } else {
                    send_submits(now);
                    send_progress(now);
                }
            } else if (unanswered() == 0 || now >= load_time(&shared_->drain_ns)) {
                break;
            }
        }
        int n = epoll_wait(epoll_, events, kEpollEvents, kLoopTimeoutMs);
        if (n == -1 && errno != EINTR) {
            std::perror("vek-load-miners: epoll_wait");
            break;
        }
        for (int i = 0; i < n; i++) on_event(events[i].data.u32, events[i].events);
    }
    finish();
    return 0;
}

void Worker::start_connections(uint64_t now) {
    double elapsed = static_cast<double>(now - connect_begin_ns_) / 1e9;
    uint64_t due = static_cast<uint64_t>(plan_.connect_rate * elapsed) + 1;
    if (due > plan_.miners) due = plan_.miners;
    while (connections_started_ < due)
        open_connection(static_cast<uint32_t>(connections_started_++));
}

void Worker::open_connection(uint32_t index) {
    Miner &m = miners_[index];
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        m.state = MinerState::kClosed;
        report_->failed++;
        settled_++;
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = plan_.server_ip;
    address.sin_port = htons(plan_.server_port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 &&
        errno != EINPROGRESS) {
        close(fd);
        m.state = MinerState::kClosed;
        report_->failed++;
        settled_++;
        return;
    }
    m.fd = fd;
    m.state = MinerState::kConnecting;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    event.data.u32 = index;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void Worker::on_event(uint32_t index, uint32_t events) {
    Miner &m = miners_[index];
    if (m.state == MinerState::kClosed || m.fd == -1) return;
    if (m.state == MinerState::kConnecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        on_connected(index);
        return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) read_miner(index);
    if ((events & EPOLLOUT) != 0 && miners_[index].state != MinerState::kClosed) {
        flush_pending(miners_[index]);
    }
}

void Worker::on_connected(uint32_t index) {
    Miner &m = miners_[index];
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m.fd, SOL_SOCKET, SO_ERROR, &error, &length) == -1 || error != 0) {
        close_miner(index);
        return;
    }
    uint8_t frame[kAddressFrameSize];
    write_header(frame, kFrameTypeAddress);
    char text[kAddressSize + 1];
    std::snprintf(text, sizeof text, "vek0_%016llx%016llx%016llx%016llx", 0x6c6f61646d696e65ULL,
                  static_cast<unsigned long long>(plan_.index),
                  static_cast<unsigned long long>(index), 0ULL);
    std::memcpy(frame + kAddressFrameAddressOffset, text, kAddressSize);
    m.state = MinerState::kRegistering;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = index;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &event);
    if (!send_frame(m, frame, sizeof frame)) close_miner(index);
}

void Worker::read_miner(uint32_t index) {
    static uint8_t chunk[kReadChunk];
    for (;;) {
        Miner &m = miners_[index];
        if (m.fd == -1) return;
        ssize_t n = recv(m.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            parse(index, chunk, static_cast<size_t>(n), now_ns());
            if (static_cast<size_t>(n) < sizeof chunk) return;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_miner(index, n == -1 && errno == ECONNRESET);
        return;
    }
}

void Worker::parse(uint32_t index, const uint8_t *data, size_t length, uint64_t t) {
    Miner &m = miners_[index];
    while (length > 0 && m.state != MinerState::kClosed) {
        if (m.block_left > 0) {
            size_t take = length < m.block_left ? length : m.block_left;
            if (m.block_pos < kBlockHeaderSize && m.receiving_job >= 0) {
                size_t header_part = kBlockHeaderSize - m.block_pos;
                if (header_part > take) header_part = take;
                std::memcpy(jobs_[m.receiving_job].header + m.block_pos, data, header_part);
            }
            m.block_pos += static_cast<uint32_t>(take);
            m.block_left -= static_cast<uint32_t>(take);
            data += take;
            length -= take;
            if (m.block_left == 0) on_job_complete(m, t);
            continue;
        }
        if (m.head_have == 0) m.frame_start_ns = t;
        size_t need = kFrameHeaderSize;
        if (m.head_have >= kFrameHeaderSize) {
            need = m.head[kFrameTypeOffset] == kFrameTypeJob ? kJobFrameSize : kResultFrameSize;
        }
        size_t take = need - m.head_have;
        if (take > length) take = length;
        std::memcpy(m.head + m.head_have, data, take);
        m.head_have += static_cast<uint32_t>(take);
        data += take;
        length -= take;
        if (m.head_have < need) continue;
        if (need == kFrameHeaderSize) {
            uint8_t type = m.head[kFrameTypeOffset];
            if (std::memcmp(m.head, kFrameMagic, sizeof kFrameMagic) != 0 ||
                (type != kFrameTypeJob && type != kFrameTypeResult)) {
                report_->protocol_errors++;
                close_miner(index);
                return;
            }
            continue;
        }
        m.head_have = 0;
        if (need == kResultFrameSize) {
            on_result(m, t);
            continue;
        }
        if (!on_job_header(m)) {
            report_->protocol_errors++;
            close_miner(index);
            return;
        }
    }
}

void Worker::on_result(Miner &m, uint64_t t) {
    uint32_t status = load_be32(m.head + kResultStatusOffset);
    report_->results++;
    report_->result_kinds[status < kResultKinds - 1 ? status : kResultKinds - 1]++;
    if (m.ring_count == 0) {
        report_->results_unmatched++;
        return;
    }
    size_t miner_index = static_cast<size_t>(&m - miners_.data());
    uint64_t sent = sent_at_[miner_index * ring_size_ + m.ring_head];
    m.ring_head = (m.ring_head + 1) & (ring_size_ - 1);
    m.ring_count--;
    uint64_t latency_us = (t - sent) / 1000;
    histogram_add(&report_->result_latency, latency_us);
    uint64_t start = load_time(&shared_->start_ns);
    if (t >= start) timeline_add(timeline_, t - start, latency_us);
}

int Worker::job_slot(const uint8_t *id) {
    uint32_t count = report_->job_count < kJobSlots ? report_->job_count : kJobSlots;
    for (uint32_t i = count; i-- > 0;) {
        if (std::memcmp(jobs_[i].id, id, kIdSize) == 0) return static_cast<int>(i);
    }
    // A full table starts over at the first slot: only the last jobs matter.
    uint32_t slot = report_->job_count % kJobSlots;
    report_->job_count++;
    JobSeen &seen = report_->jobs[slot];
    seen = JobSeen{};
    seen.id = load_be64(id);
    std::memcpy(jobs_[slot].id, id, kIdSize);
    return static_cast<int>(slot);
}

bool Worker::on_job_header(Miner &m) {
    uint32_t block_length = load_be32(m.head + kJobBlockLengthOffset);
    if (block_length < kBlockHeaderSize) return false;
    int slot = job_slot(m.head + kJobIdOffset);
    LocalJob &job = jobs_[slot];
    std::memcpy(job.share_target, m.head + kJobShareTargetOffset, kTargetSize);
    std::memcpy(job.chain_target, m.head + kJobChainTargetOffset, kTargetSize);
    m.receiving_job = slot;
    m.block_left = block_length;
    m.block_pos = 0;
    return true;
}

void Worker::on_job_complete(Miner &m, uint64_t t) {
    JobSeen &seen = report_->jobs[m.receiving_job];
    if (m.state == MinerState::kRegistering) {
        seen.initial++;
        m.state = MinerState::kEstablished;
        report_->established++;
        settled_++;
    } else {
        seen.receipts++;
        if (seen.first_ns == 0 || m.frame_start_ns < seen.first_ns)
            seen.first_ns = m.frame_start_ns;
        if (t > seen.last_ns) seen.last_ns = t;
    }
    m.current_job = m.receiving_job;
    m.receiving_job = -1;
}

void Worker::close_miner(uint32_t index, bool reset) {
    Miner &m = miners_[index];
    if (m.fd != -1) {
        epoll_ctl(epoll_, EPOLL_CTL_DEL, m.fd, nullptr);
        close(m.fd);
        m.fd = -1;
    }
    if (m.state == MinerState::kEstablished) {
        report_->dropped++;
        if (reset) report_->reset++;
    } else if (m.state != MinerState::kClosed) {
        report_->failed++;
        settled_++;
    }
    m.state = MinerState::kClosed;
    m.ring_count = 0;
}

// Connecting ends when every miner is established or failed, or at the
// deadline: whoever is not established by then counts as failed.
void Worker::check_ready(uint64_t now) {
    bool all_started = connections_started_ >= plan_.miners;
    bool timed_out = now >= plan_.connect_deadline_ns;
    if (!(all_started && settled_ >= plan_.miners) && !timed_out) return;
    for (uint32_t i = 0; i < miners_.size(); i++) {
        MinerState s = miners_[i].state;
        if (s == MinerState::kIdle) {
            miners_[i].state = MinerState::kClosed;
            report_->failed++;
        } else if (s == MinerState::kConnecting || s == MinerState::kRegistering) {
            close_miner(i);
        }
    }
    ready_ = true;
    store_flag(&report_->ready, 1);
}

bool Worker::flush_pending(Miner &m) {
    while (m.pending_length > 0) {
        ssize_t n = send(m.fd, m.pending, m.pending_length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            std::memmove(m.pending, m.pending + n, m.pending_length - static_cast<size_t>(n));
            m.pending_length = static_cast<uint16_t>(m.pending_length - n);
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        return false;
    }
    return true;
}

// Sends one whole frame or nothing, as far as the caller can tell: a
// partial send leaves the rest pending, to go before anything else.
bool Worker::send_frame(Miner &m, const uint8_t *frame, size_t length) {
    if (!flush_pending(m)) return false;
    for (;;) {
        ssize_t n = send(m.fd, frame, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == static_cast<ssize_t>(length)) return true;
        if (n > 0) {
            m.pending_length = static_cast<uint16_t>(length - static_cast<size_t>(n));
            std::memcpy(m.pending, frame + n, m.pending_length);
            return true;
        }
        if (n == -1 && errno == EINTR) continue;
        return false;
    }
}

// A nonce whose proof the server will answer in the way the mode asks for:
// meeting the share target but not the chain target, missing the share
// target, or anything at all for a stale job id.
uint64_t Worker::next_nonce(const LocalJob &job) {
    if (plan_.mode == SubmitMode::kStale) return nonce_++;
    return nonce_with(
        job, plan_.mode == SubmitMode::kQualifying ? VEK_SHARE_QUALIFYING : VEK_SHARE_REJECTED);
}

uint64_t Worker::nonce_with(const LocalJob &job, int32_t wanted) {
    uint8_t id[kIdSize];
    for (;;) {
        uint64_t nonce = nonce_++;
        int32_t verdict = vek_share_classify(job.header, kBlockHeaderSize, nonce, job.share_target,
                                             job.chain_target, id);
        if (verdict == wanted) return nonce;
    }
}

void Worker::send_submits(uint64_t now) {
    if (plan_.submit_rate <= 0 || miners_.empty()) return;
    uint64_t start = load_time(&shared_->start_ns);
    if (now < start) return;
    uint64_t due =
        static_cast<uint64_t>(plan_.submit_rate * static_cast<double>(now - start) / 1e9);
    uint64_t budget = kMaxSendsPerPass;
    while (submit_attempts_ < due && budget > 0) {
        // The next established miner with a job, round robin.
        Miner *m = nullptr;
        for (size_t tries = 0; tries < miners_.size(); tries++) {
            Miner &c = miners_[submit_cursor_];
            submit_cursor_ = (submit_cursor_ + 1) % static_cast<uint32_t>(miners_.size());
            if (c.state == MinerState::kEstablished && c.current_job >= 0) {
                m = &c;
                break;
            }
        }
        uint64_t batch = due - submit_attempts_;
        if (batch > submit_batch_) batch = submit_batch_;
        if (batch > budget) batch = budget;
        submit_attempts_ += batch;
        budget -= batch;
        uint64_t room = m == nullptr ? 0 : ring_size_ - m->ring_count;
        if (room < batch) {
            report_->submits_blocked += batch - room;
            batch = room;
        }
        if (batch == 0) continue;
        const LocalJob &job = jobs_[m->current_job];
        uint8_t frames[kSubmitBatchMax * kSubmitFrameSize];
        for (uint64_t i = 0; i < batch; i++) {
            uint8_t *frame = frames + i * kSubmitFrameSize;
            write_header(frame, kFrameTypeSubmit);
            std::memcpy(frame + kSubmitJobIdOffset, job.id, kIdSize);
            // The miner's proof that it works, when one is due: the current
            // job and a share, whatever the mode.
            if (i == 0 && plan_.good_every_ns > 0 && plan_.mode != SubmitMode::kQualifying &&
                (m->good_sent_ns == 0 || now - m->good_sent_ns >= plan_.good_every_ns)) {
                store_be64(frame + kSubmitNonceOffset, nonce_with(job, VEK_SHARE_QUALIFYING));
                m->good_sent_ns = now;
                continue;
            }
            if (plan_.mode == SubmitMode::kStale) frame[kSubmitJobIdOffset] ^= 0xff;
            store_be64(frame + kSubmitNonceOffset, next_nonce(job));
        }
        uint64_t t = now_ns();
        if (!send_frame(*m, frames, batch * kSubmitFrameSize)) {
            report_->submits_blocked += batch;
            continue;
        }
        size_t miner_index = static_cast<size_t>(m - miners_.data());
        for (uint64_t i = 0; i < batch; i++) {
            sent_at_[miner_index * ring_size_ +
                     ((m->ring_head + m->ring_count) & (ring_size_ - 1))] = t;
            m->ring_count++;
        }
        report_->submits_sent += batch;
    }
}

// Every established miner reports once per interval, spread evenly.
void Worker::send_progress(uint64_t now) {
    if (plan_.progress_seconds <= 0 || miners_.empty()) return;
    uint64_t start = load_time(&shared_->start_ns);
    if (now < start) return;
    if (progress_miners_ == 0) progress_miners_ = report_->established;
    double per_second = static_cast<double>(progress_miners_) / plan_.progress_seconds;
    uint64_t due = static_cast<uint64_t>(per_second * static_cast<double>(now - start) / 1e9);
    uint64_t elapsed_ms = static_cast<uint64_t>(plan_.progress_seconds * 1000);
    uint64_t budget = kMaxSendsPerPass;
    while (progress_attempts_ < due && budget-- > 0) {
        progress_attempts_++;
        Miner &m = miners_[progress_cursor_];
        progress_cursor_ = (progress_cursor_ + 1) % static_cast<uint32_t>(miners_.size());
        if (m.state != MinerState::kEstablished || m.current_job < 0) continue;
        uint8_t frame[kHashProgressFrameSize];
        // 10 MH/s, an ordinary CPU miner.
        fill_progress(frame, jobs_[m.current_job].id, elapsed_ms * 10000, elapsed_ms);
        if (send_frame(m, frame, sizeof frame)) report_->progress_sent++;
    }
}

// Streams whole HASH_PROGRESS frames until the socket is full.
void Worker::flood() {
    Miner &m = miners_[0];
    if (m.state != MinerState::kEstablished || m.current_job < 0) return;
    if (!flood_armed_) {
        for (size_t i = 0; i < kFloodFrames; i++) {
            fill_progress(flood_buffer_.data() + i * kHashProgressFrameSize,
                          jobs_[m.current_job].id, 1000000, 100);
        }
        flood_armed_ = true;
        // From now on the loop also wakes as soon as the socket has room.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u32 = 0;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, m.fd, &event);
    }
    for (;;) {
        ssize_t n = send(m.fd, flood_buffer_.data() + flood_offset_,
                         flood_buffer_.size() - flood_offset_, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            flood_bytes_ += static_cast<uint64_t>(n);
            flood_offset_ += static_cast<size_t>(n);
            if (flood_offset_ == flood_buffer_.size()) flood_offset_ = 0;
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        close_miner(0);
        return;
    }
}

uint64_t Worker::unanswered() const {
    uint64_t total = 0;
    for (const Miner &m : miners_) total += m.ring_count;
    return total;
}

void Worker::finish() {
    if (plan_.flood) report_->progress_sent += flood_bytes_ / kHashProgressFrameSize;
    store_flag(&report_->finished, 1);
    for (uint32_t i = 0; i < miners_.size(); i++) {
        if (miners_[i].fd != -1) {
            close(miners_[i].fd);
            miners_[i].fd = -1;
        }
    }
    if (epoll_ != -1) close(epoll_);
}

}  // namespace

int run_worker(const WorkerPlan &plan, SharedState *shared, ResultTimeline *timeline) {
    Worker worker(plan, shared, timeline);
    return worker.run();
}
