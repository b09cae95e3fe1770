// CPU of panel's read handlers without the HTTP server: each iteration is
// one request's work as the handler does it (open the registry file, query,
// write the JSON body, close). The registry holds rows like those of
// http_bench.py; the time zone is the process's own (set TZ to compare zones).
//
//   panel_handlers_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/db/sqlite.h"
#include "common/registry/database.h"
#include "management/panel/clients.h"
#include "management/panel/globals.h"
#include "management/panel/images.h"
#include "management/panel/status.h"
#include "management/panel/timetext.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory with a registry of `rows` clients and an image store of
// `images` sparse files; removed again when the benchmark ends.
class Scratch {
 public:
  Scratch(int rows, int images) {
    std::string tmpl = (fs::temp_directory_path() / "velto-hbench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    panel::dbPath = (dir_ / "velto.db").string();
    panel::config.Storage.ImagesPath = (dir_ / "images").string();
    fs::create_directories(dir_ / "images");
    for (int i = 0; i < images; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "img%03d.img", i);
      fs::path p = dir_ / "images" / name;
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd >= 0) {
        if (::ftruncate(fd, static_cast<off_t>(i + 1) * 1048576) != 0) std::perror("ftruncate");
        ::close(fd);
      }
    }
    auto db = db::Database::Open(panel::dbPath).value();
    if (!registry::ApplySchema(db)) std::abort();
    if (!db.Exec("BEGIN")) std::abort();
    const int64_t now = std::time(nullptr);
    for (int i = 0; i < rows; ++i) {
      char mac[18], host[16], image[16], location[16], notes[40], ip[20];
      std::snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", i >> 16 & 255, i >> 8 & 255,
                    i & 255);
      std::snprintf(host, sizeof host, "host-%04d", i);
      std::snprintf(image, sizeof image, "img%03d", i % 200);
      std::snprintf(location, sizeof location, "rack %d", i % 12);
      std::snprintf(notes, sizeof notes, "bench row <%d> & notes", i);
      std::snprintf(ip, sizeof ip, "10.0.%d.%d", i >> 8 & 255, i & 255);
      const char* status[] = {"inactive", "active", "error"};
      const db::Value args[] = {std::string(mac),
                                std::string(host),
                                std::string(image),
                                std::string(location),
                                std::string(notes),
                                std::string(ip),
                                std::string(status[i % 3]),
                                now - i,
                                now - i};
      if (!db.Exec("INSERT INTO clients VALUES (?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)", args)) {
        std::abort();
      }
      if (i % 3 != 0) {
        const db::Value boot[] = {now - int64_t{i} * 60, std::string(mac)};
        if (!db.Exec("UPDATE clients SET last_boot_at = ? WHERE mac_address = ?", boot)) {
          std::abort();
        }
      }
    }
    if (!db.Exec("COMMIT")) std::abort();
  }
  ~Scratch() { fs::remove_all(dir_); }

 private:
  fs::path dir_;
};

void run(benchmark::State& state, const web::Handler& handler) {
  web::Request req;
  int64_t bytes = 0;
  for (auto _ : state) {
    web::Response res;
    handler(req, res);
    if (res.status != 200) state.SkipWithError("handler did not answer 200");
    bytes += static_cast<int64_t>(res.body.size());
    benchmark::DoNotOptimize(res.body.data());
  }
  state.SetBytesProcessed(bytes);
}

// GET /api/clients with state.range(0) rows.
void BM_ListClients(benchmark::State& state) {
  Scratch scratch(static_cast<int>(state.range(0)), 0);
  run(state, panel::listClients);
}
BENCHMARK(BM_ListClients)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// GET /api/clients/:mac: one indexed lookup.
void BM_GetClient(benchmark::State& state) {
  Scratch scratch(100, 0);
  web::Request req;
  req.params = {{"mac", "52:54:00:00:00:2a"}};
  run(state, [&req](const web::Request&, web::Response& res) { panel::getClient(req, res); });
}
BENCHMARK(BM_GetClient)->Unit(benchmark::kMicrosecond);

// Only the per-request handle: open the file and apply the connection settings.
void BM_OpenHandle(benchmark::State& state) {
  Scratch scratch(100, 0);
  for (auto _ : state) {
    auto db = db::Database::Open(panel::dbPath);
    if (!db || !db->Ping()) state.SkipWithError("open failed");
  }
}
BENCHMARK(BM_OpenHandle)->Unit(benchmark::kMicrosecond);

// GET /api/images with 200 image files.
void BM_ListImages(benchmark::State& state) {
  Scratch scratch(0, 200);
  run(state, panel::listImages);
}
BENCHMARK(BM_ListImages)->Unit(benchmark::kMicrosecond);

// GET /api/status: two database opens, four counts, the image store, /proc and statvfs.
void BM_Status(benchmark::State& state) {
  Scratch scratch(100, 200);
  run(state, panel::getStatus);
}
BENCHMARK(BM_Status)->Unit(benchmark::kMicrosecond);

// 300 time texts of 100 rows: created/updated a second apart, boots a minute apart.
void BM_TimeTexts(benchmark::State& state) {
  const int64_t now = std::time(nullptr);
  std::string out;
  for (auto _ : state) {
    out.clear();
    panel::LocalTimeText times;
    for (int64_t i = 0; i < 100; ++i) {
      times.Append(out, now - i * 60);
      times.Append(out, now - i);
      times.Append(out, now - i);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_TimeTexts)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
