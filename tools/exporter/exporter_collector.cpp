/*
 * Turns one scrape into Prometheus gauges: the server is asked over HTTP, its answer is checked in
 * stages, and the result is mapped to metric families. Control runs from Collect through fetching,
 * HTTP parsing and status parsing; the first stage that fails leaves a reason for stderr and no
 * status. The mapping step sees only a status pointer, where null means down.
 */
#include "exporter_collector.h"

#include <chrono>
#include <cstdio>
#include <optional>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily gauge(const char *name, const char *help, double value) {
    ClientMetric metric;
    metric.gauge.value = value;
    return MetricFamily{name, help, MetricType::Gauge, {metric}};
}

}  // namespace

std::vector<MetricFamily> exporter_families(const exporter_status *status, double scrape_seconds) {
    std::vector<MetricFamily> families;
    families.push_back(
        gauge("vek_stratum_up",
              "1 when the server answered GET /status with a running status line, else 0.",
              status != nullptr ? 1 : 0));
    families.push_back(gauge("vek_stratum_status_scrape_duration_seconds",
                             "Time taken to ask the server for its status line.", scrape_seconds));
    // The gauges below need a parsed status, so a down server yields just the two families above;
    // the others are absent rather than zero.
    if (status == nullptr) return families;

    families.push_back(gauge("vek_stratum_chain_connected",
                             "1 while the selected chain node answers, else 0.",
                             status->chain_connected ? 1 : 0));
    families.push_back(
        gauge("vek_stratum_work_available",
              "1 while the server holds work from the chain node to hand out, else 0.",
              status->work_available ? 1 : 0));
    families.push_back(gauge("vek_stratum_miners", "Miner connections open, registered or not.",
                             static_cast<double>(status->miners)));
    families.push_back(gauge("vek_stratum_hashrate_hashes_per_second",
                             "Hash rate reported by the connected miners, summed.",
                             static_cast<double>(status->hashrate)));
    families.push_back(gauge("vek_stratum_uptime_seconds", "Seconds since the server started.",
                             static_cast<double>(status->uptime_seconds)));

    // The texts travel as labels because a gauge value is a number. A new job changes the label
    // set, which Prometheus stores as a new time series.
    ClientMetric info;
    info.gauge.value = 1;
    info.label = {{"chain_host", status->chain_host},
                  {"chain_port", std::to_string(status->chain_port)},
                  {"job_id", status->job_id},
                  {"base_id", status->base_id},
                  {"target", status->target}};
    families.push_back(
        MetricFamily{"vek_stratum_info",
                     "The selected chain node and the current job, base and chain target "
                     "(all zero without work) as labels; always 1.",
                     MetricType::Gauge,
                     {info}});
    return families;
}

std::vector<MetricFamily> exporter_collector::Collect() const {
    // steady_clock never runs backwards, so a change of the system time cannot distort the
    // duration.
    auto started = std::chrono::steady_clock::now();
    std::string error;
    std::optional<exporter_status> status;
    std::optional<std::string> answer =
        exporter_fetch(target_.host, target_.port, target_.timeout_ms, &error);
    if (answer) {
        std::optional<exporter_http_answer> http = exporter_parse_http(*answer);
        if (!http) {
            error = "not an HTTP answer";
        } else if (http->code != 200) {
            error = "HTTP status " + std::to_string(http->code);
        } else if (!(status = exporter_parse_status(http->body))) {
            error = "not a status line";
        } else if (status->status != "running") {
            error = "status \"" + status->status + "\"";
            // The line parsed well but the server is not running; dropping it makes the families
            // report up as 0 instead of publishing its figures.
            status.reset();
        }
    }
    if (!status) {
        std::fprintf(stderr, "vek-stratum-exporter: %s port %u: %s\n", target_.host.c_str(),
                     static_cast<unsigned>(target_.port), error.c_str());
    }
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The pointer refers to the local status, which lives until the call is done; the families
    // hold their own copies of its texts.
    return exporter_families(status ? &*status : nullptr, seconds);
}
