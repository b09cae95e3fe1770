// Google Benchmark of velto-layers' table of clients in C++: the disks
// operation over 1,000 client directories (each with a 4 KiB layer and its
// target, a third of them logged in) from a stand-in for tgtd's picture,
// its answer encoded; and one client's disk answer from its record alone.
// The shape is rooms_bench.py's measure of the Python program's disks.
// Needs root (client directories must be root's own).
//   build/release/bench/layers_clients_bench --benchmark_repetitions=5
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/registry/naming.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/layer_files.h"

namespace {

constexpr int kClients = 1000;

std::string macOf(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "52:54:00:00:%02x:%02x", (i >> 8) & 0xff, i & 0xff);
  return buf;
}

// tgtd's show of every client's target, a third of them with a session.
std::string showOf(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "Target " + std::to_string(i + 1) + ": " +
            registry::LayerTargetIQN("io.velto", "win11", macOf(i)) +
            "\n    System information:\n        Driver: iscsi\n        State: ready\n"
            "    I_T nexus information:\n";
    if (i % 3 == 0) {
      text += "        I_T nexus: " + std::to_string(i + 1) +
              "\n            Initiator: x alias: none\n            Connection: 0\n";
    }
    text += "    LUN information:\n    Account information:\n    ACL information:\n";
  }
  return text;
}

struct Room {
  std::string path;
  layers::Fd layersFd;
  std::string show = showOf(kClients);
  layers::TgtAdmin tgt{
      [this](const std::vector<std::string>&) -> velto::Result<std::string> { return show; }, ""};
  std::unique_ptr<layers::Clients> clients;

  Room() {
    char pattern[] = "/tmp/velto-layers-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path = pattern;
    layersFd = std::move(*layers::OpenDir(path));
    clients = std::make_unique<layers::Clients>(layersFd.get(), "io.velto", tgt);
    std::string data(4096, 'x');
    for (int i = 0; i < kClients; ++i) {
      auto c = clients->Get(macOf(i));
      layers::ClientHold hold(*c);
      std::string dir = path + "/" + c->dir;
      ::mkdir(dir.c_str(), 0700);
      std::ofstream(dir + "/layer.qcow2", std::ios::binary) << data;
      layers::LayerRecord layer;
      layer.image = "win11";
      layer.createdAt = 1700000000;
      layer.freshSize = 0;
      c->state.record.layer = layer;
      c->state.target = {
          i + 1, registry::LayerTargetIQN("io.velto", "win11", c->mac), "/run/x", {}};
    }
  }
  ~Room() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

void BM_Disks(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  Room room;
  std::string line;
  for (auto _ : state) {
    line = veltolayers::EncodeAnswer(layers::OpDisks(*room.clients, registry::LayerPolicy::kKeep));
    benchmark::DoNotOptimize(line);
  }
  // Every client listed, the logged-in third online.
  std::string probe = fmt::format("\"{}\":{{\"allocated_bytes\":", macOf(3));
  size_t at = line.find(probe);
  if (at == std::string::npos || line.find("\"online\":true", at) != line.find("\"online\"", at)) {
    state.SkipWithError("the answer lacks a client or its session");
  }
  state.counters["clients"] = kClients;
}
BENCHMARK(BM_Disks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DiskOfEncode(benchmark::State& state) {
  layers::ClientRecord record;
  layers::LayerRecord layer;
  layer.image = "win11";
  layer.createdAt = 1700000000;
  record.layer = layer;
  record.setAside.push_back(
      layers::AsideEntry(1700000300, "aside-20231114T221320-win11.qcow2", "win11", "reset"));
  layers::DiskFacts facts{8, {"aside-20231114T221320-win11.qcow2"}};
  layers::TgtTarget t{1, "iqn.2025-01.io.velto:win11.client.52-54-00-00-00-01", {}, {}, {{1, {0}}},
                      {}};
  for (auto _ : state) {
    auto disk = layers::DiskOf(record, facts, &t, std::nullopt, registry::LayerPolicy::kKeep);
    std::string line = veltolayers::EncodeAnswer(veltolayers::DiskAnswer{*disk});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_DiskOfEncode);

}  // namespace

BENCHMARK_MAIN();
