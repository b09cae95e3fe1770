#include "management/panel/disks.h"

#include <optional>
#include <string>
#include <vector>

#include "common/db/sqlite.h"
#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/database.h"
#include "common/registry/naming.h"
#include "common/registry/policy.h"
#include "common/web/bind.h"
#include "common/web/json.h"
#include "management/panel/failure.h"
#include "management/panel/globals.h"

namespace panel {

namespace {

using Clock = layers::Client::Clock;

constexpr std::string_view kNotFound = "client not found";
constexpr std::string_view kNoImage = "client has no assigned image";
constexpr std::string_view kNotRunning = kLayerServiceDown;
constexpr std::string_view kLookupFailed = "Failed to query client";

// The row of any spelling of a MAC: the spelling in the request path wins,
// then the canonical one, then the most recently changed.
const std::string kFindClientSQL = "SELECT mac_address, assigned_image FROM clients WHERE " +
                                   std::string(registry::kCanonicalMACSQL) +
                                   " = ?1 "
                                   "ORDER BY mac_address = ?2 DESC, mac_address = ?1 DESC, "
                                   "coalesce(updated_at, created_at, 0) DESC, rowid DESC LIMIT 1";

struct Client {
  std::string canonicalMAC;
  std::string storedMAC;
  std::optional<std::string> image;
};

// The registered client the path names, or nullopt once a failure is answered:
// 404, 500, or 409 for a client without an image (it has no disk).
std::optional<Client> findClient(const web::Request& req, web::Response& res) {
  std::string sent(req.Param("mac"));
  if (!registry::isValidMAC(sent)) {
    res.Error(404, kNotFound);
    return std::nullopt;
  }
  Client c;
  c.canonicalMAC = registry::CanonicalMAC(sent);
  auto db = db::Database::Open(dbPath);
  if (!db) {
    internalError(req, res, "Failed to open database", db.error());
    return std::nullopt;
  }
  const db::Value args[] = {c.canonicalMAC, sent};
  auto stmt = db->Prepare(kFindClientSQL, args);
  if (!stmt) {
    internalError(req, res, kLookupFailed, stmt.error());
    return std::nullopt;
  }
  auto found = stmt->Step();
  if (!found) {
    internalError(req, res, kLookupFailed, found.error());
    return std::nullopt;
  }
  if (!*found) {
    res.Error(404, kNotFound);
    return std::nullopt;
  }
  c.storedMAC = stmt->Text(0).value_or("");
  c.image = stmt->Text(1);
  if (!c.image || c.image->empty()) {
    res.Error(409, kNoImage);
    return std::nullopt;
  }
  return c;
}

// Asks the service. Every failure is answered here; the answer comes back
// only when it is a success that carries the disk object.
std::optional<layers::Answer> ask(const DiskService& s, const web::Request& req, web::Response& res,
                                  const std::string& request) {
  auto answer = s.client.Call(request, Clock::now() + s.wait);
  if (!answer) {
    velto::Log("{} ({} {}): {}", kNotRunning, req.method, velto::QuoteText(req.path),
               answer.error().message());
    res.Error(503, kNotRunning);
    return std::nullopt;
  }
  if (answer->ok && !answer->hasDisk) {
    answer->ok = false;
    answer->kind = "internal";
    answer->error = "the layer service gave an unusable answer (no \"disk\")";
  }
  if (!answer->ok) {
    int status = StatusOfKind(answer->kind);
    std::string text =
        answer->error.empty() ? "the layer service failed (" + answer->kind + ")" : answer->error;
    if (status == 500) {
      velto::Log("layer service failure ({} {}): {}", req.method, velto::QuoteText(req.path),
                 velto::QuoteText(text));
    }
    res.Error(status, text);
    return std::nullopt;
  }
  return std::move(*answer);
}

// Binds a body of one required text field; answers 400 itself on failure.
std::optional<std::string> bindOne(const web::Request& req, web::Response& res,
                                   std::string_view record, std::string_view key,
                                   std::string_view name) {
  std::optional<std::string> value;
  const web::BindField fields[] = {{key, name, &value, true}};
  if (auto bound = web::BindJSON(req.body, record, fields); !bound) {
    res.Error(400, bound.error().message());
    return std::nullopt;
  }
  return value;
}

}  // namespace

void SetDiskMAC(std::vector<std::pair<std::string, std::string>>& members,
                std::string_view storedMAC) {
  std::string stored;
  web::AppendJSONString(stored, storedMAC);
  auto at = std::lower_bound(members.begin(), members.end(), std::string_view("mac_address"),
                             [](const auto& m, std::string_view k) { return m.first < k; });
  if (at != members.end() && at->first == "mac_address") {
    at->second = std::move(stored);
  } else {
    members.emplace(at, "mac_address", std::move(stored));
  }
}

int StatusOfKind(std::string_view kind) {
  if (kind == "bad-request" || kind == "name") return 400;
  if (kind == "online" || kind == "exists" || kind == "busy" || kind == "image") return 409;
  if (kind == "space") return 507;
  return 500;
}

web::Handler GetDisk(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto c = findClient(req, res);
    if (!c) return;
    auto answer = ask(s, req, res, layers::InfoRequest(c->canonicalMAC));
    if (!answer) return;
    SetDiskMAC(answer->disk, c->storedMAC);
    res.JSON(200, layers::JoinObject(answer->disk));
  };
}

