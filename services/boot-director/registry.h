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

// A lookup is on the way to a waiting firmware: it gives up after this long
// on a lock (and the client gets the retry script) rather than SQLite's 5 s.
inline constexpr int kLookupBusyMillis = 1000;

// At start-up: creates the `discovered` table and the clients' canonical-MAC
// index (as the registry's schema writes them) when missing. Fails when the
// file is missing or the table cannot be made; the index is left out quietly
// when it cannot be made (no clients table yet, a read-only file).
velto::Status PrepareRegistry(const std::string& dbPath);

// The clients row of `canonicalMAC` in any spelling. When several spellings
// are registered, the one sent (`requestedMAC`) wins, then the canonical
// one, then the most recently updated, then the last inserted. Locks are
// waited for up to kLookupBusyMillis.
Lookup LookupClient(const std::string& dbPath, std::string_view canonicalMAC,
                    std::string_view requestedMAC);

// Writes `records` in one transaction. Each record is applied under its own
// savepoint, so one failing record (its error in `outcomes[i]`) leaves the
// others; when the transaction itself fails every outcome carries that error.
// `outcomes` gets one entry per record. Locks are waited for up to `busyMillis`.
// A client row's record also returns every other spelling of the same MAC
// that is 'active' to 'inactive': one machine shows as active on one row.
void WriteRecords(const std::string& dbPath, std::span<const BootRecord> records,
                  std::vector<velto::Status>* outcomes, int busyMillis = 5000);

}  // namespace director
