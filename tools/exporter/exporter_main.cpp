// vek-stratum-exporter: serves the status line of one vek-stratum server as
// Prometheus metrics. Every scrape of /metrics asks the server afresh.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <prometheus/exposer.h>

#include "exporter_collector.h"
#include "vek_timing.h"
#include "vek_version.h"

namespace {

// 9476: in the exporters' range (9100 and up) of the Prometheus default port
// allocations, and ending like the server's telemetry port 18476.
constexpr const char *kDefaultListen = "0.0.0.0:9476";
constexpr const char *kDefaultServer = "127.0.0.1";
constexpr unsigned kDefaultPort = 18476;
// The server answers one status request per tick, and a tick that waits on
// a slow chain node lasts up to the tick's bound: a second more than that
// tells a server whose chain node is slow from one that is stuck. Prometheus
// must then give the scrape a little longer than its default 10 s.
constexpr unsigned kDefaultTimeoutMs = (VEK_TICK_BOUND_SECONDS + 1) * 1000;
constexpr unsigned kMinTimeoutMs = 10;
constexpr unsigned kMaxTimeoutMs = 60000;
// One scrape is one status request; two workers serve Prometheus and a
// person with curl at once.
constexpr std::size_t kHttpThreads = 2;

const char kUsage[] =
    "usage: vek-stratum-exporter [options]\n"
    "Serves the status line of one vek-stratum server as Prometheus metrics on\n"
    "/metrics; every scrape asks the server's GET /status afresh.\n"
    "\n"
    "  --server ADDR       the server's address or host name (default 127.0.0.1)\n"
    "  --port N            its telemetry port (default 18476)\n"
    "  --listen ADDR:PORT  where to serve /metrics (default 0.0.0.0:9476)\n"
    "  --timeout-ms MS     time for one status request, connect to last byte\n"
    "                      (default %u, 10 to 60000)\n"
    "  --help              this text\n"
    "  --version           the version\n"
    "\n"
    "Metrics: vek_stratum_up (1 when the server answered a running status line),\n"
    "vek_stratum_chain_connected, vek_stratum_work_available, vek_stratum_miners,\n"
    "vek_stratum_hashrate_hashes_per_second, vek_stratum_uptime_seconds,\n"
    "vek_stratum_info{chain_host,chain_port,job_id,base_id,target} and\n"
    "vek_stratum_status_scrape_duration_seconds. While the server does not answer\n"
    "only vek_stratum_up 0 and the scrape duration are served.\n"
    "\n"
    "SIGINT or SIGTERM stops it (exit status 0). Exit status 2: bad options;\n"
    "1: could not listen.\n";

struct options {
    std::string server = kDefaultServer;
    unsigned port = kDefaultPort;
    std::string listen = kDefaultListen;
    unsigned timeout_ms = kDefaultTimeoutMs;
};

bool parse_unsigned(const char *text, unsigned low, unsigned high, unsigned *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

// 0: run; 1: printed help or version; 2: bad options (reason printed).
int parse_options(int argc, char **argv, options *o) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(kUsage, kDefaultTimeoutMs);
            return 1;
        }
        if (arg == "--version") {
            std::printf("vek-stratum-exporter %s\n", VEK_STRATUM_VERSION);
            return 1;
        }
        std::string value;
        std::size_t equals = arg.find('=');
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg.resize(equals);
        } else if (arg.rfind("--", 0) == 0 && i + 1 < argc) {
            value = argv[++i];
        } else {
            std::fprintf(stderr,
                         "vek-stratum-exporter: %s: unknown option or missing value (try --help)\n",
                         arg.c_str());
            return 2;
        }
        bool ok = true;
        if (arg == "--server") {
            o->server = value;
            ok = !value.empty();
        } else if (arg == "--port") {
            ok = parse_unsigned(value.c_str(), 1, 65535, &o->port);
        } else if (arg == "--listen") {
            o->listen = value;
            ok = value.find(':') != std::string::npos;
        } else if (arg == "--timeout-ms") {
            ok = parse_unsigned(value.c_str(), kMinTimeoutMs, kMaxTimeoutMs, &o->timeout_ms);
        } else {
            std::fprintf(stderr, "vek-stratum-exporter: unknown option %s (try --help)\n",
                         arg.c_str());
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "vek-stratum-exporter: %s %s: bad value (try --help)\n",
                         arg.c_str(), value.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    int parsed = parse_options(argc, argv, &o);
    if (parsed != 0) return parsed == 1 ? 0 : 2;

    // Blocked before the HTTP threads start, so they inherit the mask and
    // the signals wait for sigwait below.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        prometheus::Exposer exposer(o.listen, kHttpThreads);
        auto collector = std::make_shared<exporter_collector>(
            exporter_target{o.server, static_cast<std::uint16_t>(o.port), o.timeout_ms});
        exposer.RegisterCollectable(collector);
        std::printf(
            "vek-stratum-exporter %s: serving /metrics on %s for the server at %s port %u.\n",
            VEK_STRATUM_VERSION, o.listen.c_str(), o.server.c_str(), o.port);
        std::fflush(stdout);
        int sig = 0;
        while (sigwait(&stop_signals, &sig) != 0) {
        }
        std::printf("vek-stratum-exporter: signal %d received; stopping.\n", sig);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vek-stratum-exporter: cannot serve on %s: %s\n", o.listen.c_str(),
                     e.what());
        return 1;
    }
    return 0;
}
