// The client registry: the `clients` table as the API sees it, the JSON
// record of one client and the /api/clients handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/db/sqlite.h"
#include "common/lib/error.h"
#include "common/registry/naming.h"
#include "common/web/http.h"
#include "common/web/json.h"
#include "management/panel/timetext.h"

namespace panel {

// One registered client as the API shows it. Optional members are left out
// of the JSON object when absent; AssignedImage may be present and empty.
struct ClientResponse {
  std::string MACAddress;
  std::optional<std::string> Hostname;
  std::optional<std::string> AssignedImage;
  std::optional<std::string> Location;
  std::optional<std::string> Notes;
  std::optional<std::string> LastBootTime;  // time text
  std::optional<std::string> LastIP;
  std::string Status;
  std::optional<std::string> CreatedAt;  // time text
  std::optional<std::string> UpdatedAt;  // time text
};

// One row of the client select list, as stored. ClientRow owns its texts;
// ClientRowView reads the row in place: its texts point into the statement's
// current row and stay valid until its next step. The list reads rows that
// way so that a row costs no allocation on its way to JSON.
template <class Text>
struct BasicClientRow {
  Text MACAddress;
  std::optional<Text> Hostname;
  std::optional<Text> AssignedImage;
  std::optional<Text> Location;
  std::optional<Text> Notes;
  std::optional<int64_t> LastBootAt;
  std::optional<Text> LastIP;
  std::optional<Text> Status;
  std::optional<int64_t> CreatedAt;
  std::optional<int64_t> UpdatedAt;
};
using ClientRow = BasicClientRow<std::string>;
using ClientRowView = BasicClientRow<std::string_view>;

// Column list shared by both read statements; readClientRow relies on its order.
inline constexpr std::string_view kListClientsSQL =
    "\n\t\tSELECT mac_address, hostname, assigned_image, location, notes,\n\t\t       "
    "last_boot_at, "
    "last_ip, status, created_at, updated_at\n\t\tFROM clients\n\t\tORDER BY created_at DESC\n\t";
inline constexpr std::string_view kGetClientSQL =
    "\n\t\tSELECT mac_address, hostname, assigned_image, location, notes,\n\t\t       "
    "last_boot_at, "
    "last_ip, status, created_at, updated_at\n\t\tFROM clients\n\t\tWHERE mac_address = ?\n\t";
inline constexpr std::string_view kInsertClientSQL =
    "\n\t\tINSERT INTO clients (mac_address, hostname, assigned_image, location, notes, last_ip, "
    "created_at, updated_at, status)\n\t\tVALUES (?, ?, ?, ?, ?, ?, ?, ?, 'inactive')\n\t";
inline constexpr std::string_view kClientExistsSQL =
    "SELECT COUNT(*) FROM clients WHERE mac_address = ?";
inline constexpr std::string_view kDeleteClientSQL = "DELETE FROM clients WHERE mac_address = ?";

// Reads the current row of a statement over the select list. Fails, and the
// row is unreadable, when the MAC is NULL or when last_boot_at, created_at or
// updated_at holds anything but NULL, an integer or the decimal text of one
// (a fraction such as 3.5 or '3.5', a date text, a word); the error names the
// column. A NULL time is read as absent.
velto::Result<ClientRow> readClientRow(const db::Statement& stmt);
// readClientRow without copies; the same rows fail, with the same errors.
velto::Result<ClientRowView> readClientRowView(const db::Statement& stmt);

// Converts a stored row into its API record (omission rules, local time texts).
ClientResponse toClientResponse(const ClientRow& row);

using registry::imageExists;
using registry::isValidMAC;

// The 400 text for an image a client may not be assigned, or nullopt:
// "Image <name> does not exist" when imageExists fails, and for an existing
// file whose name breaks the image-name rule (CheckImageName), which no
// program of the boot server would ever serve, "Image <name> cannot be
// served: <reason>". What the file itself is (a directory, a link) is left to
// the boot director to report when the client boots, as it may change.
std::optional<std::string> assignedImageError(const std::string& imagesPath,
                                              const std::string& image);

// Writes `c` as a JSON object, members in record order, absent ones left out.
void writeClientJSON(web::JsonWriter& w, const ClientResponse& c);

// Appends the ClientResponse object of a stored row to `out`: the same bytes
// as writeClientJSON of toClientResponse, with the time texts from `times`.
void appendClientJSON(std::string& out, const ClientRowView& row, LocalTimeText& times);

// GET /api/clients: every readable row, newest first, as {"clients":[...],"count":n}.
void listClients(const web::Request& req, web::Response& res);
// GET /api/clients/:mac: one client, the MAC compared byte for byte.
void getClient(const web::Request& req, web::Response& res);
// POST /api/clients: registers a client with status "inactive" (201).
void createClient(const web::Request& req, web::Response& res);
// PUT /api/clients/:mac: changes hostname, assigned_image, location and notes.
void updateClient(const web::Request& req, web::Response& res);
// DELETE /api/clients/:mac: removes a client.
void deleteClient(const web::Request& req, web::Response& res);

}  // namespace panel
