/*
 * Builds chain frames and templates byte by byte and runs a scripted TCP node on one background
 * thread around poll(). Bytes from a peer pass through service(), which cuts them into recorded
 * requests; answer_ready() pairs the oldest with a reply from take_reply(), act() turns that into
 * bytes and flush() sends them. Connections belong to the node thread, while the script, the
 * records and the stop flag are shared with the test's threads under mutex_, and changed_ wakes
 * the wait functions. A reply is chosen when its request reaches the front of its connection, so
 * tests should script it before sending the request.
 */
#include "fake_chain_node.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace vek_test {

namespace {

// The node's own view of the frame; literal on purpose (see the header).
constexpr size_t kHeader = 24;
constexpr size_t kMethodAt = 8;
constexpr size_t kIdAt = 12;
constexpr size_t kLengthAt = 20;

// Resets the descriptor to -1, so closing twice does nothing; finish() and run() also read -1 as
// "connection ended".
void close_fd(int &fd) {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

}  // namespace

uint64_t read_be(const uint8_t *p, size_t width) {
    uint64_t v = 0;
    // Shifts the earlier bytes up as the next one arrives: 01 02 gives 0x01, then 0x0102.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte backwards, low bits first. Bits above the width are dropped: 0x12345 in
// width 2 is written as 23 45.
void write_be(uint8_t *p, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        p[width - 1 - i] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

id32 fill_id(uint8_t byte) {
    id32 id;
    id.fill(byte);
    return id;
}

bytes make_template(const id32 &base_id, const id32 &job_id, uint32_t block_length,
                    const id32 &chain_target, uint64_t nonce, uint64_t header_value,
                    uint8_t body_fill) {
    bytes t(68 + static_cast<size_t>(block_length), body_fill);
    std::copy(base_id.begin(), base_id.end(), t.begin());
    std::copy(job_id.begin(), job_id.end(), t.begin() + 32);
    write_be(&t[64], block_length, 4);
    uint8_t *block = &t[68];
    // Compares a field's end with the block length. With a block of 80 bytes header_value (72 + 8)
    // is still written, while the chain target (120 + 32) is left out.
    auto fits = [&](size_t offset, size_t width) { return offset + width <= block_length; };
    if (fits(0, 4)) std::memcpy(block, "VEKB", 4);
    if (fits(4, 2)) write_be(block + 4, 3, 2);
    if (fits(72, 8)) write_be(block + 72, header_value, 8);
    if (fits(120, 32)) std::copy(chain_target.begin(), chain_target.end(), block + 120);
    if (fits(152, 8)) write_be(block + 152, nonce, 8);
    return t;
}

bytes make_frame(const frame_fields &f) {
    bytes b(kHeader + f.payload.size());
    std::copy(f.magic.begin(), f.magic.end(), b.begin());
    write_be(&b[4], f.version, 2);
    write_be(&b[6], f.kind, 2);
    write_be(&b[8], f.method.value_or(0), 2);
    write_be(&b[10], f.status, 2);
    write_be(&b[12], f.request_id.value_or(0), 8);
    // length_field replaces only the announced number; the payload is still appended whole, so a
    // test can build a frame whose length lies about its content.
    write_be(&b[20], f.length_field.value_or(static_cast<uint32_t>(f.payload.size())), 4);
    std::copy(f.payload.begin(), f.payload.end(), b.begin() + kHeader);
    return b;
}

bytes make_response(uint16_t method, uint64_t request_id, uint16_t status, const bytes &payload) {
    frame_fields f;
    f.method = method;
    f.request_id = request_id;
    f.status = status;
    f.payload = payload;
    return make_frame(f);
}

// ---------------------------------------------------------------------------

fake_reply fake_reply::ok(bytes payload) {
    fake_reply r;
    r.frame.payload = std::move(payload);
    return r;
}

fake_reply fake_reply::status(uint16_t status) {
    fake_reply r;
    r.frame.status = status;
    return r;
}

fake_reply fake_reply::with_frame(frame_fields fields) {
    fake_reply r;
    r.frame = std::move(fields);
    return r;
}

// Leaves frame.request_id unset, because act() adds the one to the id of the request being
// answered; an id set in the frame would be sent as it is.
fake_reply fake_reply::wrong_id(bytes payload) {
    fake_reply r = ok(std::move(payload));
    r.kind = reply_kind::wrong_id;
    return r;
}

fake_reply fake_reply::raw_bytes(bytes raw) {
    fake_reply r;
    r.kind = reply_kind::raw;
    r.raw = std::move(raw);
    return r;
}

fake_reply fake_reply::close() {
    fake_reply r;
    r.kind = reply_kind::close;
    return r;
}

fake_reply fake_reply::hang() {
    fake_reply r;
    r.kind = reply_kind::hang;
    return r;
}

// Like the other modifiers below, works on a copy, so calls chain, as in
// ok(p).after(50).then_close(), and a reply kept by the test is left unchanged.
fake_reply fake_reply::after(int ms) const {
    fake_reply r = *this;
    r.delay_ms = ms;
    return r;
}

// Has no effect on a close or hang reply, since act() reads close_after only once it has an answer
// to send.
fake_reply fake_reply::then_close() const {
    fake_reply r = *this;
    r.close_after = true;
    return r;
}

// Replaces an earlier trailer instead of adding to it. The trailer joins the answer in one buffer,
// so it is trickled too when the answer is.
fake_reply fake_reply::followed_by(bytes extra) const {
    fake_reply r = *this;
    r.trailer = std::move(extra);
    return r;
}

fake_reply fake_reply::trickled(int ms) const {
    fake_reply r = *this;
    r.trickle_ms = ms;
    return r;
}

// ---------------------------------------------------------------------------

struct fake_chain_node::connection {
    // Becomes -1 in finish(); the entry then stays in connections_ until run() erases it at the
    // end of the round.
    int fd = -1;
    // Position in ends_, fixed at accept, so it still names the right record after other
    // connections are erased.
    size_t index = 0;
    bytes in;   // received, not yet a whole frame
    bytes out;  // answer bytes not yet sent
    // Bytes of out already sent; there is something left to send while this is below out.size().
    size_t out_sent = 0;
    // Also stops answer_ready() from taking further requests, so nothing is queued behind the last
    // answer.
    bool close_when_sent = false;
    std::deque<recorded_request> waiting;  // recorded, not yet answered
    // The request being held by a delayed or hanging reply.
    std::optional<recorded_request> held_request;
    // Meaningful only while held_request is set.
    fake_reply held_reply;
    std::chrono::steady_clock::time_point due;
    int trickle_ms = 0;  // above 0 while `out` goes out one byte at a time
    std::chrono::steady_clock::time_point next_byte;
};

// Defined here and not in the header because the connections_ vector needs the complete connection
// type.
fake_chain_node::fake_chain_node() = default;

// The thread must be joined before the members go away: destroying a joinable std::thread ends the
// process.
fake_chain_node::~fake_chain_node() {
    stop();
}

// The socket is listening before the thread exists, so a client may connect as soon as this
// returns. A node may be started again after stop(); its records and script are kept, and
// connection numbers go on from where they were.
bool fake_chain_node::start(const std::string &host, uint16_t port) {
    if (thread_.joinable()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo *list = nullptr;
    std::string port_text = std::to_string(port);
    if (getaddrinfo(host.c_str(), port_text.c_str(), &hints, &list) != 0) return false;
    int fd = socket(list->ai_family, list->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    list->ai_protocol);
    bool bound = false;
    if (fd != -1) {
        int one = 1;
        bound = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != -1 &&
                bind(fd, list->ai_addr, list->ai_addrlen) != -1 && listen(fd, 64) != -1;
    }
    freeaddrinfo(list);
    sockaddr_storage local{};
    socklen_t local_length = sizeof local;
    if (bound) {
        // With port 0 the kernel picks the port at bind, so the real number has to be read back
        // from the socket.
        bound = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &local_length) != -1;
    }
    // The pipe is made only for a bound socket, so a failure here leaves just fd to close.
    if (!bound || pipe2(wake_, O_NONBLOCK | O_CLOEXEC) == -1) {
        close_fd(fd);
        return false;
    }
    bound_port_ = local.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6 *>(&local)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in *>(&local)->sin_port);
    listen_fd_ = fd;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// Does nothing when the node is not running, so an explicit call followed by the destructor is
// fine.
void fake_chain_node::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set before the wake byte is written, so the loop finds the flag when the byte wakes it.
        stopping_ = true;
    }
    uint8_t byte = 1;
    while (write(wake_[1], &byte, 1) == -1 && errno == EINTR) {
    }
    thread_.join();
    // Closed only after the join, since the thread polls these descriptors until it ends.
    close_fd(listen_fd_);
    close_fd(wake_[0]);
    close_fd(wake_[1]);
}

void fake_chain_node::push_reply(uint16_t method, fake_reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_[method].push_back(std::move(reply));
}

void fake_chain_node::set_default_reply(uint16_t method, fake_reply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaults_[method] = std::move(reply);
}

// Read once per accept, so connections already open are not affected.
void fake_chain_node::set_close_on_accept(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    close_on_accept_ = on;
}

// Returns a copy, a snapshot that later requests do not change.
std::vector<recorded_request> fake_chain_node::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<recorded_request> fake_chain_node::requests(uint16_t method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<recorded_request> out;
    for (const recorded_request &r : requests_) {
        if (r.method == method) out.push_back(r);
    }
    return out;
}

size_t fake_chain_node::request_count(uint16_t method) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const auto &r) { return r.method == method; }));
}

