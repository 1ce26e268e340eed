// Upgrade in place: on SIGUSR2 the running server replaces its program
// image with the one installed at its path, keeping its process, both
// listeners, every miner connection and all it knows about them, the work,
// the chain connection and the log. The state travels in a sealed memfd the
// new image inherits; the new image finds it among its descriptors, so a
// start without one is exactly an ordinary start.
//
// The handover, one offset table (all numbers big-endian):
//
//   OFFSET  SIZE  FIELD
//   0       8     magic "VEKHOVER"
//   8       4     format (kHandoverFormat)
//   12      8     payload length
//   20      32    SHA-256 of the payload
//   52      ...   payload: the fields of write_state, in that order
//
// A format is only ever read by an image that names it in its --version
// line ("(handover 1)"); the running server asks the new image for that line
// before it lets go, so a downgrade to an image that does not read this
// format, or a program that is no server of this kind, is refused and the
// running server serves on.
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vek_sha256.h"
#include "vek_stratum_server_internal.h"
#include "vek_wire.h"

extern char **environ;

static constexpr uint8_t kHandoverMagic[8] = {'V', 'E', 'K', 'H', 'O', 'V', 'E', 'R'};
static constexpr size_t kHandoverMagicOffset = 0;
static constexpr size_t kHandoverFormatOffset = 8;
static constexpr size_t kHandoverLengthOffset = 12;
static constexpr size_t kHandoverDigestOffset = 20;
static constexpr size_t kHandoverPayloadOffset = 52;
static_assert(kHandoverPayloadOffset == kHandoverDigestOffset + kSha256DigestSize);
static constexpr const char *kHandoverName = "vek-stratum-handover";
// The new image answers --version at once; a program that does not within
// this long is no server to hand over to.
static constexpr int64_t kImageCheckMs = 2000;
// More than any --version line.
static constexpr size_t kVersionLineMax = 256;
// A path and what went wrong with it.
static constexpr size_t kReasonSize = PATH_MAX + kVersionLineMax + 128;

// The program image's path, as it was started; an upgrade runs what is
// installed there now.
static char image_path[PATH_MAX];

void handover_note_image() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = '\0';
    // An image replaced on disk (a package upgrade) is shown as deleted.
    static constexpr char kDeleted[] = " (deleted)";
    size_t length = static_cast<size_t>(n);
    if (length > sizeof kDeleted - 1 &&
        std::strcmp(path + length - (sizeof kDeleted - 1), kDeleted) == 0) {
        path[length - (sizeof kDeleted - 1)] = '\0';
    }
    std::snprintf(image_path, sizeof image_path, "%s", path);
}

// ---- writing and reading the payload ------------------------------------------

namespace {

// A growing buffer the state is written into, field by field.
struct Writer {
    uint8_t *bytes = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    uint8_t *room(size_t size) {
        if (failed) return nullptr;
        if (length + size > capacity) {
            size_t grown = capacity == 0 ? 65536 : capacity;
            while (grown < length + size) grown *= 2;
            auto *more = static_cast<uint8_t *>(std::realloc(bytes, grown));
            if (more == nullptr) {
                failed = true;
                return nullptr;
            }
            bytes = more;
            capacity = grown;
        }
        uint8_t *at = bytes + length;
        length += size;
        return at;
    }
    void u16(uint16_t v) {
        if (uint8_t *at = room(2)) store_be16(at, v);
    }
    void u32(uint32_t v) {
        if (uint8_t *at = room(4)) store_be32(at, v);
    }
    void u64(uint64_t v) {
        if (uint8_t *at = room(8)) store_be64(at, v);
    }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void raw(const void *data, size_t size) {
        if (size == 0) return;
        if (uint8_t *at = room(size)) std::memcpy(at, data, size);
    }
    // A run of bytes of its own length.
    void blob(const void *data, size_t size) {
        u64(size);
        raw(data, size);
    }
    ~Writer() { std::free(bytes); }
};

// Reads what a Writer wrote; any read past the end fails the whole reading.
struct Reader {
    const uint8_t *bytes;
    size_t length;
    size_t at = 0;
    bool failed = false;

