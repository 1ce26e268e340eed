// Process entry: one static server record, SIGINT/SIGTERM request a stop.
#include <csignal>
#include <cstdio>

#include "vek_stratum_server.h"

// Just over 1 MiB, so it lives in static storage rather than on a stack.
static vek_stratum_server server;
// Non-null while the signal handler may reach the record.
static vek_stratum_server *volatile active_server = nullptr;

static void signal_control(int) {
    vek_stratum_server *target = active_server;
    if (target != nullptr) vek_stratum_server_stop(target);
}

int main() {
    vek_stratum_server_init(&server);
    active_server = &server;

    // No SA_RESTART: a signal must interrupt the tick's sleep.
    struct sigaction action = {};
    action.sa_handler = signal_control;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(SIGINT, &action, nullptr) == -1 || sigaction(SIGTERM, &action, nullptr) == -1) {
        std::fputs("Unable to install signal handlers.\n", stderr);
        vek_stratum_server_close(&server);
        active_server = nullptr;
        return 1;
    }

    // Whoever reads standard output may go away; the failed write is then
    // ignored like any other and the log file still gets the line.
    std::signal(SIGPIPE, SIG_IGN);

    int stopped_in_order = vek_stratum_server_run(&server);
    vek_stratum_server_close(&server);
    active_server = nullptr;
    return stopped_in_order != 0 ? 0 : 1;
}
