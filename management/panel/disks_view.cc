#include "management/panel/disks_view.h"

#include <charconv>
#include <string>
#include <vector>

#include "common/db/sqlite.h"
#include "common/layers/disks.h"
#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/naming.h"
#include "management/panel/failure.h"
#include "management/panel/globals.h"

namespace panel {

namespace {

// The client list's order.
constexpr std::string_view kClientsWithImageSQL =
    "SELECT mac_address FROM clients WHERE assigned_image IS NOT NULL AND assigned_image != '' "
    "ORDER BY created_at DESC";

}  // namespace

web::Handler ListDisks(const DiskService& s) {
  return [&s](const web::Request& req, web::Response& res) {
    if (!s.layersEnabled) return res.JSON(200, R"({"count":0,"disks":[],"layers":"off"})");
    std::vector<std::string> macs;
    {
      auto db = db::Database::Open(dbPath);
      if (!db) return internalError(req, res, "Failed to open database", db.error());
      auto stmt = db->Prepare(kClientsWithImageSQL);
      if (!stmt) return internalError(req, res, "Failed to query clients", stmt.error());
      while (true) {
        auto more = stmt->Step();
        if (!more) return internalError(req, res, "Failed to query clients", more.error());
        if (!*more) break;
        if (auto mac = stmt->Text(0); mac && registry::isValidMAC(*mac)) {
          macs.push_back(std::move(*mac));
        }
      }
    }  // the registry is closed before the service is asked

    auto answer = layers::CallDisks(s.client, layers::Client::Clock::now() + s.wait);
    if (!answer) {
      velto::Log("{} ({} {}): {}", kLayerServiceDown, req.method, velto::QuoteText(req.path),
                 answer.error().message());
      return res.Error(503, kLayerServiceDown);
    }
    if (!answer->ok) {
      std::string text =
          answer->error.empty() ? "the layer service failed (" + answer->kind + ")" : answer->error;
      // A bad request is ours, or a service too old to know "disks": neither
      // is the caller's fault.
      int status = answer->kind == "bad-request" ? 500 : StatusOfKind(answer->kind);
      if (status == 500) {
        velto::Log("layer service failure ({} {}): {}", req.method, velto::QuoteText(req.path),
                   velto::QuoteText(text));
      }
      return res.Error(status, text);
    }

    std::string out = R"({"count":)";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, macs.size()).ptr);
    out += R"(,"disks":[)";
    layers::DiskMembers members;
    for (size_t i = 0; i < macs.size(); ++i) {
      const layers::DiskMembers* disk = answer->Find(registry::CanonicalMAC(macs[i]));
      members = disk != nullptr ? *disk : answer->unknown;
      SetDiskMAC(members, macs[i]);
      if (i > 0) out += ',';
      out += layers::JoinObject(members);
    }
    out += R"(],"layers":"on"})";
    res.JSON(200, std::move(out));
  };
}

}  // namespace panel
