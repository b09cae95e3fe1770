#include "management/panel/bulk.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/db/sqlite.h"
#include "common/layers/answer_json.h"
#include "common/layers/client.h"
#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/naming.h"
#include "common/registry/policy.h"
#include "common/web/bind.h"
#include "common/web/json.h"
#include "management/panel/clients.h"
#include "management/panel/failure.h"
#include "management/panel/globals.h"

namespace panel {

namespace {

namespace json = boost::json;

constexpr std::string_view kSelectByLocationSQL =
    "SELECT rowid, mac_address, assigned_image FROM clients WHERE coalesce(location, '') = ?1 "
    "ORDER BY created_at DESC, rowid DESC";
// Any spelling of each MAC: ?1 is a JSON array of canonical MACs.
constexpr std::string_view kSelectByMACsSQL =
    "SELECT rowid, mac_address, assigned_image FROM clients "
    "WHERE lower(replace(mac_address, '-', ':')) IN (SELECT value FROM json_each(?1)) "
    "ORDER BY created_at DESC, rowid DESC";
constexpr std::string_view kNoLayers = "write layers are off (layers_path is not set)";
constexpr std::string_view kNoImage = "client has no assigned image";
// Layer requests in flight at once: the service serves each on a thread of its own.
constexpr size_t kLayerWorkers = 8;

struct BulkRequest {
  std::optional<std::string> location;           // select by room
  std::optional<std::vector<std::string>> macs;  // or by MAC, as sent
  std::optional<std::string> image;
  std::optional<std::string> newLocation;
  std::optional<std::string> policy;
  bool reset = false;

  bool changesRegistry() const { return image || newLocation; }
  bool asksLayers() const { return policy || reset; }
};

std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

std::string wrongKind(const json::value& v, std::string_view field, std::string_view type) {
  return "json: cannot unmarshal " + std::string(kindName(v)) + " into field BulkRequest." +
         std::string(field) + " of type " + std::string(type);
}

// The request, or the 400 text that refuses it.
velto::Result<BulkRequest> parseBulk(std::string_view body) {
  BulkRequest r;
  std::optional<std::string> action;
  {
    const web::BindField fields[] = {{"location", "Location", &r.location, false},
                                     {"action", "Action", &action, false}};
    if (auto bound = web::BindJSON(body, "BulkRequest", fields); !bound) {
      return velto::Fail(bound.error().message());
    }
  }
  std::optional<json::value> doc = layers::ReadJSON(body, 16);
  if (!doc || !doc->is_object()) return velto::Fail("the body must be one JSON object");
  const json::object& top = doc->get_object();
  if (const json::value* macs = top.if_contains("mac_addresses");
      macs != nullptr && !macs->is_null()) {
    if (!macs->is_array()) return velto::Fail(wrongKind(*macs, "mac_addresses", "[]string"));
    r.macs.emplace();
    for (const json::value& m : macs->get_array()) {
      if (!m.is_string()) return velto::Fail(wrongKind(m, "mac_addresses", "string"));
      r.macs->emplace_back(std::string_view(m.get_string()));
    }
  }
  const json::value* set = top.if_contains("set");
  if (set != nullptr && set->is_null()) set = nullptr;
  if (set != nullptr) {
    if (!set->is_object()) return velto::Fail(wrongKind(*set, "set", "BulkChange"));
    web::JsonWriter w;
    layers::WriteJSON(w, *set);  // numbers are the binder's to refuse
    const web::BindField fields[] = {{"assigned_image", "AssignedImage", &r.image, false},
                                     {"location", "Location", &r.newLocation, false},
                                     {"policy", "Policy", &r.policy, false}};
    std::string text = w.Take();
    if (auto bound = web::BindJSON(text, "BulkChange", fields); !bound) {
      return velto::Fail(bound.error().message());
    }
  }

  if (r.location.has_value() == r.macs.has_value()) {
    return velto::Fail(r.location
                           ? R"(Select clients by "location" or by "mac_addresses", not both)"
                           : R"(Select clients by "location" or by "mac_addresses")");
  }
  if (r.macs && r.macs->empty()) return velto::Fail("No clients selected");
  if (set != nullptr && action) return velto::Fail(R"(Give either "set" or "action", not both)");
  if (action) {
    if (*action != "reset") {
      return velto::Fail("invalid action: " + velto::QuoteText(*action) + " (must be 'reset')");
    }
    r.reset = true;
  }
  if (!r.changesRegistry() && !r.asksLayers()) return velto::Fail("No fields to update");
  if (r.policy) {
    if (auto known = registry::ParseClientPolicy(*r.policy); !known) {
      return velto::Fail(known.error().message());
    }
  }
  if (r.image) {
    if (auto refused = assignedImageError(config.Storage.ImagesPath, *r.image)) {
      return velto::Fail(*refused);
    }
  }
  return r;
}

// An open transaction, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(db::Database& db) : db_(db) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (open_) (void)db_.Exec("ROLLBACK");
  }
  // IMMEDIATE: the selection read inside it is the one the update changes.
  velto::Status Begin() {
    velto::Status begun = db_.Exec("BEGIN IMMEDIATE");
    open_ = static_cast<bool>(begun);
    return begun;
  }
  velto::Status Commit() {
    velto::Status done = db_.Exec("COMMIT");
    if (done) open_ = false;
    return done;
  }