    const uint8_t *take(size_t size) {
        if (failed || size > length - at) {
            failed = true;
            return nullptr;
        }
        const uint8_t *p = bytes + at;
        at += size;
        return p;
    }
    uint16_t u16() {
        const uint8_t *p = take(2);
        return p != nullptr ? load_be16(p) : 0;
    }
    uint32_t u32() {
        const uint8_t *p = take(4);
        return p != nullptr ? load_be32(p) : 0;
    }
    uint64_t u64() {
        const uint8_t *p = take(8);
        return p != nullptr ? load_be64(p) : 0;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    void raw(void *out, size_t size) {
        const uint8_t *p = take(size);
        if (p != nullptr && size != 0) std::memcpy(out, p, size);
    }
    // A run of bytes of its own length, at most limit of them.
    const uint8_t *blob(size_t limit, size_t *size) {
        uint64_t n = u64();
        if (n > limit) failed = true;
        *size = failed ? 0 : static_cast<size_t>(n);
        return take(*size);
    }
};

}  // namespace

// One client, as write_client writes it and read_client reads it back.
static void write_client(Writer *w, const vek_stratum_client *c) {
    w->i64(c->fd);
    w->raw(c->buffer, sizeof c->buffer);
    w->u64(c->received);
    w->raw(c->sent_job_id, sizeof c->sent_job_id);
    w->u64(c->hashrate);
    w->raw(c->address, sizeof c->address);
    w->u32(c->registered);
    w->u32(c->job_sent);
    w->u64(c->send_fitted);
    w->u64(c->accepted_ms);
    w->u64(c->proofs_window_ms);
    w->u32(c->proofs_refused);
    w->u64(c->proofs_met_ms);
    w->u32(c->peer_address);
    w->u16(c->peer_port);
    w->u32(c->held);
    w->blob(c->kept, c->kept_length);
    w->u64(c->proof_lines_due_ms);
    for (uint32_t left : c->proof_lines_left_out) w->u32(left);
    w->u64(c->proof_lines_left_since_ms);
}

// The bytes a connection may keep behind a held SUBMIT: what one receive
// of a tick's frames brings.
static constexpr size_t kKeptMax = kFramesPerTick * kMaxInboundFrameSize;

static bool read_client(Reader *r, vek_stratum_client *c) {
    c->fd = r->i64();
    r->raw(c->buffer, sizeof c->buffer);
    c->received = r->u64();
    r->raw(c->sent_job_id, sizeof c->sent_job_id);
    c->hashrate = r->u64();
    r->raw(c->address, sizeof c->address);
    c->registered = r->u32();
    c->job_sent = r->u32();
    c->send_fitted = r->u64();
    c->accepted_ms = r->u64();
    c->proofs_window_ms = r->u64();
    c->proofs_refused = r->u32();
    c->proofs_met_ms = r->u64();
    c->peer_address = r->u32();
    c->peer_port = r->u16();
    c->held = r->u32();
    size_t kept_length = 0;
    const uint8_t *kept = r->blob(kKeptMax, &kept_length);
    if (kept != nullptr && kept_length != 0) {
        c->kept = static_cast<uint8_t *>(std::malloc(kept_length));
        if (c->kept == nullptr) return false;
        std::memcpy(c->kept, kept, kept_length);
        c->kept_length = kept_length;
    }
    c->proof_lines_due_ms = r->u64();
    for (uint32_t &left : c->proof_lines_left_out) left = r->u32();
    c->proof_lines_left_since_ms = r->u64();
    c->address[sizeof c->address - 1] = '\0';
    return !r->failed && c->fd >= 0 && c->received <= sizeof c->buffer && c->held <= VEK_HELD_BLOCK;
}

// Everything the server knows that outlives a tick, in a fixed order.
static void write_state(Writer *w, const vek_stratum_server *server) {
    w->i64(server->listen_fd);
    w->i64(server->telemetry_fd);
    w->i64(server->log_file != nullptr ? fileno(server->log_file) : -1);
    w->i64(server->transport.fd);
    w->u64(server->rpc.next_request_id);
    w->u64(server->config.count);
    for (size_t i = 0; i < server->config.count; i++) {
        const vek_chain_server &chain = server->config.servers[i];
        w->blob(chain.host, std::strlen(chain.host));
        w->u16(chain.port);
    }
    w->u64(server->chain_index);
    w->u32(server->chain_connected);
    w->u32(server->work_available);
    w->raw(server->base_id, sizeof server->base_id);
    w->raw(server->job_id, sizeof server->job_id);
    w->blob(server->template_, server->template_length);
    w->u64(server->tick_count);
    w->u64(server->poll_count);
    w->u32(server->poll_overdue);
    w->i64(server->started_at);
    w->raw(&server->replay.template_digest, sizeof server->replay.template_digest);
    w->u64(server->replay.template_length);
    w->u64(server->replay.count);
    w->u64(server->replay.next);
    for (uint64_t nonce : server->replay.nonces) w->u64(nonce);
    for (size_t i = 0; i < VEK_RETIRED_JOBS; i++) {
        w->raw(server->retired.job_ids[i], kIdSize);
        w->u64(server->retired.retired_ms[i]);
    }
    w->u64(server->retired.next);
    w->u64(server->reserve_refused);
    w->u64(server->reserve_logged_ms);
    w->u32(server->reserve_peer_address);
    w->u16(server->reserve_peer_port);
    w->u64(server->log_reopen_failures);
    w->u32(server->log_file_failing);
    w->u32(server->log_file_partial);
    w->u64(server->log_file_lost);
    w->u64(server->log_file_warned_ms);
    w->u64(log_stdout_dropped());
    // The connection the next tick's reading begins at, by its place.
    uint64_t from = UINT64_MAX;
    uint64_t place = 0;
    for (const vek_stratum_client *c = server->clients; c != nullptr; c = c->next, place++) {
        if (c == server->service_from) from = place;
    }
    w->u64(from);
    w->u64(server->client_count);
    for (const vek_stratum_client *c = server->clients; c != nullptr; c = c->next) {
        write_client(w, c);
    }
}

// Fills a fresh record from the payload. False when the payload does not
// read whole; what was taken so far is then released by the caller's close.
static bool read_state(Reader *r, vek_stratum_server *server, uint64_t *stdout_dropped) {
    server->listen_fd = r->i64();
    server->telemetry_fd = r->i64();
    int64_t log_fd = r->i64();
    int64_t transport_fd = r->i64();
    uint64_t next_request_id = r->u64();
    uint64_t count = r->u64();
    if (r->failed || count == 0 || count > r->length) return false;
    server->config.servers =
        static_cast<vek_chain_server *>(std::calloc(count, sizeof(vek_chain_server)));
    if (server->config.servers == nullptr) return false;
    server->config.count = count;
    for (size_t i = 0; i < count; i++) {
        size_t length = 0;
        const uint8_t *host = r->blob(PATH_MAX, &length);
        if (host == nullptr || length == 0) return false;
        server->config.servers[i].host = static_cast<char *>(std::malloc(length + 1));
        if (server->config.servers[i].host == nullptr) return false;
        std::memcpy(server->config.servers[i].host, host, length);
        server->config.servers[i].host[length] = '\0';
        server->config.servers[i].port = r->u16();
    }
    server->chain_index = r->u64();
    if (server->chain_index >= count) return false;
    const vek_chain_server &chain = server->config.servers[server->chain_index];
    vek_rpc_linux_init(&server->transport, chain.host, chain.port);
    vek_rpc_client_init(&server->rpc, &server->transport, vek_rpc_linux_exchange);
    server->transport.fd = static_cast<int>(transport_fd);
    server->rpc.next_request_id = next_request_id;
    server->chain_connected = r->u32();
    server->work_available = r->u32();
    r->raw(server->base_id, sizeof server->base_id);
    r->raw(server->job_id, sizeof server->job_id);
    size_t template_length = 0;
    const uint8_t *tmpl = r->blob(sizeof server->template_, &template_length);
    if (tmpl != nullptr && template_length != 0)
        std::memcpy(server->template_, tmpl, template_length);
    server->template_length = template_length;
    server->tick_count = r->u64();
    server->poll_count = r->u64();
    server->poll_overdue = r->u32();
    server->started_at = r->i64();
    r->raw(&server->replay.template_digest, sizeof server->replay.template_digest);
    server->replay.template_length = r->u64();
    server->replay.count = r->u64();
    server->replay.next = r->u64();
    for (uint64_t &nonce : server->replay.nonces) nonce = r->u64();
    if (server->replay.count > VEK_REPLAY_CAPACITY || server->replay.next >= VEK_REPLAY_CAPACITY) {
        return false;
    }
    for (size_t i = 0; i < VEK_RETIRED_JOBS; i++) {
        r->raw(server->retired.job_ids[i], kIdSize);
        server->retired.retired_ms[i] = r->u64();
    }
    server->retired.next = r->u64() % VEK_RETIRED_JOBS;
    server->reserve_refused = r->u64();
    server->reserve_logged_ms = r->u64();
    server->reserve_peer_address = r->u32();
    server->reserve_peer_port = r->u16();
    server->log_reopen_failures = r->u64();
    server->log_file_failing = r->u32();
    server->log_file_partial = r->u32();
    server->log_file_lost = r->u64();
    server->log_file_warned_ms = r->u64();
    *stdout_dropped = r->u64();
    uint64_t from = r->u64();
    uint64_t clients = r->u64();
    if (r->failed || log_fd < 0) return false;
    server->log_file = fdopen(static_cast<int>(log_fd), "a");
    if (server->log_file == nullptr) return false;
    std::setvbuf(server->log_file, nullptr, _IONBF, 0);

    vek_stratum_client *last = nullptr;
    for (uint64_t i = 0; i < clients; i++) {
        auto *c = static_cast<vek_stratum_client *>(std::calloc(1, sizeof(vek_stratum_client)));
        if (c == nullptr) return false;
        bool whole = read_client(r, c);
        // Linked before it is judged, so that handover_forget releases it
        // either way.
        client_adopt(server, c, last);
        last = c;
        if (!whole) return false;
        if (i == from) server->service_from = c;
    }
    return r->at == r->length;
}

// ---- the new image --------------------------------------------------------------

// The descriptor the handover waits at: a sealed memfd among those this
// process inherited, starting with the magic. -1 when there is none.
static int find_handover() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int dir_fd = dirfd(dir);
    int found = -1;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || fd <= STDERR_FILENO || fd == dir_fd || fd > INT_MAX) continue;
        // Only a memfd can be sealed: anything else is left unread.
        if (fcntl(static_cast<int>(fd), F_GET_SEALS) == -1) continue;
        uint8_t magic[sizeof kHandoverMagic];
        if (pread(static_cast<int>(fd), magic, sizeof magic, 0) ==
                static_cast<ssize_t>(sizeof magic) &&
            std::memcmp(magic, kHandoverMagic, sizeof magic) == 0) {
            found = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    return found;
}

