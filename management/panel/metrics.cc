#include "management/panel/metrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/lib/log.h"

namespace panel {

namespace {

constexpr std::string_view kCountSQL =
    "SELECT status, COUNT(*) FROM clients GROUP BY status ORDER BY status";

}  // namespace

velto::Result<StatusCounts> RegistryCounts::Read() {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::stat(dbPath_.c_str(), &st) != 0) {
    db_.reset();
    return velto::Fail(velto::Error::FromErrno("stat " + dbPath_, errno));
  }
  if (!db_ || st.st_dev != dev_ || st.st_ino != ino_) {
    auto opened = db::Database::Open(dbPath_);
    if (!opened) return velto::Fail(opened.error());
    db_ = std::move(*opened);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    version_.reset();
  }
  auto fail = [&](velto::Error e) {
    db_.reset();  // start afresh on the next scrape
    return velto::Fail(std::move(e));
  };
  // The version is read before the count: a commit in between makes the next
  // scrape count again, never keeps a count older than its version.
  int64_t version = 0;
  {
    auto stmt = db_->Prepare("PRAGMA data_version");
    if (!stmt) return fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return fail(row.error());
    auto v = stmt->Int(0);
    if (!v) return fail(v.error());
    version = v->value_or(0);
  }
  if (version_ == version) return counts_;

  StatusCounts counts;
  auto stmt = db_->Prepare(kCountSQL);
  if (!stmt) return fail(stmt.error());
  while (true) {
    auto more = stmt->Step();
    if (!more) return fail(more.error());
    if (!*more) break;
    auto n = stmt->Int(1);
    if (!n) return fail(n.error());
    counts.emplace_back(stmt->Text(0), n->value_or(0));
  }
  counts_ = std::move(counts);
  version_ = version;
  return counts_;
}

void WriteRegistryMetrics(const velto::Result<StatusCounts>& counts, web::Exposition& out) {
  out.Family("velto_registry_up", "gauge",
             "Whether the client registry could be read for this scrape (1) or not (0).");
  out.Sample("velto_registry_up", {}, uint64_t{counts ? 1u : 0u});
  out.Family("velto_registry_clients", "gauge", "Registered clients by status.");
  if (!counts) return;
  for (const auto& [status, n] : *counts) {
    out.Sample("velto_registry_clients", {{"status", status ? *status : "none"}},
               static_cast<uint64_t>(n < 0 ? 0 : n));
  }
}

web::Handler MetricsHandler(const web::HTTPMetrics& http, std::string dbPath) {
  auto registry = std::make_shared<RegistryCounts>(std::move(dbPath));
  return [&http, registry](const web::Request&, web::Response& resp) {
    auto counts = registry->Read();
    if (!counts) velto::Log("Metrics: could not count clients: {}", counts.error().message());
    web::Exposition out;
    http.Write(out);
    WriteRegistryMetrics(counts, out);
    resp.status = 200;
    resp.SetHeader("Content-Type", web::kMetricsContentType);
    resp.body = out.Take();
  };
}

}  // namespace panel
