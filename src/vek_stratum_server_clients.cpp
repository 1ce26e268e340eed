// Miner connections: accepting them, assembling their frames from
// non-blocking sockets, registering addresses, hash rates, and removal.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "vek_layout.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

// Largest value that can be multiplied by 1000 in 64 bits.
static constexpr uint64_t kRateMultiplierLimit = 18446744073709551ULL;
static constexpr uint64_t kRateMax = UINT64_MAX;
static constexpr uint64_t kMillisecondsPerSecond = 1000;
static constexpr size_t kAcceptAddressSize = 128;
// Readiness events taken from the epoll set per call.
static constexpr int kReadyBatch = 1024;

void open_ready_set(vek_stratum_server *server) {
    server->ready_fd = epoll_create1(EPOLL_CLOEXEC);
}

// Adds the socket to the epoll set, level-triggered, so that it is reported
// every tick while it has bytes (or an end) to read. A socket that cannot
// join stays unwatched and is read every tick.
static void watch_client(vek_stratum_server *server, vek_stratum_client *client) {
    if (server->ready_fd == -1) return;
    struct epoll_event event = {};
    event.events = EPOLLIN;
    event.data.ptr = client;
    if (epoll_ctl(static_cast<int>(server->ready_fd), EPOLL_CTL_ADD, static_cast<int>(client->fd),
                  &event) == 0) {
        client->watched = 1;
    }
}

void watch_clients(vek_stratum_server *server) {
    for (vek_stratum_client *c = server->clients; c != nullptr; c = c->next) {
        watch_client(server, c);
    }
}

// ---- connections not yet registered --------------------------------------------
// They wait in a queue of their own, in accept order, so that the deadline
// and the room for a newcomer each take the oldest in constant time, however
// many registered miners there are.

static void waiting_add(vek_stratum_server *server, vek_stratum_client *client) {
    client->waiting_older = server->waiting_newest;
    client->waiting_newer = nullptr;
    if (server->waiting_newest != nullptr) server->waiting_newest->waiting_newer = client;
    server->waiting_newest = client;
    if (server->waiting_oldest == nullptr) server->waiting_oldest = client;
}

static void waiting_unlink(vek_stratum_server *server, vek_stratum_client *client) {
    if (client->waiting_newer != nullptr) {
        client->waiting_newer->waiting_older = client->waiting_older;
    } else if (server->waiting_newest == client) {
        server->waiting_newest = client->waiting_older;
    }
    if (client->waiting_older != nullptr) {
        client->waiting_older->waiting_newer = client->waiting_newer;
    } else if (server->waiting_oldest == client) {
        server->waiting_oldest = client->waiting_newer;
    }
    client->waiting_newer = nullptr;
    client->waiting_older = nullptr;
}

void client_adopt(vek_stratum_server *server, vek_stratum_client *client,
                  vek_stratum_client *last) {
    client->prev = last;
    client->next = nullptr;
    if (last != nullptr) {
        last->next = client;
    } else {
        server->clients = client;
    }
    server->client_count++;
    if (client->held == VEK_HELD_BLOCK) server->held_blocks++;
    if (client->registered) return;
    // Older than every connection adopted before it: the queue's oldest.
    client->waiting_newer = server->waiting_oldest;
    client->waiting_older = nullptr;
    if (server->waiting_oldest != nullptr) server->waiting_oldest->waiting_older = client;
    server->waiting_oldest = client;
    if (server->waiting_newest == nullptr) server->waiting_newest = client;
}

static void close_overdue(vek_stratum_server *server) {
    while (server->waiting_oldest != nullptr &&
           server->now_ms - server->waiting_oldest->accepted_ms >= kRegistrationDeadlineMs) {
        client_remove_named(server, server->waiting_oldest, kDropRegistrationDeadline);
    }
}

// Closes the oldest connection that has not registered, to make room for a
// new one; a connection only just accepted is the newest of them, so it is
// the last to go. False when there is none to close.
static bool make_room(vek_stratum_server *server) {
    if (server->waiting_oldest == nullptr) return false;
    client_remove_named(server, server->waiting_oldest, kDropRoomMade);
    return true;
}

// The IPv4 address (network order) and port of an accepted peer; zero for
// anything else.
static void peer_of(const uint8_t *peer, socklen_t length, uint32_t *address, uint16_t *port) {
    sockaddr_in in = {};
    if (length < sizeof in) return;
    std::memcpy(&in, peer, sizeof in);
    if (in.sin_family != AF_INET) return;
    *address = in.sin_addr.s_addr;
    *port = ntohs(in.sin_port);
}

