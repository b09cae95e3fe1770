// The layer service's table of clients: each client's record, read from its
// directory below layers_path the first time it is asked for; the rescue of
// a client whose saved state cannot be read (its layer set aside, never
// dropped); the directories that name a client; and each client's target as
// this service made it, kept in step with tgtd.
//
// Threads and locks: Clients::mu_ guards the table (clients_) and is held
// while a client is looked up, loaded and rescued, so two requests for a new
// MAC share one load; it is never held while tgtadm runs. Each Client's
// `state`, `saved` and `unreadable` are guarded by its `lock` (a ClientLock:
// re-entrant, counting its releases); `shown_` by `shown_mu_`, a copy of
// `state` refreshed at every release of a ClientHold, read by a look that
// must not wait for the lock. The lock order: a client's lock, then mu_
// (FindTarget may look up clients), then shown_mu_; no client's lock is
// taken while mu_ is held.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/lib/error.h"
#include "services/velto-layers/client_state.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers {

// The client's target as this service made it (SyncTargets repairs a drift).
struct MadeTarget {
  std::optional<int> tid;  // none: no target
  std::string name;
  std::optional<std::string> lun;  // backing store of LUN 1
  std::vector<std::string> acls;
  bool operator==(const MadeTarget&) const = default;
};

// What a client's answers are made of.
struct ClientState {
  ClientRecord record;
  MadeTarget target;
};

class Client {
 public:
  // `mac` canonical ("52:54:00:c0:ff:0a"); its directory is the MAC with
  // hyphens.
  explicit Client(std::string mac);

  const std::string mac;
  const std::string dir;
  ClientLock lock;

  ClientState state;                      // guarded by lock
  std::string saved;                      // guarded by lock: the text of the last save
  std::optional<std::string> unreadable;  // guarded by lock: why the saved state was not read

  // `state` as of the last release of a ClientHold (taken without `lock`).
  ClientState Shown() const;
  // Copies `state` into what Shown gives; the caller holds `lock`.
  void Show();

 private:
  mutable std::mutex shown_mu_;
  ClientState shown_;  // guarded by shown_mu_
};

// Holds a client's lock for its lifetime; at its end the client's shown
// copy is refreshed, then the lock released (counted).
class ClientHold {
 public:
  explicit ClientHold(Client& c) : c_(c) { c_.lock.lock(); }
  ~ClientHold() {
    c_.Show();
    c_.lock.unlock();
  }
  ClientHold(const ClientHold&) = delete;
  ClientHold& operator=(const ClientHold&) = delete;

 private:
  Client& c_;
};

// True for a name of a client's directory: six pairs of lower-case hex
// digits joined by '-', nothing before or after (no trailing newline).
bool IsClientDir(std::string_view name);

// An error of the file system said to a socket client: kind "space" ("the
// file system of <what> is full") for ENOSPC and EDQUOT, else `kind` with
// "<what>: <reason>".
struct Refusal {
  std::string kind;
  std::string message;
};
Refusal SpaceOr(std::string_view kind, const velto::Error& error, std::string_view what);

class Clients {
 public:
  // `layersFd` is layers_path's descriptor (OpenLayers) and `tgt` tgt's
  // administration; both must outlive the table. `authority` is the naming
  // authority of the iSCSI names.
  Clients(int layersFd, std::string authority, TgtAdmin& tgt);

  int layersFd() const { return layers_fd_; }
  TgtAdmin& tgt() { return tgt_; }

  // The client's record, read from its directory the first time (an
  // unreadable state is rescued). With create=false a MAC with neither a
  // record nor a directory entry gets a passing record kept nowhere: a
  // question about an unknown MAC leaves nothing behind.
  std::shared_ptr<Client> Get(const std::string& mac, bool create = true);

  // The clients with a directory of their own in layers_path (IsClientDir;
  // a link or a file is none), by MAC.
  std::vector<std::shared_ptr<Client>> KnownClients();

  // A client whose state could not be read (c.unreadable): its layer file is
  // set aside ("its state could not be read"), never dropped, the layers set
  // aside before are listed again, and the unreadable state is kept beside
  // them as client.json.unreadable-<stamp>; the loud log line says so. The
  // caller holds c.lock, or `c` is in no table yet.
  void Rescue(Client& c);

  // The layer file of `c` kept under a set-aside name and listed first in
  // its record for `reason`; the record's layer goes. The name, or none
  // without a layer file. The caller holds c.lock.
  velto::Result<std::optional<std::string>> PutAside(Client& c, int dirFd, std::string_view reason,
                                                     std::time_t when);

  // The record saved durably; the error is a socket client's (SpaceOr of
  // "internal" and "the layer directory"). The caller holds c.lock.
  std::optional<Refusal> Save(Client& c);

  // The client's target as tgtd has it, none without one: target, LUN and
  // ACLs as this service made them, with the sessions read from tgtd (with
  // `sessions`). A target tgtd lost sends the table to SyncTargets once.
  // The caller holds c.lock.
  velto::Result<std::optional<TgtTarget>> FindTarget(Client& c, bool sessions = true);

  // What tgtd has of our targets, into each client's record: clients a
  // request is busy with, or was at since the picture began, are left to it
  // (what it made is newer). Our targets of the picture, by MAC.
  velto::Result<std::map<std::string, TgtTarget>> SyncTargets();

  // Our targets in a picture of tgtd, by MAC.
  std::map<std::string, TgtTarget> Ours(const TgtPicture& picture) const;

 private:
  std::shared_ptr<Client> load(const std::string& mac, bool create);

  const int layers_fd_;
  const std::string authority_;
  TgtAdmin& tgt_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;  // guarded by mu_
};

}  // namespace layers
