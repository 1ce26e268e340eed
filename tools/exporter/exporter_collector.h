// The Prometheus side: a collectable that asks the server for its status
// line on every scrape and turns it into metric families right then. It
// keeps no values between scrapes, so a server that stops answering leaves
// only vek_stratum_up 0 behind, never its last figures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "exporter_status.h"

struct exporter_target {
    std::string host;     // the server's address or name
    std::uint16_t port;   // its telemetry port
    unsigned timeout_ms;  // for one GET /status, connect to last byte
};

// The families for one scrape: status is the parsed line, or nullptr when the
// server could not be asked or did not answer a running status line.
// scrape_seconds is how long asking took.
[[nodiscard]] std::vector<prometheus::MetricFamily> exporter_families(const exporter_status *status,
                                                                      double scrape_seconds);

class exporter_collector : public prometheus::Collectable {
   public:
    explicit exporter_collector(exporter_target target) : target_(std::move(target)) {}
    std::vector<prometheus::MetricFamily> Collect() const override;

   private:
    exporter_target target_;
};
