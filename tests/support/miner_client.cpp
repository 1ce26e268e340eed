/*
 * Builds and parses miner frames at fixed offsets, and gives tests timed connections to the server
 * over loopback. Each client owns one non-blocking descriptor, -1 while unconnected, which
 * connect_loopback opens and close_fd releases. A timeout is turned into a deadline on the socket
 * module's clock, and the SocketOutcome that comes back is reduced to a bool or an optional. Reads
 * of known length go through recv_exact and then a parser, while reads that run until the server
 * closes gather chunks with recv_into.
 */
#include "miner_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "vek_socket.h"

namespace vek_test {
namespace {

constexpr std::size_t k_result_size = 12;
// The fixed part only, 8 + 3 * 32 + 4 + 8; the block that follows is read separately.
constexpr std::size_t k_job_size = 116;

// Writes in place, most significant byte first, so the frame must already reach offset + width.
// For 0x0102 with width 2 the shifts are 8 and 0, giving 1 and 2.
void put_be(bytes &frame, std::size_t offset, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; i++) {
        frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    }
}

// The inverse of put_be, for widths up to 8: the bytes 0, 0, 0, 0xA8 give 168. The caller checks
// the frame's size beforehand.
std::uint64_t get_be(const bytes &frame, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; i++) {
        value = (value << 8) | frame[offset + i];
    }
    return value;
}

// Indexes eight bytes without looking at the size, so the parsers compare the size first and rely
// on the short circuit of ||.
bool header_is(const bytes &frame, std::uint8_t type) {
    return frame[0] == 'V' && frame[1] == 'E' && frame[2] == 'K' && frame[3] == 'M' &&
           frame[4] == 1 && frame[5] == type && frame[6] == 0 && frame[7] == 0;
}

// A deadline on the socket module's clock, timeout from now.
std::int64_t deadline_after(std::chrono::milliseconds timeout) {
    return socket_now_ms() + static_cast<std::int64_t>(timeout.count());
}

// Takes the descriptor by reference and resets it, so a second call does nothing. Closing the old
// number again could hit another file that has since been given it.
void close_fd(int &fd) {
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
}

// A non-blocking TCP connection to 127.0.0.1:port, or -1.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout, int receive_buffer,
                     const char *source = nullptr) {
    // Non-blocking mode leaves the waiting to the deadline-based calls. Close-on-exec keeps a
    // program started by the test from inheriting the socket, which would hold the connection open
    // after the client closes it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    if (source != nullptr) {
        sockaddr_in from{};
        // The port stays 0, so the system picks a free one. The bind has to come before the
        // connect, which would otherwise choose the local address itself.
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == -1) {
            close_fd(fd);
            return -1;
        }
    }
    if (receive_buffer > 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) == -1) {
        close_fd(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int error = 0;
    // Any outcome but kData, a time-out included, counts as no connection, and the descriptor is
    // released here because the caller gets only -1.
    if (socket_connect_within(fd, reinterpret_cast<sockaddr *>(&address), sizeof address,
                              deadline_after(timeout), &error) != SocketOutcome::kData) {
        close_fd(fd);
        return -1;
    }
    return fd;
}

bool send_bytes(int fd, const std::uint8_t *data, std::size_t length,
                std::chrono::milliseconds timeout) {
    return fd != -1 &&
           socket_send_within(fd, data, length, deadline_after(timeout)) == SocketOutcome::kData;
}

// One receive of up to 4096 bytes, appended to into, waiting for them until
// the deadline (a deadline already passed only takes what is there). A reset
// counts as the server closing the connection.
SocketOutcome recv_into(int fd, bytes &into, std::int64_t deadline) {
    std::uint8_t chunk[4096];
    std::size_t got = 0;
    SocketOutcome outcome = socket_recv_within(fd, chunk, sizeof chunk, &got, deadline);
    // Appended before the outcome is examined, so bytes received are kept whatever the outcome
    // turns out to be.
    into.insert(into.end(), chunk, chunk + got);
    if (outcome == SocketOutcome::kFailed && (errno == ECONNRESET || errno == EPIPE)) {
        return SocketOutcome::kPeerClosed;
    }
    return outcome;
}

}  // namespace