void peer_text(char *text, size_t size, uint32_t address, uint16_t port) {
    in_addr in = {};
    in.s_addr = address;
    char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    std::snprintf(text, size, "peer=%s:%u", dotted, static_cast<unsigned>(port));
}

void client_peer_text(const vek_stratum_client *client, char *text, size_t size) {
    peer_text(text, size, client->peer_address, client->peer_port);
    if (!client->registered) return;
    size_t used = std::strlen(text);
    std::snprintf(text + used, size - used, " address=%s", client->address);
}

void client_remove_named(vek_stratum_server *server, vek_stratum_client *client,
                         const char *reason) {
    char peer[kPeerTextSize];
    client_peer_text(client, peer, sizeof peer);
    char named[kPeerTextSize + 64];
    std::snprintf(named, sizeof named, "%s; %s", reason, peer);
    client_remove(server, client, named);
}

static uint64_t soft_descriptor_limit() {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur == RLIM_INFINITY) {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Whether taking the new connection, whose descriptor is fd, would eat into
// the reserve. Counted both ways: by the miners held beside what was open
// before them, and by fd itself, the lowest free number, which also notices
// descriptors taken by anything else.
static bool reserve_reached(const vek_stratum_server *server, int64_t fd, uint64_t limit) {
    uint64_t kept = server->base_descriptors + kDescriptorReserve;
    uint64_t room = limit > kept ? limit - kept : 0;
    return server->client_count >= room || static_cast<uint64_t>(fd) + kDescriptorReserve >= limit;
}

static void warn_reserve(vek_stratum_server *server) {
    if (server->reserve_refused == 0) return;
    if (server->reserve_logged_ms != 0 &&
        server->now_ms - server->reserve_logged_ms < kReserveWarningIntervalMs) {
        return;
    }
    char peer[kPeerTextSize];
    peer_text(peer, sizeof peer, server->reserve_peer_address, server->reserve_peer_port);
    log_line(server, kLineReserveReached, static_cast<unsigned long long>(server->reserve_refused),
             peer);
    server->reserve_refused = 0;
    // Never 0, which stands for "not yet logged".
    server->reserve_logged_ms = server->now_ms != 0 ? server->now_ms : 1;
}

void accept_clients(vek_stratum_server *server) {
    close_overdue(server);
    uint64_t limit = soft_descriptor_limit();
    for (;;) {
        uint8_t peer[kAcceptAddressSize];
        socklen_t peer_length = sizeof peer;
        int64_t fd = accept4(static_cast<int>(server->listen_fd),
                             reinterpret_cast<struct sockaddr *>(peer), &peer_length, SOCK_CLOEXEC);
        if (fd == -1) {
            if (errno == EINTR) continue;
            // Out of descriptors after all (the limit was lowered under the
            // server's feet): an unregistered connection makes way.
            if ((errno == EMFILE || errno == ENFILE) && make_room(server)) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_line(server, kLineAcceptFailed, errno);
            }
            break;
        }
        uint32_t peer_address = 0;
        uint16_t peer_port = 0;
        peer_of(peer, peer_length, &peer_address, &peer_port);
        if (reserve_reached(server, fd, limit) && !make_room(server)) {
            // Closed at once rather than left in the listener's queue, where
            // it would only wait for a descriptor that is not coming.
            close_fd(&fd);
            server->reserve_refused++;
            server->reserve_peer_address = peer_address;
            server->reserve_peer_port = peer_port;
            warn_reserve(server);
            continue;
        }
        int error = set_nonblocking(fd);
        if (error != 0) {
            log_line(server, kLineNonblockingFailed, error);
            close_fd(&fd);
            continue;
        }
        auto *client =
            static_cast<vek_stratum_client *>(std::calloc(1, sizeof(vek_stratum_client)));
        if (client == nullptr) {
            log_line(server, kLineNoMemory);
            close_fd(&fd);
            continue;
        }
        // A JOB leaves in two sends (frame, then block) and RESULTs often
        // follow one another: without this the second send waits for the
        // miner's delayed ACK of the first. Best effort, like the kernel's
        // own default; the bytes on the wire are the same either way.
        int on = 1;
        setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        client->fd = fd;
        // Bounded from the start: a connection that never reads holds no
        // more than the room for the JOB it is due.
        fit_send_buffer(client, current_job_bytes(server));
        client->peer_address = peer_address;
        client->peer_port = peer_port;
        client->accepted_ms = server->now_ms;
        client->proofs_window_ms = server->now_ms;
        watch_client(server, client);
        client->next = server->clients;
        if (server->clients != nullptr) server->clients->prev = client;
        server->clients = client;
        waiting_add(server, client);
        server->client_count++;
        log_line(server, kLineConnected, static_cast<size_t>(server->client_count));
    }
    warn_reserve(server);
}

