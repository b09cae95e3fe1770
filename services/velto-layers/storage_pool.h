// The storage daemons that hold the clients' layers: each qemu-storage-daemon
// started here (with layers already open on its command line, or none),
// supervised, ended and started again; and the pool that spreads the layers
// over up to N of them, 32 to a daemon before the next starts. A daemon's
// every command costs it more with every node it holds, so a room of
// clients is spread out: a reset among many costs about what it costs among
// a few, and the daemons work side by side.
//
// Threads and locks:
// - StorageDaemon::lifeMu_ is held for the whole of a start or a stop (one
//   at a time per daemon: the work it exists for). StorageDaemon::mu_
//   guards child_ and qmp_ and is held only to read or swap them, never
//   across a command, a wait or a start. epoch_ is an atomic: written once
//   per start, read by anyone.
// - Epochs is an atomic counter shared by a pool's daemons.
// - StoragePool::mu_ guards every slot's `clients` and `reserved` (the pool's
//   bookkeeping); it is taken after startMu_ and before a daemon's mu_, and
//   never held across a daemon's command. StoragePool::startMu_ lets one
//   start or restart of any daemon run at a time (StartOrRestart).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/lib/error.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/qmp.h"

namespace layers {

// Layers a storage daemon holds before another starts.
inline constexpr int kLayersPerDaemon = 32;
// Storage daemons at most (--storage-daemons' default).
inline constexpr int kStorageDaemons = 8;

// Start counts shared by the daemons of a pool: an epoch names one life of
// one daemon, and no two lives share one.
class Epochs {
 public:
  uint64_t Next() { return last_.fetch_add(1) + 1; }

 private:
  std::atomic<uint64_t> last_{0};
};

// A storage daemon as the pool and the base nodes use it; StorageDaemon is
// the real one.
class Daemon {
 public:
  virtual ~Daemon() = default;
  virtual int index() const = 0;
  // Where its FUSE files lie.
  virtual const std::string& exportsDir() const = 0;
  // It was started at least once (it may have ended since).
  virtual bool Started() const = 0;
  // Running and reachable.
  virtual bool Alive() = 0;
  // Changes at each start: nodes of an earlier epoch are gone. 0 before the first.
  virtual uint64_t epoch() const = 0;
  // How its last life ended, as the log says it ("1", "-9" for signal 9).
  virtual std::string EndedStatus() const = 0;
  // The running daemon's pid; -1 when none runs (or it is no process).
  virtual pid_t pid() const { return -1; }
  // Starts it with `nodes` (blockdev-add arguments) open and `exports`
  // (block-export-add arguments) made.
  virtual velto::Status Start(const std::vector<boost::json::object>& nodes,
                              const std::vector<boost::json::object>& exports) = 0;
  virtual velto::Result<boost::json::value> Execute(std::string_view command,
                                                    const boost::json::object& arguments = {}) = 0;
  virtual void Stop() = 0;
  // Detaches FUSE files an earlier life left mounted in exportsDir.
  virtual void ClearLeftovers() = 0;
};

// One qemu-storage-daemon: the first daemon's files lie in the run directory
// itself, every other's in <run dir>/storage<index>: its control socket
// qmp.sock, its log qemu-storage-daemon.log (its output, appended) and its
// FUSE files in exports/.
class StorageDaemon final : public Daemon {
 public:
  // `qmpTimeout`: how long one reply may take before the connection counts
  // as broken.
  StorageDaemon(Spawner& spawner, std::string binary, const std::string& runDir, int index,
                std::shared_ptr<Epochs> epochs,
                std::chrono::milliseconds qmpTimeout = kQMPReadTimeout);
  ~StorageDaemon() override;

  int index() const override { return index_; }
  const std::string& runDir() const { return runDir_; }
  const std::string& exportsDir() const override { return exportsDir_; }
  const std::string& qmpPath() const { return qmpPath_; }
  const std::string& logPath() const { return logPath_; }
  // The running daemon's pid; -1 when none runs.
  pid_t pid() const override;

  bool Started() const override;
  // A daemon whose control connection broke (a command that never
  // answered) is killed here, to be started again: "qemu-storage-daemon N
  // stopped answering its control socket: ending it".
  bool Alive() override;
  uint64_t epoch() const override { return epoch_.load(); }
  std::string EndedStatus() const override;

