// vek-miner: a reference CPU miner for the stratum server's miner protocol.
// One network thread (this one) and --threads hashing workers; SIGINT or
// SIGTERM stops it cleanly with a summary.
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
    return sigaction(SIGINT, &action, nullptr) != -1 && sigaction(SIGTERM, &action, nullptr) != -1;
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

// Connects, serves, and reconnects with back-off until a stop. The back-off
// restarts at its first step once a connection has carried a valid frame,
// so a server that accepts and drops at once is not hammered.
void mine_until_stopped(const miner_context &context) {
    int64_t backoff = kBackoffFirstMs;
    while (!g_stop.load()) {
        std::string why;
        int fd = miner_link_connect(context, &why);
        if (fd != -1) {
            miner_status_note(context.status, false, "connected to %s port %s as %s",
                              context.options->host.c_str(), context.options->port.c_str(),
                              context.options->address.c_str());
            bool heard = false;
            miner_link_end end = miner_link_serve(context, fd, &heard, &why);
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

    miner_pool pool;
    if (!start_workers(&pool, options.threads, g_wake_fd)) {
        std::fprintf(stderr, "vek-miner: cannot start %u worker threads\n", options.threads);
        return 1;
    }
    miner_stats stats;
    miner_status status;
    miner_status_init(&status, options.quiet);
    miner_context context{&options, &pool, &stats, &status, g_wake_fd, &g_stop};

    int64_t started = miner_now_ms();
    mine_until_stopped(context);
    miner_pool_stop(&pool);
    miner_status_final(&status, miner_pool_hashes(&pool), miner_now_ms() - started, stats);

    // The handler may still run until the process ends; it checks for -1.
    int fd = g_wake_fd;
    g_wake_fd = -1;
    close(fd);
    return 0;
}