void client_remove(vek_stratum_server *server, vek_stratum_client *client, const char *reason) {
    if (server == nullptr || client == nullptr) return;
    // Unlinked in constant time, so that thousands of miners leaving at
    // once cost no more than thousands of miners once.
    vek_stratum_client **link = client->prev != nullptr ? &client->prev->next : &server->clients;
    if (*link != client) return;
    *link = client->next;
    if (client->next != nullptr) client->next->prev = client->prev;
    // Tells service_client that the connection it handles is gone, without
    // it ever looking at the freed record.
    if (server->servicing == client) server->servicing = nullptr;
    if (server->service_from == client) server->service_from = client->next;
    // The lines its budget left out are counted before it goes.
    proof_lines_report(server, client);
    if (server->last_granted == client) server->last_granted = nullptr;
    hold_release(server, client);
    std::free(client->kept);
    client->kept = nullptr;
    client->kept_length = 0;
    if (!client->registered) waiting_unlink(server, client);
    // Closing alone would leave the socket in the set while another process
    // (a fork of an embedding program) still holds it open.
    if (client->watched) {
        epoll_ctl(static_cast<int>(server->ready_fd), EPOLL_CTL_DEL, static_cast<int>(client->fd),
                  nullptr);
    }
    close_fd(&client->fd);
    if (server->client_count > 0) server->client_count--;
    if (reason != nullptr) {
        log_line(server, kLineDisconnected, reason, static_cast<size_t>(server->client_count));
    }
    std::free(client);
}

static bool address_valid(const uint8_t *address) {
    if (std::memcmp(address, kAddressPrefix, kAddressPrefixSize) != 0) return false;
    for (size_t i = kAddressPrefixSize; i < kAddressSize; i++) {
        uint8_t c = address[i];
        bool digit = c >= '0' && c <= '9';
        bool lower_hex = c >= 'a' && c <= 'f';
        if (!digit && !lower_hex) return false;
    }
    return true;
}

void register_address(vek_stratum_server *server, vek_stratum_client *client) {
    if (client->registered) {
        log_line(server, kLineDuplicateAddress);
        client_remove(server, client, kDropDuplicateAddress);
        return;
    }
    const uint8_t *address = client->buffer + kAddressFrameAddressOffset;
    if (!address_valid(address)) {
        log_line(server, kLineInvalidAddress);
        client_remove(server, client, kDropInvalidAddress);
        return;
    }
    std::memcpy(client->address, address, kAddressSize);
    client->address[kAddressSize] = '\0';
    client->registered = 1;
    waiting_unlink(server, client);
    log_line(server, kLineRegistered, client->address);
    if (server->work_available) client_send_job(server, client);
}

uint64_t hash_rate_per_second(uint64_t hashes, uint64_t elapsed_ms) {
    if (elapsed_ms == 0) return 0;
    uint64_t q = hashes / elapsed_ms;
    uint64_t r = hashes % elapsed_ms;
    if (q > kRateMultiplierLimit) return kRateMax;
    uint64_t base = q * kMillisecondsPerSecond;
    if (r > kRateMultiplierLimit) {
        // elapsed_ms is above the limit too, so q < 1000 and this cannot
        // overflow; the fraction is approximated without r * 1000.
        uint64_t fraction = r / (elapsed_ms / kMillisecondsPerSecond + 1);
        return base + (fraction < 999 ? fraction : 999);
    }
    uint64_t fraction = (r * kMillisecondsPerSecond) / elapsed_ms;
    if (base > kRateMax - fraction) return kRateMax;
    return base + fraction;
}

