// Google Benchmark of the layer client's answer parsing (layers::ParseAnswer),
// which panel runs on every disk request and the boot director on every
// prepare: a prepare answer, a failure, and an info answer whose "disk"
// object is written again the way panel writes JSON.
#include <benchmark/benchmark.h>

#include <string>

#include "common/layers/client.h"

namespace {

const std::string kPrepare =
    R"({"ok":true,"target":"iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-01"})";
const std::string kFailure =
    R"({"ok":false,"kind":"space","error":"The layer file system is full."})";
const std::string kInfo =
    R"({"ok":true,"disk":{"target":"iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-01",)"
    R"("online":false,"image":"win11","policy":"keep","policy_source":"default",)"
    R"("allocated_bytes":1048576,"virtual_bytes":21474836480,)"
    R"("publish":{"state":"running","progress":0.4375,"name":"win11-2"},)"
    R"("set_aside":[{"at":1735689600,"reason":"image changed"}],)"
    R"("created_at":1735689600.123456,"served":true}})";

void parse(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    layers::Answer a = layers::ParseAnswer(line);
    benchmark::DoNotOptimize(a);
  }
}

void BM_Prepare(benchmark::State& state) {
  parse(state, kPrepare);
}
void BM_Failure(benchmark::State& state) {
  parse(state, kFailure);
}
void BM_InfoWithDisk(benchmark::State& state) {
  parse(state, kInfo);
}

BENCHMARK(BM_Prepare);
BENCHMARK(BM_Failure);
BENCHMARK(BM_InfoWithDisk);

}  // namespace

BENCHMARK_MAIN();