size_t fake_chain_node::connection_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_.size();
}

// A connection not accepted yet also reads as open; use connection_count() to tell the two apart.
connection_end fake_chain_node::end_of(size_t connection) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return connection < ends_.size() ? ends_[connection] : connection_end::open;
}

// Counts from the node's construction, not from this call, so it returns at once when enough
// requests are already recorded.
bool fake_chain_node::wait_for_requests(uint16_t method, size_t count,
                                        std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(
                   std::count_if(requests_.begin(), requests_.end(),
                                 [&](const auto &r) { return r.method == method; })) >= count;
    });
}

bool fake_chain_node::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ends_.size() >= count; });
}

// Covers a connection still to be accepted as well: the wait then spans both its arrival and its
// end.
bool fake_chain_node::wait_for_end(size_t connection, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return connection < ends_.size() && ends_[connection] != connection_end::open;
    });
}

// ---------------------------------------------------------------------------
// The node thread. Everything below runs on it alone, except for the shared
// records, which are touched under mutex_.

void fake_chain_node::run() {
    std::vector<pollfd> fds;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        // Slot 0 is the wake pipe, slot 1 the listener and slot i + 2 is connections_[i]; the
        // loops below rely on this pairing.
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        int timeout = -1;
        auto now = std::chrono::steady_clock::now();
        for (const connection &c : connections_) {
            short events = POLLIN;
            // POLLOUT is asked for only with unsent bytes that are not trickled. An idle or
            // trickling socket is usually writable, and poll() would return at once over and over.
            if (c.out_sent < c.out.size() && c.trickle_ms == 0) events |= POLLOUT;
            fds.push_back({c.fd, events, 0});
            if (c.out_sent < c.out.size() && c.trickle_ms > 0) {
                // Rounded up so that poll() does not wake just before the moment and spin: 1.2 ms
                // left waits 2 ms. The clamp to 0 matters because a negative time-out would mean
                // waiting without end.
                auto left = std::chrono::ceil<std::chrono::milliseconds>(c.next_byte - now).count();
                int ms = static_cast<int>(std::max<long long>(0, left));
                timeout = timeout == -1 ? ms : std::min(timeout, ms);
            }
            // A hanging reply has no due time, so it adds no time-out.
            if (c.held_request && c.held_reply.kind != reply_kind::hang) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(c.due - now).count();
                int ms = static_cast<int>(std::max<long long>(0, left));
                timeout = timeout == -1 ? ms : std::min(timeout, ms);
            }
        }
        if (poll(fds.data(), fds.size(), timeout) == -1) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents != 0) {
            uint8_t drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        size_t polled = fds.size() - 2;
        // A connection that ends here keeps its place with fd -1, so the indexes still match fds.
        for (size_t i = 0; i < polled; ++i) service(connections_[i], fds[i + 2].revents);
        // Work driven by time, not by the socket: poll() reports nothing when a delay runs out or
        // a trickled byte falls due, so connections are looked at on every round.
        for (connection &c : connections_) {
            if (c.fd != -1 && c.trickle_ms > 0 && c.out_sent < c.out.size()) flush(c);
            if (c.fd != -1) answer_ready(c);
        }
        connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                          [](const connection &c) { return c.fd == -1; }),
                           connections_.end());
        // Comes last because it appends to connections_, and the newcomers have no slot in this
        // round's fds.
        if (fds[1].revents & POLLIN) accept_pending();
    }
    for (connection &c : connections_) finish(c, connection_end::node_closed);
    connections_.clear();
}

