// vek-load-node: the smallest chain node that keeps a stratum server busy
// for the load benchmark. It serves one template, replaces the job at a set
// interval, and answers every share and block submission at once with a
// fixed status, judging nothing. One thread, one epoll loop, loopback only.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "load_common.h"
#include "vek_layout.h"
#include "vek_rpc_client.h"
#include "vek_wire.h"

namespace {

constexpr int kMaxEvents = 16;
// Bounds how long one epoll_wait can sleep, so a stop signal that lands just after the g_stop test
// is still noticed within about 10 ms.
constexpr int kLoopTimeoutMs = 10;
constexpr size_t kReadChunk = 65536;

struct Options {
    std::string listen = "127.0.0.1:18444";
    uint32_t block_bytes = 512;
    double job_interval = 0;  // seconds; 0: one job for the whole run
    unsigned share_status = VEK_RPC_OK;
    unsigned work_status = VEK_RPC_ABOVE_TARGET;
    // Shares are 10 times the chain target, capped just below 2^255: with
    // this chain target about half of all proofs meet the share target and
    // one in twenty the chain target.
    uint8_t chain_target[kTargetSize];
};

// A slot in Node::connections_, whose index is the descriptor. A closed slot stays in the vector
// with fd -1 and is overwritten when the kernel hands out that number again.
struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;   // bytes of the request being assembled
    std::vector<uint8_t> out;  // answer bytes not yet taken by the socket
    bool waiting_out = false;  // EPOLLOUT is armed
};

// The handler does nothing but set this flag, because little else is permitted inside a signal
// handler; the loop in run() tests it before every wait.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