bytes frame_header(std::uint8_t type, std::uint8_t version, std::uint16_t reserved) {
    bytes frame(8);
    frame[0] = 'V';
    frame[1] = 'E';
    frame[2] = 'K';
    frame[3] = 'M';
    frame[4] = version;
    frame[5] = type;
    put_be(frame, 6, reserved, 2);
    return frame;
}

bytes address_frame(std::string_view text) {
    bytes frame = frame_header(k_type_address);
    frame.insert(frame.end(), text.begin(), text.end());
    return frame;
}

bytes submit_frame(const id32 &job_id, std::uint64_t nonce) {
    bytes frame = frame_header(k_type_submit);
    // Grows the 8-byte header to the full 8 + 32 + 8 first, because the copy and put_be write in
    // place and do not extend the vector.
    frame.resize(48);
    std::copy(job_id.begin(), job_id.end(), frame.begin() + 8);
    put_be(frame, 40, nonce, 8);
    return frame;
}

bytes hash_progress_frame(const id32 &job_id, std::uint64_t hashes, std::uint64_t elapsed_ms) {
    bytes frame = frame_header(k_type_hash_progress);
    // The same layout as SUBMIT up to byte 48, with a second 8-byte number after it.
    frame.resize(56);
    std::copy(job_id.begin(), job_id.end(), frame.begin() + 8);
    put_be(frame, 40, hashes, 8);
    put_be(frame, 48, elapsed_ms, 8);
    return frame;
}

// The seed fills the first 16 hex digits, and the other 48 are the same for every seed, so two
// different seeds always give different addresses.
std::string miner_address(unsigned seed) {
    static const char digits[] = "0123456789abcdef";
    char head[17];
    // Sixteen zero-padded digits and the terminator fill head exactly; seed 1 gives fifteen zeros
    // and a 1.
    std::snprintf(head, sizeof head, "%016x", seed);
    std::string text = std::string("vek0_") + head;
    for (std::size_t i = 0; i < 48; i++) {
        // The index starts 3, 10, 1, 8. As 7 is odd, it passes through all 16 digits before
        // repeating, three times over the 48 characters.
        text += digits[(i * 7 + 3) % 16];
    }
    return text;
}

std::optional<std::uint32_t> parse_result(const bytes &frame) {
    if (frame.size() != k_result_size || !header_is(frame, k_type_result)) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(get_be(frame, 8, 4));
}

std::optional<job_frame> parse_job_header(const bytes &frame) {
    // The size must be exactly 116, so a frame with its block still attached is refused.
    if (frame.size() != k_job_size || !header_is(frame, k_type_job)) {
        return std::nullopt;
    }
    job_frame job;
    std::copy(frame.begin() + 8, frame.begin() + 40, job.job_id.begin());
    std::copy(frame.begin() + 40, frame.begin() + 72, job.share_target.begin());
    std::copy(frame.begin() + 72, frame.begin() + 104, job.chain_target.begin());
    job.block_length = static_cast<std::uint32_t>(get_be(frame, 104, 4));
    job.nonce = get_be(frame, 108, 8);
    return job;
}

MinerClient::~MinerClient() {
    close();
}

