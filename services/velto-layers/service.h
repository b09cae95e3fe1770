// The layer service put together: the tools it drives (the spawner of its
// children, tgtadm, the storage daemons), the table of clients, the serving
// side, the operations, publish and the upkeep, and the one place a socket
// request is answered.
//
// Threads and locks: the service adds none of its own. Handle is called by
// the socket's connection threads at once; every part it hands a request to
// has its own plan (operations.h, publish.h, disk_view.h). The parts are
// made in the order they depend on each other and destroyed in reverse: the
// publish watchers and the upkeep's passes end before the table they read.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/lib/error.h"
#include "common/registry/policy.h"
#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/operations.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/protocol.h"
#include "services/velto-layers/publish.h"
#include "services/velto-layers/reconcile.h"
#include "services/velto-layers/serving.h"
#include "services/velto-layers/storage_pool.h"
#include "services/velto-layers/templates.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers {

struct ServiceOptions {
  std::string imagesPath;
  // Where the daemons and qemu-img reach layers_path: this process's
  // descriptor of it (/proc/<pid>/fd/<n>), never its name.
  std::string layersPath;
  int layersFd = -1;  // layers_path, held open by the caller
  registry::LayerPolicy defaultPolicy = registry::LayerPolicy::kKeep;
  std::string authority = "io.velto";
  std::string runDir;
  std::string qemuStorageDaemon = "qemu-storage-daemon";
  std::string qemuImg = "qemu-img";
  std::string tgtadm = "tgtadm";
  std::optional<int> controlPort;
  int64_t clusterSize = 65536;
  std::string bsoflags = "direct";
  int nopInterval = 10;
  int storageDaemons = kStorageDaemons;
};

class LayerService {
 public:
  explicit LayerService(ServiceOptions options);
  ~LayerService();
  LayerService(const LayerService&) = delete;
  LayerService& operator=(const LayerService&) = delete;

  // The templates of an earlier run go, the hidden files of publishes it
  // did not finish too, then the upkeep's start (Reconciler::Start).
  velto::Status Start();
  // The socket's answer to one request.
  veltolayers::Answer Handle(const veltolayers::AnyRequest& request);
  // Runs the upkeep (Reconciler::Watch) until Halt.
  void Watch();
  // The upkeep stops: Watch returns.
  void Halt();
  // Halt; the publish watchers end (a publish still running is marked
  // failed at the next start), then LUNs and daemons go.
  void Stop();

 private:
  // policy: saved, and a served layer opened again with the new policy's
  // flushing now when the client is off (else at its next boot).
  veltolayers::Answer policy(const std::string& mac, veltolayers::Policy policy);

  const ServiceOptions options_;
  Spawner spawner_;
  TgtAdmin tgt_;
  Clients clients_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
  Templates templates_;
  ImageChecker check_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Operations> ops_;
  std::unique_ptr<Publisher> publisher_;
  std::unique_ptr<Reconciler> upkeep_;
};

}  // namespace layers