// Reads two digits at a time into one byte, most significant first, so "0cff..." gives 0x0c, 0xff
// and so on. A pair that strtoul can't consume whole, such as "0g", fails. On failure out may
// already be partly overwritten.
bool parse_hex_target(const char *text, uint8_t *out) {
    if (std::strlen(text) != 2 * kTargetSize) return false;
    for (size_t i = 0; i < kTargetSize; i++) {
        char pair[3] = {text[2 * i], text[2 * i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool parse_options(int argc, char **argv, Options *o) {
    // The target has no initializer in Options, so the default 0c ff ... ff is written here,
    // before any option can replace it.
    o->chain_target[0] = 0x0c;
    std::memset(o->chain_target + 1, 0xff, kTargetSize - 1);
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf(
                "usage: vek-load-node [options]\n"
                "  --listen 127.0.0.1:PORT   where to listen (127.0.0.1:18444)\n"
                "  --block-bytes N           block length, header included, at least 168 (512)\n"
                "  --job-interval S          a new job every S seconds; 0: one job (0)\n"
                "  --share-status S          status of every share answer; 0 accepts (0)\n"
                "  --work-status S           status of every block answer (7, above target)\n"
                "  --chain-target-hex HEX    64 hex digits (0cff...ff)\n");
            std::exit(0);
        }
        // Every option except --help takes a value, so a trailing name with nothing after it is an
        // error.
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        char *end = nullptr;
        if (a == "--listen") {
            o->listen = v;
        } else if (a == "--block-bytes") {
            unsigned long n = std::strtoul(v, &end, 10);
            if (*end != '\0' || n < kBlockHeaderSize || n > kBlockMaxSize) return false;
            o->block_bytes = static_cast<uint32_t>(n);
        } else if (a == "--job-interval") {
            o->job_interval = std::strtod(v, &end);
            if (*end != '\0' || o->job_interval < 0) return false;
        } else if (a == "--share-status" || a == "--work-status") {
            unsigned long n = std::strtoul(v, &end, 10);
            if (*end != '\0' || n > kRpcHighestNodeStatus) return false;
            (a == "--share-status" ? o->share_status : o->work_status) = static_cast<unsigned>(n);
        } else if (a == "--chain-target-hex") {
            if (!parse_hex_target(v, o->chain_target)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Owns the listening socket, the epoll set, all connections and the one current template. run()
// drives everything: on_readable() cuts the input into requests, answer() appends a frame to the
// connection's out buffer, and flush() sends it. Nothing is locked, so all methods must stay on
// the thread that calls run().
class Node {
   public:
    explicit Node(const Options &o) : o_(o) {}
    int run();

   private:
    void build_template(uint64_t job);
    void on_readable(Connection &c);
    bool answer(Connection &c, const uint8_t *request, size_t payload_length);
    void flush(Connection &c);
    void close_connection(Connection &c);

    Options o_;
    int listen_fd_ = -1;
    int epoll_ = -1;
    std::vector<Connection> connections_;  // by descriptor
    std::vector<uint8_t> template_;
    // No job built yet. Job numbers start at 0, so the first template request finds a mismatch and
    // builds one, even with a job interval of 0.
    uint64_t job_ = UINT64_MAX;
    // Time zero for job numbers, set once the socket is listening.
    uint64_t start_ns_ = 0;
    uint64_t templates_ = 0, shares_ = 0, blocks_ = 0, jobs_ = 0;
};

// Base and job ids are derived from the job number, so every job is new.
void Node::build_template(uint64_t job) {
    // Refills the whole buffer with zeros, so template and block header fields not stored below
    // read as zero and nothing remains of the previous job.
    template_.assign(kTemplateHeaderSize + o_.block_bytes, 0);
    uint8_t *t = template_.data();
    store_be64(t + kTemplateBaseIdOffset, 0x6c6f61642d626173ULL);
    store_be64(t + kTemplateBaseIdOffset + 24, job);
    // Multiplying by an odd constant modulo 2^64 and then XORing with a fixed value are both
    // reversible, so two different job numbers can't give the same leading eight bytes. The plain
    // job number also goes in at offset 24.
    store_be64(t + kTemplateJobIdOffset, 0x6c6f61642d6a6f62ULL ^ (job * 0x9e3779b97f4a7c15ULL));
    store_be64(t + kTemplateJobIdOffset + 24, job);
    store_be32(t + kTemplateBlockLengthOffset, o_.block_bytes);
    uint8_t *block = t + kTemplateBlockOffset;
    std::memcpy(block + kBlockMagicOffset, kBlockMagic, sizeof kBlockMagic);
    store_be16(block + kBlockVersionOffset, kBlockVersion);
    store_be64(block + kBlockHeaderValueOffset, job);
    std::memcpy(block + kBlockChainTargetOffset, o_.chain_target, kTargetSize);
    // The block body is a repeating 0 to 255 pattern taken from the byte's offset in the block:
    // offset 300 holds 300 - 256 = 44.
    for (size_t i = kBlockHeaderSize; i < o_.block_bytes; i++) block[i] = static_cast<uint8_t>(i);
    job_ = job;
    jobs_++;
}

int Node::run() {
    size_t colon = o_.listen.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (colon == std::string::npos ||
        inet_pton(AF_INET, o_.listen.substr(0, colon).c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127) {
        std::fprintf(stderr, "vek-load-node: --listen must be 127.x.x.x:PORT\n");
        return 2;
    }
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(o_.listen.c_str() + colon + 1)));
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets a new run bind the same port while connections from the previous run are still in
    // TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1 ||
        listen(listen_fd_, 16) == -1) {
        std::perror("vek-load-node: listen");
        return 1;
    }
    epoll_ = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listen_fd_;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, listen_fd_, &event);
    start_ns_ = now_ns();
    std::fprintf(stderr, "vek-load-node: listening on %s, block %u bytes, job interval %.3g s\n",
                 o_.listen.c_str(), o_.block_bytes, o_.job_interval);

    epoll_event events[kMaxEvents];
    while (g_stop == 0) {
        int n = epoll_wait(epoll_, events, kMaxEvents, kLoopTimeoutMs);
        if (n == -1 && errno != EINTR) break;
        for (int i = 0; i < n; i++) {
            int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                // Takes every pending connection until accept4 fails. The listening socket is
                // non-blocking, so an empty queue ends the loop instead of stalling the other
                // clients.
                for (;;) {
                    int c = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c == -1) break;
                    // Sends small answers at once rather than letting Nagle's algorithm hold them
                    // back for an acknowledgement.
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    // Growing the vector can move every Connection, so no reference to one may be
                    // held across this line.
                    if (static_cast<size_t>(c) >= connections_.size()) connections_.resize(c + 1);
                    // Starts from a fresh Connection because descriptor numbers are reused and
                    // close_connection() leaves waiting_out as it was. A stale true would make
                    // flush() believe EPOLLOUT is already armed.
                    connections_[c] = Connection{};
                    connections_[c].fd = c;
                    epoll_event e{};
                    e.events = EPOLLIN;
                    e.data.fd = c;
                    epoll_ctl(epoll_, EPOLL_CTL_ADD, c, &e);
                }
                continue;
            }
            Connection &c = connections_[fd];
            // flush() may close the connection; on_readable() then sees fd -1 and returns, so
            // calling both for one event is fine.
            if ((events[i].events & EPOLLOUT) != 0) flush(c);
            // Errors and hang-ups also go to the read path, where recv reports the failure or end
            // of stream and the connection is closed.
            if ((events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) on_readable(c);
        }
    }
    std::fprintf(
        stderr, "vek-load-node: stopped; jobs=%llu templates=%llu shares=%llu blocks=%llu\n",
        static_cast<unsigned long long>(jobs_), static_cast<unsigned long long>(templates_),
        static_cast<unsigned long long>(shares_), static_cast<unsigned long long>(blocks_));
    return 0;
}

void Node::on_readable(Connection &c) {
    // One buffer shared by all connections; its bytes are copied into c.in before anything else
    // can read into it.
    static uint8_t chunk[kReadChunk];
    for (;;) {
        // The flush() at the end of the previous pass may have closed the connection.
        if (c.fd == -1) return;
        ssize_t n = recv(c.fd, chunk, sizeof chunk, 0);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close_connection(c);
            return;
        }
        c.in.insert(c.in.end(), chunk, chunk + n);
        // Answer every whole request now in the buffer, in order.
        size_t used = 0;
        while (c.in.size() - used >= kRpcHeaderSize) {
            const uint8_t *frame = c.in.data() + used;
            size_t payload = load_be32(frame + kRpcPayloadLengthOffset);
            // Checked as soon as the header is complete. A wrong magic means the frame boundaries
            // are lost, and the length limit keeps c.in from growing without bound while waiting
            // for a payload.
            if (std::memcmp(frame, kRpcMagic, sizeof kRpcMagic) != 0 || payload > kRpcMaxPayload) {
                close_connection(c);
                return;
            }
            // The rest of this request hasn't arrived; its first part stays in c.in and is tried
            // again after the next recv.
            if (c.in.size() - used < kRpcHeaderSize + payload) break;
            if (!answer(c, frame, payload)) return;
            used += kRpcHeaderSize + payload;
        }
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(used));
        flush(c);
    }
}

