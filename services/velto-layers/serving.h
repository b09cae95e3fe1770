// What makes and takes away a client's served disk: its layer's node over
// the image's base node in a storage daemon, the FUSE export of it, the
// client's target that admits only its initiator with the export at LUN 1,
// and the layer file itself (a new empty one staged and put in place, the
// old one set aside or thrown away, or swapped under a live export for a
// reset). The operations (prepare, reset, forget, publish) and the
// reconcile are made of these steps and nothing else touches a layer's
// nodes, exports or target.
//
// Threads and locks:
// - Each client's lock (Client::lock, a ClientLock) guards its record and
//   target (Client::state) and its Served layer (what lives as long as the
//   process: node, export, daemon, ...). Every Serving call on a client
//   expects the caller to hold that lock for the whole call.
// - Serving::mu_ guards the table of Served layers (one per MAC, never
//   removed: a reference to one stays valid); it is taken under a client's
//   lock, only to look one up, never across a command or a file system call.
// - The pool's bookkeeping (StoragePool), the base nodes (BaseNodes) and
//   tgtd's cached picture (TgtAdmin) have locks of their own; none of them
//   is held while a client's lock is taken, so the order is always a
//   client's lock first.
// - lunChecked_ is an atomic: set once by the first check that passes.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "common/lib/error.h"
#include "common/registry/policy.h"
#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/storage_pool.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers {

// Codes (Error::code()) of the errors a socket client is told as they are,
// besides OpenImage's kImageUnusable ("image"); an error without one of
// these codes is a tool's failure, logged and answered in general terms.
inline constexpr int kRefusedInternal = 20;  // kind "internal"
inline constexpr int kRefusedSpace = 21;     // kind "space"

// The socket's kind and message of an error that carries one of the codes
// above (kImageUnusable: "image"); none for a tool's failure.
std::optional<Refusal> RefusalOf(const velto::Error& error);

// [device, inode, size, modification time in ns]: the image version as a
// client's saved layer records it.
boost::json::array IdentityOf(const ImageVersion& image);

// What a layer shows through its export: qcow2 counts whole 512-byte sectors.
int64_t VirtualSize(const ImageVersion& image);

// The store's judgement of an image by name: the version it may serve now,
// or why not (an error coded kImageUnusable, or kRefusedInternal when the
// checker itself could not answer, which says nothing about the image).
using ImageChecker = std::function<velto::Result<ImageVersion>(const std::string& name)>;

// An empty layer over `image`: the path of a template file (made once per
// image version) that a new layer is a copy of, and its size. Its errors
// are the socket client's (kRefusedInternal, kRefusedSpace for a full file
// system), as StageLayer passes them on.
struct LayerTemplate {
  std::string path;
  int64_t size = 0;
};
using TemplateMaker = std::function<velto::Result<LayerTemplate>(const ImageVersion& image)>;

// A node a running publish still reads after its layer went: closed when
// the publish ends.
struct RetiredNode {
  Daemon* daemon = nullptr;
  std::string node, base;
  uint64_t epoch = 0;
};

// A client's layer as it is served now, guarded by the client's lock. Names
// are empty when there is none.
struct Served {
  Daemon* daemon = nullptr;  // the storage daemon that holds its layer
  std::string node;          // the layer's node
  std::string base;          // the key of the base node it stands on
  std::string exportId;
  std::string mountPoint;    // the FUSE file tgtd serves
  std::string front;         // the exported node over `node` (reset policy only)
  bool noFlush = false;      // `node` ignores flushes (the reset policy)
  bool lunDirect = false;    // every LUN over the export opened it with O_DIRECT
  uint64_t nodeEpoch = 0;    // the daemon's epoch when `node` was opened
  uint64_t exportEpoch = 0;  // ... and the export made
  std::vector<RetiredNode> retired;
  std::optional<std::string> publishNode;  // the node a running publish reads
  bool pinged = true;                      // tgtd pings its initiator (set by the reconcile)
  bool lunPending = false;                 // export made at its daemon's start; the LUN to come
};

struct ServingOptions {
  std::string authority = "io.velto";  // of the iSCSI names
  std::string layersPath;              // the daemons open layers by their path below it
  registry::LayerPolicy defaultPolicy = registry::LayerPolicy::kKeep;
  std::string bsoflags = "direct";  // tgt's open flags for the FUSE files
};

class Serving {
 public:
  // Every reference must outlive the Serving. `restart` starts a daemon
  // that is not alive (again, if it ran): the operations' start of a
  // daemon, which serves its clients again; by default the pool's
  // StartOrRestart.
  Serving(ServingOptions options, Clients& clients, StoragePool& pool, BaseNodes& bases,
          TgtAdmin& tgt, ImageChecker check, TemplateMaker makeTemplate,
          std::function<velto::Status(Daemon&)> restart = {});
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // The client's layer as served now (the caller holds c.lock).
  Served& served(const Client& c);
  // "<layers_path>/<mac with hyphens>/layer.qcow2".
  std::string LayerPath(const Client& c) const;
  // The client's own policy, else the default.
  registry::LayerPolicy PolicyOf(const Client& c) const;
  std::string TargetName(std::string_view image, const Client& c) const;
  std::string InitiatorName(const Client& c) const;

