// Machines that asked the boot director for their script without being
// registered: the `discovered` table as the API sees it and the read-only
// /api/discovered handler. Panel never writes this table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/sqlite.h"
#include "common/lib/error.h"
#include "common/registry/database.h"
#include "common/web/http.h"
#include "common/web/json.h"

namespace panel {

// One discovered machine as the API shows it. Optional members are left out
// of the JSON object when absent.
struct DiscoveredResponse {
  std::string MACAddress;
  std::optional<std::string> LastIP;
  std::optional<std::string> FirstSeen;  // time text
  std::optional<std::string> LastSeen;   // time text
  int64_t BootCount = 0;
};

// One row of the discovered select list, as stored.
struct DiscoveredRow {
  std::string MACAddress;
  std::optional<std::string> LastIP;
  std::optional<int64_t> FirstSeenAt;
  std::optional<int64_t> LastSeenAt;
  std::optional<int64_t> BootCount;
};

// The discovered machines whose MAC no client row holds in any spelling
// (case, ":" or "-"), most recently seen first. The director stores
// discovered MACs canonical, so only the clients' side is folded, by the
// expression the clients_mac_canonical index is built on (its bare
// mac_address is the inner query's, the clients'). The unary "+" drops the
// column's text affinity: compared with a text column, the expression would
// take that affinity and SQLite would no longer match it to the index,
// scanning all clients for every discovered row instead.
// readDiscoveredRow relies on the column order.
inline const std::string kListDiscoveredSQL =
    "SELECT d.mac_address, d.last_ip, d.first_seen_at, d.last_seen_at, d.boot_count\n"
    "FROM discovered AS d\n"
    "WHERE NOT EXISTS (SELECT 1 FROM clients\n"
    "                  WHERE " +
    std::string(registry::kCanonicalMACSQL) +
    " = +d.mac_address)\n"
    "ORDER BY d.last_seen_at DESC, d.mac_address";

// Reads the current row of a statement over the select list. Fails when the
// MAC is NULL or a time or count column holds something other than an integer.
velto::Result<DiscoveredRow> readDiscoveredRow(const db::Statement& stmt);

// Converts a stored row into its API record: an empty or NULL last IP and
// NULL times are left out, a NULL boot count is 0, times are local time texts.
DiscoveredResponse toDiscoveredResponse(const DiscoveredRow& row);

// Writes `d` as a JSON object, members in record order, absent ones left out.
void writeDiscoveredJSON(web::JsonWriter& w, const DiscoveredResponse& d);

// GET /api/discovered: every readable row as {"count":n,"discovered":[...]}.
void listDiscovered(const web::Request& req, web::Response& res);

}  // namespace panel
