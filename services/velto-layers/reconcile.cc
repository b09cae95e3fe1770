// The start, the restart of a storage daemon, and the watch that keeps tgtd
// in line with the clients' records.
#include "services/velto-layers/reconcile.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "services/velto-layers/client_state.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/operations.h"
#include "services/velto-layers/publish.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Status;

namespace {

// A client's lock taken without waiting, for the scope. A hold that may
// change the client is released counted, its shown copy refreshed; a look
// that changes nothing is released uncounted, so a picture of tgtd taken
// meanwhile still counts for it.
class TryHold {
 public:
  enum Kind { kChange, kLook };
  explicit TryHold(Client& c, Kind kind = kChange)
      : c_(c), kind_(kind), held_(kind == kLook ? c.lock.try_look() : c.lock.try_lock()) {}
  ~TryHold() {
    if (!held_) return;
    if (kind_ == kLook) {
      c_.lock.end_look();
      return;
    }
    c_.Show();
    c_.lock.unlock();
  }
  TryHold(const TryHold&) = delete;
  TryHold& operator=(const TryHold&) = delete;
  explicit operator bool() const { return held_; }

 private:
  Client& c_;
  const Kind kind_;
  const bool held_;
};

bool hasLayerFile(Clients& clients, const Client& c) {
  auto dir = OpenClientDir(clients.layersFd(), c.dir, false);
  return dir && HasLayerFile(dir->get());
}

std::string messageOf(const Error& e) {
  if (auto r = RefusalOf(e)) return r->message;
  return e.message();
}

}  // namespace

Reconciler::Reconciler(ReconcileOptions options, Clients& clients, Serving& serving,
                       StoragePool& pool, BaseNodes& bases, TgtAdmin& tgt,
                       std::function<bool(const Client&)> publishing,
                       std::function<std::time_t()> now)
    : options_(std::move(options)),
      clients_(clients),
      serving_(serving),
      pool_(pool),
      bases_(bases),
      tgt_(tgt),
      publishing_(publishing ? std::move(publishing) : [](const Client&) { return false; }),
      now_(now ? std::move(now) : [] { return std::time(nullptr); }) {}

Reconciler::~Reconciler() {
  Halt();
}

// --- a daemon started again ---------------------------------------------------

Status Reconciler::RestartDaemon(Daemon& d) {
  auto again = pool_.StartOrRestart(d, [&] {
    std::vector<std::shared_ptr<Client>> held;
    for (auto& c : clients_.KnownClients()) {
      TryHold look(*c, TryHold::kLook);
      if (look && serving_.served(*c).daemon == &d) held.push_back(c);
    }
    auto share = layersToOpen(held);
    if (!share.empty()) startWith(d, share, true);
  });
  if (!again) return Fail(Error::WithCode(again.error().message(), kRefusedInternal));
  if (*again) serveAllLater();
  return {};
}

std::vector<Reconciler::ToOpen> Reconciler::layersToOpen(
    const std::vector<std::shared_ptr<Client>>& clients) {
  std::vector<ToOpen> todo;
  for (const auto& c : clients) {
    TryHold look(*c, TryHold::kLook);
    if (!look) continue;  // a request has it: it serves the client itself
    const ClientRecord& record = c->state.record;
    if (!record.served || !record.layer || publishing_(*c) || !hasLayerFile(clients_, *c)) {
      continue;
    }
    if (serving_.Unusable(*c)) continue;  // ServeAgain sets it aside
    auto image = serving_.ImageOf(*c);
    if (!image || !*image) continue;  // ServeAgain says why
    todo.push_back(ToOpen{c, **image});
  }
  return todo;
}