  // The image the layer was made over, as long as the file is still that
  // version; none when the store refuses it. A checker that could not
  // answer is an error: the layer must not be given up for it.
  velto::Result<std::optional<ImageVersion>> ImageOf(const Client& c);

  // The layer file's node over the image's base node in the client's
  // daemon: (node, base key). A reset layer never reaches the disk on a
  // flush. A layer file that must not be opened: "the layer of <mac> cannot
  // be opened: <why>" (kRefusedInternal).
  velto::Result<std::pair<std::string, std::string>> NewNode(Client& c, const ImageVersion& image);
  // The layer's node (and the base under it) in its daemon; a layer with
  // nothing left in one goes to the least busy, started if need be.
  velto::Status OpenNode(Client& c, const ImageVersion& image);
  // The layer as a FUSE file of `size` bytes: a reset layer through a
  // pass-through front node (which a reset puts an empty layer under),
  // any other through its own node. "the export <path> does not show the
  // layer" when the file's size is not `size`.
  velto::Status ExportNode(Client& c, int64_t size);
  // Whether SwapLayer may serve: the export is live, over a front, no
  // publish reads the node, and tgtd reads the file with O_DIRECT.
  bool CanSwap(const Client& c);
  // LUN 1 of `tid` over the client's FUSE file (tgt's thread pool).
  velto::Status AddLUN(Client& c, int tid);
  // The layer file (already replaced on disk) opened and put under the
  // export's front in place of the old node: the FUSE file and the LUN stay.
  velto::Status SwapLayer(Client& c, const ImageVersion& image);
  // Export, node and base go (the LUN must be gone first: tgtd holds the
  // file); a node a publish reads is retired instead. The daemon no longer
  // counts the client.
  void Unexport(Client& c);
  // The layer's node closed (if its daemon still holds it) and its base released.
  void ForgetNode(Client& c);

  // Ends every session of `t` (kept in step).
  void DropSessions(Client& c, std::optional<TgtTarget>& t);
  // LUN 1 of `t` goes, and every session with it: the disk behind it is
  // about to change.
  velto::Status TakeLUN(Client& c, std::optional<TgtTarget>& t);
  // LUN 1 of `t` goes, ending sessions again while its client keeps logging in.
  velto::Status DeleteLUN(Client& c, const TgtTarget& t);
  // The client's target goes (one tgtd no longer has is no error).
  velto::Status DeleteTarget(Client& c);

  // The client's target, admitting only its initiator, with the exported
  // layer at LUN 1: its name. `t` is the target as it stands (FindTarget),
  // when the caller knows it; without it the target is looked up.
  velto::Result<std::string> Serve(Client& c, const ImageVersion& image,
                                   const std::optional<TgtTarget>& t);
  velto::Result<std::string> Serve(Client& c, const ImageVersion& image);
  // Once per run: tgtd must see the FUSE file, not the empty file under it
  // (what it sees from another mount namespace).
  velto::Status CheckLUN(Client& c, const ImageVersion& image);
  // The target goes, then export and node; no target is wanted any more.
  velto::Status Unserve(Client& c);

  // An empty layer over `image` beside the client's in its directory `dirFd`
  // ("layer.qcow2.new", a new file whatever was there): its name and size.
  // Made first, so that a full file system changes nothing.
  velto::Result<std::pair<std::string, int64_t>> StageLayer(Client& c, const ImageVersion& image,
                                                            int dirFd);
  // Why the client's layer file must not be opened; none when it may.
  std::optional<std::string> Unusable(const Client& c) const;
  // Whether anything was written to the layer since it was made or reset:
  // a write always allocates in an empty qcow2 file.
  bool Written(const Client& c) const;
  // The layer file kept under a set-aside name of its own and listed; the
  // name, none without a layer file.
  velto::Result<std::optional<std::string>> PutAside(Client& c, std::string_view reason,
                                                     std::time_t when);
  // A new empty layer takes the place of the client's: the old one is set
  // aside for `reason`, or thrown away without one (then swapped under the
  // live export when it can be). The sessions on `t` end; a served layer is
  // served again by the caller.
  velto::Status ReplaceLayer(Client& c, const ImageVersion& image, std::time_t when,
                             std::optional<TgtTarget>& t,
                             std::optional<std::string> reason = std::nullopt);

  bool lunChecked() const { return lunChecked_.load(); }

  // Starts `d`, again if it ran and ended, by the hook the Serving was given
  // (the operations' start of a daemon). Errors are coded for the socket.
  velto::Status RestartDaemon(Daemon& d) { return restartDaemon(d); }

 private:
  velto::Status restartDaemon(Daemon& d);

  const ServingOptions options_;
  Clients& clients_;
  StoragePool& pool_;
  BaseNodes& bases_;
  TgtAdmin& tgt_;
  const ImageChecker check_;
  const TemplateMaker makeTemplate_;
  const std::function<velto::Status(Daemon&)> restart_;

  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<Served>> served_;  // guarded by mu_
  std::atomic<bool> lunChecked_{false};
};

}  // namespace layers
