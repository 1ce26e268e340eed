#include "devnode_server.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <poll.h>
#include <vector>

#include "devnode_chain.h"
#include "devnode_faults.h"
#include "devnode_log.h"
#include "devnode_net.h"
#include "devnode_rpc.h"
#include "devnode_target.h"
#include "vek_rpc_client.h"

// Beyond this many connections the listener is left alone until one closes.
static constexpr size_t kMaxConnections = 1024;

// Frame buffers above this size are released once used, so a thousand idle
// connections that once carried a megabyte template do not keep a gigabyte.
static constexpr size_t kKeptBufferSize = 64 * 1024;

// One client connection. It carries one request at a time: nothing more is
// read from it while its answer is held back or still being sent, so answers
// leave in the order the requests came.
struct devnode_conn {
    int fd = -1;
    char peer[kAddressTextMax] = {};
    std::vector<uint8_t> in;     // the request frame being assembled
    size_t have = 0;             // bytes of it received
    std::vector<uint8_t> out;    // the response frame being sent
    size_t sent = 0;             // bytes of it sent
    int64_t hold_until_ms = -1;  // a stalled answer waits until then
    int64_t idle_close_ms = -1;  // --idle-close-ms: closed then unless a request began
};

struct devnode_server {
    int listener = -1;
    uint32_t idle_close_ms = 0;  // --idle-close-ms; 0: connections stay open
    devnode_chain chain;
    devnode_faults faults;
    uint32_t job_interval_s = 0;
    int64_t next_job_ms = -1;   // -1: no timed refresh
    uint64_t job_sequence = 0;  // the job the timer was set for
    bool at_limit = false;      // connection limit reached and logged
    bool dropped_all = false;   // the connections open at a part-way failure are closed
    std::vector<std::unique_ptr<devnode_conn>> conns;
};

static volatile sig_atomic_t stop_signal = 0;

static void on_stop_signal(int signal_number) {
    stop_signal = signal_number;
}

static int64_t monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

static void conn_close(devnode_conn *conn, const char *reason) {
    if (conn->fd == -1) {
        return;
    }
    devnode_log("CONN closed %s: %s.", conn->peer, reason);
    devnode_close(&conn->fd);
}

static void release_buffer(std::vector<uint8_t> *buffer) {
    if (buffer->capacity() > kKeptBufferSize) {
        std::vector<uint8_t>().swap(*buffer);
    } else {
        buffer->clear();
    }
}

// Sends what the socket takes; the answer is done when every byte is out,
// and from then on the connection is idle.
static void conn_flush(const devnode_server *server, devnode_conn *conn) {
    while (conn->fd != -1 && conn->sent < conn->out.size()) {
        size_t n = 0;
        SocketOutcome outcome = socket_send_some(conn->fd, conn->out.data() + conn->sent,
                                                 conn->out.size() - conn->sent, &n);
        if (outcome == SocketOutcome::kWouldBlock) {
            return;
        }
        if (outcome != SocketOutcome::kData) {
            conn_close(conn, std::strerror(errno));
            return;
        }
        conn->sent += n;
    }
    if (conn->sent == conn->out.size()) {
        release_buffer(&conn->out);
        conn->sent = 0;
        if (server->idle_close_ms != 0) {
            conn->idle_close_ms = monotonic_ms() + static_cast<int64_t>(server->idle_close_ms);
        }
    }
}

static void conn_answer(devnode_server *server, devnode_conn *conn) {
    int64_t now = monotonic_ms();
    devnode_request request = devnode_rpc_parse(conn->in.data());
    devnode_fault_plan plan = devnode_faults_next(&server->faults, request.method, now);
    if (plan.drop) {
        conn_close(conn, "dropped by fault injection");
        return;
    }
    bool answered = devnode_rpc_answer(&server->chain, request, plan.status,
                                       server->faults.requests, &conn->out);
    if (answered && request.method == VEK_RPC_MINING_TEMPLATE && plan.status == 0) {
        devnode_faults_spoil_template(&server->faults, &conn->out);
    }
    // The request's payload lives in conn->in: release it only now.
    conn->have = 0;
    release_buffer(&conn->in);
    if (!answered) {
        conn_close(conn, "no memory for the answer");
        return;
    }
    conn->sent = 0;
    if (plan.stall_ms != 0) {
        conn->hold_until_ms = now + plan.stall_ms;
        return;
    }
    conn_flush(server, conn);
}

