#include "management/panel/clients.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "common/lib/utils.h"
#include "common/web/bind.h"
#include "management/panel/failure.h"
#include "management/panel/globals.h"
#include "management/panel/timetext.h"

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

// A time column: NULL, an integer or the decimal text of one. Anything else
// (a word, a fraction, a date text) makes the whole row unreadable, named by
// its column, so that no client is ever shown with a time made up for it.
velto::Result<std::optional<int64_t>> readTime(const db::Statement& stmt, int col,
                                               std::string_view column) {
  auto v = stmt.Int(col);
  if (!v) return velto::Fail(velto::Error::Wrap(std::string(column), v.error()));
  return *v;
}

}  // namespace

std::optional<std::string> assignedImageError(const std::string& imagesPath,
                                              const std::string& image) {
  if (!imageExists(imagesPath, image)) return "Image " + image + " does not exist";
  if (auto named = registry::CheckImageName(image); !named) {
    return "Image " + image + " cannot be served: " + named.error().message();
  }
  return std::nullopt;
}

velto::Result<ClientRowView> readClientRowView(const db::Statement& stmt) {
  ClientRowView row;
  auto mac = stmt.TextView(0);
  if (!mac) return velto::Fail("mac_address is NULL");
  row.MACAddress = *mac;
  row.Hostname = stmt.TextView(1);
  row.AssignedImage = stmt.TextView(2);
  row.Location = stmt.TextView(3);
  row.Notes = stmt.TextView(4);
  auto lastBoot = readTime(stmt, 5, "last_boot_at");
  if (!lastBoot) return velto::Fail(lastBoot.error());
  row.LastBootAt = *lastBoot;
  row.LastIP = stmt.TextView(6);
  row.Status = stmt.TextView(7);
  auto created = readTime(stmt, 8, "created_at");
  if (!created) return velto::Fail(created.error());
  row.CreatedAt = *created;
  auto updated = readTime(stmt, 9, "updated_at");
  if (!updated) return velto::Fail(updated.error());
  row.UpdatedAt = *updated;
  return row;
}