void Reconciler::startWith(Daemon& d, const std::vector<ToOpen>& share, bool again) {
  // The clients' locks are held while the daemon starts; one that is busy
  // with a request is left to it (its layer may be open elsewhere by now,
  // and a daemon that finds one layer locked does not start).
  std::vector<std::unique_ptr<TryHold>> held;
  std::vector<Client*> planned;
  std::vector<BatchLayer> layers;
  for (const ToOpen& e : share) {
    auto hold = std::make_unique<TryHold>(*e.client);
    if (!*hold) continue;
    Client& c = *e.client;
    held.push_back(std::move(hold));
    const Served& s = serving_.served(c);
    const ClientRecord& record = c.state.record;
    // Everything `d` held died with it.
    bool free = again ? s.daemon == &d : s.daemon == nullptr && s.exportId.empty();
    if (!free || !record.served || !record.layer || publishing_(c) ||
        record.layer->image != e.image.name || record.layer->identity != IdentityOf(e.image)) {
      continue;
    }
    BatchLayer l;
    l.hyphenMac = c.dir;
    l.layerPath = serving_.LayerPath(c);
    l.noFlush = serving_.PolicyOf(c) == registry::LayerPolicy::kReset;
    l.image = e.image;
    layers.push_back(std::move(l));
    planned.push_back(&c);
  }
  int kept = 0;
  if (!layers.empty()) {
    Batch batch = bases_.StartWith(d, layers);
    for (const OpenedLayer& e : batch.opened) {
      Served& s = serving_.served(*planned[e.entry]);
      if (!s.base.empty()) bases_.Release(s.base);  // of the daemon's life before
      s.daemon = &d;
      s.node = e.node;
      s.base = e.base;
      s.nodeEpoch = batch.epoch;
      s.exportId = e.exportId;
      s.front = e.front;
      s.mountPoint = e.mountPoint;
      s.exportEpoch = batch.epoch;
      s.noFlush = e.noFlush;
      s.lunDirect = true;
      s.lunPending = true;
      ++kept;
    }
  }
  held.clear();
  if (!again) pool_.Release(d, kept);
}

void Reconciler::openInBulk(const std::vector<std::shared_ptr<Client>>& clients) {
  std::vector<std::shared_ptr<Client>> without;
  for (const auto& c : clients) {
    TryHold look(*c, TryHold::kLook);
    if (look && serving_.served(*c).daemon == nullptr) without.push_back(c);
  }
  auto todo = layersToOpen(without);
  if (todo.empty()) return;
  int per = pool_.perDaemon();
  auto daemons = pool_.Reserve(static_cast<int>((todo.size() + per - 1) / per));
  if (daemons.empty()) return;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < daemons.size(); ++i) {
    std::vector<ToOpen> share;
    for (size_t j = i; j < todo.size(); j += daemons.size())
      share.push_back(todo[j]);
    threads.emplace_back(
        [this, d = daemons[i], share = std::move(share)] { startWith(*d, share, false); });
  }
  for (auto& t : threads)
    t.join();
}

// --- every client served again -------------------------------------------------

std::vector<std::shared_ptr<Client>> Reconciler::OnlineFirst(
    std::vector<std::shared_ptr<Client>> clients) {
  auto picture = tgt_.Targets(std::chrono::seconds(5));
  if (!picture) {
    velto::Log("{}", picture.error().message());
    return clients;
  }
  auto found = clients_.Ours(**picture);
  auto online = [&](const std::shared_ptr<Client>& c) {
    auto it = found.find(c->mac);
    return it != found.end() && !it->second.sessions.empty();
  };
  std::stable_partition(clients.begin(), clients.end(), online);
  return clients;
}

