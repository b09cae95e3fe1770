// CPU of panel's token check alone: the middleware chain of one routed API
// request with a trivial handler, with and without the step that requires the
// token, and the header check by itself for right and wrong tokens. Set
// against the CPU per request of GET /api/clients from token_bench.py, the
// difference is what the check costs a real request.
//
//   token_check_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "common/web/router.h"
#include "management/panel/auth.h"
#include "management/panel/cors.h"

namespace {

// 43 bytes: a 32-byte secret in base64url, as an operator would make one.
const std::string kToken = "bench-Token_0123456789abcdefghijklmnopqrstuv";

web::Router makeRouter(bool withToken) {
  web::Router r;
  r.Use(panel::Cors("*"));
  if (withToken) r.Use(panel::RequireToken(kToken));
  r.GET("/api/clients", [](const web::Request&, web::Response& resp) { resp.JSON(200, "{}"); });
  return r;
}

web::Request makeRequest(const std::string& authorization) {
  web::Request req;
  req.method = "GET";
  req.target = req.rawPath = req.path = "/api/clients";
  req.headers = {{"Host", "127.0.0.1:8080"},
                 {"User-Agent", "bench"},
                 {"Accept", "application/json"},
                 {"Authorization", authorization}};
  return req;
}

void BM_Chain(benchmark::State& state) {
  const bool withToken = state.range(0) != 0;
  web::Router r = makeRouter(withToken);
  web::Request req = makeRequest("Bearer " + kToken);
  for (auto _ : state) {
    web::Response resp;
    r.Serve(req, resp);
    benchmark::DoNotOptimize(resp.status);
  }
  state.SetLabel(withToken ? "token required" : "open");
}
BENCHMARK(BM_Chain)->Arg(0)->Arg(1);

void BM_BearerMatches(benchmark::State& state) {
  std::string header = "Bearer " + kToken;
  if (state.range(0) == 1) header.back() ^= 1;                // wrong in the last byte
  if (state.range(0) == 2) header += std::string(8192, 'x');  // 8 KiB of junk after it
  for (auto _ : state) {
    benchmark::DoNotOptimize(panel::BearerMatches(std::string_view(header), kToken));
  }
  static const char* const kLabels[] = {"right", "last byte wrong", "8 KiB after it",
                                        "first byte wrong"};
  state.SetLabel(kLabels[state.range(0)]);
}
BENCHMARK(BM_BearerMatches)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

}  // namespace

BENCHMARK_MAIN();
