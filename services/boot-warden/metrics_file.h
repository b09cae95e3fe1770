// The responder's counters as a node-exporter textfile-collector file: the
// numbers of the statistics report plus the replies by client architecture,
// in the Prometheus text format.
#pragma once

#include <chrono>
#include <string>

#include "common/lib/error.h"
#include "services/boot-warden/stats.h"

namespace bootwarden {

// The exposition of `stats` with uptime and the last request measured at
// `now`. Pure: the same input gives the same text.
std::string MetricsText(const ServerStatsSnapshot& stats, const TimePoint& now);

// Replaces the file at `path` with MetricsText(stats, now); a reader sees
// the old or the new file whole.
velto::Status WriteMetricsFile(const std::string& path, const ServerStatsSnapshot& stats,
                               const TimePoint& now);

}  // namespace bootwarden