void Reconciler::ServeAll() {
  auto clients = OnlineFirst(clients_.KnownClients());
  openInBulk(clients);
  std::mutex taking;
  size_t next = 0;
  auto work = [&] {
    while (!stopping()) {
      std::shared_ptr<Client> c;
      {
        std::lock_guard lock(taking);
        if (next == clients.size()) return;
        c = clients[next++];
      }
      ServeAgain(*c);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < std::max(1, options_.workers); ++i)
    threads.emplace_back(work);
  for (auto& t : threads)
    t.join();
}

void Reconciler::serveAllLater() {
  std::lock_guard lock(mu_);
  if (stopping()) return;
  // Passes that ended are joined here: a service whose daemons end now and
  // then keeps no ended thread for ever.
  std::erase_if(threads_, [](Pass& p) {
    if (!p.ended->load()) return false;
    p.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Pass{std::thread([this, ended] {
                            ServeAll();
                            ended->store(true);
                          }),
                          ended});
}

void Reconciler::ServeAgain(Client& c) {
  ClientHold hold(c);
  const ClientRecord& record = c.state.record;
  if (!record.served || !record.layer) return;
  Served& s = serving_.served(c);
  if (s.lunPending) {
    // Its layer is open (a daemon's start): target and LUN follow.
  } else if (s.daemon != nullptr && !s.node.empty() && !s.exportId.empty() &&
             s.exportEpoch == s.daemon->epoch()) {
    return;
  } else {
    s.node.clear();
    s.exportId.clear();
    s.mountPoint.clear();
    s.base.clear();
  }
  auto fail = [&](const Error& e) { velto::Log("cannot serve {} again: {}", c.mac, messageOf(e)); };
  auto problem = hasLayerFile(clients_, c) ? serving_.Unusable(c) : std::nullopt;
  if (problem) {
    // Never given to a storage daemon: set aside, and the client's next
    // boot starts a new layer.
    if (auto gone = serving_.Unserve(c); !gone) return fail(gone.error());
    if (auto aside = serving_.PutAside(c, "the layer file is unusable: " + *problem, now_());
        !aside) {
      return fail(aside.error());
    }
    clients_.Save(c);
    return;
  }
  auto image = serving_.ImageOf(c);
  if (!image) return fail(image.error());
  if (!*image) {
    // Its image changed: the next boot sets the layer aside.
    if (auto gone = serving_.Unserve(c); !gone) return fail(gone.error());
    clients_.Save(c);
    return;
  }
  // A LUN that is gone (a stop takes them away) comes back over the same
  // layer, under the sessions that wait for it; one that is still there
  // goes first, with its sessions.
  auto t = clients_.FindTarget(c, false);
  if (!t) return fail(t.error());
  if (*t && (*t)->luns.contains(1)) {
    t = clients_.FindTarget(c);
    if (!t) return fail(t.error());
    if (auto taken = serving_.TakeLUN(c, *t); !taken) return fail(taken.error());
  }
  if (auto served = serving_.Serve(c, **image, *t); !served) fail(served.error());
}

// --- tgtd in line with the records --------------------------------------------

void Reconciler::Reconcile() {
  if (auto synced = clients_.SyncTargets(); !synced) {
    velto::Log("{}", synced.error().message());
    return;
  }
  for (auto& c : clients_.KnownClients()) {
    if (stopping()) return;
    TryHold hold(*c);
    if (!hold) continue;
    Served& s = serving_.served(*c);
    const MadeTarget& made = c->state.target;
    if (made.tid && !s.pinged) {
      if (options_.nopInterval > 0) {
        (void)tgt_.SetParam(*made.tid, "nop_interval", std::to_string(options_.nopInterval));
        (void)tgt_.SetParam(*made.tid, "nop_count", "3");
      }
      s.pinged = true;
    }
    // (A served client without an export lost it with the storage daemon,
    // and serving it again failed: it is tried again.)
    const ClientRecord& record = c->state.record;
    if (!record.served || !record.layer ||
        (!s.mountPoint.empty() && made.tid && made.lun == s.mountPoint &&
         made.acls == std::vector<std::string>{serving_.InitiatorName(*c)})) {
      continue;
    }
    auto said = [&](const std::optional<std::string>& error) {
      std::lock_guard lock(mu_);
      auto it = serveErrors_.find(c->mac);
      std::optional<std::string> before;
      if (it != serveErrors_.end()) before = it->second;
      if (error) {
        serveErrors_[c->mac] = *error;
      } else if (it != serveErrors_.end()) {
        serveErrors_.erase(it);
      }
      return before;
    };
    auto failed = [&](const Error& e) {
      // Said once, not at every pass while it lasts.
      std::string message = messageOf(e);
      if (said(message) != message) velto::Log("cannot serve {} again: {}", c->mac, message);
    };
    auto image = serving_.ImageOf(*c);
    if (!image) {
      failed(image.error());
      continue;
    }
    if (!*image) continue;
    {
      std::lock_guard lock(mu_);
      if (!serveErrors_.contains(c->mac)) {
        velto::Log("serving {} again: its target was gone or changed", c->mac);
      }
    }
    auto served = WithDaemon(serving_, *c, [&]() -> velto::Result<std::string> {
      auto t = clients_.FindTarget(*c, false);
      if (!t) return Fail(t.error());
      return serving_.Serve(*c, **image, *t);
    });
    if (!served) {
      failed(served.error());
    } else {
      said(std::nullopt);
    }
  }
}

void Reconciler::waitForAnEnd(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  for (Daemon* d : pool_.StartedDaemons()) {
    pid_t pid = d->pid();
    if (pid <= 0) continue;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  if (fds.empty()) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return stopping(); });
  } else {
    ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  }
  for (const pollfd& p : fds)
    ::close(p.fd);
}

