#include "management/panel/pending_forgets.h"

#include <vector>

#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "common/registry/database.h"

namespace panel {

namespace {

using Clock = layers::Client::Clock;

constexpr std::string_view kTable = "layer_forgets";
constexpr std::string_view kAddSQL =
    "INSERT OR REPLACE INTO layer_forgets (mac, deleted_at) VALUES (?1, ?2)";
constexpr std::string_view kListSQL = "SELECT mac FROM layer_forgets ORDER BY deleted_at";
constexpr std::string_view kDropSQL = "DELETE FROM layer_forgets WHERE mac = ?1";

const std::string kCountSpellingsSQL =
    "SELECT count(*) FROM clients WHERE " + std::string(registry::kCanonicalMACSQL) + " = ?1";

// How long the thread's own statements wait for another writer's lock: a
// pass that meets one is simply tried again later.
constexpr int kPassBusyMillis = 2000;
// A deletion waits as long as a request's statements do.
constexpr int kAddBusyMillis = 5000;

}  // namespace

velto::Result<bool> IsRegistered(db::Database& db, std::string_view canonicalMAC) {
  const db::Value args[] = {std::string(canonicalMAC)};
  auto stmt = db.Prepare(kCountSpellingsSQL, args);
  if (!stmt) return velto::Fail(stmt.error());
  auto row = stmt->Step();
  if (!row) return velto::Fail(row.error());
  return *row && stmt->Int(0).value_or(std::nullopt).value_or(0) > 0;
}

PendingForgets::PendingForgets(const layers::Client& client, std::chrono::milliseconds wait,
                               std::string dbPath, std::chrono::milliseconds every)
    : client_(client), wait_(wait), dbPath_(std::move(dbPath)), every_(every) {}

void PendingForgets::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    bool left = tellAgain();  // what an earlier run left
    while (!stop.stop_requested()) {
      std::unique_lock lock(mu_);
      if (!left) wake_.wait(lock, stop, [this] { return added_; });
      added_ = false;
      // The service has just failed to forget: it is asked again a while later.
      wake_.wait_for(lock, stop, every_, [] { return false; });
      lock.unlock();
      if (!stop.stop_requested()) left = tellAgain();
    }
  });
}

void PendingForgets::Add(const std::string& canonicalMAC) {
  auto db = registry::OpenExisting(dbPath_, kAddBusyMillis);
  velto::Status saved =
      db ? db->Exec(registry::SchemaStatement(kTable)) : velto::Status(velto::Fail(db.error()));
  if (saved) {
    const db::Value args[] = {canonicalMAC, velto::UnixSeconds()};
    saved = db->Exec(kAddSQL, args);
  }
  if (!saved) {
    velto::Log("deleted client {}: cannot keep it to tell the layer service later: {}",
               canonicalMAC, saved.error().message());
    return;
  }
  {
    std::lock_guard lock(mu_);
    added_ = true;
  }
  wake_.notify_all();
}

bool PendingForgets::tellAgain() {
  auto db = registry::OpenExisting(dbPath_, kPassBusyMillis);
  if (!db) return true;
  // No table: no deletion was ever missed. A registry that cannot say: later.
  auto has = db->HasTable(kTable);
  if (!has) return true;
  if (!*has) return false;
  std::vector<std::string> macs;
  {
    auto stmt = db->Prepare(kListSQL);
    if (!stmt) return true;
    while (true) {
      auto row = stmt->Step();
      if (!row) return true;
      if (!*row) break;
      macs.push_back(stmt->Text(0).value_or(""));
    }
  }
  size_t left = 0;
  for (const std::string& mac : macs) {
    auto again = IsRegistered(*db, mac);
    if (!again) {
      ++left;
      continue;
    }
    if (!*again) {
      auto answer = client_.Call(layers::ForgetRequest(mac), Clock::now() + wait_);
      if (!answer) {  // still not running: the next pass tries again
        ++left;
        continue;
      }
      if (!answer->ok) {
        if (refusalLogged_.insert(mac).second) {
          velto::Log(
              "deleted client {}: the layer service could not forget it ({}): {}; asked "
              "again every {} s",
              mac, velto::QuoteText(answer->kind), velto::QuoteText(answer->error),
              std::chrono::ceil<std::chrono::seconds>(every_).count());
        }
        ++left;
        continue;
      }
      velto::Log("deleted client {}: the layer service has forgotten it now", mac);
    }
    refusalLogged_.erase(mac);
    const db::Value args[] = {mac};
    if (!db->Exec(kDropSQL, args)) ++left;
  }
  return left > 0;
}

}  // namespace panel
