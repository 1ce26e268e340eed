// vek-miner: a reference CPU miner for the stratum server's miner protocol.
// One network thread (this one) and --threads hashing workers; SIGINT or
// SIGTERM stops it cleanly with a summary. With --tls a pool that cannot be
// verified stops it with one error line and status 1.
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "miner_bench.h"
#include "miner_link.h"
#include "miner_options.h"
#include "miner_pool.h"
#include "miner_status.h"
#include "miner_tls.h"

namespace {

constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffLimitMs = 30000;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
int g_wake_fd = -1;  // the handler's way to interrupt the network thread's poll

extern "C" void on_stop_signal(int) {
    int saved = errno;
    g_stop.store(true);
    if (g_wake_fd != -1) {
        uint64_t one = 1;
        ssize_t written = write(g_wake_fd, &one, sizeof(one));
        (void)written;
    }
    errno = saved;
}

bool install_signals() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // OpenSSL writes with write(2), which raises SIGPIPE on a connection the
    // pool reset; the miner wants the failed write instead, as the plain
    // path gets with MSG_NOSIGNAL.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGINT, &action, nullptr) != -1 &&
           sigaction(SIGTERM, &action, nullptr) != -1 && sigaction(SIGPIPE, &ignore, nullptr) != -1;
}

// Workers start with SIGINT and SIGTERM blocked so that a stop is always
// delivered to the network thread, whose poll it interrupts.
bool start_workers(miner_pool *pool, unsigned threads, int wake_fd) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    bool started = miner_pool_start(pool, threads, wake_fd);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

// With --tls, the handshake on a fresh connection. Returns false when the
// connection is not to be used: fd is then closed and -1. *untrusted is set
// when the peer failed verification, which no retry can mend.
bool secure(const miner_context &context, int *fd, miner_tls_link **tls, bool *untrusted,
            std::string *why) {
    if (context.tls == nullptr) return true;
    miner_tls_start started =
        miner_tls_handshake(context.tls, *fd, context.wake_fd, context.stop, tls, why);
    if (started == miner_tls_start::ok) return true;
    *untrusted = started == miner_tls_start::untrusted;
    if (started == miner_tls_start::stopped) why->clear();
    close(*fd);
    *fd = -1;
    return false;
}

// Connects, serves, and reconnects with back-off until a stop. The back-off
// restarts at its first step once a connection has carried a valid frame,
// so a server that accepts and drops at once is not hammered. Returns false
// when the pool failed TLS verification: the miner stops then, having sent
// nothing on that connection.
bool mine_until_stopped(const miner_context &context) {
    const miner_options &options = *context.options;
    int64_t backoff = kBackoffFirstMs;
    while (!g_stop.load()) {
        std::string why;
        miner_tls_link *tls = nullptr;
        bool untrusted = false;
        int fd = miner_link_connect(context, &why);
        if (fd != -1 && !secure(context, &fd, &tls, &untrusted, &why) && untrusted) {
            miner_status_note(context.status, true,
                              "cannot verify the pool at %s port %s as %s: %s; stopped, nothing "
                              "was sent",
                              options.host.c_str(), options.port.c_str(),
                              miner_tls_name(context.tls).c_str(), why.c_str());
            return false;
        }
        if (fd != -1) {
            std::string secured;
            if (tls != nullptr) {
                secured = ", " + miner_tls_describe(tls) + ", pool verified as " +
                          miner_tls_name(context.tls);
            }
            miner_status_note(context.status, false, "connected to %s port %s as %s%s",
                              options.host.c_str(), options.port.c_str(), options.address.c_str(),
                              secured.c_str());
            bool heard = false;
            miner_link_end end = miner_link_serve(context, fd, tls, &heard, &why);
            miner_tls_link_free(tls);
            tls = nullptr;
            close(fd);
            fd = -1;
            if (end == miner_link_end::stopped) break;
            if (heard) backoff = kBackoffFirstMs;
            miner_status_note(context.status, true, "connection %s: %s", miner_link_end_name(end),
                              why.c_str());
        } else if (!g_stop.load()) {
            miner_status_note(context.status, true, "%s", why.c_str());
        }
        if (g_stop.load()) break;
        miner_status_note(context.status, true, "reconnecting in %lld s",
                          static_cast<long long>(backoff / 1000));
        miner_link_wait(context, backoff);
        backoff = backoff * 2 > kBackoffLimitMs ? kBackoffLimitMs : backoff * 2;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    miner_options options;
    std::string error;
    if (!miner_options_parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "vek-miner: %s\n%s", error.c_str(), kMinerUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(kMinerUsage, stdout);
        return 0;
    }

    g_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (g_wake_fd == -1) {
        std::perror("vek-miner: eventfd");
        return 1;
    }
    if (!install_signals()) {
        std::perror("vek-miner: sigaction");
        return 1;
    }
    if (options.bench_seconds != 0) {
        int status = miner_bench_run(options, &g_stop);
        close(g_wake_fd);
        g_wake_fd = -1;
        return status;
    }

    // Before any worker or connection: a trust store that cannot be read
    // is a mistake on the command line, reported once.
    miner_tls_context *tls = nullptr;
    if (options.tls) {
        tls = miner_tls_context_new(options, &error);
        if (tls == nullptr) {
            std::fprintf(stderr, "vek-miner: %s\n", error.c_str());
            close(g_wake_fd);
            g_wake_fd = -1;
            return 1;
        }
    }

    miner_pool pool;
    if (!start_workers(&pool, options.threads, g_wake_fd)) {
        miner_tls_context_free(tls);
        std::fprintf(stderr, "vek-miner: cannot start %u worker threads\n", options.threads);
        return 1;
    }
    miner_stats stats;
    miner_status status;
    miner_status_init(&status, options.quiet);
    miner_context context{&options, &pool, &stats, &status, g_wake_fd, &g_stop, tls};

    int64_t started = miner_now_ms();
    bool verified = mine_until_stopped(context);
    miner_pool_stop(&pool);
    miner_tls_context_free(tls);
    tls = nullptr;
    // A refused pool ends with its one error line: no summary of work that
    // never started.
    if (verified) {
        miner_status_final(&status, miner_pool_hashes(&pool), miner_now_ms() - started, stats);
    }

    // The handler may still run until the process ends; it checks for -1.
    int fd = g_wake_fd;
    g_wake_fd = -1;
    close(fd);
    return verified ? 0 : 1;
}
