// Boot records while another program holds the registry's write lock: a boot
// storm of registered clients (each boots once) and unregistered machines
// (each asks again every 10 s) arrives during the lock, then the lock ends.
// Prints, per run, what was recorded afterwards (counted in the database),
// what was lost, the longest queue and the heap the waiting records held
// (glibc's count of bytes in use, above the level before the storm), and how
// long the writer took to catch up once the lock ended; then the medians.
//
//   boot_records_bench [--lock-seconds 8] [--clients 20000] [--unknown 2000] [--runs 3]
//
// Build it with the benchmarks (-DVELTO_BENCHMARKS=ON), without sanitizers.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/db/sqlite.h"
#include "common/registry/database.h"
#include "services/boot-director/recorder.h"
#include "services/boot-director/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int lockSeconds = 8;
  int clients = 20000;
  int unknown = 2000;
  int runs = 3;
};

struct Result {
  uint64_t submitted = 0;
  uint64_t recorded = 0;  // the recorder's count
  uint64_t failed = 0;
  int64_t activeRows = 0;     // clients rows written (status active)
  int64_t discoveredBoots = 0;  // sum of boot_count
  size_t peakQueue = 0;
  double peakHeapMB = 0;
  double drainSeconds = 0;  // lock end to everything written
};

std::string mac(int prefix, int i) {
  return fmt::format("{:02x}:00:00:{:02x}:{:02x}:{:02x}", prefix, (i >> 16) & 0xff,
                     (i >> 8) & 0xff, i & 0xff);
}

int64_t scalar(db::Database& d, std::string_view sql) {
  auto stmt = d.Prepare(sql);
  if (!stmt || !stmt->Step().value_or(false)) return -1;
  return stmt->Int(0).value_or(std::optional<int64_t>(-1)).value_or(-1);
}

Result runOnce(const Options& o) {
  std::string tmpl = (fs::temp_directory_path() / "velto-records-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  const std::string path = (dir / "velto.db").string();
  {
    auto d = db::Database::Open(path).value();
    if (!registry::ApplySchema(d) || !d.Exec("BEGIN")) std::abort();
    for (int i = 0; i < o.clients; ++i) {
      const db::Value args[] = {mac(0x52, i)};
      if (!d.Exec("INSERT INTO clients (mac_address, assigned_image, status, created_at, "
                  "updated_at) VALUES (?, 'win11', 'inactive', 1, 1)",
                  args)) {
        std::abort();
      }
    }
    if (!d.Exec("COMMIT")) std::abort();
  }
  if (!director::PrepareRegistry(path)) std::abort();

  // The boots of the storm, in the order they arrive: every client once,
  // every unregistered machine every 10 s, spread over the lock.
  struct Boot {
    double at;  // seconds after the lock began
    director::BootRecord record;
  };
  std::vector<Boot> boots;
  const double span = o.lockSeconds * 0.9;
  for (int i = 0; i < o.clients; ++i) {
    boots.push_back({span * i / o.clients,
                     {director::BootOutcome::kBooted, mac(0x52, i), "10.0.0.1", 1000 + i}});
  }
  for (double t = 0; t < span; t += 10) {
    for (int i = 0; i < o.unknown; ++i) {
      double at = t + (span < 10 ? span : 10) * i / o.unknown;
      if (at < span) {
        boots.push_back({at,
                         {director::BootOutcome::kUnknown, mac(0x02, i), "10.0.0.2",
                          static_cast<int64_t>(2000 + t)}});
      }
    }
  }
  std::sort(boots.begin(), boots.end(), [](const Boot& a, const Boot& b) { return a.at < b.at; });

  Result r;
  auto holder = db::Database::Open(path).value();
  if (!holder.Exec("BEGIN IMMEDIATE") || !holder.Exec("UPDATE clients SET notes = 'held'")) {
    std::abort();
  }
  const size_t heapBefore = mallinfo2().uordblks;
  director::BootRecorder recorder(path, director::CommitMode::kGroup);
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      r.peakQueue = std::max(r.peakQueue, recorder.Queued());
      size_t heap = mallinfo2().uordblks;
      if (heap > heapBefore) {
        r.peakHeapMB = std::max(r.peakHeapMB, (heap - heapBefore) / 1048576.0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  const auto start = Clock::now();
  for (auto& b : boots) {
    std::this_thread::sleep_until(start + std::chrono::duration<double>(b.at));
    (void)recorder.Record(std::move(b.record), std::chrono::milliseconds(1000));
    ++r.submitted;
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(o.lockSeconds));
  if (!holder.Exec("ROLLBACK")) std::abort();
  const auto released = Clock::now();
  recorder.Flush();
  r.drainSeconds = std::chrono::duration<double>(Clock::now() - released).count();
  sampling = false;
  sampler.join();
  r.recorded = recorder.Recorded();
  r.failed = recorder.Failed();

  auto d = db::Database::Open(path).value();
  r.activeRows = scalar(d, "SELECT count(*) FROM clients WHERE status = 'active'");
  r.discoveredBoots = scalar(d, "SELECT coalesce(sum(boot_count), 0) FROM discovered");
  fs::remove_all(dir);
  return r;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    int value = std::atoi(argv[i + 1]);
    if (flag == "--lock-seconds") {
      o.lockSeconds = value;
    } else if (flag == "--clients") {
      o.clients = value;
    } else if (flag == "--unknown") {
      o.unknown = value;
    } else if (flag == "--runs") {
      o.runs = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  // The recorder's own lines (records waiting, written again) go to standard error.
  std::vector<Result> results;
  for (int run = 0; run < o.runs; ++run) {
    Result r = runOnce(o);
    fmt::print(
        "run {}: lock {} s, {} boots ({} clients, {} unregistered machines): recorded {}, lost "
        "{}; rows active {}, discovered boots {}; queue at most {}, heap {:.1f} MB; written "
        "{:.2f} s after the lock\n",
        run + 1, o.lockSeconds, r.submitted, o.clients, o.unknown, r.recorded, r.failed,
        r.activeRows, r.discoveredBoots, r.peakQueue, r.peakHeapMB, r.drainSeconds);
    std::fflush(stdout);
    results.push_back(r);
  }
  auto pick = [&](auto field) {
    std::vector<decltype(field(results[0]))> v;
    for (const auto& r : results)
      v.push_back(field(r));
    return median(v);
  };
  fmt::print(
      "median of {}: recorded {} of {}, lost {}, rows active {}, discovered boots {}, queue at "
      "most {}, heap {:.1f} MB, written {:.2f} s after the lock\n",
      o.runs, pick([](const Result& r) { return r.recorded; }),
      pick([](const Result& r) { return r.submitted; }),
      pick([](const Result& r) { return r.failed; }),
      pick([](const Result& r) { return r.activeRows; }),
      pick([](const Result& r) { return r.discoveredBoots; }),
      pick([](const Result& r) { return r.peakQueue; }),
      pick([](const Result& r) { return r.peakHeapMB; }),
      pick([](const Result& r) { return r.drainSeconds; }));
  return 0;
}
