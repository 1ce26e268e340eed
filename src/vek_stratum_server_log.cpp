// The log: one timestamped line per event on standard output and in the log
// file, each written whole with one system call, so the log is current even
// at an abrupt end. The file follows its path: rotation renames or removes
// it, SIGHUP asks for it, and the next tick opens the path afresh.
//
// Neither stream may stop the server. Standard output never blocks: a line
// it cannot take at once is dropped there (the file has it) and the drops
// are reported once it takes lines again. A line the file cannot take is
// lost from it, said once on standard output and standard error, and
// counted when writes work again; a line cut short ends there, and the next
// starts on a line of its own. Only a regular file is ever opened as the
// log, and opening cannot wait.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "vek_stratum_server_internal.h"

// Every line the server writes fits; a longer one is formatted on the heap.
static constexpr size_t kLineSize = 512;
// A message formatted beforehand, written as it is.
static constexpr const char *kPreformatted = "%.*s";
// The warning that the log file takes no lines comes at most this often.
static constexpr uint64_t kLogWarnMs = 60000;

// ---- one stream -------------------------------------------------------------

// A stream the lines go to. partial: the stream ends inside a line.
struct LogSink {
    int fd;
    bool socket;   // sent with MSG_DONTWAIT: never waits
    bool partial;  // the last line went out cut short
};

