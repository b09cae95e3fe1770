// The service's own upkeep of the clients' disks, besides the requests: the
// start (targets nobody wants go, publishes a stop cut short are marked
// failed, every served disk made again in the background, clients logged in
// first), a storage daemon that ended started again with the layers it held
// already open, and the watch: a daemon that ends is started again at once,
// idle base nodes close, and every few seconds tgtd is put in line with
// what the clients' records want (a tgtd that was restarted lost it all).
//
// Threads and locks:
// - Every client is worked on under its lock, taken without waiting
//   (try_lock) by the reconcile and by a daemon's start with layers open: a
//   client a request is busy with is left to that request. Serving again
//   after a start waits for the lock (ClientHold).
// - mu_ guards threads_ (the background passes that serve every client
//   again) and serveErrors_ (the last failure said per client, so a failure
//   that lasts is logged once); cv_ wakes the watch when stopping_ is set.
//   mu_ is never held across a client's lock or a command.
// - stopping_ is an atomic read by every pass between clients.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/lib/error.h"
#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/serving.h"
#include "services/velto-layers/storage_pool.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers {

// Clients served again at once after a start.
inline constexpr int kServeAllWorkers = 4;

struct ReconcileOptions {
  std::string authority = "io.velto";
  // tgtd pings a new target's initiator every nopInterval seconds (0: never).
  int nopInterval = 10;
  int workers = kServeAllWorkers;
  std::chrono::milliseconds reconcileEvery{10000};
  // How long the watch waits for a daemon to end before its other work.
  std::chrono::milliseconds tick{1000};
};

class Reconciler {
 public:
  // Every reference must outlive this. `publishing` tells whether a publish
  // reads the client's disk (its layer is then left as it is); `now` the
  // clock of the records' times.
  Reconciler(ReconcileOptions options, Clients& clients, Serving& serving, StoragePool& pool,
             BaseNodes& bases, TgtAdmin& tgt, std::function<bool(const Client&)> publishing,
             std::function<std::time_t()> now = {});
  // Stops and waits for the background passes.
  ~Reconciler();
  Reconciler(const Reconciler&) = delete;
  Reconciler& operator=(const Reconciler&) = delete;

  // Starts `d` when it is not alive. One that ran and ended is started with
  // the layers it held open again (their LUNs follow), and every client is
  // then served again in the background. The hook the serving side, the
  // operations and publish start a daemon through. Error: "the storage
  // daemon cannot be started" (kRefusedInternal).
  velto::Status RestartDaemon(Daemon& d);

  // The start: leftovers of the daemons cleared, the first one started, a
  // publish a stop cut short marked failed, our targets that no client
  // wants removed ("removing target <name>, which no client wants"), the
  // others read into the clients' records, then every served client made
  // again in the background.
  velto::Status Start();

  // Every client that had a target served again, `workers` at a time, those
  // logged in first; the layers of clients without one open are opened by
  // daemons that start with them (a fifth of the cost).
  void ServeAll();
  // Every served client has its target, ACL and LUN as tgtd shows them; a
  // new target has tgtd ping its initiator.
  void Reconcile();
  // Until Stop: a daemon that ends is started again, idle bases close, and
  // Reconcile runs every reconcileEvery.
  void Watch();
  // The watch and the background passes stop (Watch returns); waits for
  // the passes.
  void Halt();
  // Halt; then LUNs of our targets go (tgtd must not hold the FUSE
  // files), then the daemons; the targets and their sessions stay for the
  // next start.
  void Stop();

  // `clients` with those logged in to their disks now first (the order
  // otherwise kept).
  std::vector<std::shared_ptr<Client>> OnlineFirst(std::vector<std::shared_ptr<Client>> clients);
  // The client made again after a start or a daemon's end: its target and
  // LUN over its layer (opened at its daemon's start, or now). A layer file
  // that must not be opened is set aside; one whose image changed or went
  // is no longer served (its next boot sets it aside). Other failures are
  // logged ("cannot serve <mac> again: ...") and left to the reconcile.
  void ServeAgain(Client& c);

 private:
  struct ToOpen {
    std::shared_ptr<Client> client;
    ImageVersion image;
  };
  // The clients of `clients` whose layer is to be opened, with its image.
  std::vector<ToOpen> layersToOpen(const std::vector<std::shared_ptr<Client>>& clients);
  void openInBulk(const std::vector<std::shared_ptr<Client>>& clients);
  // Starts `d` with the layers of `share` open and hands each client its
  // own. `again`: `d` ended holding them; else it was reserved for clients
  // without one open.
  void startWith(Daemon& d, const std::vector<ToOpen>& share, bool again);
  // ServeAll in a background thread of its own.
  void serveAllLater();
  void waitForAnEnd(std::chrono::milliseconds timeout);
  bool stopping() const { return stopping_.load(); }

  const ReconcileOptions options_;
  Clients& clients_;
  Serving& serving_;
  StoragePool& pool_;
  BaseNodes& bases_;
  TgtAdmin& tgt_;
  const std::function<bool(const Client&)> publishing_;
  const std::function<std::time_t()> now_;

  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // A background pass and whether it has ended (joined at the next start
  // of one, or at Halt).
  struct Pass {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<Pass> threads_;                       // guarded by mu_
  std::map<std::string, std::string> serveErrors_;  // guarded by mu_
};

}  // namespace layers
