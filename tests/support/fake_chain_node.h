// A scriptable chain node for tests, and hand-built chain RPC bytes.
//
// The node listens on TCP, reads request frames on any number of
// connections from its own thread, records every request and answers each
// one from a per-method script. Tests drive the RPC client, the transport or
// the whole server against it and then look at what it saw. Its thread
// makes the process multi-threaded, so enter any private namespace (which
// needs a single thread) before start().
//
// The byte helpers below write every field at a literal offset with their
// own shifts; they never read src/vek_layout.h or src/vek_wire.h, so a test
// that compares the system's bytes with theirs checks the layout twice.
//
// Frame (24-byte header, then the payload):
//   0 "VEKC" | 4 version(2) | 6 kind(2) | 8 method(2) | 10 status(2)
//   12 request id(8) | 20 payload length(4) | 24 payload
// Template (68-byte header, then the block):
//   0 base_id(32) | 32 job_id(32) | 64 block_length(4) | 68 block
// Block: 0 "VEKB" | 4 version(2) = 3 | 72 header_value(8)
//   120 chain target(32) | 152 nonce(8) | 168 body
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "oracle.h"

namespace vek_test {

// bytes and id32 come from oracle.h.

// Methods of the chain RPC, and the most payload bytes one frame may carry.
constexpr uint16_t k_method_info = 0x0001;
constexpr uint16_t k_method_template = 0x2002;
constexpr uint16_t k_method_submit_work = 0x2003;
constexpr uint16_t k_method_submit_share = 0x2004;
constexpr size_t k_payload_limit = 1052017;

// ---------------------------------------------------------------------------
// Hand-built bytes.
// ---------------------------------------------------------------------------

// Big-endian field of width 1 to 8 bytes.
uint64_t read_be(const uint8_t *p, size_t width);
void write_be(uint8_t *p, uint64_t value, size_t width);

id32 fill_id(uint8_t byte);  // 32 copies of byte

// A mining template with a block of block_length bytes. Every block byte not
// named here is body_fill. A field that would run past the block's end is
// left out, so short blocks (for refusal tests) can be built too.
bytes make_template(const id32 &base_id, const id32 &job_id, uint32_t block_length,
                    const id32 &chain_target, uint64_t nonce, uint64_t header_value,
                    uint8_t body_fill);

// Every field of a frame, defaulting to a well-formed response.
struct frame_fields {
    std::array<uint8_t, 4> magic{'V', 'E', 'K', 'C'};
    uint16_t version = 2;
    uint16_t kind = 2;               // 1 request, 2 response
    std::optional<uint16_t> method;  // in a reply, unset echoes the request
    uint16_t status = 0;
    std::optional<uint64_t> request_id;    // in a reply, unset echoes the request
    std::optional<uint32_t> length_field;  // unset: the payload's size
    bytes payload;
};

// Unset method and request id are written as 0.
bytes make_frame(const frame_fields &fields);
bytes make_response(uint16_t method, uint64_t request_id, uint16_t status,
                    const bytes &payload = {});

// ---------------------------------------------------------------------------
// Scripted replies.
// ---------------------------------------------------------------------------

enum class reply_kind {
    frame,     // the frame of `frame`, method and id echoed unless set
    wrong_id,  // like frame, but the request id plus one
    raw,       // `raw` exactly, whatever the request was
    close,     // close the connection without answering
    hang       // never answer; the connection stays until the peer or stop()
};

struct fake_reply {
    reply_kind kind = reply_kind::frame;
    frame_fields frame;        // frame, wrong_id
    bytes raw;                 // raw
    int delay_ms = 0;          // hold the request unanswered this long first
    bool close_after = false;  // close once the answer is out
    int trickle_ms = 0;        // above 0: send the answer one byte per this many ms
    bytes trailer;             // sent right behind the answer (a stray frame, say)

    static fake_reply ok(bytes payload);        // status 0
    static fake_reply status(uint16_t status);  // empty payload
    static fake_reply with_frame(frame_fields fields);
    static fake_reply wrong_id(bytes payload);  // status 0
    static fake_reply raw_bytes(bytes raw);
    static fake_reply close();
    static fake_reply hang();

    fake_reply after(int ms) const;             // copy, held ms before acting
    fake_reply then_close() const;              // copy, closing after its answer
    fake_reply trickled(int ms) const;          // copy, sent one byte every ms
    fake_reply followed_by(bytes extra) const;  // copy, with extra sent behind the answer
};

// ---------------------------------------------------------------------------
// The node.
// ---------------------------------------------------------------------------

struct recorded_request {
    size_t connection;  // accept order, from 0
    uint16_t method;
    uint64_t request_id;
    std::array<uint8_t, 24> header;  // exactly as received
    bytes payload;
    std::chrono::steady_clock::time_point arrived;  // when its last byte was read
};

enum class connection_end {
    open,
    peer_closed,  // orderly end of stream from the peer
    peer_reset,   // the peer reset (for example closed with our bytes unread)
    node_closed   // closed by a close reply, then_close or an oversized request
};

// Requests are answered in order per connection: while one is held (delay,
// hang) later requests on that connection wait, other connections do not.
// A request for which the script has neither a queued nor a default reply
// is answered with status 5 and an empty payload. All members are safe to
// call from any thread while the node runs.
class fake_chain_node {
   public:
    fake_chain_node();
    ~fake_chain_node();  // stop()
    fake_chain_node(const fake_chain_node &) = delete;
    fake_chain_node &operator=(const fake_chain_node &) = delete;

    // Listens on a numeric address (IPv4 or IPv6); port 0 picks a free port.
    // False, with nothing started, when the address cannot be bound.
    [[nodiscard]] bool start(const std::string &host = "127.0.0.1", uint16_t port = 0);
    uint16_t port() const { return bound_port_; }  // valid after start()
    // Closes every connection and the listener and joins the thread.
    void stop();

    void push_reply(uint16_t method, fake_reply reply);  // one-shot, FIFO per method
    void set_default_reply(uint16_t method, fake_reply reply);
    // While on, every new connection is counted and closed at once, before
    // anything is read from it (a node that drops every caller).
    void set_close_on_accept(bool on);

    std::vector<recorded_request> requests() const;  // arrival order
    std::vector<recorded_request> requests(uint16_t method) const;
    size_t request_count(uint16_t method) const;
    size_t connection_count() const;  // connections accepted so far
    connection_end end_of(size_t connection) const;

    // Each waits until at least `count` requests of the method, `count`
    // accepted connections, or the end of that connection; false on time-out.
    bool wait_for_requests(uint16_t method, size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_connections(size_t count, std::chrono::milliseconds timeout) const;
    bool wait_for_end(size_t connection, std::chrono::milliseconds timeout) const;

   private:
    struct connection;
    void run();
    void accept_pending();
    bool service(connection &c, short revents);
    bool answer_ready(connection &c);
    bool act(connection &c);
    bool flush(connection &c);
    void finish(connection &c, connection_end how);
    fake_reply take_reply(uint16_t method);

    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};  // stop() writes to wake_[1]
    uint16_t bound_port_ = 0;
    std::thread thread_;
    bool stopping_ = false;                // under mutex_
    bool close_on_accept_ = false;         // under mutex_
    std::vector<connection> connections_;  // the node thread's own

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<uint16_t, std::deque<fake_reply>> queued_;
    std::map<uint16_t, fake_reply> defaults_;
    std::vector<recorded_request> requests_;
    std::vector<connection_end> ends_;  // one per accepted connection
};

}  // namespace vek_test