void record_hash_progress(vek_stratum_server *server, vek_stratum_client *client) {
    const uint8_t *job_id = client->buffer + kHashProgressJobIdOffset;
    uint64_t hashes = load_be64(client->buffer + kHashProgressHashesOffset);
    uint64_t elapsed_ms = load_be64(client->buffer + kHashProgressElapsedOffset);
    bool counts = server->work_available && client->job_sent &&
                  std::memcmp(job_id, server->job_id, kIdSize) == 0 &&
                  std::memcmp(job_id, client->sent_job_id, kIdSize) == 0 && elapsed_ms != 0;
    client->hashrate = counts ? hash_rate_per_second(hashes, elapsed_ms) : 0;
}

static void handle_hash_progress(vek_stratum_server *server, vek_stratum_client *client) {
    if (!client->registered) {
        log_line(server, kLineProgressBeforeAddress);
        client_remove(server, client, kDropAddressRequired);
        return;
    }
    record_hash_progress(server, client);
}

struct InboundFrame {
    uint8_t type;
    size_t size;
    void (*handle)(vek_stratum_server *server, vek_stratum_client *client);
};

static constexpr InboundFrame kInboundFrames[] = {
    {kFrameTypeSubmit, kSubmitFrameSize, process_submission},
    {kFrameTypeHashProgress, kHashProgressFrameSize, handle_hash_progress},
    {kFrameTypeAddress, kAddressFrameSize, register_address},
};

static constexpr size_t smallest_inbound_frame() {
    size_t smallest = kMaxInboundFrameSize;
    for (const InboundFrame &frame : kInboundFrames) {
        if (frame.size < smallest) smallest = frame.size;
    }
    return smallest;
}

// One receive takes at most what the frames left in this tick's budget can
// hold were they all of the smallest type: a connection's bytes past its
// budget stay in its socket, in order, for the next tick. Shared by every
// connection, so a connection costs no more memory than its frame buffer.
static uint8_t receive_chunk[kFramesPerTick * smallest_inbound_frame()];

static const InboundFrame *inbound_frame(uint8_t type) {
    for (const InboundFrame &frame : kInboundFrames) {
        if (frame.type == type) return &frame;
    }
    return nullptr;
}

bool frame_header_valid(const uint8_t *header) {
    return std::memcmp(header + kFrameMagicOffset, kFrameMagic, sizeof kFrameMagic) == 0 &&
           header[kFrameVersionOffset] == kFrameVersion && header[kFrameReservedOffset] == 0 &&
           header[kFrameReservedOffset + 1] == 0;
}

// Whether the bytes after the frame in hand hold a whole SUBMIT, whose
// RESULT will carry out any RESULT held back for it.
static bool submit_follows(const uint8_t *bytes, size_t length) {
    return length >= kSubmitFrameSize && frame_header_valid(bytes) &&
           bytes[kFrameTypeOffset] == kFrameTypeSubmit;
}

// What taking a run of bytes came to.
enum class Taken {
    kAll,   // every byte taken; a partial frame may wait in the buffer
    kHeld,  // a SUBMIT waits for the chain; the bytes behind it are kept
    kGone,  // the connection was removed
};

// Keeps the bytes behind a held SUBMIT, to be taken before the socket is
// read again. They are only ever what one receive brought behind a proof
// that met the share target, and go as soon as the SUBMIT is forwarded.
// bytes may lie inside client->kept itself. False when there is no memory
// for them.
static bool keep_rest(vek_stratum_client *client, const uint8_t *bytes, size_t length) {
    if (length == 0) {
        std::free(client->kept);
        client->kept = nullptr;
        client->kept_length = 0;
        return true;
    }
    if (client->kept != nullptr && bytes >= client->kept &&
        bytes < client->kept + client->kept_length) {
        std::memmove(client->kept, bytes, length);
        client->kept_length = length;
        return true;
    }
    auto *kept = static_cast<uint8_t *>(std::malloc(length));
    if (kept == nullptr) return false;
    std::memcpy(kept, bytes, length);
    std::free(client->kept);
    client->kept = kept;
    client->kept_length = length;
    return true;
}