// Lets every descriptor the handover names pass to the next image, or
// (inheritable false) makes each close-on-exec again, as the server keeps
// all of its own.
static void descriptors_inheritable(vek_stratum_server *server, bool inheritable) {
    auto mark = [inheritable](int64_t fd) {
        if (fd < 0) return;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags == -1) return;
        flags = inheritable ? flags & ~FD_CLOEXEC : flags | FD_CLOEXEC;
        (void)fcntl(static_cast<int>(fd), F_SETFD, flags);
    };
    mark(server->listen_fd);
    mark(server->telemetry_fd);
    if (server->log_file != nullptr) mark(fileno(server->log_file));
    mark(server->transport.fd);
    for (const vek_stratum_client *c = server->clients; c != nullptr; c = c->next) mark(c->fd);
}

HandoverStart handover_take_over(vek_stratum_server *server, char *reason, size_t size) {
    int fd = find_handover();
    if (fd == -1) return HandoverStart::kNone;
    struct stat st = {};
    uint8_t *bytes = nullptr;
    HandoverStart outcome = HandoverStart::kUnreadable;
    uint64_t stdout_dropped = 0;
    size_t length = 0;
    if (fstat(fd, &st) == -1 || st.st_size < static_cast<off_t>(kHandoverPayloadOffset)) {
        std::snprintf(reason, size, "too short");
    } else {
        length = static_cast<size_t>(st.st_size);
        bytes = static_cast<uint8_t *>(std::malloc(length));
    }
    if (bytes != nullptr && pread(fd, bytes, length, 0) != static_cast<ssize_t>(length)) {
        std::snprintf(reason, size, "cannot be read: errno=%d", errno);
    } else if (bytes != nullptr) {
        uint32_t format = load_be32(bytes + kHandoverFormatOffset);
        uint64_t payload = load_be64(bytes + kHandoverLengthOffset);
        uint8_t digest[kSha256DigestSize];
        if (format != kHandoverFormat) {
            std::snprintf(reason, size, "format %u, this program reads %u", format,
                          kHandoverFormat);
        } else if (payload != length - kHandoverPayloadOffset) {
            std::snprintf(reason, size, "its length does not add up");
        } else {
            sha256_digest(bytes + kHandoverPayloadOffset, payload, digest);
            Reader r{bytes + kHandoverPayloadOffset, payload};
            if (std::memcmp(digest, bytes + kHandoverDigestOffset, sizeof digest) != 0) {
                std::snprintf(reason, size, "its digest does not match");
            } else if (!read_state(&r, server, &stdout_dropped)) {
                std::snprintf(reason, size, "its state does not read whole");
            } else {
                outcome = HandoverStart::kTakenOver;
            }
        }
    }
    std::free(bytes);
    close(fd);
    if (outcome == HandoverStart::kTakenOver) {
        descriptors_inheritable(server, false);
        log_stdout_dropped_add(stdout_dropped);
    }
    return outcome;
}