// Writes the line whole, after a line feed that ends a line cut short
// before. True when all of it went out. A stream that takes part of it
// ends inside a line (partial), and *cut holds how much of the line it
// took; errno tells why it stopped.
static bool sink_write(LogSink *sink, const char *line, size_t length, size_t *cut) {
    static const char kEndOfCutLine = '\n';
    size_t lead = sink->partial ? 1 : 0;
    iovec pieces[2] = {{const_cast<char *>(&kEndOfCutLine), lead},
                       {const_cast<char *>(line), length}};
    size_t done = 0;
    size_t total = lead + length;
    while (done < total) {
        iovec left[2];
        int count = 0;
        size_t skip = done;
        for (const iovec &piece : pieces) {
            if (skip >= piece.iov_len) {
                skip -= piece.iov_len;
                continue;
            }
            left[count++] = {static_cast<char *>(piece.iov_base) + skip, piece.iov_len - skip};
            skip = 0;
        }
        ssize_t n;
        if (sink->socket) {
            msghdr message{};
            message.msg_iov = left;
            message.msg_iovlen = static_cast<size_t>(count);
            n = sendmsg(sink->fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            n = writev(sink->fd, left, count);
        }
        if (n == -1 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The line cut short before is ended once the lead went out; this line
    // is cut short when some but not all of it did.
    if (done >= lead) sink->partial = done > lead && done < total;
    *cut = sink->partial ? done - lead : 0;
    return done == total;
}

// ---- standard output ----------------------------------------------------------

// Standard output as the log writes it: a descriptor of its own that never
// blocks, so that a reader that stops (a full pipe, a paused terminal) can
// never stop the tick. Made once, by log_prepare_stdout.
static LogSink stdout_sink = {STDOUT_FILENO, false, false};
// Lines standard output could not take at once since it last took one.
static uint64_t stdout_dropped = 0;

void log_prepare_stdout() {
    struct stat st = {};
    if (fstat(STDOUT_FILENO, &st) == -1) return;
    if (S_ISSOCK(st.st_mode)) {
        stdout_sink.socket = true;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) return;
    // A pipe or terminal opened afresh is an open file of its own, so making
    // it non-blocking leaves the one the server shares with its parent
    // (a shell, a terminal) as it was.
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd != -1) stdout_sink.fd = fd;
}

uint64_t log_stdout_dropped() {
    return stdout_dropped;
}

void log_stdout_dropped_add(uint64_t lines) {
    stdout_dropped += lines;
}

// Whether standard output can take a line now, when it could not be made
// non-blocking: a pipe or terminal that reports room takes a line of a few
// hundred bytes at once.
static bool stdout_ready() {
    if (stdout_sink.fd != STDOUT_FILENO || stdout_sink.socket) return true;
    pollfd p = {STDOUT_FILENO, POLLOUT, 0};
    for (;;) {
        int n = poll(&p, 1, 0);
        if (n == -1 && errno == EINTR) continue;
        // Closed or failed: the write fails at once, and is ignored.
        return n != 0;
    }
}

// ---- the log file ---------------------------------------------------------------

static void file_write(vek_stratum_server *server, const char *line, size_t length);

// Offers the line to standard output. False when it did not take it;
// *would_block then tells a reader that is merely slow (the line is
// dropped there and counted) from one that is gone or closed.
static bool stdout_take(const char *line, size_t length, bool *would_block) {
    *would_block = false;
    if (!stdout_ready()) {
        *would_block = true;
        return false;
    }
    size_t cut = 0;
    if (sink_write(&stdout_sink, line, length, &cut)) return true;
    *would_block = errno == EAGAIN || errno == EWOULDBLOCK;
    return false;
}

static void write_both(vek_stratum_server *server, const char *line, size_t length) {
    bool would_block = false;
    bool taken = stdout_take(line, length, &would_block);
    if (would_block) stdout_dropped++;
    if (server != nullptr && server->log_file != nullptr) file_write(server, line, length);
    if (taken && stdout_dropped != 0) {
        unsigned long long dropped = stdout_dropped;
        stdout_dropped = 0;
        log_line(server, kLineStdoutDropped, dropped);
    }
}

// The log file's stream state lives in the server record; its descriptor
// is the open stream's, written unbuffered.
static void file_write(vek_stratum_server *server, const char *line, size_t length) {
    int fd = fileno(server->log_file);
    LogSink sink = {fd, false, server->log_file_partial != 0};
    size_t cut = 0;
    bool taken = sink_write(&sink, line, length, &cut);
    int error = errno;
    // A line cut short (a file system filling up) is taken back out of the
    // file, so that it holds whole lines only; where that fails, the next
    // line begins on a line of its own.
    if (sink.partial) {
        off_t end = lseek(fd, 0, SEEK_END);
        if (end != -1 && ftruncate(fd, end - static_cast<off_t>(cut)) == 0) sink.partial = false;
    }
    server->log_file_partial = sink.partial ? 1 : 0;
    if (!taken) {
        server->log_file_lost++;
        if (server->log_file_failing) return;
        server->log_file_failing = 1;
        // A file system with a few bytes left takes a short line now and
        // then between failures: the warning comes once a minute at most,
        // and the lines lost meanwhile are counted all the same.
        uint64_t now = static_cast<uint64_t>(socket_now_ms());
        if (server->log_file_warned_ms != 0 && now - server->log_file_warned_ms < kLogWarnMs) {
            return;
        }
        server->log_file_warned_ms = now != 0 ? now : 1;
        // Said where someone may see it while the file takes nothing: on
        // standard output, and on standard error, which a service manager
        // keeps when it discards standard output.
        char message[kLineSize];
        int n = std::snprintf(message, sizeof message, kLineLogWriteFailed, kLogPath, error);
        if (n > 0) {
            log_message(nullptr, message,
                        static_cast<size_t>(n) < sizeof message ? static_cast<size_t>(n)
                                                                : sizeof message - 1);
            std::fprintf(stderr, "vek-stratum: %s\n", message);
        }
        return;
    }
    if (!server->log_file_failing) return;
    server->log_file_failing = 0;
    unsigned long long lost = server->log_file_lost;
    server->log_file_lost = 0;
    log_line(server, kLineLogWriteResumed, lost);
    // A nearly full file system may take a short line and then refuse the
    // longer count: the lines it counted are still lost from the file, so
    // the next count says them too.
    if (server->log_file_failing) server->log_file_lost += lost;
}

// ---- lines ----------------------------------------------------------------------

// The timestamp of the current second, converted once per second: a JOB
// fan-out writes a line per miner, thousands within one second.
static void current_timestamp(char out[kLogTimestampSize]) {
    static time_t cached_second = -1;
    static char cached[kLogTimestampSize];
    time_t now = std::time(nullptr);
    if (now != cached_second) {
        log_timestamp(cached);
        cached_second = now;
    }
    std::memcpy(out, cached, kLogTimestampSize);
}

void log_message(vek_stratum_server *server, const char *message, size_t length) {
    char line[kLineSize];
    char timestamp[kLogTimestampSize];
    current_timestamp(timestamp);
    int prefix = std::snprintf(line, sizeof line, "[%s] ", timestamp);
    size_t total = static_cast<size_t>(prefix) + length + 1;
    if (prefix < 0 || total > sizeof line) {
        log_line(server, kPreformatted, static_cast<int>(length), message);
        return;
    }
    std::memcpy(line + prefix, message, length);
    line[total - 1] = '\n';
    write_both(server, line, total);
}

void log_line(vek_stratum_server *server, const char *format, ...) {
    // One timestamp for both streams, even if the second changes meanwhile.
    char timestamp[kLogTimestampSize];
    current_timestamp(timestamp);

    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // Formatted once for both streams, and written whole to each.
    char line[kLineSize];
    int prefix = std::snprintf(line, sizeof line, "[%s] ", timestamp);
    int message =
        std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    if (message < 0) {
        va_end(again);
        return;
    }
    size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(message);
    if (length + 1 < sizeof line) {
        line[length++] = '\n';
        write_both(server, line, length);
        va_end(again);
        return;
    }
    char *long_line = static_cast<char *>(std::malloc(length + 2));
    if (long_line != nullptr) {
        std::memcpy(long_line, line, static_cast<size_t>(prefix));
        std::vsnprintf(long_line + prefix, length + 2 - static_cast<size_t>(prefix), format, again);
        long_line[length++] = '\n';
        write_both(server, long_line, length);
        std::free(long_line);
    }
    va_end(again);
}

// ---- following the path -----------------------------------------------------

// A path that cannot be opened is tried on every tick, but said on the first
// failure and then once a minute (240 ticks), so a full disk or a missing
// folder does not flood standard output or the journal.
static constexpr uint64_t kReopenWarnTicks = 240;

FILE *log_open(int *error) {
    *error = 0;
    // Non-blocking, so that opening a FIFO (or a device) put at the path
    // cannot wait for a reader; without a reader it fails at once.
    int fd =
        open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd == -1) {
        *error = errno;
        return nullptr;
    }
    // A FIFO with a reader, a socket's path or a device is no log file.
    struct stat st = {};
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        *error = S_ISREG(st.st_mode) ? errno : 0;
        close(fd);
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "a");
    if (file == nullptr) {
        *error = errno;
        close(fd);
        return nullptr;
    }
    // Lines are written to the descriptor directly; nothing is buffered.
    std::setvbuf(file, nullptr, _IONBF, 0);
    return file;
}

