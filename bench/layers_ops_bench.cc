// Google Benchmark of velto-layers' operations in C++ (velto_layers_ops):
// prepare of a client that exists (its layer kept, served already), of a
// client that is new (a layer copied from the image's template, its state
// saved, a node, export and target made), and a reset of a served client
// that is off. The store's real check and qemu-img's template; stand-ins
// for the storage daemon and tgtd, so what is timed is the service's own
// work, not theirs. Every answer is checked. Needs root and qemu-img.
//   build/bench/bench/layers_ops_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "common/registry/naming.h"
#include "services/velto-layers/image_check.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/operations.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/templates.h"

namespace {

namespace json = boost::json;

std::string macOf(int i) {
  return fmt::format("52:54:00:01:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff);
}

struct Room {
  layers::testing::TempDir root;
  layers::Fd layersFd;
  layers::Spawner spawner;
  layers::testing::FakeTgtd tgtd;
  layers::TgtAdmin tgt{tgtd.Runner(), ""};
  std::unique_ptr<layers::Clients> clients;
  std::unique_ptr<layers::Templates> templates;
  std::unique_ptr<layers::StoragePool> pool;
  layers::BaseNodes bases;
  std::unique_ptr<layers::Serving> serving;
  std::unique_ptr<layers::Operations> ops;

  explicit Room(registry::LayerPolicy policy) {
    for (const char* d : {"layers", "exports", "images"})
      ::mkdir((root / d).c_str(), 0700);
    layers::testing::WriteFile(root / "images/win11.img", std::string(8 << 20, 'i'));
    layersFd = std::move(*layers::OpenDir(root / "layers"));
    clients = std::make_unique<layers::Clients>(layersFd.get(), "io.velto", tgt);
    templates = std::make_unique<layers::Templates>(spawner, layersFd.get(),
                                                    layers::TemplateOptions{root / "layers"});
    auto epochs = std::make_shared<layers::Epochs>();
    std::vector<std::unique_ptr<layers::Daemon>> daemons;
    auto d = std::make_unique<layers::testing::FakeDaemon>(0, epochs, root / "exports");
    d->exportSize = 8 << 20;  // the FUSE file shows the layer's size
    daemons.push_back(std::move(d));
    pool = std::make_unique<layers::StoragePool>(std::move(daemons), 100000);
    layers::ServingOptions options;
    options.layersPath = root / "layers";
    options.defaultPolicy = policy;
    auto check = layers::StoreChecker(root / "images");
    serving = std::make_unique<layers::Serving>(options, *clients, *pool, bases, tgt, check,
                                                templates->Maker());
    ops = std::make_unique<layers::Operations>(*clients, *serving, check, policy);
  }

  bool prepared(const veltolayers::Answer& a, const std::string& mac) {
    auto p = std::get_if<veltolayers::PrepareAnswer>(&a);
    return p && p->target == registry::LayerTargetIQN("io.velto", "win11", mac);
  }
};

bool rooted(benchmark::State& state) {
  if (::geteuid() != 0 || !layers::FindProgram("qemu-img")) {
    state.SkipWithError("needs root and qemu-img");
    return false;
  }
  return true;
}

void BM_PrepareExisting(benchmark::State& state) {
  if (!rooted(state)) return;
  Room room(registry::LayerPolicy::kKeep);
  const std::string mac = macOf(0);
  if (!room.prepared(room.ops->OpPrepare(mac, "win11"), mac)) {
    state.SkipWithError("the first prepare failed");
    return;
  }
  for (auto _ : state) {
    if (!room.prepared(room.ops->OpPrepare(mac, "win11"), mac)) {
      state.SkipWithError("a prepare failed");
      return;
    }
  }
}
BENCHMARK(BM_PrepareExisting)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PrepareNew(benchmark::State& state) {
  if (!rooted(state)) return;
  Room room(registry::LayerPolicy::kKeep);
  // The template exists: every client after the first copies it.
  (void)room.ops->OpPrepare(macOf(0xffff), "win11");
  int n = 0;
  for (auto _ : state) {
    const std::string mac = macOf(n++);
    if (!room.prepared(room.ops->OpPrepare(mac, "win11"), mac)) {
      state.SkipWithError("a prepare failed");
      return;
    }
  }
}
// A fixed count: each new client keeps a target in the stand-in tgtd.
BENCHMARK(BM_PrepareNew)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

void BM_ResetOffline(benchmark::State& state) {
  if (!rooted(state)) return;
  Room room(registry::LayerPolicy::kKeep);
  const std::string mac = macOf(0);
  if (!room.prepared(room.ops->OpPrepare(mac, "win11"), mac)) {
    state.SkipWithError("the first prepare failed");
    return;
  }
  for (auto _ : state) {
    auto a = room.ops->OpReset(mac);
    auto d = std::get_if<veltolayers::DiskAnswer>(&a);
    if (!d || !d->disk.target || d->disk.online) {
      state.SkipWithError("a reset failed");
      return;
    }
  }
}
BENCHMARK(BM_ResetOffline)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
