#include "management/panel/metrics.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/lib/log.h"
#include "management/panel/auth.h"

namespace panel {

namespace {

constexpr std::string_view kCountSQL =
    "SELECT status, COUNT(*) FROM clients GROUP BY status ORDER BY status";

// The API's rule for one Authorization header carrying the bearer token;
// several headers are refused as the API refuses them.
bool authorized(const web::Request& req, std::string_view token) {
  size_t fields = 0;
  std::optional<std::string_view> value;
  for (const web::HeaderField& h : req.headers) {
    if (h.name.size() != 13) continue;
    std::string lower = h.name;
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "authorization" && fields++ == 0) value = h.value;
  }
  return fields == 1 && BearerMatches(value, token);
}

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

web::Handler MetricsHandler(const web::HTTPMetrics& http, std::string dbPath, std::string token) {
  auto registry = std::make_shared<RegistryCounts>(std::move(dbPath));
  return [&http, registry, token = std::move(token)](const web::Request& req, web::Response& resp) {
    if (!token.empty() && !authorized(req, token)) {
      resp.Error(401, "unauthorized");
      resp.SetHeader("WWW-Authenticate", "Bearer");
      return;
    }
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