 private:
  db::Database& db_;
  bool open_ = false;
};

struct Selected {
  int64_t rowid = 0;
  std::string mac;  // as stored
  std::optional<std::string> image;
};

void appendInt(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// The selected rows, and the MACs as sent that name none of them.
velto::Status selectClients(db::Database& db, const BulkRequest& r, std::vector<Selected>& rows,
                            std::vector<std::string>& notFound) {
  std::vector<db::Value> args;
  std::string_view sql = kSelectByLocationSQL;
  if (r.location) {
    args.emplace_back(*r.location);
  } else {
    std::string list = "[";
    for (const std::string& mac : *r.macs) {
      if (!registry::isValidMAC(mac)) continue;
      if (list.size() > 1) list += ',';
      web::AppendJSONString(list, registry::CanonicalMAC(mac));
    }
    list += ']';
    args.emplace_back(std::move(list));
    sql = kSelectByMACsSQL;
  }
  auto stmt = db.Prepare(sql, args);
  if (!stmt) return velto::Fail(stmt.error());
  while (true) {
    auto more = stmt->Step();
    if (!more) return velto::Fail(more.error());
    if (!*more) break;
    auto rowid = stmt->Int(0);
    auto mac = stmt->Text(1);
    if (!rowid || !*rowid || !mac) continue;
    rows.push_back({**rowid, std::move(*mac), stmt->Text(2)});
  }
  if (r.macs) {
    std::set<std::string> found;
    for (const Selected& s : rows) {
      if (registry::isValidMAC(s.mac)) found.insert(registry::CanonicalMAC(s.mac));
    }
    for (const std::string& mac : *r.macs) {
      if (!registry::isValidMAC(mac) || !found.contains(registry::CanonicalMAC(mac))) {
        notFound.push_back(mac);
      }
    }
  }
  return {};
}

velto::Status updateRows(db::Database& db, const BulkRequest& r,
                         const std::vector<Selected>& rows) {
  std::string sql = "UPDATE clients SET ";
  std::vector<db::Value> args;
  if (r.image) {
    sql += "assigned_image = ?, ";
    args.emplace_back(*r.image);
  }
  if (r.newLocation) {
    sql += "location = ?, ";
    args.emplace_back(*r.newLocation);
  }
  sql += "updated_at = ? WHERE rowid IN (SELECT value FROM json_each(?))";
  args.emplace_back(velto::UnixSeconds());
  std::string ids = "[";
  for (const Selected& s : rows) {
    if (ids.size() > 1) ids += ',';
    appendInt(ids, s.rowid);
  }
  ids += ']';
  args.emplace_back(std::move(ids));
  return db.Exec(sql, args);
}

struct Outcome {
  std::string mac;  // as stored
  std::string error;
  bool ok = false;
};

// Asks the service for each client's policy or reset, a few at a time;
// outcomes in the order of `rows`, one per machine (the first spelling of a
// MAC registered twice).
std::vector<Outcome> askLayers(const DiskService& s, const BulkRequest& r,
                               const std::vector<Selected>& rows) {
  std::vector<Outcome> out;
  std::vector<std::string> requests;
  std::set<std::string> seen;
  for (const Selected& row : rows) {
    if (!registry::isValidMAC(row.mac)) continue;
    std::string canonical = registry::CanonicalMAC(row.mac);
    if (!seen.insert(canonical).second) continue;
    Outcome o;
    o.mac = row.mac;
    std::optional<std::string> image = r.image ? r.image : row.image;
    if (!image || image->empty()) {
      o.error = kNoImage;
      requests.emplace_back();
    } else {
      requests.push_back(r.reset ? layers::ResetRequest(canonical)
                                 : layers::PolicyRequest(canonical, *r.policy));
    }
    out.push_back(std::move(o));
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> downLogged{false};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < out.size();) {
      if (requests[i].empty()) continue;
      auto answer = s.client.Call(requests[i], layers::Client::Clock::now() + s.wait);
      if (!answer) {
        if (!downLogged.exchange(true)) {
          velto::Log("{} (POST \"/api/clients/bulk\"): {}", kLayerServiceDown,
                     answer.error().message());
        }
        out[i].error = kLayerServiceDown;
      } else if (!answer->ok) {
        out[i].error = answer->error.empty() ? "the layer service failed (" + answer->kind + ")"
                                             : answer->error;
      } else {
        out[i].ok = true;
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (size_t n = std::min(kLayerWorkers, out.size()); n > 1; --n)
      workers.emplace_back(work);
    work();
  }
  return out;
}

std::string answerJSON(const std::vector<std::string>& notFound,
                       const std::vector<Outcome>& outcomes, int64_t updated) {
  web::JsonWriter w;
  w.BeginObject().Key("not_found").BeginArray();
  for (const std::string& mac : notFound)
    w.String(mac);
  w.EndArray().Key("results").BeginArray();
  for (const Outcome& o : outcomes) {
    w.BeginObject();
    if (!o.ok) w.Field("error", o.error);
    w.Field("mac_address", o.mac).Field("ok", o.ok).EndObject();
  }
  w.EndArray().Field("updated", updated).EndObject();
  return w.Take();
}

}  // namespace

web::Handler BulkClients(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto r = parseBulk(req.body);
    if (!r) return res.Error(400, r.error().message());
    if (r->asksLayers() && !s.layersEnabled) return res.Error(409, kNoLayers);

    auto db = db::Database::Open(dbPath);
    if (!db) return internalError(req, res, "Failed to open database", db.error());
    std::vector<Selected> rows;
    std::vector<std::string> notFound;
    int64_t updated = 0;
    if (r->changesRegistry()) {
      Transaction tx(*db);
      if (auto begun = tx.Begin(); !begun) {
        return internalError(req, res, "Failed to update clients", begun.error());
      }
      if (auto picked = selectClients(*db, *r, rows, notFound); !picked) {
        return internalError(req, res, "Failed to update clients", picked.error());
      }
      if (!rows.empty()) {
        if (auto done = updateRows(*db, *r, rows); !done) {
          return internalError(req, res, "Failed to update clients", done.error());
        }
        updated = db->Changes();
      }
      if (auto done = tx.Commit(); !done) {
        return internalError(req, res, "Failed to update clients", done.error());
      }
    } else if (auto picked = selectClients(*db, *r, rows, notFound); !picked) {
      return internalError(req, res, "Failed to query clients", picked.error());
    }

    std::vector<Outcome> outcomes;
    if (r->asksLayers()) outcomes = askLayers(s, *r, rows);
    res.JSON(200, answerJSON(notFound, outcomes, updated));
  };
}

}  // namespace panel
