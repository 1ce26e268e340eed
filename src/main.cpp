// Process entry: one static server record, SIGINT/SIGTERM request a stop,
// SIGHUP a fresh log file, SIGUSR2 an upgrade in place.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "vek_stratum_server.h"
#include "vek_stratum_server_internal.h"
#include "vek_version.h"

// Just over 1 MiB, so it lives in static storage rather than on a stack.
static vek_stratum_server server;
// Non-null while the signal handler may reach the record.
static vek_stratum_server *volatile active_server = nullptr;

static void signal_control(int) {
    vek_stratum_server *target = active_server;
    if (target != nullptr) vek_stratum_server_stop(target);
}

// SIGHUP is what operators and rotation scripts send to have a log
// reopened: the next tick opens the log path afresh. Without a handler
// it would end the server.
static void signal_reopen(int) {
    vek_stratum_server *target = active_server;
    if (target != nullptr) target->log_reopen_requested = 1;
}

// SIGUSR2, the usual signal for a binary upgrade (systemctl reload): at the
// end of the tick the server replaces its program image with the one
// installed at its path, keeping every connection.
static void signal_upgrade(int) {
    vek_stratum_server *target = active_server;
    if (target != nullptr) target->upgrade_requested = 1;
}

// The server takes no arguments; this answers `--help` (on standard output)
// and anyone who tries some other (on standard error).
static void print_usage(FILE *out) {
    std::fprintf(out,
                 "usage: vek-stratum\n"
                 "vek-stratum %s, a mining stratum server. It takes no arguments and reads no\n"
                 "environment; everything it needs is fixed:\n"
                 "  reads    %s, the chain nodes in the order they\n"
                 "           are tried (check it with vek-stratum-check-config)\n"
                 "  logs to  standard output and %s (its folder\n"
                 "           must exist)\n"
                 "  listens  on TCP %u for miners and TCP %u for telemetry (GET /status),\n"
                 "           all IPv4 addresses\n"
                 "SIGINT or SIGTERM stops it; SIGHUP reopens its log file; SIGUSR2 replaces\n"
                 "it in place with the program installed at its path, keeping every\n"
                 "connection. Exit status: 0 after an orderly stop, 1 when it could not\n"
                 "start, 2 when given other arguments. vek-stratum --version prints the\n"
                 "version and the handover formats it takes over from, vek-stratum --help\n"
                 "this text.\n",
                 VEK_STRATUM_VERSION, kConfigPath, kLogPath, static_cast<unsigned>(kMinerPort),
                 static_cast<unsigned>(kTelemetryPort));
}

int main(int argc, char **argv) {
    // Checked before anything is opened: a mistyped option must not start a
    // server on every address.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        // The handover formats this program takes over from, which an
        // upgrade in place asks for before it lets go of a running server.
        std::printf("vek-stratum %s (handover %u)\n", VEK_STRATUM_VERSION, kHandoverFormat);
        return 0;
    }
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_usage(stdout);
        return 0;
    }
    if (argc > 1) {
        print_usage(stderr);
        return 2;
    }

    vek_stratum_server_init(&server);
    active_server = &server;

    // No SA_RESTART: a signal must interrupt the tick's sleep.
    struct sigaction action = {};
    action.sa_handler = signal_control;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    struct sigaction reopen = action;
    reopen.sa_handler = signal_reopen;
    struct sigaction upgrade = action;
    upgrade.sa_handler = signal_upgrade;
    if (sigaction(SIGINT, &action, nullptr) == -1 || sigaction(SIGTERM, &action, nullptr) == -1 ||
        sigaction(SIGHUP, &reopen, nullptr) == -1 || sigaction(SIGUSR2, &upgrade, nullptr) == -1) {
        std::fputs("Unable to install signal handlers.\n", stderr);
        vek_stratum_server_close(&server);
        active_server = nullptr;
        return 1;
    }

    // Whoever reads standard output may go away; the failed write is then
    // ignored like any other and the log file still gets the line.
    std::signal(SIGPIPE, SIG_IGN);
    // An upgrade in place blocked the stop signals while no handler was in
    // place; with the handlers installed, any that came meanwhile arrive.
    handover_unblock_signals();

    int stopped_in_order = vek_stratum_server_run(&server);
    vek_stratum_server_close(&server);
    active_server = nullptr;
    return stopped_in_order != 0 ? 0 : 1;
}