void handover_forget(vek_stratum_server *server) {
    vek_stratum_client *c = server->clients;
    while (c != nullptr) {
        vek_stratum_client *next = c->next;
        std::free(c->kept);
        std::free(c);
        c = next;
    }
    if (server->log_file != nullptr) std::fclose(server->log_file);
    vek_chain_config_close(&server->config);
    vek_stratum_server_init(server);
}

void handover_close_inherited() {
    // Nothing of the server's own is open yet: everything above standard
    // error came from the replaced image.
    (void)close_range(STDERR_FILENO + 1, ~0U, 0);
}

// ---- the running image ----------------------------------------------------------

// Runs the image at path with --version and reads its line: true when it
// names kHandoverFormat among the formats it takes over from. Otherwise
// reason says why.
static bool image_takes_over(const char *path, char *reason, size_t size) {
    if (access(path, X_OK) == -1) {
        std::snprintf(reason, size, "%s cannot be run: %s", path, std::strerror(errno));
        return false;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) == -1) {
        std::snprintf(reason, size, "no pipe for %s --version: errno=%d", path, errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(path), const_cast<char *>("--version"), nullptr};
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        std::snprintf(reason, size, "%s cannot be run: %s", path, std::strerror(spawned));
        return false;
    }
    char line[kVersionLineMax] = "";
    size_t have = 0;
    int64_t deadline = socket_now_ms() + kImageCheckMs;
    while (have < sizeof line - 1) {
        if (!socket_wait(out[0], POLLIN, deadline)) break;
        ssize_t n = read(out[0], line + have, sizeof line - 1 - have);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    line[have] = '\0';
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (socket_now_ms() >= deadline) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
            break;
        }
        struct timespec pause = {0, 10000000};
        nanosleep(&pause, nullptr);
    }
    if (char *end = std::strchr(line, '\n')) *end = '\0';
    // "vek-stratum VERSION (handover N[ M ...])"
    const char *formats = std::strstr(line, " (handover ");
    bool takes = false;
    if (std::strncmp(line, "vek-stratum ", 12) == 0 && formats != nullptr) {
        for (const char *p = formats + 11; *p >= '0' && *p <= '9';) {
            char *end = nullptr;
            unsigned long format = std::strtoul(p, &end, 10);
            if (format == kHandoverFormat) takes = true;
            p = *end == ' ' ? end + 1 : end;
        }
    }
    if (!takes) {
        std::snprintf(reason, size, "%s does not take over handover format %u (it says \"%s\")",
                      path, kHandoverFormat, line);
    }
    return takes;
}

