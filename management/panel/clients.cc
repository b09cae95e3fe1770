#include "management/panel/clients.h"

#include <ctime>
#include <vector>

#include "common/lib/utils.h"
#include "management/panel/globals.h"
#include "management/panel/timetext.h"
#include "management/panel/web/bind.h"

namespace panel {

namespace {

// Empty texts of these columns mean "not set" and are left out.
std::optional<std::string> nonEmpty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

std::optional<std::string> timeText(const std::optional<int64_t>& v) {
  if (v) return formatLocalTime(*v);
  return std::nullopt;
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

velto::Result<ClientRow> readClientRow(const db::Statement& stmt) {
  ClientRow row;
  auto mac = stmt.Text(0);
  if (!mac) return velto::Fail("mac_address is NULL");
  row.MACAddress = std::move(*mac);
  row.Hostname = stmt.Text(1);
  row.AssignedImage = stmt.Text(2);
  row.Location = stmt.Text(3);
  row.Notes = stmt.Text(4);
  auto lastBoot = stmt.Int(5);
  if (!lastBoot) return velto::Fail(velto::Error::Wrap("last_boot_at", lastBoot.error()));
  row.LastBootAt = *lastBoot;
  row.LastIP = stmt.Text(6);
  row.Status = stmt.Text(7);
  auto created = stmt.Int(8);
  if (!created) return velto::Fail(velto::Error::Wrap("created_at", created.error()));
  row.CreatedAt = *created;
  auto updated = stmt.Int(9);
  if (!updated) return velto::Fail(velto::Error::Wrap("updated_at", updated.error()));
  row.UpdatedAt = *updated;
  return row;
}

ClientResponse toClientResponse(const ClientRow& row) {
  ClientResponse r;
  r.MACAddress = row.MACAddress;
  r.Hostname = nonEmpty(row.Hostname);
  r.AssignedImage = row.AssignedImage;
  r.Location = nonEmpty(row.Location);
  r.Notes = nonEmpty(row.Notes);
  r.LastBootTime = timeText(row.LastBootAt);
  r.LastIP = nonEmpty(row.LastIP);
  r.Status = row.Status.value_or("");
  r.CreatedAt = timeText(row.CreatedAt);
  r.UpdatedAt = timeText(row.UpdatedAt);
  return r;
}

bool isValidMAC(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t p = 0; p < mac.size(); ++p) {
    char c = mac[p];
    bool ok = (p % 3 == 2) ? (c == ':' || c == '-') : isHexDigit(c);
    if (!ok) return false;
  }
  return true;
}

bool imageExists(const std::string& imagesPath, std::string_view name) {
  // The name comes from the request body: it must not reach outside the store.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = imagesPath + "/" + std::string(name) + ".img";
  return velto::FileExists(path).has_value();
}

namespace {

constexpr std::string_view kUniqueMACViolation = "UNIQUE constraint failed: clients.mac_address";

std::string confirmation(std::string_view mac, std::string_view message) {
  return web::SortedStringObject(
      {{"mac_address", std::string(mac)}, {"message", std::string(message)}});
}

int64_t nowSeconds() {
  return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace

void writeClientJSON(web::JsonWriter& w, const ClientResponse& c) {
  auto optional = [&w](std::string_view key, const std::optional<std::string>& v) {
    if (v) w.Field(key, *v);
  };
  w.BeginObject();
  w.Field("mac_address", c.MACAddress);
  optional("hostname", c.Hostname);
  optional("assigned_image", c.AssignedImage);
  optional("location", c.Location);
  optional("notes", c.Notes);
  optional("last_boot_time", c.LastBootTime);
  optional("last_ip", c.LastIP);
  w.Field("status", c.Status);
  optional("created_at", c.CreatedAt);
  optional("updated_at", c.UpdatedAt);
  w.EndObject();
}

void listClients(const web::Request&, web::Response& res) {
  auto db = db::Database::Open(dbPath);
  if (!db) return res.Error(500, "Failed to open database");
  auto stmt = db->Prepare(kListClientsSQL);
  if (!stmt) return res.Error(500, "Failed to query clients");

  web::JsonWriter w;
  w.BeginObject().Key("clients").BeginArray();
  int64_t count = 0;
  // A failing step ends the list with the rows read so far; unreadable rows are left out.
  while (true) {
    auto more = stmt->Step();
    if (!more || !*more) break;
    auto row = readClientRow(*stmt);
    if (!row) continue;
    writeClientJSON(w, toClientResponse(*row));
    ++count;
  }
  w.EndArray().Field("count", count).EndObject();
  res.JSON(200, w.Take());
}

void getClient(const web::Request& req, web::Response& res) {
  std::string mac(req.Param("mac"));
  auto db = db::Database::Open(dbPath);
  if (!db) return res.Error(500, "Failed to open database");
  const db::Value args[] = {mac};
  auto stmt = db->Prepare(kGetClientSQL, args);
  if (!stmt) return res.Error(500, "Failed to query client");
  auto found = stmt->Step();
  if (!found) return res.Error(500, "Failed to query client");
  if (!*found) return res.Error(404, "Client not found");
  auto row = readClientRow(*stmt);
  if (!row) return res.Error(500, "Failed to query client");
  web::JsonWriter w;
  writeClientJSON(w, toClientResponse(*row));
  res.JSON(200, w.Take());
}

void createClient(const web::Request& req, web::Response& res) {
  std::optional<std::string> mac, hostname, image, location, notes, lastIP;
  const web::BindField fields[] = {
      {"mac_address", "MACAddress", &mac, true},
      {"hostname", "Hostname", &hostname, false},
      {"assigned_image", "AssignedImage", &image, true},
      {"location", "Location", &location, false},
      {"notes", "Notes", &notes, false},
      {"last_ip", "LastIP", &lastIP, false},
  };
  if (auto bound = web::BindJSON(req.body, "CreateClientRequest", fields); !bound) {
    return res.Error(400, bound.error().message());
  }
  if (!isValidMAC(*mac)) return res.Error(400, "Invalid MAC address format");
  if (!imageExists(config.Storage.ImagesPath, *image)) {
    return res.Error(400, "Image " + *image + " does not exist");
  }
  auto db = db::Database::Open(dbPath);
  if (!db) return res.Error(500, "Failed to open database");

  int64_t now = nowSeconds();
  const db::Value args[] = {*mac,
                            hostname.value_or(""),
                            *image,
                            location.value_or(""),
                            notes.value_or(""),
                            lastIP.value_or(""),
                            now,
                            now};
  if (auto done = db->Exec(kInsertClientSQL, args); !done) {
    // The uniqueness constraint is the only duplicate check: no lookup precedes the insert.
    if (done.error().message() == kUniqueMACViolation) {
      return res.Error(409, "Client with this MAC address already exists");
    }
    return res.Error(500, "Failed to create client");
  }
  res.JSON(201, confirmation(*mac, "Client created successfully"));
}

void updateClient(const web::Request& req, web::Response& res) {
  std::string mac(req.Param("mac"));
  std::optional<std::string> hostname, image, location, notes;
  const web::BindField fields[] = {
      {"hostname", "Hostname", &hostname, false},
      {"assigned_image", "AssignedImage", &image, false},
      {"location", "Location", &location, false},
      {"notes", "Notes", &notes, false},
  };
  if (auto bound = web::BindJSON(req.body, "UpdateClientRequest", fields); !bound) {
    return res.Error(400, bound.error().message());
  }
  auto db = db::Database::Open(dbPath);
  if (!db) return res.Error(500, "Failed to open database");

  {
    const db::Value args[] = {mac};
    auto stmt = db->Prepare(kClientExistsSQL, args);
    if (!stmt) return res.Error(404, "Client not found");
    auto row = stmt->Step();
    if (!row || !*row) return res.Error(404, "Client not found");
    auto exists = stmt->Int(0);
    if (!exists || !*exists || **exists == 0) return res.Error(404, "Client not found");
  }

  if (image && !imageExists(config.Storage.ImagesPath, *image)) {
    return res.Error(400, "Image " + *image + " does not exist");
  }

  std::string updates;
  std::vector<db::Value> args;
  auto add = [&](std::string_view assignment, db::Value value) {
    if (!updates.empty()) updates += ", ";
    updates += assignment;
    args.push_back(std::move(value));
  };
  if (hostname) add("hostname = ?", *hostname);
  if (image) add("assigned_image = ?", *image);
  if (location) add("location = ?", *location);
  if (notes) add("notes = ?", *notes);
  if (updates.empty()) return res.Error(400, "No fields to update");
  add("updated_at = ?", nowSeconds());
  args.emplace_back(mac);

  std::string query = "UPDATE clients SET " + updates + " WHERE mac_address = ?";
  if (auto done = db->Exec(query, args); !done) return res.Error(500, "Failed to update client");
  // A row deleted since the existence check is not noticed: the update is still reported done.
  res.JSON(200, confirmation(mac, "Client updated successfully"));
}

void deleteClient(const web::Request& req, web::Response& res) {
  std::string mac(req.Param("mac"));
  auto db = db::Database::Open(dbPath);
  if (!db) return res.Error(500, "Failed to open database");
  const db::Value args[] = {mac};
  if (auto done = db->Exec(kDeleteClientSQL, args); !done) {
    return res.Error(500, "Failed to delete client");
  }
  if (db->Changes() == 0) return res.Error(404, "Client not found");
  res.JSON(200, confirmation(mac, "Client deleted successfully"));
}

}  // namespace panel