// The source gives up its descriptor, otherwise its destructor would close the connection this
// object now uses.
MinerClient::MinerClient(MinerClient &&other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

MinerClient &MinerClient::operator=(MinerClient &&other) noexcept {
    // Without this test a self-move would close the descriptor and then lose it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool MinerClient::connect(std::chrono::milliseconds timeout, int receive_buffer,
                          std::uint16_t port) {
    // Connecting again drops the earlier connection first, so after a failure the client is
    // unconnected rather than still on the old one.
    close();
    fd_ = connect_loopback(port, timeout, receive_buffer);
    return fd_ != -1;
}

bool MinerClient::connect_from(const std::string &source, std::uint16_t port,
                               std::chrono::milliseconds timeout) {
    close();
    fd_ = connect_loopback(port, timeout, 0, source.c_str());
    return fd_ != -1;
}

bool MinerClient::send(const bytes &data) {
    return send_bytes(fd_, data.data(), data.size(), 5s);
}

std::optional<bytes> MinerClient::recv_exact(std::size_t n, std::chrono::milliseconds timeout) {
    if (fd_ == -1) {
        return std::nullopt;
    }
    bytes data(n);
    // On failure the partly filled buffer is dropped, so the caller cannot tell how far the stream
    // got and should not expect the next read to start at a frame.
    if (socket_recv_exact(fd_, data.data(), n, deadline_after(timeout)) != SocketOutcome::kData) {
        return std::nullopt;
    }
    return data;
}

// The timeout covers only the wait for the first bytes. Once the socket is readable, the loop
// takes what is there and returns without using up the rest, so bytes that come later need another
// call.
bytes MinerClient::recv_available(std::chrono::milliseconds timeout) {
    bytes data;
    if (fd_ != -1 && socket_wait(fd_, POLLIN, deadline_after(timeout))) {
        // A deadline already passed: take what is there, never wait.
        while (recv_into(fd_, data, 0) == SocketOutcome::kData) {
        }
    }
    return data;
}

std::optional<std::uint32_t> MinerClient::recv_result(std::chrono::milliseconds timeout) {
    std::optional<bytes> frame = recv_exact(k_result_size, timeout);
    return frame ? parse_result(*frame) : std::nullopt;
}

std::optional<job_frame> MinerClient::recv_job(std::chrono::milliseconds timeout) {
    // Taken before the first read so that frame and block share one timeout: if the frame takes 2
    // of 5 seconds, the block has 3 left.
    std::int64_t deadline = deadline_after(timeout);
    std::optional<bytes> head = recv_exact(k_job_size, timeout);
    if (!head) {
        return std::nullopt;
    }
    std::optional<job_frame> job = parse_job_header(*head);
    if (!job) {
        return std::nullopt;
    }
    std::optional<bytes> block =
        recv_exact(job->block_length, std::chrono::milliseconds(socket_remaining_ms(deadline)));
    if (!block) {
        return std::nullopt;
    }
    job->block = std::move(*block);
    return job;
}

// Keeps reading because the end of the stream shows up only after the data ahead of it. The
// deadline is fixed at the start, so a server that goes on sending cannot extend the wait. An
// unconnected client gives false.
bool MinerClient::wait_closed(std::chrono::milliseconds timeout, bytes *received) {
    std::int64_t deadline = deadline_after(timeout);
    bytes data;
    bool closed = false;
    while (fd_ != -1) {
        SocketOutcome outcome = recv_into(fd_, data, deadline);
        if (outcome == SocketOutcome::kPeerClosed) {
            closed = true;
            break;
        }
        if (outcome != SocketOutcome::kData) {
            break;
        }
    }
    // Runs after a time-out or error too, so a caller can look at what came even when the result
    // is false. The bytes are added after any that received already holds.
    if (received != nullptr) {
        received->insert(received->end(), data.begin(), data.end());
    }
    return closed;
}

void MinerClient::close() {
    close_fd(fd_);
}

TelemetryClient::~TelemetryClient() {
    close();
}

bool TelemetryClient::connect(std::chrono::milliseconds timeout, std::uint16_t port) {
    close();
    fd_ = connect_loopback(port, timeout, 0);
    return fd_ != -1;
}

bool TelemetryClient::send(std::string_view data) {
    return send_bytes(fd_, reinterpret_cast<const std::uint8_t *>(data.data()), data.size(), 5s);
}

// Only a close by the server completes the answer. On a time-out the text gathered so far is
// discarded, so a partial answer is not mistaken for a whole one.
std::optional<std::string> TelemetryClient::read_until_eof(std::chrono::milliseconds timeout) {
    std::int64_t deadline = deadline_after(timeout);
    bytes data;
    while (fd_ != -1) {
        SocketOutcome outcome = recv_into(fd_, data, deadline);
        if (outcome == SocketOutcome::kPeerClosed) {
            return std::string(data.begin(), data.end());
        }
        if (outcome != SocketOutcome::kData) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

void TelemetryClient::close() {
    close_fd(fd_);
}

// The timeout applies to connecting and to reading separately, and sending has its own 5 seconds,
// so the call can last longer than timeout. The client's destructor closes the connection on
// either return.
std::optional<std::string> telemetry_request(std::string_view request,
                                             std::chrono::milliseconds timeout) {
    TelemetryClient client;
    if (!client.connect(timeout) || !client.send(request)) {
        return std::nullopt;
    }
    return client.read_until_eof(timeout);
}

}  // namespace vek_test