// Writes the handover into a sealed memfd; -1 (reason says why) on failure.
static int write_handover(const vek_stratum_server *server, char *reason, size_t size) {
    Writer w;
    w.raw(kHandoverMagic, sizeof kHandoverMagic);
    w.u32(kHandoverFormat);
    w.u64(0);
    w.raw(std::array<uint8_t, kSha256DigestSize>{}.data(), kSha256DigestSize);
    write_state(&w, server);
    if (w.failed) {
        std::snprintf(reason, size, "no memory for the handover");
        return -1;
    }
    size_t payload = w.length - kHandoverPayloadOffset;
    store_be64(w.bytes + kHandoverLengthOffset, payload);
    sha256_digest(w.bytes + kHandoverPayloadOffset, payload, w.bytes + kHandoverDigestOffset);
    int fd = memfd_create(kHandoverName, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd == -1) {
        std::snprintf(reason, size, "no memfd for the handover: errno=%d", errno);
        return -1;
    }
    size_t done = 0;
    while (done < w.length) {
        ssize_t n = write(fd, w.bytes + done, w.length - done);
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != w.length ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == -1) {
        std::snprintf(reason, size, "the handover cannot be written: errno=%d", errno);
        close(fd);
        return -1;
    }
    return fd;
}

// The signals that must not strike while no handler is in place: the new
// image unblocks them once its own are installed.
static void block_stops(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, sig);
    (void)sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void handover_unblock_signals() {
    block_stops(false);
}