// Appends one response frame to c.out without sending it, so requests read together are also sent
// together. request points into c.in, which must not change during the call.
bool Node::answer(Connection &c, const uint8_t *request, size_t payload_length) {
    (void)payload_length;
    uint16_t method = load_be16(request + kRpcMethodOffset);
    unsigned status = VEK_RPC_OK;
    const uint8_t *payload = nullptr;
    size_t length = 0;
    // Zero bytes for both the info and the work reply, so kWorkReplySize must not exceed
    // kInfoReplySize.
    static uint8_t zeros[kInfoReplySize];
    switch (method) {
        case VEK_RPC_INFO:
            payload = zeros;
            length = kInfoReplySize;
            break;
        case VEK_RPC_MINING_TEMPLATE: {
            uint64_t job = 0;
            if (o_.job_interval > 0) {
                // The job number is the count of whole intervals since the start: with an interval
                // of 0.5 s, a request at 1.3 s gives 2.6, cut to job 2.
                job = static_cast<uint64_t>(static_cast<double>(now_ns() - start_ns_) / 1e9 /
                                            o_.job_interval);
            }
            // Jobs are built only on request. Requests within one interval share a template, and
            // an interval without requests builds none, so jobs_ counts templates built, not
            // intervals passed.
            if (job != job_) build_template(job);
            payload = template_.data();
            length = template_.size();
            templates_++;
            break;
        }
        case VEK_RPC_SUBMIT_SHARE:
            shares_++;
            status = o_.share_status;
            payload = request + kRpcHeaderSize;  // any 32 bytes will do as the share id
            length = status == VEK_RPC_OK ? kShareReplySize : 0;
            break;
        case VEK_RPC_SUBMIT_WORK:
            blocks_++;
            status = o_.work_status;
            payload = zeros;
            length = status == VEK_RPC_OK ? kWorkReplySize : 0;
            break;
        default:
            status = VEK_RPC_INVALID;
            break;
    }
    size_t at = c.out.size();
    // May reallocate c.out, so the frame pointer is taken only afterwards.
    c.out.resize(at + kRpcHeaderSize + length);
    uint8_t *frame = c.out.data() + at;
    std::memcpy(frame + kRpcMagicOffset, kRpcMagic, sizeof kRpcMagic);
    store_be16(frame + kRpcVersionOffset, kRpcVersion);
    store_be16(frame + kRpcKindOffset, kRpcKindResponse);
    store_be16(frame + kRpcMethodOffset, method);
    store_be16(frame + kRpcStatusOffset, static_cast<uint16_t>(status));
    // The client's request id is echoed unchanged so that it can match the answer to its request.
    std::memcpy(frame + kRpcRequestIdOffset, request + kRpcRequestIdOffset, 8);
    store_be32(frame + kRpcPayloadLengthOffset, static_cast<uint32_t>(length));
    // payload is still null for an unknown method, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (length > 0) std::memcpy(frame + kRpcHeaderSize, payload, length);
    return true;
}

// Sends what the socket will take and keeps the rest in c.out. Called after each read and again
// when epoll reports room.
void Node::flush(Connection &c) {
    size_t sent = 0;
    while (c.fd != -1 && sent < c.out.size()) {
        ssize_t n = send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close_connection(c);
        return;
    }
    if (c.fd == -1) return;
    c.out.erase(c.out.begin(), c.out.begin() + static_cast<ptrdiff_t>(sent));
    // Calls epoll_ctl only when the need for EPOLLOUT changes. If 700 of 1000 bytes went out, 300
    // remain and it is armed; once they are sent it is disarmed, since a writable socket with
    // nothing to send would wake the loop constantly.
    if (c.waiting_out == !c.out.empty()) return;
    c.waiting_out = !c.out.empty();
    epoll_event e{};
    e.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    e.data.fd = c.fd;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &e);
}

// Safe to repeat, as a slot with fd -1 is left alone. The slot itself is kept, so the caller's
// reference stays valid, but pointers into its buffers must not be used afterwards.
void Node::close_connection(Connection &c) {
    if (c.fd == -1) return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
    c.in.clear();
    c.out.clear();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse_options(argc, argv, &o)) {
        std::fprintf(stderr, "vek-load-node: bad options (see --help)\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    Node node(o);
    return node.run();
}
