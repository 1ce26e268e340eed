/*
 * Builds request frames byte by byte, exchanges them with a node over a blocking loopback TCP
 * socket, and decodes the answers. A call goes through request_frame and send_bytes, then
 * read_response, which reads a 24-byte header and as many payload bytes as it announces. Calls on
 * one peer share the socket and a rising request id, and each takes the next frame in the stream
 * as its answer. fetch_template turns such an answer into a mining_template, from which
 * work_payload builds a submission, while find_nonce supplies nonces that satisfy a caller's
 * condition. Transport failures come back as false or nullopt; call, fetch_template and find_nonce
 * also record a test failure.
 */
#include "devnode_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace devnode_test {

void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t *p, std::uint32_t v) {
    // The shift falls from 24 to 0, so the most significant byte comes first: 261 becomes 00 00 01
    // 05.
    for (int i = 0; i < 4; i++) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put64(std::uint8_t *p, std::uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

std::uint16_t get16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const std::uint8_t *p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | p[i];
    return v;
}

std::uint64_t get64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return v;
}

id32 id_at(const std::uint8_t *p) {
    id32 id;
    std::memcpy(id.data(), p, id.size());
    return id;
}

// Short text leaves the remaining bytes zero, an odd last digit is dropped, and digits beyond the
// id's size are ignored: "abc" gives AB followed by zeros.
id32 id_from_hex(const std::string &text) {
    id32 id{};
    for (size_t i = 0; i < id.size() && 2 * i + 1 < text.size(); i++) {
        id[i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
    }
    return id;
}

std::string hex(const id32 &id) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : id) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

bytes request_frame(std::uint16_t method, std::uint64_t id, const bytes &payload) {
    // The header takes 24 bytes: magic at 0, four 16-bit fields at 4, 6, 8 and 10, the id at 12
    // and the payload length at 20.
    bytes frame(24 + payload.size());
    std::memcpy(frame.data(), "VEKC", 4);
    put16(frame.data() + 4, 2);
    put16(frame.data() + 6, 1);
    put16(frame.data() + 8, method);
    put16(frame.data() + 10, 0);
    put64(frame.data() + 12, id);
    put32(frame.data() + 20, static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 24);
    return frame;
}

// Does not throw on failure: fd_ is left at -1, which connected() reports and the send and read
// loops check.
rpc_peer::rpc_peer(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ == -1) return;
    timeval wait = {10, 0};
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The time-outs are set before connect because on Linux the send time-out also bounds the
    // connection attempt.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == -1 ||
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == -1 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1) {
        close(fd_);
        fd_ = -1;
    }
}

rpc_peer::~rpc_peer() {
    if (fd_ != -1) close(fd_);
}