void upgrade_in_place(vek_stratum_server *server) {
    char reason[kReasonSize] = "";
    if (image_path[0] == '\0') {
        log_line(server, kLineUpgradeRefused, "the program's own path is unknown");
        return;
    }
    if (!image_takes_over(image_path, reason, sizeof reason)) {
        log_line(server, kLineUpgradeRefused, reason);
        return;
    }
    int fd = write_handover(server, reason, sizeof reason);
    if (fd == -1) {
        log_line(server, kLineUpgradeRefused, reason);
        return;
    }
    log_line(server, kLineUpgradeHandingOver, static_cast<size_t>(server->client_count),
             image_path);
    block_stops(true);
    descriptors_inheritable(server, true);
    int memfd_flags = fcntl(fd, F_GETFD);
    (void)fcntl(fd, F_SETFD, memfd_flags & ~FD_CLOEXEC);
    char *argv[] = {const_cast<char *>("vek-stratum"), nullptr};
    execve(image_path, argv, environ);
    // Still here: nothing was let go.
    int error = errno;
    close(fd);
    descriptors_inheritable(server, false);
    block_stops(false);
    std::snprintf(reason, sizeof reason, "%s cannot be run: %s", image_path, std::strerror(error));
    log_line(server, kLineUpgradeRefused, reason);
}
