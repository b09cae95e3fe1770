// The images' read-only base nodes in the storage daemons, shared by the
// layers over them: up to 16 layers over one base node of an image version,
// then another opens (every layer more on one node makes each change of the
// daemon's graph dearer: 1,000 layers over one node open at twice the cost),
// while the page cache holds the image's blocks once for all. A base no
// layer uses stays open a while (a reset closes a layer and opens the next
// over the same base) and is closed by Sweep. Also the node names' counter,
// the choice of io_uring or threads for file I/O, and a daemon's start with
// a batch of layers already open on its command line.
//
// Threads and locks: mu_ guards bases_ and counter_. It is never held
// across a command to a daemon or a file system call; whoever adds a node
// re-checks under mu_ afterwards (another thread may have opened one
// meanwhile) and closes its own when it lost. ioUring_ is an atomic: it
// only ever turns from io_uring to threads, once.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/error.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/storage_pool.h"

namespace layers {

// Layers over one base node of an image.
inline constexpr int kBaseShare = 16;
// A base without users for this long is closed by Sweep.
inline constexpr std::chrono::seconds kBaseIdle{30};

// A base node counted for one more layer: its key
// ("<epoch>:<identity key>#<n>") and its node name.
struct SharedBase {
  std::string key;
  std::string node;
  bool operator==(const SharedBase&) const = default;
};

// One layer to open at a daemon's start.
struct BatchLayer {
  std::string hyphenMac;  // the client's MAC with hyphens: its export's file name
  std::string layerPath;
  bool noFlush = false;  // a reset layer: exported through a front node
  ImageVersion image;
};

// A layer the daemon opened at its start, and the names it holds there.
struct OpenedLayer {
  size_t entry = 0;  // its place in the batch
  std::string node, base, exportId, mountPoint;
  std::string front;  // empty without one
  bool noFlush = false;
};

// What a start with a batch gave: the daemon's epoch, and the layers it
// holds (none when it did not start that way: the daemon is then not
// running, and the layers are to be opened one at a time).
struct Batch {
  uint64_t epoch = 0;
  std::vector<OpenedLayer> opened;
};

class BaseNodes {
 public:
  // `self` is the process the daemons open the images through (its
  // /proc/<pid>/fd): this one.
  explicit BaseNodes(pid_t self = ::getpid()) : self_(self) {}
  BaseNodes(const BaseNodes&) = delete;
  BaseNodes& operator=(const BaseNodes&) = delete;

  // 1, 2, 3, ...: the number in every node and export name.
  uint64_t NextId();

  bool ioUring() const { return ioUring_.load(); }
  // `options` with the I/O mode in use.
  boost::json::object WithAio(const boost::json::object& options) const;

  // blockdev-add with io_uring for the file, which halves the daemon's CPU
  // per request; where io_uring is not available (an old kernel, a system
  // call filter: a refusal that names it) the thread pool does the I/O from
  // then on ("io_uring is not available (...): using threads for file I/O").
  velto::Result<boost::json::value> AddNode(Daemon& d, const boost::json::object& options);
  // blockdev-del; a failure is logged ("cannot close node N: ...").
  void DelNode(Daemon& d, const std::string& node);
  // block-export-del, then waits (10 s at most) until the daemon no longer
  // lists the export.
  velto::Status EndExport(Daemon& d, const std::string& exportId);

  // A base node of `image` in `d` for one more layer: one of its current
  // epoch with room, or a new one, opened through this process's descriptor
  // of the image. Errors: OpenImage's (coded kImageUnusable), or the
  // daemon's refusal.
  velto::Result<SharedBase> Acquire(Daemon& d, const ImageVersion& image);
  // One layer less over the base `key`. Without users it stays (until
  // Sweep), unless its daemon has started again since: then it is gone.
  void Release(const std::string& key);
  // Closes the bases no layer used for `idle`, so an image that was deleted
  // or replaced is let go.
  void Sweep(std::chrono::steady_clock::duration idle = kBaseIdle,
             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // Starts `d` (not running) with the layers of `layers` open and
  // exported, their bases shared 16 to a node: the daemon opens them from
  // its command line at about a fifth of what the same commands cost on
  // its control socket. Logs "storage daemon N started with K layers open",
  // or "storage daemon N did not start with K layers open (<why>): they are
  // opened one at a time". A layer whose image cannot be opened as that
  // version is left out, and one whose image changed while the daemon
  // opened it is closed again: both take the usual way.
  Batch StartWith(Daemon& d, const std::vector<BatchLayer>& layers);

  struct View {
    std::string key, node;
    int users = 0;
    uint64_t epoch = 0;
    int daemon = 0;
  };
  // The bases held now, in the order they were opened.
  std::vector<View> Bases() const;

 private:
  struct Base {
    std::string key, node;
    int users = 0;
    uint64_t epoch = 0;
    Daemon* daemon = nullptr;
    std::chrono::steady_clock::time_point idleSince;
  };
  // The first base under `prefix` with room, counted for one more layer.
  // Caller holds mu_.
  std::optional<SharedBase> shareBase(std::string_view prefix);
  // Closes a layer opened at a daemon's start whose image changed meanwhile.
  void dropOpened(Daemon& d, const OpenedLayer& e, const std::string& hyphenMac);

  const pid_t self_;
  mutable std::mutex mu_;
  std::vector<Base> bases_;  // guarded by mu_; in the order they were opened
  uint64_t counter_ = 0;     // guarded by mu_
  std::atomic<bool> ioUring_{true};
};

}  // namespace layers