void Reconciler::Watch() {
  auto last = std::chrono::steady_clock::now();
  while (!stopping()) {
    waitForAnEnd(options_.tick);
    if (stopping()) break;
    bool dead = false;
    for (Daemon* d : pool_.StartedDaemons()) {
      if (d->Alive()) continue;
      dead = true;
      (void)RestartDaemon(*d);
    }
    if (dead) continue;
    bases_.Sweep();
    if (std::chrono::steady_clock::now() - last >= options_.reconcileEvery) {
      last = std::chrono::steady_clock::now();
      Reconcile();
    }
  }
}

// --- start and stop ------------------------------------------------------------

Status Reconciler::Start() {
  // Exports a daemon of an earlier run left mounted go, then the first
  // daemon starts (the others when the layers need them).
  pool_.ClearLeftovers();
  if (pool_.size() == 0) return Fail("no storage daemon");
  if (auto started = RestartDaemon(pool_.daemon(0)); !started) return started;
  // Targets of ours that no client wants (any more) go; the others keep
  // their sessions and get their LUN again below.
  std::set<std::string> wanted;
  for (auto& c : clients_.KnownClients()) {
    ClientHold hold(*c);
    ClientRecord& record = c->state.record;
    if (EndInterruptedPublish(record, now_())) clients_.Save(*c);
    if (record.served && record.layer) wanted.insert(serving_.TargetName(record.layer->image, *c));
  }
  auto picture = tgt_.Targets();
  if (!picture) return Fail(picture.error());
  for (const auto& [name, t] : **picture) {
    if (!registry::ClientOfLayerTarget(options_.authority, name) || wanted.contains(name)) continue;
    velto::Log("removing target {}, which no client wants", name);
    if (auto deleted = tgt_.DeleteTarget(t.tid); !deleted) return deleted;
  }
  if (auto synced = clients_.SyncTargets(); !synced) return Fail(synced.error());
  // The other clients' disks are made again in the background: requests are
  // answered meanwhile, and a client that boots first has its own made at
  // once, under its lock.
  serveAllLater();
  return {};
}

void Reconciler::Halt() {
  stopping_.store(true);
  cv_.notify_all();
  std::vector<Pass> passes;
  {
    std::lock_guard lock(mu_);
    passes.swap(threads_);
  }
  for (auto& p : passes)
    p.thread.join();
}

void Reconciler::Stop() {
  Halt();
  if (auto picture = tgt_.Targets(); !picture) {
    velto::Log("{}", picture.error().message());
  } else {
    for (const auto& [name, t] : **picture) {
      if (!registry::ClientOfLayerTarget(options_.authority, name) || !t.luns.contains(1)) continue;
      if (auto deleted = tgt_.DeleteLUN(t.tid); !deleted) {
        velto::Log("{}", deleted.error().message());
      }
    }
  }
  pool_.Stop();
}

}  // namespace layers