void fake_chain_node::accept_pending() {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd == -1) {
            // A caller that gave up before being accepted must not keep the next one in the queue
            // waiting.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        connection c;
        c.fd = fd;
        bool drop;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Index and record are made under one lock, so the index is the new entry's position
            // in ends_.
            c.index = ends_.size();
            ends_.push_back(connection_end::open);
            drop = close_on_accept_;
        }
        changed_.notify_all();
        if (drop) {
            finish(c, connection_end::node_closed);
            continue;
        }
        connections_.push_back(std::move(c));
    }
}

// Reads what the peer sent and records every whole request at once, so a
// request counts as seen even when its answer is held or the peer leaves.
// False when the connection has ended.
bool fake_chain_node::service(connection &c, short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        uint8_t chunk[65536];
        bool ended = false, reset = false;
        for (;;) {
            ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                c.in.insert(c.in.end(), chunk, chunk + n);
                continue;
            }
            if (n == -1 && errno == EINTR) continue;
            if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Only noted here: requests that arrived just before the peer closed are still cut out
            // and recorded below. A peer that merely shuts down its sending side counts as closed
            // too.
            ended = true;
            reset = n == -1;
            break;
        }
        size_t used = 0;
        bool recorded = false;
        while (c.in.size() - used >= kHeader) {
            const uint8_t *h = &c.in[used];
            uint64_t length = read_be(h + kLengthAt, 4);
            // A request announcing more than the payload limit is not worth
            // buffering: the node closes the connection instead.
            if (length > k_payload_limit) {
                finish(c, connection_end::node_closed);
                return false;
            }
            // The rest is still on its way; the bytes stay in c.in for the next read. A header
            // announcing 10 bytes needs 34 in all, so 30 are not enough.
            if (c.in.size() - used < kHeader + length) break;
            recorded_request r;
            r.connection = c.index;
            r.method = static_cast<uint16_t>(read_be(h + kMethodAt, 2));
            r.request_id = read_be(h + kIdAt, 8);
            std::copy(h, h + kHeader, r.header.begin());
            r.payload.assign(h + kHeader, h + kHeader + length);
            r.arrived = std::chrono::steady_clock::now();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
            }
            c.waiting.push_back(std::move(r));
            used += kHeader + length;
            recorded = true;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<std::ptrdiff_t>(used));
        if (recorded) changed_.notify_all();
        if (ended) {
            // Requests still waiting or held on this connection are dropped unanswered, though
            // they stay in the records.
            finish(c, reset ? connection_end::peer_reset : connection_end::peer_closed);
            return false;
        }
    }
    if (revents & POLLOUT) return flush(c);
    return true;
}