// Reads exactly the bytes of the current frame, never beyond it, so a
// pipelined next request waits in the socket until this one is answered.
static void conn_read(devnode_server *server, devnode_conn *conn) {
    while (conn->fd != -1 && conn->out.empty() && conn->hold_until_ms == -1) {
        if (conn->in.size() < kRpcHeaderSize) {
            conn->in.resize(kRpcHeaderSize);
        }
        size_t need = kRpcHeaderSize;
        if (conn->have >= kRpcHeaderSize) {
            need += devnode_rpc_payload_length(conn->in.data());
        }
        size_t n = 0;
        SocketOutcome outcome =
            socket_recv_some(conn->fd, conn->in.data() + conn->have, need - conn->have, &n);
        if (outcome == SocketOutcome::kWouldBlock) {
            return;
        }
        if (outcome == SocketOutcome::kPeerClosed) {
            conn_close(conn, conn->have == 0 ? "peer closed" : "peer closed inside a frame");
            return;
        }
        if (outcome == SocketOutcome::kFailed) {
            conn_close(conn, std::strerror(errno));
            return;
        }
        conn->have += n;
        conn->idle_close_ms = -1;
        if (conn->have == kRpcHeaderSize && need == kRpcHeaderSize) {
            const char *problem = devnode_rpc_check_header(conn->in.data());
            if (problem != nullptr) {
                devnode_log("REQUEST malformed frame from %s: %s.", conn->peer, problem);
                conn_close(conn, "malformed request frame");
                return;
            }
            need += devnode_rpc_payload_length(conn->in.data());
            try {
                conn->in.resize(need);
            } catch (const std::bad_alloc &) {
                conn_close(conn, "no memory for the request");
                return;
            }
        }
        if (conn->have == need) {
            conn_answer(server, conn);
        }
    }
}

static void accept_pending(devnode_server *server) {
    while (server->conns.size() < kMaxConnections) {
        char peer[kAddressTextMax];
        int fd = devnode_accept(server->listener, peer);
        if (fd == -1) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                devnode_log("WARN accept failed: %s.", std::strerror(errno));
            }
            return;
        }
        std::unique_ptr<devnode_conn> conn(new (std::nothrow) devnode_conn);
        if (conn == nullptr) {
            devnode_close(&fd);
            devnode_log("WARN no memory for connection from %s.", peer);
            return;
        }
        conn->fd = fd;
        std::memcpy(conn->peer, peer, sizeof peer);
        devnode_log("CONN open %s.", conn->peer);
        server->conns.push_back(std::move(conn));
    }
    if (!server->at_limit) {
        server->at_limit = true;
        devnode_log("WARN %zu connections open; not accepting until one closes.", kMaxConnections);
    }
}

// A job is due every interval, counted from the last new job, whatever made it.
static void refresh_job(devnode_server *server, int64_t now) {
    if (server->job_interval_s == 0) {
        return;
    }
    int64_t interval_ms = static_cast<int64_t>(server->job_interval_s) * 1000;
    uint64_t sequence = devnode_chain_job_sequence(&server->chain);
    if (sequence != server->job_sequence) {
        server->job_sequence = sequence;
        server->next_job_ms = now + interval_ms;
    }
    if (now < server->next_job_ms) {
        return;
    }
    if (!devnode_chain_new_job(&server->chain, "interval")) {
        devnode_log("ERROR no memory for a new job; keeping the current one.");
    }
    server->job_sequence = devnode_chain_job_sequence(&server->chain);
    server->next_job_ms = now + interval_ms;
}

// A node that fails part-way closes what it has open at that moment, as a
// crashed or cut-off node would; the fault plan drops everything after.
static void drop_all_once(devnode_server *server) {
    if (server->dropped_all || !devnode_faults_dropping(&server->faults)) {
        return;
    }
    server->dropped_all = true;
    for (auto &conn : server->conns) {
        conn_close(conn.get(), "dropped by fault injection");
    }
}