// Hands the whole frame in the connection's buffer to its handler. A
// handler may remove this connection (never another): client_remove then
// clears server->servicing, and the record is not touched again. `after`
// are the bytes behind the frame, for the RESULTs that may leave together.
static Taken handle_frame(vek_stratum_server *server, vek_stratum_client *client,
                          const InboundFrame *frame, const uint8_t *after, size_t after_length) {
    server->servicing = client;
    server->submit_follows = submit_follows(after, after_length);
    frame->handle(server, client);
    server->submit_follows = 0;
    if (server->servicing == nullptr) return Taken::kGone;
    server->servicing = nullptr;
    if (client->held != VEK_HELD_NONE) {
        // A RESULT held back for this SUBMIT's would wait a tick or more:
        // it leaves now (setting TCP_NODELAY again pushes what is corked).
        int on = 1;
        setsockopt(static_cast<int>(client->fd), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return Taken::kHeld;
    }
    client->received = 0;
    return Taken::kAll;
}

// Assembles frames from received bytes in the connection's buffer and
// handles each as it completes; a partial frame stays in the buffer. Stops
// at a SUBMIT held for the chain, keeping the bytes behind it, since a
// connection's frames are handled in order.
static Taken take_bytes(vek_stratum_server *server, vek_stratum_client *client,
                        const uint8_t *bytes, size_t length, size_t *handled) {
    size_t used = 0;
    while (used < length) {
        const InboundFrame *frame = nullptr;
        size_t wanted = kFrameHeaderSize;
        if (client->received >= kFrameHeaderSize) {
            frame = inbound_frame(client->buffer[kFrameTypeOffset]);
            wanted = frame->size;
        }
        size_t take = wanted - client->received;
        if (take > length - used) take = length - used;
        std::memcpy(client->buffer + client->received, bytes + used, take);
        client->received += take;
        used += take;
        if (client->received < wanted) break;
        if (frame == nullptr) {
            // The header is whole: it decides how many bytes the frame has.
            if (!frame_header_valid(client->buffer)) {
                client_remove(server, client, kDropInvalidHeader);
                return Taken::kGone;
            }
            if (inbound_frame(client->buffer[kFrameTypeOffset]) == nullptr) {
                client_remove(server, client, kDropUnsupportedType);
                return Taken::kGone;
            }
            continue;
        }
        Taken taken = handle_frame(server, client, frame, bytes + used, length - used);
        if (taken == Taken::kGone) return taken;
        if (taken == Taken::kHeld) {
            if (keep_rest(client, bytes + used, length - used)) return taken;
            // Without memory for the bytes behind it, the SUBMIT is forwarded
            // now, past the budget, rather than lose what follows it.
            log_line(server, kLineScratchFailed, length - used);
            uint32_t waived = server->chain_budget_waived;
            server->chain_budget_waived = 1;
            taken = handle_frame(server, client, frame, bytes + used, length - used);
            server->chain_budget_waived = waived;
            if (taken == Taken::kGone) return taken;
        }
        (*handled)++;
    }
    return Taken::kAll;
}

// What the connection holds from an earlier tick: the held SUBMIT first,
// then the bytes kept behind it. kAll once nothing is left of them.
static Taken take_held(vek_stratum_server *server, vek_stratum_client *client, size_t *handled) {
    if (client->held != VEK_HELD_NONE) {
        Taken taken = handle_frame(server, client, inbound_frame(kFrameTypeSubmit), client->kept,
                                   client->kept_length);
        if (taken != Taken::kAll) return taken;
        (*handled)++;
    }
    if (client->kept == nullptr) return Taken::kAll;
    // take_bytes may keep a tail of these very bytes; they are released
    // only once every one of them was taken.
    Taken taken = take_bytes(server, client, client->kept, client->kept_length, handled);
    if (taken == Taken::kAll) keep_rest(client, nullptr, 0);
    return taken;
}

// Handles the frames the connection has ready, up to the budget of one
// tick: what it holds from an earlier tick first, then its socket. A receive
// shorter than asked for has emptied the socket for now; whatever arrives
// later is reported by the next tick's readiness query.
static void service_client(vek_stratum_server *server, vek_stratum_client *client) {
    if (client->fd == -1) return;
    client->serviced_round = server->service_round;
    size_t handled = 0;
    if (take_held(server, client, &handled) != Taken::kAll) return;
    while (handled < kFramesPerTick) {
        size_t room = (kFramesPerTick - handled) * smallest_inbound_frame();
        size_t got = 0;
        switch (recv_some(client->fd, receive_chunk, room, &got)) {
            case RecvOutcome::kData:
                break;
            case RecvOutcome::kWouldBlock:
                return;
            case RecvOutcome::kPeerClosed:
                client_remove(server, client, kDropPeerClosed);
                return;
            case RecvOutcome::kFailed:
                client_remove(server, client, kDropReceiveFailed);
                return;
        }
        if (take_bytes(server, client, receive_chunk, got, &handled) != Taken::kAll) return;
        if (got < room) return;
    }
}

// Marks the watched connections the epoll set reports readable. Being
// level-triggered, a batch that comes back full may be followed by the same
// sockets again: taking batches stops at a short one or at the first socket
// already marked. False when the set cannot be asked; every connection is
// then read this tick.
static bool mark_ready(vek_stratum_server *server) {
    if (server->ready_fd == -1) return false;
    struct epoll_event events[kReadyBatch];
    for (;;) {
        int count = epoll_wait(static_cast<int>(server->ready_fd), events, kReadyBatch, 0);
        if (count == -1) return errno == EINTR;
        bool wrapped = false;
        for (int i = 0; i < count; i++) {
            auto *client = static_cast<vek_stratum_client *>(events[i].data.ptr);
            if (client->ready) wrapped = true;
            client->ready = 1;
        }
        if (count < kReadyBatch || wrapped) return true;
    }
}

// Services the connection if it has something to read (or holds frames
// from an earlier tick) and was not serviced yet this tick.
static void service_if_due(vek_stratum_server *server, vek_stratum_client *client, bool every) {
    if (client->serviced_round == server->service_round) return;
    bool due = every || client->ready || !client->watched || client->held != VEK_HELD_NONE ||
               client->kept != nullptr;
    client->ready = 0;
    if (due) service_client(server, client);
}

// Services, in list order from `first` to the end, every connection of the
// list due. The successor is taken before a connection is serviced, since
// servicing may free it; handlers never remove any other connection, so
// the successor stays valid.
static void service_run(vek_stratum_server *server, vek_stratum_client *first, bool every) {
    vek_stratum_client *client = first;
    while (client != nullptr) {
        vek_stratum_client *next = client->next;
        service_if_due(server, client, every);
        client = next;
    }
}

// Each connection with something to read once. Normally in list order,
// newest first. While the chain budget puts exchanges off, the order makes
// sure none waits for ever:
// 1. a found block held from an earlier tick is forwarded before anything
//    else, so that the block waits one tick at most;
// 2. connections not yet registered next, so that a registration (a new
//    miner, the balancer's check) never waits behind other miners' chain
//    exchanges;
// 3. then every connection, beginning after the one whose exchange was the
//    last to start in a tick that had to put exchanges off, and wrapping
//    round: the exchanges go round the miners.
void service_clients(vek_stratum_server *server) {
    bool every = !mark_ready(server);
    server->service_round++;
    server->chain_deferred = 0;
    server->last_granted = nullptr;
    vek_stratum_client *client = nullptr;
    if (server->held_blocks != 0) {
        client = server->clients;
        while (client != nullptr) {
            vek_stratum_client *next = client->next;
            if (client->held == VEK_HELD_BLOCK) service_if_due(server, client, every);
            client = next;
        }
    }
    client = server->waiting_oldest;
    while (client != nullptr) {
        vek_stratum_client *newer = client->waiting_newer;
        service_if_due(server, client, every);
        client = newer;
    }
    if (server->service_from != nullptr) service_run(server, server->service_from, every);
    service_run(server, server->clients, every);
    // Where the next tick begins: after the latest connection to be granted
    // an exchange, once this tick had to put one off; else as usual.
    vek_stratum_client *from = nullptr;
    if (server->chain_deferred && server->last_granted != nullptr) {
        from = server->last_granted->next;
    }
    server->service_from = from;
}

// A found block is the pool's income: one that the chain budget held back
// is forwarded before the server stops, each at the cost of one exchange.
// Shares still held are not; their miners are cut by the stop like any
// miner whose frames are still on their way.
void forward_held_blocks(vek_stratum_server *server) {
    if (server->held_blocks == 0) return;
    uint32_t waived = server->chain_budget_waived;
    server->chain_budget_waived = 1;
    vek_stratum_client *client = server->clients;
    while (client != nullptr) {
        vek_stratum_client *next = client->next;
        if (client->held == VEK_HELD_BLOCK) {
            (void)handle_frame(server, client, inbound_frame(kFrameTypeSubmit), client->kept,
                               client->kept_length);
        }
        client = next;
    }
    server->chain_budget_waived = waived;
}