// True when path and the open stream name one file. A path that cannot be
// looked at (removed, say) names no file; an open stream that cannot be
// looked at is left as it is, since nothing better is known.
static bool path_names_stream(const char *path, FILE *stream) {
    struct stat open_file = {};
    if (fstat(fileno(stream), &open_file) == -1) return true;
    struct stat named = {};
    if (stat(path, &named) == -1) return false;
    return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

void log_follow_path(vek_stratum_server *server) {
    if (server == nullptr || server->log_file == nullptr) return;
    bool asked = server->log_reopen_requested != 0;
    server->log_reopen_requested = 0;
    if (!asked && path_names_stream(kLogPath, server->log_file)) return;
    int error = 0;
    FILE *fresh = log_open(&error);
    if (fresh == nullptr) {
        // Lines go on into the old file meanwhile: kept rather than lost.
        // The warning goes to standard output only: the old file is no
        // longer where anyone looks for the log.
        if (server->log_reopen_failures % kReopenWarnTicks == 0) {
            if (error == 0) {
                log_line(nullptr, kLineLogPathNotFile, kLogPath);
            } else {
                log_line(nullptr, kLineReopenFailed, kLogPath, error);
            }
        }
        server->log_reopen_failures++;
        return;
    }
    // Every line before this one is in the old file already.
    std::fclose(server->log_file);
    server->log_file = fresh;
    server->log_file_partial = 0;
    server->log_reopen_failures = 0;
    log_line(server, kLineReopened, kLogPath);
}