velto::Result<ClientRow> readClientRow(const db::Statement& stmt) {
  auto view = readClientRowView(stmt);
  if (!view) return velto::Fail(view.error());
  auto copy = [](const std::optional<std::string_view>& v) -> std::optional<std::string> {
    if (v) return std::string(*v);
    return std::nullopt;
  };
  ClientRow row;
  row.MACAddress = std::string(view->MACAddress);
  row.Hostname = copy(view->Hostname);
  row.AssignedImage = copy(view->AssignedImage);
  row.Location = copy(view->Location);
  row.Notes = copy(view->Notes);
  row.LastBootAt = view->LastBootAt;
  row.LastIP = copy(view->LastIP);
  row.Status = copy(view->Status);
  row.CreatedAt = view->CreatedAt;
  row.UpdatedAt = view->UpdatedAt;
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

namespace {

constexpr std::string_view kUniqueMACViolation = "UNIQUE constraint failed: clients.mac_address";

std::string confirmation(std::string_view mac, std::string_view message) {
  return web::SortedStringObject(
      {{"mac_address", std::string(mac)}, {"message", std::string(message)}});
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

void appendClientJSON(std::string& out, const ClientRowView& row, LocalTimeText& times) {
  // Keys are constants that need no escaping; each member's constant holds
  // its leading comma (all but the first) and the value's opening quote.
  auto text = [&out](std::string_view memberOpen, std::string_view value) {
    out += memberOpen;
    web::AppendJSONEscaped(out, value);
    out += '"';
  };
  auto nonEmpty = [&](std::string_view memberOpen, const std::optional<std::string_view>& v) {
    if (v && !v->empty()) text(memberOpen, *v);
  };
  // A time text holds only digits, '-', ' ' and ':': nothing to escape.
  auto time = [&](std::string_view memberOpen, const std::optional<int64_t>& v) {
    if (!v) return;
    out += memberOpen;
    times.Append(out, *v);
    out += '"';
  };
  text(R"({"mac_address":")", row.MACAddress);
  nonEmpty(R"(,"hostname":")", row.Hostname);
  if (row.AssignedImage) text(R"(,"assigned_image":")", *row.AssignedImage);
  nonEmpty(R"(,"location":")", row.Location);
  nonEmpty(R"(,"notes":")", row.Notes);
  time(R"(,"last_boot_time":")", row.LastBootAt);
  nonEmpty(R"(,"last_ip":")", row.LastIP);
  text(R"(,"status":")", row.Status.value_or(std::string_view()));
  time(R"(,"created_at":")", row.CreatedAt);
  time(R"(,"updated_at":")", row.UpdatedAt);
  out += '}';
}

namespace {

// The list reply starts with room for about a hundred typical rows (300 to
// 400 bytes each). Beyond that it grows in large steps: reserved pages cost
// nothing until written, while every regrowth copies the whole reply and
// touches fresh pages, which dominated long lists when it doubled.
constexpr size_t kReplyStart = 48 * 1024;
constexpr size_t kRowRoom = 4 * 1024;

void growReply(std::string& out) {
  out.reserve(std::max(out.capacity() * 8, size_t{1} << 20));
}

}  // namespace

void listClients(const web::Request& req, web::Response& res) {
  auto db = db::Database::Open(dbPath);
  if (!db) return internalError(req, res, "Failed to open database", db.error());
  auto stmt = db->Prepare(kListClientsSQL);
  if (!stmt) return internalError(req, res, "Failed to query clients", stmt.error());

  std::string out;
  out.reserve(kReplyStart);
  out += R"({"clients":[)";
  LocalTimeText times;
  int64_t count = 0;
  // A failing step ends the list with the rows read so far; unreadable rows are left out.
  while (true) {
    auto more = stmt->Step();
    if (!more || !*more) break;
    auto row = readClientRowView(*stmt);
    if (!row) continue;
    if (out.capacity() - out.size() < kRowRoom) growReply(out);
    if (count > 0) out += ',';
    appendClientJSON(out, *row, times);
    ++count;
  }
  out += R"(],"count":)";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, count).ptr);
  out += '}';
  res.JSON(200, std::move(out));
}

void getClient(const web::Request& req, web::Response& res) {
  std::string mac(req.Param("mac"));
  auto db = db::Database::Open(dbPath);
  if (!db) return internalError(req, res, "Failed to open database", db.error());
  const db::Value args[] = {mac};
  auto stmt = db->Prepare(kGetClientSQL, args);
  if (!stmt) return internalError(req, res, "Failed to query client", stmt.error());
  auto found = stmt->Step();
  if (!found) return internalError(req, res, "Failed to query client", found.error());
  if (!*found) return res.Error(404, "Client not found");
  auto row = readClientRow(*stmt);
  if (!row) return internalError(req, res, "Failed to query client", row.error());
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
  if (auto refused = assignedImageError(config.Storage.ImagesPath, *image)) {
    return res.Error(400, *refused);
  }
  auto db = db::Database::Open(dbPath);
  if (!db) return internalError(req, res, "Failed to open database", db.error());

  int64_t now = velto::UnixSeconds();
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
    return internalError(req, res, "Failed to create client", done.error());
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
  if (!db) return internalError(req, res, "Failed to open database", db.error());

  {
    const db::Value args[] = {mac};
    auto stmt = db->Prepare(kClientExistsSQL, args);
    if (!stmt) return res.Error(404, "Client not found");
    auto row = stmt->Step();
    if (!row || !*row) return res.Error(404, "Client not found");
    auto exists = stmt->Int(0);
    if (!exists || !*exists || **exists == 0) return res.Error(404, "Client not found");
  }

  if (image) {
    if (auto refused = assignedImageError(config.Storage.ImagesPath, *image)) {
      return res.Error(400, *refused);
    }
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
  add("updated_at = ?", velto::UnixSeconds());
  args.emplace_back(mac);

  std::string query = "UPDATE clients SET " + updates + " WHERE mac_address = ?";
  if (auto done = db->Exec(query, args); !done) {
    return internalError(req, res, "Failed to update client", done.error());
  }
  // A row deleted since the existence check is not noticed: the update is still reported done.
  res.JSON(200, confirmation(mac, "Client updated successfully"));
}

void deleteClient(const web::Request& req, web::Response& res) {
  std::string mac(req.Param("mac"));
  auto db = db::Database::Open(dbPath);
  if (!db) return internalError(req, res, "Failed to open database", db.error());
  const db::Value args[] = {mac};
  if (auto done = db->Exec(kDeleteClientSQL, args); !done) {
    return internalError(req, res, "Failed to delete client", done.error());
  }
  if (db->Changes() == 0) return res.Error(404, "Client not found");
  res.JSON(200, confirmation(mac, "Client deleted successfully"));
}

}  // namespace panel