  // Makes its directories (mode 0700), clears leftovers, creates each
  // export's mount point file, starts the daemon (its own session, the
  // spawner's death signal, output to its log) and waits for its control
  // socket: 10 s and 10 ms per node. Logs "qemu-storage-daemon N started
  // (pid P)". Errors: "qemu-storage-daemon exited at start-up (status S;
  // see <log>)", "qemu-storage-daemon did not open its control socket", or
  // the file system's.
  velto::Status Start(const std::vector<boost::json::object>& nodes,
                      const std::vector<boost::json::object>& exports) override;
  // "the storage daemon is not running" without a control connection.
  velto::Result<boost::json::value> Execute(std::string_view command,
                                            const boost::json::object& arguments = {}) override;
  // "quit", up to 10 s for the end, then SIGKILL; the connection closed and
  // the leftovers cleared. The ended child is kept (Started, EndedStatus).
  void Stop() override;
  // Each FUSE file system mounted below exportsDir is detached ("unmounted
  // the leftover export <path>"; tgtd may still hold it) and every file
  // there removed.
  void ClearLeftovers() override;

 private:
  // Waits up to `timeout` for the child to end; true when it has.
  bool waitEnded(std::chrono::milliseconds timeout);
  void killAndReap();

  Spawner& spawner_;
  const std::string binary_;
  const int index_;
  const std::string runDir_, exportsDir_, qmpPath_, logPath_;
  const std::shared_ptr<Epochs> epochs_;
  const std::chrono::milliseconds qmpTimeout_;

  std::mutex lifeMu_;
  mutable std::mutex mu_;
  mutable std::optional<Child> child_;  // guarded by mu_ (Poll keeps the status)
  std::shared_ptr<QMPClient> qmp_;      // guarded by mu_
  std::atomic<uint64_t> epoch_{0};
};

// Up to N daemons, started as the clients need them.
class StoragePool {
 public:
  explicit StoragePool(std::vector<std::unique_ptr<Daemon>> daemons,
                       int perDaemon = kLayersPerDaemon);
  // `count` StorageDaemons over `runDir` sharing one epoch counter.
  static std::unique_ptr<StoragePool> Make(Spawner& spawner, const std::string& binary,
                                           const std::string& runDir, int count,
                                           int perDaemon = kLayersPerDaemon);
  StoragePool(const StoragePool&) = delete;
  StoragePool& operator=(const StoragePool&) = delete;

  int perDaemon() const { return perDaemon_; }
  size_t size() const { return slots_.size(); }
  Daemon& daemon(size_t i) { return *slots_[i].daemon; }
  std::vector<Daemon*> StartedDaemons();
  void ClearLeftovers();

  // The daemon for a client's layer, counted against it: the least busy
  // running one, or the first not started and not reserved once those that
  // run hold perDaemon each (started by the caller). The error, "every
  // storage daemon is being started; try again", when none runs and all are
  // reserved.
  velto::Result<Daemon*> Take();
  // A layer the daemon no longer holds.
  void GiveBack(Daemon& d);
  // Up to `count` daemons not running, kept from Take until released: to
  // be started with layers already open.
  std::vector<Daemon*> Reserve(int count);
  // A reserved daemon is done starting, holding `clients` layers.
  void Release(Daemon& d, int clients);
  // Layers counted against `d`, and whether it is reserved.
  int Clients(const Daemon& d) const;
  bool Reserved(const Daemon& d) const;

  // Starts `d`, again if it ran and ended: then it is stopped first ("
  // qemu-storage-daemon N ended (status S): starting it again") and
  // `reopen` runs, which may start it with the layers it held open. One
  // start at a time across the pool. True when it was started again (its
  // clients are to be served again), false when it was started the first
  // time or was alive already. The error: "the storage daemon cannot be
  // started" (the reason is logged).
  velto::Result<bool> StartOrRestart(Daemon& d, const std::function<void()>& reopen = {});

  void Stop();

 private:
  struct Slot {
    std::unique_ptr<Daemon> daemon;
    int clients = 0;        // guarded by mu_
    bool reserved = false;  // guarded by mu_
  };
  Slot& slotOf(const Daemon& d);
  const Slot& slotOf(const Daemon& d) const;

  const int perDaemon_;
  std::vector<Slot> slots_;  // the vector is fixed at construction
  mutable std::mutex mu_;
  std::mutex startMu_;
};

// Whether `argv` (a process's command line) is a qemu-storage-daemon whose
// control socket lies in `runDir` (a daemon of the pool of that run
// directory: <runDir>/qmp.sock or <runDir>/storage<n>/qmp.sock).
bool IsDaemonOf(const std::vector<std::string>& argv, std::string_view runDir);

// Storage daemons an earlier velto-layers of `runDir` left running (it was
// killed: a daemon busy copying outlives it a while, and holds the layers'
// locks) are ended and waited for, up to `wait` each, before their files
// are touched: root's processes only, known by their control socket
// ("ending qemu-storage-daemon (pid P), left running by an earlier
// velto-layers").
void EndLeftoverDaemons(const std::string& runDir,
                        std::chrono::seconds wait = std::chrono::seconds(30));

// Mount points of FUSE file systems strictly below `directory`, read from
// the text of /proc/self/mountinfo (octal escapes such as \040 decoded).
std::vector<std::string> FuseMountsBelow(std::string_view mountinfo, std::string_view directory);

}  // namespace layers