// Answers waiting requests in order until one is held or none is left.
bool fake_chain_node::answer_ready(connection &c) {
    while (c.fd != -1 && !c.close_when_sent) {
        if (c.held_request) {
            if (c.held_reply.kind == reply_kind::hang) return true;
            if (std::chrono::steady_clock::now() < c.due) return true;
            if (!act(c)) return false;
            continue;
        }
        if (c.waiting.empty()) return true;
        c.held_request = std::move(c.waiting.front());
        c.waiting.pop_front();
        c.held_reply = take_reply(c.held_request->method);
        // The delay runs from the moment the request reaches the front, not from its arrival: two
        // requests sent together with 50 ms replies are answered after about 50 and 100 ms. With
        // no delay the next turn of the loop acts at once.
        c.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.held_reply.delay_ms);
    }
    return c.fd != -1;
}

// Carries out the held reply for the held request. False when the
// connection has ended.
bool fake_chain_node::act(connection &c) {
    fake_reply reply = std::move(c.held_reply);
    recorded_request request = std::move(*c.held_request);
    // Cleared before acting, so answer_ready() moves on to the next waiting request.
    c.held_request.reset();
    bytes answer;
    switch (reply.kind) {
        case reply_kind::close:
            finish(c, connection_end::node_closed);
            return false;
        case reply_kind::hang:
            return true;  // never reached: hanging replies are not acted on
        case reply_kind::raw:
            answer = std::move(reply.raw);
            break;
        case reply_kind::frame:
        case reply_kind::wrong_id: {
            frame_fields f = std::move(reply.frame);
            if (!f.method) f.method = request.method;
            if (!f.request_id) {
                // For wrong_id a request with id 7 is answered with id 8.
                f.request_id = request.request_id + (reply.kind == reply_kind::wrong_id ? 1 : 0);
            }
            answer = make_frame(f);
            break;
        }
    }
    // Appended, not assigned: an earlier answer may still be partly unsent, and its bytes must go
    // out first.
    c.out.insert(c.out.end(), answer.begin(), answer.end());
    c.out.insert(c.out.end(), reply.trailer.begin(), reply.trailer.end());
    c.close_when_sent = reply.close_after;
    if (reply.trickle_ms > 0) {
        c.trickle_ms = reply.trickle_ms;
        // Due now, so the first byte leaves without a pause.
        c.next_byte = std::chrono::steady_clock::now();
    }
    return flush(c);
}

