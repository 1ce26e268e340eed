// Server lifecycle: init, startup, the 250 ms tick, stop and close.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>

#include "vek_stratum_server_internal.h"
#include "vek_version.h"

void vek_stratum_server_init(vek_stratum_server *server) {
    if (server == nullptr) return;
    std::memset(server, 0, sizeof *server);
    server->listen_fd = -1;
    server->telemetry_fd = -1;
    server->ready_fd = -1;
    // Nothing is ever closed that the record did not open.
    vek_rpc_linux_init(&server->transport, nullptr, 0);
    server->running = 1;
    server->started_at = static_cast<int64_t>(std::time(nullptr));
}

static void log_startup_failed(vek_stratum_server *server) {
    log_line(server, kLineStartupFailed);
}

// Opens the miner listener, logging the failed step in its own words.
static int open_miner_listener(vek_stratum_server *server) {
    ListenStep step = ListenStep::kSocket;
    int error = 0;
    int64_t fd = open_listener(kMinerPort, &step, &error);
    if (fd == -1) {
        switch (step) {
            case ListenStep::kSocket:
                log_line(server, kLineListenerSocketFailed, error);
                break;
            case ListenStep::kReuse:
                log_line(server, kLineListenerReuseFailed, error);
                break;
            case ListenStep::kBind:
                log_line(server, kLineBindFailed, kMinerPort, error);
                break;
            case ListenStep::kListen:
                log_line(server, kLineListenFailed, error);
                break;
            case ListenStep::kNonblocking:
                log_line(server, kLineListenerNonblockingFailed, error);
                break;
        }
        return 0;
    }
    server->listen_fd = fd;
    log_line(server, kLineListenReady, kMinerPort);
    return 1;
}

static int open_telemetry_listener(vek_stratum_server *server) {
    ListenStep step = ListenStep::kSocket;
    int error = 0;
    int64_t fd = open_listener(kTelemetryPort, &step, &error);
    if (fd == -1) {
        log_line(server, kLineTelemetryListenerFailed, kTelemetryPort);
        return 0;
    }
    server->telemetry_fd = fd;
    log_line(server, kLineTelemetryReady, kTelemetryPort);
    return 1;
}

// Every miner costs a descriptor, and a common default soft limit of 1024
// would stop accepting them (and telemetry) long before the host's limit.
// The hard limit is the most an unprivileged process may take; past it an
// accept fails with EMFILE and the connection waits in the listener's queue.
static void raise_descriptor_limit() {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == -1 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// The rest of a start that takes over from a replaced image: the record
// holds everything, the descriptors are the ones it had.
static int take_over(vek_stratum_server *server) {
    open_ready_set(server);
    watch_clients(server);
    server->base_descriptors = count_open_descriptors() - server->client_count;
    log_line(server, kLineUpgradeTakenOver, VEK_STRATUM_VERSION,
             static_cast<size_t>(server->client_count));
    return 1;
}

static int start(vek_stratum_server *server) {
    raise_descriptor_limit();
    handover_note_image();
    // Before anything is opened: a handover is found among the descriptors
    // this process inherited.
    char unreadable[256] = "";
    HandoverStart handover = handover_take_over(server, unreadable, sizeof unreadable);
    if (handover == HandoverStart::kUnreadable) {
        handover_forget(server);
        handover_close_inherited();
    }
    log_prepare_stdout();
    if (handover == HandoverStart::kTakenOver) return take_over(server);
    int error = 0;
    server->log_file = log_open(&error);
    if (server->log_file == nullptr) {
        std::fprintf(stderr, "Unable to open local log: %s\n", kLogPath);
        return 0;
    }
    if (handover == HandoverStart::kUnreadable) {
        // The miners of the replaced image are gone with it: an ordinary
        // start follows, and the supervisor has nothing to do.
        log_line(server, kLineHandoverUnreadable, unreadable);
    }
    log_line(server, kLineStart);
    log_line(server, kLineLogFile, kLogPath);
    log_line(server, kLineConfigPath, kConfigPath);

    if (!vek_chain_config_load(&server->config, kConfigPath)) {
        log_line(server, kLineConfigUnloadable, kConfigPath);
        log_startup_failed(server);
        return 0;
    }
    if (server->config.count == 0) {
        log_line(server, kLineConfigEmpty);
        log_startup_failed(server);
        return 0;
    }
    server->chain_index = 0;
    chain_transport_select(server, 0);
    if (selected_chain_server(server) == nullptr) {
        log_line(server, kLineChainUnavailable);
        log_startup_failed(server);
        return 0;
    }
    log_line(server, kLineServersLoaded, server->config.count);

    if (!open_miner_listener(server) || !open_telemetry_listener(server)) {
        log_startup_failed(server);
        return 0;
    }
    open_ready_set(server);
    // What the server holds before any miner: the reserve is kept on top.
    server->base_descriptors = count_open_descriptors();
    return 1;
}

// Sleeps one tick. A signal cuts the sleep short; the rest is slept so the
// stop still takes effect at the end of this tick, never in the middle.
static void sleep_tick() {
    struct timespec remaining = {0, kTickNanoseconds};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

bool chain_exchange_may_start(vek_stratum_server *server, vek_stratum_client *client) {
    int64_t age = socket_now_ms() - static_cast<int64_t>(server->now_ms);
    if (server->chain_budget_waived || age < kChainBudgetMs) {
        server->last_granted = client;
        return true;
    }
    server->chain_deferred = 1;
    return false;
}

int vek_stratum_server_run(vek_stratum_server *server) {
    if (server == nullptr) return 0;
    if (!start(server)) return 0;

    // running is read afresh here and after every tick, never mid-tick.
    while (server->running != 0) {
        server->now_ms = static_cast<uint64_t>(socket_now_ms());
        log_follow_path(server);
        // A poll the last tick's chain budget put off has the first claim on
        // this tick's, so that shares coming all the time never starve it.
        bool poll_due = (server->tick_count & kPollTickMask) == 0;
        if (server->poll_overdue) {
            poll_template(server);
            poll_due = false;
        }
        accept_clients(server);
        service_clients(server);
        telemetry_service(server);
        if (poll_due) poll_template(server);
        send_pending_jobs(server);
        server->tick_count++;
        sleep_tick();
        // Between two ticks, where nothing is half done: the upgrade asked
        // for returns only when it did not happen.
        if (server->upgrade_requested && server->running != 0) {
            server->upgrade_requested = 0;
            upgrade_in_place(server);
        }
    }
    forward_held_blocks(server);
    log_line(server, kLineStopRequested);
    return 1;
}

void vek_stratum_server_stop(vek_stratum_server *server) {
    if (server != nullptr) server->running = 0;
}

void vek_stratum_server_close(vek_stratum_server *server) {
    if (server == nullptr) return;
    while (server->clients != nullptr) client_remove(server, server->clients, nullptr);
    close_fd(&server->ready_fd);
    if (server->telemetry_fd != -1) {
        close_fd(&server->telemetry_fd);
        log_line(server, kLineTelemetryClosed, kTelemetryPort);
    }
    if (server->listen_fd != -1) {
        close_fd(&server->listen_fd);
        log_line(server, kLineListenClosed, kMinerPort);
    }
    // The transport borrows a host text of the list: release it first.
    vek_rpc_linux_close(&server->transport);
    clear_work(server);
    server->chain_connected = 0;
    vek_chain_config_close(&server->config);
    log_line(server, kLineStopComplete);
    if (server->log_file != nullptr) {
        std::fclose(server->log_file);
        server->log_file = nullptr;
    }
}