static void release_holds(devnode_server *server, int64_t now) {
    for (auto &conn : server->conns) {
        if (conn->hold_until_ms != -1 && now >= conn->hold_until_ms) {
            conn->hold_until_ms = -1;
            conn_flush(server, conn.get());
        }
    }
}

static int64_t earliest(int64_t a, int64_t b) {
    if (a == -1) return b;
    if (b == -1) return a;
    return a < b ? a : b;
}

// The next moment the loop must wake without any socket event, or -1.
static int64_t next_wakeup(const devnode_server *server) {
    int64_t wake = earliest(server->next_job_ms, devnode_faults_deadline(&server->faults));
    for (const auto &conn : server->conns) {
        wake = earliest(wake, conn->hold_until_ms);
        wake = earliest(wake, conn->idle_close_ms);
    }
    return wake;
}

// --idle-close-ms: a connection that has been idle since its last answer
// for that long is closed, as a node, proxy, NAT or firewall that ends idle
// connections does. A request already begun keeps it open; one still on
// its way meets the closed socket, as it would there.
static void close_idle(devnode_server *server, int64_t now) {
    for (auto &conn : server->conns) {
        if (conn->idle_close_ms != -1 && now >= conn->idle_close_ms) {
            conn->idle_close_ms = -1;
            devnode_log("FAULT %s idle for %u ms after its last answer: closing it.", conn->peer,
                        server->idle_close_ms);
            conn_close(conn.get(), "idle after its answer, by fault injection");
        }
    }
}

static void service(devnode_server *server, const std::vector<pollfd> &fds, size_t first_conn) {
    // fds[first_conn + i] belongs to conns[i]; new connections come after.
    for (size_t i = 0; first_conn + i < fds.size(); i++) {
        devnode_conn *conn = server->conns[i].get();
        short revents = fds[first_conn + i].revents;
        if (revents == 0 || conn->fd == -1) {
            continue;
        }
        if (!conn->out.empty() && conn->hold_until_ms == -1) {
            conn_flush(server, conn);
        } else if (conn->out.empty() && conn->hold_until_ms == -1) {
            conn_read(server, conn);
        } else if ((revents & (POLLERR | POLLHUP)) != 0) {
            conn_close(conn, "connection lost while an answer was held");
        }
    }
}

static void remove_closed(devnode_server *server) {
    size_t kept = 0;
    for (auto &conn : server->conns) {
        if (conn->fd != -1) {
            server->conns[kept++] = std::move(conn);
        }
    }
    server->conns.resize(kept);
    if (kept < kMaxConnections) {
        server->at_limit = false;
    }
}

static void poll_once(devnode_server *server, const sigset_t *unblocked) {
    std::vector<pollfd> fds;
    fds.reserve(server->conns.size() + 1);
    bool listening = server->conns.size() < kMaxConnections;
    fds.push_back({server->listener, static_cast<short>(listening ? POLLIN : 0), 0});
    for (const auto &conn : server->conns) {
        short events = 0;
        if (conn->hold_until_ms == -1) {
            events = conn->out.empty() ? POLLIN : POLLOUT;
        }
        fds.push_back({conn->fd, events, 0});
    }
    int64_t wake = next_wakeup(server);
    timespec timeout = {0, 0};
    timespec *timeout_arg = nullptr;
    if (wake != -1) {
        int64_t wait = wake - monotonic_ms();
        if (wait > 0) {
            timeout.tv_sec = wait / 1000;
            timeout.tv_nsec = (wait % 1000) * 1'000'000;
        }
        timeout_arg = &timeout;
    }
    // The stop signals are blocked everywhere else, so one that arrives
    // before this call is delivered inside it and cannot be missed.
    int ready = ppoll(fds.data(), fds.size(), timeout_arg, unblocked);
    if (ready == -1) {
        if (errno != EINTR) {
            devnode_log("WARN poll failed: %s.", std::strerror(errno));
        }
        return;
    }
    int64_t now = monotonic_ms();
    devnode_faults_tick(&server->faults, now);
    drop_all_once(server);
    refresh_job(server, now);
    release_holds(server, now);
    if ((fds[0].revents & POLLIN) != 0) {
        accept_pending(server);
    }
    service(server, fds, 1);
    close_idle(server, monotonic_ms());
    remove_closed(server);
}

