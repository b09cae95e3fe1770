// Deleted clients the layer service has not forgotten yet, because it was
// not running or failed when they were deleted. Without this queue a deleted
// client's target would come back with the layer service, still admitting
// the client's initiator name.
//
// The queue is the registry's table layer_forgets (deploy/schema.sql), so a
// restart of panel loses none of them. A registry from before that table
// gets it at the first deletion the service missed; until then there is
// nothing to tell, and the queue never creates a registry where there is
// none. The service is told again every `every` until it forgets a client;
// a client registered again in the meantime (in any spelling of its MAC) is
// dropped from the queue instead and keeps its disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/db/sqlite.h"
#include "common/layers/client.h"
#include "common/lib/error.h"

namespace panel {

// Whether any spelling of `canonicalMAC` is registered in `db`; an error when
// the registry cannot say.
velto::Result<bool> IsRegistered(db::Database& db, std::string_view canonicalMAC);

class PendingForgets {
 public:
  // `client` must outlive the queue; each question to the service waits at
  // most `wait` for its answer.
  PendingForgets(const layers::Client& client, std::chrono::milliseconds wait, std::string dbPath,
                 std::chrono::milliseconds every = std::chrono::seconds(5));
  PendingForgets(const PendingForgets&) = delete;
  PendingForgets& operator=(const PendingForgets&) = delete;

  // Starts the thread that tells the service: it looks once at what an
  // earlier run left, then again after each Add. The destructor stops it.
  void Start();
  // Records a deletion the service was not told about (`canonicalMAC` as
  // registry::CanonicalMAC writes it), making the table if the registry
  // lacks it. A registry file that is missing stays missing: the failure is
  // logged and nothing is kept.
  void Add(const std::string& canonicalMAC);

 private:
  // One pass over the queue: true when deletions are left to tell.
  bool tellAgain();

  const layers::Client& client_;
  std::chrono::milliseconds wait_;
  std::string dbPath_;
  std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  bool added_ = false;                   // guarded by mu_
  std::set<std::string> refusalLogged_;  // the thread's own
  std::jthread thread_;                  // last: stopped and joined first
};

}  // namespace panel
