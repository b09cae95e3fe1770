// GET /metrics: the HTTP request counters and latency histogram, and the
// registry's clients counted by status, in the Prometheus text format.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/db/sqlite.h"
#include "common/lib/error.h"
#include "common/web/http.h"
#include "common/web/metrics.h"

namespace panel {

// Clients by status (NULL as nullopt), ordered by status.
using StatusCounts = std::vector<std::pair<std::optional<std::string>, int64_t>>;

// The registry's clients counted by status. Counting scans the whole table
// (about 9 ms of CPU for 10,000 clients), far more than a scrape should cost, so the
// counts are kept and counted again only when the database changed since the
// last count: one long-lived handle asks SQLite's data_version, which moves
// with every commit of any other connection or process (a few microseconds).
// Unlike the handlers, which open a handle per request, this one handle is
// kept, guarded by mu_, and opened again when the file is replaced.
class RegistryCounts {
 public:
  explicit RegistryCounts(std::string dbPath) : dbPath_(std::move(dbPath)) {}

  // The current counts, or why the registry could not be read (a missing
  // file is reported, never created).
  velto::Result<StatusCounts> Read();

 private:
  const std::string dbPath_;
  std::mutex mu_;                   // guards everything below; held while counting
  std::optional<db::Database> db_;  // open on the file identified by dev_/ino_
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::optional<int64_t> version_;  // data_version at the last count; unset: no count held
  StatusCounts counts_;
};

// Appends the registry families: velto_registry_clients{status} and
// velto_registry_up (0 with no client samples when `counts` is an error).
void WriteRegistryMetrics(const velto::Result<StatusCounts>& counts, web::Exposition& out);

// The /metrics handler (it may block: run it on the worker pool). With an
// API token set, RequireToken guards it like the API.
web::Handler MetricsHandler(const web::HTTPMetrics& http, std::string dbPath);

}  // namespace panel
