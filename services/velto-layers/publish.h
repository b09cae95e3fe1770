// A client's disk published as a new image of the image store: the image
// with the client's writes (or the image alone, without a layer) copied by
// the storage daemon (blockdev-backup) into a hidden file of the store,
// watched to its end, then given the image's mode and the store's owner and
// renamed to "<name>.img" without replacing anything; and, at the service's
// start, the hidden files of publishes that a killed run did not finish.
//
// The image store belongs to another user, who may change it at any
// moment: the hidden file is made anew relative to the store's directory
// descriptor (O_EXCL | O_NOFOLLOW), handed to the storage daemon as this
// process's open descriptor (/proc/<pid>/fd/<n>), changed only through that
// descriptor (fchmod, fchown), and renamed between directory descriptors
// with RENAME_NOREPLACE once its name is seen to still hold that very file.
// Whatever takes its name meanwhile is never written, changed or followed.
//
// Threads and locks:
// - Each client's lock (Client::lock) guards its publish record
//   (c.state.record.publish: the progress an answer shows), its Served
//   layer's publishNode and retired nodes, and its running Job. OpPublish
//   holds it for the whole request; a publish's watcher takes it (a
//   ClientHold) for each progress update and for the end, never while it
//   asks the daemon how the copy goes.
// - Publisher::mu_ guards the names being published (publishing_), the
//   table of jobs (jobs_: the entry, not the Job, which is the client's),
//   the watchers' threads and the stop flag. It is taken under a client's
//   lock or under none, never across a command, a file system call or a
//   wait for a client's lock (a watcher waits on cv_ with it, released).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "common/lib/error.h"
#include "common/registry/policy.h"
#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/fd.h"
#include "services/velto-layers/protocol.h"
#include "services/velto-layers/serving.h"
#include "services/velto-layers/storage_pool.h"

namespace layers {

// ".<name>.img.publishing-<mac with hyphens>": the hidden file of the image
// store a publish of the client `mac` (canonical) writes into.
std::string PublishingName(std::string_view name, std::string_view mac);

// Whether `name` is such a hidden file's name: a dot, any bytes (a newline
// too), ".img.publishing-" and six pairs of lower-case hex digits joined by
// '-', nothing after.
bool IsPublishingName(std::string_view name);

// Removes `name` from the directory `dirFd` if it is still the file open as
// `fd` (never followed); whatever else took its name stays. True when it
// was removed.
bool UnlinkOwn(int dirFd, const std::string& name, int fd);

// A record whose publish says "running" when no publish can run (the
// service starts): marked "failed" ("the layer service stopped during the
// publish") at `now`, a "tmp" member of an earlier version dropped (a path
// read from a file is never removed). True when the record changed.
bool EndInterruptedPublish(ClientRecord& record, std::time_t now);

struct PublishOptions {
  std::string imagesPath;
  registry::LayerPolicy defaultPolicy = registry::LayerPolicy::kKeep;
  // How often a watcher asks its daemon how the copy goes.
  std::chrono::milliseconds poll{200};
};

class Publisher {
 public:
  // Every reference must outlive the Publisher. `check` is the image
  // store's judgement of an image (as Serving's); `restart` starts a daemon
  // that is not alive, again if it ran (the operations' start, which serves
  // its clients again); by default the pool's StartOrRestart.
  Publisher(PublishOptions options, Clients& clients, Serving& serving, StoragePool& pool,
            BaseNodes& bases, ImageChecker check,
            std::function<velto::Status(Daemon&)> restart = {});
  // Stops the watchers and waits for them; a publish still running is left
  // as it is (its hidden file goes at the next start, ClearPublishing). No
  // client's lock may be held by the caller.
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // publish: the client's disk (its layer over `image`, or `image` alone
  // without a layer) becomes the image `name`; the copy runs on, the
  // answer is the client's disk with the publish "running". Refusals:
  //   name   the name is no image name (the rule's reason)
  //   image  the store refuses `image`, or the layer belongs to another
  //          image or to an earlier version of it
  //   busy   a publish of this client's disk is running
  //   exists an image of that name exists, or is being published
  //   online the client is logged in to its disk
  //   space  the store's file system cannot hold the image and the layer
  // and "internal" for a failure (the log says which).
  veltolayers::Answer OpPublish(const std::string& mac, const std::string& image,
                                const std::string& name);

  // Whether a publish of the client's disk runs (the caller holds c.lock):
  // then its layer is not swapped, reopened or set aside under it.
  bool Running(const Client& c);

  // Waits until no publish runs (each ended, its record saved).
  void WaitIdle();

  // At the start, before any publish: every hidden file of the store that
  // is root's own regular file or link goes ("removed <name>, left in the
  // image store by a publish that did not finish"); a link goes itself,
  // its target stays.
  void ClearPublishing();

 private:
  // A running publish, guarded by its client's lock.
  struct Job {
    std::string id;      // the daemon's job
    std::string node;    // the node it copies: the client's layer, or a base
    std::string target;  // the node over the hidden file
    std::string tmp;     // the hidden file's name in the store
    std::string final;   // "<name>.img"
    std::string name;
    std::string base;  // the base key it holds itself (no layer); empty else
    Fd fd, dirFd;      // the hidden file and the store
    Daemon* daemon = nullptr;
    uint64_t epoch = 0;  // the daemon's when the job began
    mode_t mode = 0;     // the new image's
  };

  velto::Result<veltolayers::Answer> publish(Client& c, const std::string& imageName,
                                             const std::string& name);
  // Runs `action`, which needs the client's daemon, starting that again
  // first when it died, and once more after a failure that killed it; a
  // failure of a tool is logged and told in general terms.
  velto::Status runQsd(Client& c, const std::function<velto::Status()>& action);
  velto::Result<Daemon*> runningDaemon();
  velto::Status restartDaemon(Daemon& d);
  velto::Status start(Client& c, const ImageVersion& image, const std::string& name, bool layerOk);
  void watch(std::shared_ptr<Client> c, std::string jobId, Daemon* daemon);
  void finish(Client& c, std::optional<std::string> error);
  Job* job(const Client& c);

  const PublishOptions options_;
  Clients& clients_;
  Serving& serving_;
  StoragePool& pool_;
  BaseNodes& bases_;
  const ImageChecker check_;
  const std::function<velto::Status(Daemon&)> restart_;

  std::mutex mu_;
  std::condition_variable cv_;                        // stop_ set, or a watcher ended
  std::set<std::string> publishing_;                  // guarded by mu_
  std::map<std::string, std::unique_ptr<Job>> jobs_;  // guarded by mu_ (the entries)
  std::map<uint64_t, std::thread> watchers_;          // guarded by mu_
  std::set<uint64_t> ended_;                          // guarded by mu_: watchers to join
  uint64_t watcherCount_ = 0;                         // guarded by mu_
  bool stop_ = false;                                 // guarded by mu_
};

}  // namespace layers
