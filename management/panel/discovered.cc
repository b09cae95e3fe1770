#include "management/panel/discovered.h"

#include <utility>
#include <vector>

#include "management/panel/failure.h"
#include "management/panel/globals.h"
#include "management/panel/timetext.h"

namespace panel {

velto::Result<DiscoveredRow> readDiscoveredRow(const db::Statement& stmt) {
  DiscoveredRow row;
  auto mac = stmt.Text(0);
  if (!mac) return velto::Fail("mac_address is NULL");
  row.MACAddress = std::move(*mac);
  row.LastIP = stmt.Text(1);
  auto first = stmt.Int(2);
  if (!first) return velto::Fail(velto::Error::Wrap("first_seen_at", first.error()));
  row.FirstSeenAt = *first;
  auto last = stmt.Int(3);
  if (!last) return velto::Fail(velto::Error::Wrap("last_seen_at", last.error()));
  row.LastSeenAt = *last;
  auto boots = stmt.Int(4);
  if (!boots) return velto::Fail(velto::Error::Wrap("boot_count", boots.error()));
  row.BootCount = *boots;
  return row;
}

DiscoveredResponse toDiscoveredResponse(const DiscoveredRow& row) {
  DiscoveredResponse r;
  r.MACAddress = row.MACAddress;
  if (row.LastIP && !row.LastIP->empty()) r.LastIP = row.LastIP;
  if (row.FirstSeenAt) r.FirstSeen = formatLocalTime(*row.FirstSeenAt);
  if (row.LastSeenAt) r.LastSeen = formatLocalTime(*row.LastSeenAt);
  r.BootCount = row.BootCount.value_or(0);
  return r;
}

void writeDiscoveredJSON(web::JsonWriter& w, const DiscoveredResponse& d) {
  auto optional = [&w](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.Field(key, *v);
  };
  w.BeginObject();
  w.Field("mac_address", d.MACAddress);
  optional("last_ip", d.LastIP);
  optional("first_seen", d.FirstSeen);
  optional("last_seen", d.LastSeen);
  w.Field("boot_count", d.BootCount);
  w.EndObject();
}

void listDiscovered(const web::Request& req, web::Response& res) {
  auto db = db::Database::Open(dbPath);
  if (!db) return internalError(req, res, "Failed to open database", db.error());
  std::vector<DiscoveredResponse> machines;
  auto stmt = db->Prepare(kListDiscoveredSQL);
  if (!stmt) {
    // A registry made before the director first ran has no discovered
    // table: the list is then empty, not a failure.
    auto has = db->HasTable("discovered");
    if (!has || *has) {
      return internalError(req, res, "Failed to query discovered machines", stmt.error());
    }
  }
  // As in the client list: a failing step ends the list with the rows read
  // so far, and unreadable rows are left out.
  while (stmt) {
    auto more = stmt->Step();
    if (!more || !*more) break;
    auto row = readDiscoveredRow(*stmt);
    if (!row) continue;
    machines.push_back(toDiscoveredResponse(*row));
  }
  web::JsonWriter w;
  w.BeginObject();
  w.Field("count", static_cast<int64_t>(machines.size()));
  w.Key("discovered").BeginArray();
  for (const auto& m : machines)
    writeDiscoveredJSON(w, m);
  w.EndArray();
  w.EndObject();
  res.JSON(200, w.Take());
}

}  // namespace panel