// send may take only part of the data, so the loop resumes at the first unsent byte. MSG_NOSIGNAL
// turns a write to a closed connection into an error return instead of a SIGPIPE that would end
// the test process.
bool rpc_peer::send_bytes(const bytes &data) {
    size_t sent = 0;
    while (fd_ != -1 && sent < data.size()) {
        ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return fd_ != -1;
}

// Returns true only once count bytes have arrived. End of stream, an error or the receive time-out
// gives false, and bytes already taken are not put back, so the stream may no longer be at a frame
// boundary.
bool rpc_peer::read_exact(std::uint8_t *buffer, std::size_t count) {
    size_t have = 0;
    while (fd_ != -1 && have < count) {
        ssize_t n = recv(fd_, buffer + have, count - have, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += static_cast<size_t>(n);
    }
    return fd_ != -1;
}

// Judges none of the header fields, so a caller can inspect an unexpected magic, version or status
// itself.
std::optional<response> rpc_peer::read_response() {
    std::uint8_t header[24];
    if (!read_exact(header, sizeof header)) return std::nullopt;
    response r;
    std::memcpy(r.magic, header, 4);
    r.version = get16(header + 4);
    r.kind = get16(header + 6);
    r.method = get16(header + 8);
    r.status = get16(header + 10);
    r.id = get64(header + 12);
    r.length = get32(header + 20);
    r.payload.resize(r.length);
    if (r.length > 0 && !read_exact(r.payload.data(), r.length)) return std::nullopt;
    return r;
}

std::optional<response> rpc_peer::call(std::uint16_t method, const bytes &payload) {
    // The id is used up even if the send fails, so no two calls on one peer share an id.
    std::uint64_t id = next_id_++;
    if (!send_bytes(request_frame(method, id, payload))) {
        ADD_FAILURE() << "send failed";
        return std::nullopt;
    }
    std::optional<response> r = read_response();
    if (!r) {
        ADD_FAILURE() << "no response to method " << method;
        return std::nullopt;
    }
    // These checks are non-fatal: a mismatched frame is still returned. An earlier answer left
    // unread would be picked up here and show as a wrong id.
    EXPECT_EQ(0, std::memcmp(r->magic, "VEKC", 4));
    EXPECT_EQ(2, r->version);
    EXPECT_EQ(2, r->kind);
    EXPECT_EQ(method, r->method);
    EXPECT_EQ(id, r->id);
    return r;
}

// Receives one byte to tell a close from pending data, so it consumes that byte if there is one
// and returns false. A silent open connection takes the full receive time-out.
bool rpc_peer::closed_by_node() {
    std::uint8_t byte;
    for (;;) {
        ssize_t n = recv(fd_, &byte, 1, 0);
        if (n == -1 && errno == EINTR) continue;
        // 0: orderly close; ECONNRESET: closed with our bytes unread. A time-out
        // (EAGAIN) means the node kept the connection.
        return n == 0 || (n == -1 && errno == ECONNRESET);
    }
}

bool rpc_peer::readable_now() {
    pollfd fd = {fd_, POLLIN, 0};
    // The zero time-out makes poll return at once, and nothing is consumed, so a later read still
    // starts at the same byte.
    return poll(&fd, 1, 0) == 1;
}

std::optional<mining_template> fetch_template(rpc_peer &peer) {
    std::optional<response> r = peer.call(kTemplate);
    if (!r) return std::nullopt;
    // 68 is two 32-byte ids plus the 4-byte length; 168 is what header() slices from the block.
    // The check also keeps target(), bytes 120 to 151, and height(), bytes 72 to 79, in range.
    if (r->status != 0 || r->payload.size() < 68 + 168) {
        ADD_FAILURE() << "template status " << r->status << ", " << r->payload.size() << " bytes";
        return std::nullopt;
    }
    mining_template t;
    t.base_id = id_at(r->payload.data());
    t.job_id = id_at(r->payload.data() + 32);
    t.block_length = get32(r->payload.data() + 64);
    if (t.block_length != r->payload.size() - 68) {
        ADD_FAILURE() << "block_length " << t.block_length << " in a " << r->payload.size()
                      << "-byte template";
        return std::nullopt;
    }
    t.block.assign(r->payload.begin() + 68, r->payload.end());
    return t;
}

// Tries 1 to 999,999. Since 0 is never tried, returning it is unambiguous as the failure value.
std::uint64_t find_nonce(const bytes &header, const std::function<bool(const id32 &)> &want) {
    for (std::uint64_t nonce = 1; nonce < 1'000'000; nonce++) {
        if (want(oracle_block_id(header.data(), nonce))) return nonce;
    }
    ADD_FAILURE() << "no nonce found";
    return 0;
}

std::string miner_address(char fill) {
    // 5 + 64 = 69 characters, exactly the address field in both payload builders.
    return "vek0_" + std::string(64, fill);
}

bytes share_payload(const id32 &job_id, const std::string &address, std::uint64_t nonce,
                    const bytes &header) {
    // 32 (job id) + 69 (address) + 8 (nonce) + 168 (header) = 277. A shorter address leaves zero
    // bytes behind it and a longer one is cut at 69. The header must hold at least 168 bytes.
    bytes payload(277, 0);
    std::copy(job_id.begin(), job_id.end(), payload.begin());
    std::memcpy(payload.data() + 32, address.data(), std::min<size_t>(address.size(), 69));
    put64(payload.data() + 101, nonce);
    std::copy(header.begin(), header.begin() + 168, payload.begin() + 109);
    return payload;
}

bytes work_payload(const mining_template &t, const std::string &address, std::uint64_t nonce) {
    // The block starts at 137 = 32 + 32 + 4 + 69, after both ids, its length and the address.
    bytes payload(137 + t.block.size(), 0);
    std::copy(t.base_id.begin(), t.base_id.end(), payload.begin());
    std::copy(t.job_id.begin(), t.job_id.end(), payload.begin() + 32);
    put32(payload.data() + 64, static_cast<std::uint32_t>(t.block.size()));
    std::memcpy(payload.data() + 68, address.data(), std::min<size_t>(address.size(), 69));
    std::copy(t.block.begin(), t.block.end(), payload.begin() + 137);
    // 289 = 137 + 152, so this overwrites block bytes 152 to 159, right after the target. It must
    // follow the block copy, which would otherwise restore the template's bytes there; t.block
    // itself stays unchanged.
    put64(payload.data() + 289, nonce);
    return payload;
}

std::string easy_target_hex() {
    return "7f" + std::string(62, 'f');
}

}  // namespace devnode_test