// True means the connection is still alive, not that everything was sent; run() calls again when
// the socket has room or the next trickled byte is due.
bool fake_chain_node::flush(connection &c) {
    while (c.out_sent < c.out.size()) {
        size_t chunk = c.out.size() - c.out_sent;
        if (c.trickle_ms > 0) {
            auto now = std::chrono::steady_clock::now();
            if (now < c.next_byte) return true;
            chunk = 1;
            c.next_byte = now + std::chrono::milliseconds(c.trickle_ms);
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // by default kill the test process.
        ssize_t n = send(c.fd, c.out.data() + c.out_sent, chunk, MSG_NOSIGNAL);
        if (n > 0) {
            c.out_sent += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        finish(c, connection_end::peer_reset);
        return false;
    }
    c.out.clear();
    c.out_sent = 0;
    // Trickling ends with the buffer, so the next answer goes out at full speed unless its own
    // reply sets it again.
    c.trickle_ms = 0;
    if (c.close_when_sent) {
        finish(c, connection_end::node_closed);
        return false;
    }
    return true;
}

// Only the first call for a connection counts, so the reason recorded first stands. The socket is
// closed before the record changes, so a test woken by wait_for_end() finds it already closed.
void fake_chain_node::finish(connection &c, connection_end how) {
    if (c.fd == -1) return;
    close_fd(c.fd);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ends_[c.index] = how;
    }
    changed_.notify_all();
}

// Queued replies are used up one by one before the default applies; the default is copied, so it
// serves again and again.
fake_reply fake_chain_node::take_reply(uint16_t method) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queue = queued_.find(method);
    if (queue != queued_.end() && !queue->second.empty()) {
        fake_reply r = std::move(queue->second.front());
        queue->second.pop_front();
        return r;
    }
    auto fallback = defaults_.find(method);
    if (fallback != defaults_.end()) return fallback->second;
    return fake_reply::status(5);
}

}  // namespace vek_test