static void log_start(const devnode_options &options) {
    uint8_t share_target[kTargetSize];
    devnode_share_target(options.target, share_target);
    char target[kHexIdTextSize];
    char share[kHexIdTextSize];
    hex_id(target, options.target);
    hex_id(share, share_target);
    devnode_log("START chain target=%s share-target=%s body=%zu bytes job-interval=%u s.", target,
                share, options.body_bytes, options.job_interval_s);
    if (!devnode_target_usable(options.target)) {
        devnode_log(
            "WARN chain target is zero or has its top bit set; a stratum server refuses it.");
    }
    const devnode_fault_options &faults = options.faults;
    if (faults.fail_status != 0) {
        devnode_log("FAULT answering status %u to every %llu. request %s%u s.", faults.fail_status,
                    static_cast<unsigned long long>(faults.fail_every),
                    faults.fail_for_s == 0 ? "for the whole run" : "for the first ",
                    faults.fail_for_s);
    }
    if (faults.stall_ms != 0) {
        devnode_log("FAULT holding every %llu. answer for %u ms.",
                    static_cast<unsigned long long>(faults.stall_every), faults.stall_ms);
    }
    if (faults.drop_every != 0) {
        devnode_log("FAULT closing the connection at every %llu. request.",
                    static_cast<unsigned long long>(faults.drop_every));
    }
    if (faults.drop_after_s != 0) {
        devnode_log(
            "FAULT failing %u s after start: every connection closed, every request "
            "dropped.",
            faults.drop_after_s);
    }
    if (faults.idle_close_ms != 0) {
        devnode_log("FAULT closing each connection %u ms after its last answer.",
                    faults.idle_close_ms);
    }
    if (faults.submit_delay_ms != 0) {
        devnode_log("FAULT answering every share and block after %u ms.", faults.submit_delay_ms);
    }
    if (faults.spoil != devnode_spoil::kNone) {
        devnode_log("FAULT answering every template malformed: %s.",
                    devnode_spoil_text(faults.spoil));
    }
}

static bool install_signals(sigset_t *unblocked) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &stops, unblocked) == -1) {
        return false;
    }
    sigdelset(unblocked, SIGINT);
    sigdelset(unblocked, SIGTERM);
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: ppoll must return on a stop
    return sigaction(SIGINT, &action, nullptr) != -1 && sigaction(SIGTERM, &action, nullptr) != -1;
}

static void server_close(devnode_server *server) {
    for (auto &conn : server->conns) {
        devnode_close(&conn->fd);
    }
    server->conns.clear();
    devnode_close(&server->listener);
}

int devnode_server_run(const devnode_options &options) {
    sigset_t unblocked;
    if (!install_signals(&unblocked)) {
        devnode_log("ERROR cannot install signal handlers: %s.", std::strerror(errno));
        return 1;
    }
    std::unique_ptr<devnode_server> server(new (std::nothrow) devnode_server);
    if (server == nullptr) {
        devnode_log("ERROR no memory for the node.");
        return 1;
    }
    char bound[kAddressTextMax];
    uint16_t port = 0;
    server->listener = devnode_listen(options.host, options.port, bound, &port);
    if (server->listener == -1) {
        return 1;
    }
    // Tests and scripts read the port from this first line.
    devnode_log("LISTEN devnode on %s port=%u.", bound, static_cast<unsigned>(port));
    int64_t now = monotonic_ms();
    devnode_faults_init(&server->faults, options.faults, now);
    log_start(options);
    if (!devnode_chain_init(&server->chain, options.target, options.body_bytes)) {
        devnode_log("ERROR no memory for a %zu-byte template.", options.body_bytes);
        server_close(server.get());
        return 1;
    }
    server->job_interval_s = options.job_interval_s;
    server->idle_close_ms = options.faults.idle_close_ms;
    refresh_job(server.get(), now);

    while (stop_signal == 0) {
        poll_once(server.get(), &unblocked);
    }
    devnode_log("STOP signal %d received; %zu connections open.", static_cast<int>(stop_signal),
                server->conns.size());
    server_close(server.get());
    devnode_log("STOP complete.");
    return 0;
}