web::Handler PutDisk(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto policy = bindOne(req, res, "DiskPolicyRequest", "policy", "Policy");
    if (!policy) return;
    // The client is looked up first, as for a client's own update: an
    // unknown client is 404 whatever the body asks.
    auto c = findClient(req, res);
    if (!c) return;
    // "default" puts the client back on the server's layer_policy.
    if (auto known = registry::ParseClientPolicy(*policy); !known) {
      return res.Error(400, known.error().message());
    }
    auto answer = ask(s, req, res, layers::PolicyRequest(c->canonicalMAC, *policy));
    if (!answer) return;
    res.JSON(200, layers::JoinObject(answer->disk));
  };
}

web::Handler ResetDisk(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto c = findClient(req, res);
    if (!c) return;
    auto answer = ask(s, req, res, layers::ResetRequest(c->canonicalMAC));
    if (!answer) return;
    res.JSON(200, layers::JoinObject(answer->disk));
  };
}

web::Handler PublishDisk(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    auto name = bindOne(req, res, "DiskPublishRequest", "name", "Name");
    if (!name) return;
    auto c = findClient(req, res);
    if (!c) return;
    auto answer = ask(s, req, res, layers::PublishRequest(c->canonicalMAC, *c->image, *name));
    if (!answer) return;
    res.JSON(202, layers::JoinObject(answer->disk));
  };
}

web::Handler ForgetAfterDelete(web::Handler deleteClient, const DiskService& s,
                               PendingForgets& pending) {
  return [&s, &pending, deleteClient = std::move(deleteClient)](const web::Request& req,
                                                                web::Response& res) {
    deleteClient(req, res);
    std::string_view mac = req.Param("mac");
    if (res.status != 200 || !s.layersEnabled || !registry::isValidMAC(mac)) return;
    std::string canonical = registry::CanonicalMAC(mac);
    // Another spelling of the same MAC still registered keeps its disk.
    auto db = db::Database::Open(dbPath);
    if (db) {
      auto again = IsRegistered(*db, canonical);
      if (again && *again) return;
    }
    auto answer = s.client.Call(layers::ForgetRequest(canonical), Clock::now() + s.wait);
    if (!answer) {
      velto::Log("deleted client {}: the layer service was not told: {}; told when it is back",
                 canonical, answer.error().message());
      pending.Add(canonical);
    } else if (!answer->ok) {
      velto::Log("deleted client {}: the layer service could not forget it ({}): {}", canonical,
                 velto::QuoteText(answer->kind), velto::QuoteText(answer->error));
      pending.Add(canonical);
    }
  };
}

}  // namespace panel
