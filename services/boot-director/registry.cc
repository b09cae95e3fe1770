#include "services/boot-director/registry.h"

#include <mutex>
#include <shared_mutex>

#include "common/db/sqlite.h"
#include "common/registry/database.h"
#include "common/registry/naming.h"

namespace director {

namespace {

const std::string kLookup =
    "SELECT mac_address, assigned_image FROM clients "
    "WHERE " +
    std::string(registry::kCanonicalMACSQL) +
    " = ?1 "
    "ORDER BY mac_address = ?2 DESC, mac_address = ?1 DESC, "
    "coalesce(updated_at, created_at, 0) DESC, rowid DESC LIMIT 1";

constexpr std::string_view kMarkClient =
    "UPDATE clients SET last_boot_at = ?1, last_ip = ?2, status = ?3 WHERE mac_address = ?4";

// The machine booted as the row of ?1; a row of another spelling that an
// earlier boot left active is no longer the one it boots as.
const std::string kOtherSpellingsInactive = "UPDATE clients SET status = 'inactive' WHERE " +
                                            std::string(registry::kCanonicalMACSQL) +
                                            " = ?2 AND mac_address <> ?1 AND status = 'active'";

constexpr std::string_view kUpsertDiscovered =
    "INSERT INTO discovered (mac_address, last_ip, first_seen_at, last_seen_at, boot_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT (mac_address) DO UPDATE SET last_ip = excluded.last_ip, "
    "last_seen_at = excluded.last_seen_at, boot_count = boot_count + excluded.boot_count";

// In the journal mode the registry uses, a commit locks every reader out
// while it writes the file, and a reader that meets the lock sleeps in
// growing steps (up to 100 ms) before it tries again. Within this process
// the readers instead wait on this lock, shared while a lookup holds its
// read, exclusive around COMMIT, and go on the moment the commit ends.
// Other processes (panel) still meet SQLite's own locking.
std::shared_mutex commitLock;

velto::Status applyRecord(db::Database& d, const BootRecord& r) {
  switch (r.outcome) {
    case BootOutcome::kBooted:
    case BootOutcome::kImageMissing:
    case BootOutcome::kImageRefused: {
      const db::Value args[] = {
          r.at, r.ip, std::string(r.outcome == BootOutcome::kBooted ? "active" : "error"), r.mac};
      if (auto marked = d.Exec(kMarkClient, args); !marked) return marked;
      if (!registry::isValidMAC(r.mac)) return {};
      const db::Value others[] = {r.mac, registry::CanonicalMAC(r.mac)};
      return d.Exec(kOtherSpellingsInactive, others);
    }
    case BootOutcome::kUnknown: {
      // The table is made at start-up; a registry that appeared (or was
      // replaced) since then gets it here.
      if (auto made = d.Exec(registry::SchemaStatement("discovered")); !made) return made;
      const db::Value args[] = {r.mac, r.ip, r.firstAt != 0 ? std::min(r.firstAt, r.at) : r.at,
                                r.at, r.boots};
      return d.Exec(kUpsertDiscovered, args);
    }
  }
  return {};
}

}  // namespace

velto::Status PrepareRegistry(const std::string& dbPath) {
  auto d = registry::OpenExisting(dbPath, 5000);
  if (!d) return velto::Fail(d.error());
  if (auto made = d->Exec(registry::SchemaStatement("discovered")); !made) {
    return velto::Fail(velto::Error::Wrap("creating table discovered", made.error()));
  }
  (void)d->Exec(registry::SchemaStatement("clients_mac_canonical"));
  return {};
}

Lookup LookupClient(const std::string& dbPath, std::string_view canonicalMAC,
                    std::string_view requestedMAC) {
  // Declared before the handle: the read lock of the file ends first.
  std::shared_lock reading(commitLock);
  auto d = registry::OpenExisting(dbPath, kLookupBusyMillis);
  if (!d) return velto::Fail(d.error());
  const db::Value args[] = {std::string(canonicalMAC), std::string(requestedMAC)};
  auto stmt = d->Prepare(kLookup, args);
  if (!stmt) return velto::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return velto::Fail(row.error());
  if (!*row) return std::optional<ClientRow>();
  ClientRow out;
  out.storedMAC = stmt->Text(0).value_or("");
  out.image = stmt->Text(1);
  return std::optional<ClientRow>(std::move(out));
}

void WriteRecords(const std::string& dbPath, std::span<const BootRecord> records,
                  std::vector<velto::Status>* outcomes, int busyMillis) {
  outcomes->assign(records.size(), velto::Status());
  auto failAll = [&](const velto::Error& e) {
    for (auto& o : *outcomes)
      o = velto::Fail(e);
  };
  auto d = registry::OpenExisting(dbPath, busyMillis);
  if (!d) return failAll(d.error());
  if (auto begun = d->Exec("BEGIN IMMEDIATE"); !begun) return failAll(begun.error());
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto sp = d->Exec("SAVEPOINT boot"); !sp) {
      (void)d->Exec("ROLLBACK");
      return failAll(sp.error());
    }
    (*outcomes)[i] = applyRecord(*d, records[i]);
    if (!(*outcomes)[i]) (void)d->Exec("ROLLBACK TO boot");
    (void)d->Exec("RELEASE boot");
  }
  std::unique_lock committing(commitLock);
  if (auto committed = d->Exec("COMMIT"); !committed) {
    (void)d->Exec("ROLLBACK");
    failAll(committed.error());
  }
}

}  // namespace director
