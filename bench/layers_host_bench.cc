// Google Benchmark of velto-layers' host side, the work behind each prepare
// that is not tgtd's or the storage daemon's own: a tool run through the
// spawner thread (tgtadm runs several per prepare), parsing tgtd's show of
// 200 targets, and a client's state loaded and saved durably.
//   build/bench/bench/layers_host_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "services/velto-layers/client_state.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/tgt_admin.h"

namespace {

using namespace std::chrono_literals;

// The one spawner thread of the process, as the service has it.
layers::Spawner& TheSpawner() {
  static layers::Spawner spawner;
  return spawner;
}

// One short tool, start to end, output captured; with several request
// threads at once they queue for the spawner thread, then wait for their
// tools side by side.
void BM_RunTool(benchmark::State& state) {
  for (auto _ : state) {
    auto r = TheSpawner().Run({"/bin/true"}, 30s);
    if (!r || !r->status.ok()) state.SkipWithError("/bin/true failed");
  }
}
BENCHMARK(BM_RunTool)->UseRealTime()->Threads(1)->Threads(8);

std::string fmtMac(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "52-54-00-00-%02x-%02x", (n >> 8) & 0xff, n & 0xff);
  return buf;
}

std::string ShowOf(int targets) {
  std::string text;
  for (int tid = 1; tid <= targets; ++tid) {
    std::string mac = fmtMac(tid);
    text += "Target " + std::to_string(tid) + ": iqn.2025-01.io.velto:base.client." + mac +
            "\n"
            "    System information:\n        Driver: iscsi\n        State: ready\n"
            "    I_T nexus information:\n";
    if (tid % 2) {
      text += "        I_T nexus: " + std::to_string(tid) +
              "\n            Initiator: iqn.2025-01.io.velto:client." + mac +
              " alias: none\n            Connection: 0\n                IP Address: 10.0.0.9\n";
    }
    text +=
        "    LUN information:\n        LUN: 0\n            Type: controller\n"
        "            Size: 0 MB, Block size: 1\n            Backing store path: None\n"
        "        LUN: 1\n            Type: disk\n            Size: 68719 MB, Block size: 512\n"
        "            Backing store type: rdwr\n            Backing store path: /run/velto-layers/"
        "exports/" +
        mac + ".export" + std::to_string(tid) +
        "\n            Backing store flags: direct\n"
        "    Account information:\n    ACL information:\n        iqn.2025-01.io.velto:client." +
        mac + "\n";
  }
  return text;
}

void BM_ParseTargets200(benchmark::State& state) {
  std::string text = ShowOf(200);
  for (auto _ : state) {
    auto picture = layers::ParseTargets(text);
    benchmark::DoNotOptimize(picture);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTargets200);

// A prepare saves its client's state; a start loads every client's.
void BM_StateSaveLoad(benchmark::State& state) {
  char dir[] = "/tmp/velto-layers-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return state.SkipWithError("no temporary directory");
  auto layersFd = layers::OpenDir(dir);
  layers::ClientRecord r;
  r.layer = layers::LayerRecord{"win11",    {2049, 1311042, 68719476736, 1799000000123456789},
                                1799050500, 1799054100,
                                196624,     {}};
  r.served = true;
  int64_t n = 0;
  for (auto _ : state) {
    r.layer->resetAt = ++n;  // changed, so it is written
    std::string last;
    if (!layers::SaveState(layersFd->get(), "52-54-00-00-00-01", r, last)) {
      state.SkipWithError("save failed");
    }
    auto loaded = layers::LoadState(layersFd->get(), "52-54-00-00-00-01", "52:54:00:00:00:01");
    if (loaded.unreadable) state.SkipWithError("load failed");
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_StateSaveLoad)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
