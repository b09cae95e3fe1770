// The boot director's side of the client registry (SQLite): finding a
// client whatever spelling its MAC was registered with, and writing boot
// records. Every call names the database file; a file that does not exist is
// reported as missing and never created here.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"
#include "services/boot-director/boot.h"

namespace director {

inline constexpr std::string_view kCreateDiscovered =
    "CREATE TABLE IF NOT EXISTS discovered (\n"
    "    mac_address   TEXT NOT NULL PRIMARY KEY,\n"
    "    last_ip       TEXT,\n"
    "    first_seen_at INTEGER,\n"
    "    last_seen_at  INTEGER,\n"
    "    boot_count    INTEGER NOT NULL DEFAULT 0\n"
    ")";

inline constexpr std::string_view kCreateCanonicalIndex =
    "CREATE INDEX IF NOT EXISTS clients_mac_canonical "
    "ON clients (lower(replace(mac_address, '-', ':')))";

// At start-up: creates the `discovered` table and the clients' canonical-MAC
// index when missing. Fails when the file is missing or the table cannot be
// made; the index is left out quietly when it cannot be made (no clients
// table yet, a read-only file).
velto::Status PrepareRegistry(const std::string& dbPath);

// The clients row of `canonicalMAC` in any spelling. When several spellings
// are registered, the one sent (`requestedMAC`) wins, then the canonical
// one, then the most recently updated. Locks are waited for up to 1 s.
Lookup LookupClient(const std::string& dbPath, std::string_view canonicalMAC,
                    std::string_view requestedMAC);

// Writes `records` in one transaction. Each record is applied under its own
// savepoint, so one failing record (its error in `outcomes[i]`) leaves the
// others; when the transaction itself fails every outcome carries that error.
// `outcomes` gets one entry per record. Locks are waited for up to `busyMillis`.
void WriteRecords(const std::string& dbPath, std::span<const BootRecord> records,
                  std::vector<velto::Status>* outcomes, int busyMillis = 5000);

}  // namespace director
