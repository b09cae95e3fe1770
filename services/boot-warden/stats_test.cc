#include "services/boot-warden/stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace bootwarden {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

dhcpv4::Message Request(uint8_t type, const char* vendor, std::vector<uint8_t> arch = {}) {
  dhcpv4::Message m;
  m.SetOption(dhcpv4::kOptMessageType, {type});
  if (vendor != nullptr) {
    std::string_view v(vendor);
    m.SetOption(dhcpv4::kOptVendorClass, std::vector<uint8_t>(v.begin(), v.end()));
  }
  if (!arch.empty()) m.SetOption(dhcpv4::kOptClientArch, arch);
  return m;
}

TEST(FormatDuration, RoundsAndWrites) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {499ms, "0s"},  {500ms, "1s"},     {42s, "42s"},          {59400ms, "59s"},
      {59500ms, "1m0s"}, {5min, "5m0s"}, {3600s, "1h0m0s"}, {3725600ms, "1h2m6s"}, {26h, "26h0m0s"},
      {-1500ms, "-2s"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(StatsReportLines, BeforeAnyRequest) {
  ServerStats stats(TimePoint::Now());
  const auto snap = stats.snapshot();
  const std::vector<std::string> want = {
      "=== DHCP Server Statistics ===",
      "Uptime: 1m0s",
      "Total Requests: 0",
      "PXE Requests: 0",
      "  - BIOS: 0",
      "  - UEFI: 0",
      "Dropped Packets: 0",
      "Errors: 0",
      "==============================",
  };
  EXPECT_EQ(StatsReportLines(snap, snap.StartTime.mono + 59500ms), want);
}

TEST(StatsReportLines, WithRequests) {
  const TimePoint start = TimePoint::Now();
  ServerStats stats(start);
  TimePoint arrival = start;
  arrival.mono += 10s;
  stats.countRequest(
      DetectPXEClient(Request(dhcpv4::kDiscover, "PXEClient:Arch:00000:UNDI:002001")), arrival);
  stats.countRequest(DetectPXEClient(Request(dhcpv4::kDiscover, nullptr)), arrival);
  stats.incrementDropped();
  stats.incrementErrors();
  const auto lines = StatsReportLines(stats.snapshot(), start.mono + 3725600ms);
  const std::vector<std::string> want = {
      "=== DHCP Server Statistics ===",
      "Uptime: 1h2m6s",
      "Total Requests: 2",
      "PXE Requests: 1",
      "  - BIOS: 1",
      "  - UEFI: 0",
      "Dropped Packets: 1",
      "Errors: 1",
      "Last Request: 1h1m56s ago",
      "==============================",
  };
  EXPECT_EQ(lines, want);
}

TEST(ServerStats, ClassifiesRequests) {
  struct Case {
    const char* name;
    dhcpv4::Message req;
    uint64_t pxe, bios, uefi;
  } cases[] = {
      {"non-PXE", Request(dhcpv4::kDiscover, nullptr, {0, 7}), 0, 0, 0},
      {"BIOS by text", Request(dhcpv4::kDiscover, "PXEClient:Arch:00000:UNDI:002001"), 1, 1, 0},
      {"PC98", Request(dhcpv4::kDiscover, "PXEClient", {0, 1}), 1, 1, 0},
      {"UEFI x64", Request(dhcpv4::kRequest, "PXEClient", {0, 7}), 1, 0, 1},
      {"EFI IA64 counts as UEFI", Request(dhcpv4::kDiscover, "PXEClient", {0, 2}), 1, 0, 1},
      {"arch 6 counts as UEFI", Request(dhcpv4::kDiscover, "PXEClient", {0, 6}), 1, 0, 1},
      {"arch 3 counts as PXE only", Request(dhcpv4::kDiscover, "PXEClient", {0, 3}), 1, 0, 0},
      {"a RELEASE counts by its client", Request(dhcpv4::kRelease, "PXEClient", {0, 9}), 1, 0, 1},
  };
  for (const auto& c : cases) {
    ServerStats stats(TimePoint::Now());
    EXPECT_FALSE(stats.snapshot().LastRequestTime.has_value());
    stats.countRequest(DetectPXEClient(c.req), TimePoint::Now());
    const auto s = stats.snapshot();
    EXPECT_EQ(s.TotalRequests, 1u) << c.name;
    EXPECT_EQ(s.PXERequests, c.pxe) << c.name;
    EXPECT_EQ(s.BIOSRequests, c.bios) << c.name;
    EXPECT_EQ(s.UEFIRequests, c.uefi) << c.name;
    EXPECT_TRUE(s.LastRequestTime.has_value()) << c.name;
  }
}

TEST(ServerStatsConcurrency, NoUpdateIsLostAndSnapshotsAreConsistent) {
  ServerStats stats(TimePoint::Now());
  const PXEClient bios = DetectPXEClient(Request(dhcpv4::kDiscover, "PXEClient", {0, 0}));
  const PXEClient uefi = DetectPXEClient(Request(dhcpv4::kDiscover, "PXEClient", {0, 7}));
  const PXEClient plain = DetectPXEClient(Request(dhcpv4::kDiscover, nullptr));
  constexpr int kThreads = 4, kRounds = 2000;
  std::atomic<bool> done{false};
  std::atomic<int> badSnapshots{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto s = stats.snapshot();
      if (s.BIOSRequests + s.UEFIRequests > s.PXERequests || s.PXERequests > s.TotalRequests ||
          s.DroppedPackets + s.Errors > s.TotalRequests) {
        ++badSnapshots;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const PXEClient& m = (i % 3 == 0) ? bios : (i % 3 == 1) ? uefi : plain;
        stats.countRequest(m, TimePoint::Now());
        if ((i + t) % 2 == 0) {
          stats.incrementDropped();
        } else {
          stats.incrementErrors();
        }
      }
    });
  }
  for (auto& w : writers)
    w.join();
  done = true;
  reader.join();

  const auto s = stats.snapshot();
  EXPECT_EQ(badSnapshots.load(), 0);
  EXPECT_EQ(s.TotalRequests, uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.DroppedPackets + s.Errors, uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.BIOSRequests, uint64_t{kThreads * 667});  // i % 3 == 0 for 667 of 2000
  EXPECT_EQ(s.UEFIRequests, uint64_t{kThreads * 667});
  EXPECT_EQ(s.PXERequests, s.BIOSRequests + s.UEFIRequests);
}

// Waits (bounded) until `pred` holds.
template <class Pred>
bool Eventually(Pred pred) {
  const auto deadline = steady_clock::now() + 10s;
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TickerConcurrency, StopBeforeFirstTickEndsWithoutTicking) {
  auto stop = std::make_shared<StopSignal>();
  std::atomic<int> ticks{0};
  std::thread t([&] { RunTicker(1h, *stop, [&] { ++ticks; }); });
  stop->Fire();
  t.join();  // would hang for an hour if the stop were missed
  EXPECT_EQ(ticks.load(), 0);
  EXPECT_TRUE(stop->Fired());
}

TEST(TickerConcurrency, TicksPeriodicallyUntilStopped) {
  StopSignal stop;
  std::atomic<int> ticks{0};
  const auto start = steady_clock::now();
  std::atomic<int64_t> firstTickNs{-1};
  std::thread t([&] {
    RunTicker(20ms, stop, [&] {
      if (ticks.fetch_add(1) == 0) firstTickNs = (steady_clock::now() - start).count();
    });
  });
  EXPECT_TRUE(Eventually([&] { return ticks.load() >= 3; }));
  stop.Fire();
  t.join();
  const int after = ticks.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks.load(), after);  // nothing ticks after the stop
  // The first tick comes one period after the start, not at once.
  EXPECT_GE(firstTickNs.load(), std::chrono::nanoseconds(20ms).count());
}

TEST(TickerConcurrency, OverrunTakesOnePendingTickAndDropsTheRest) {
  StopSignal stop;
  std::mutex mu;
  std::vector<steady_clock::time_point> starts;  // guarded by mu
  steady_clock::time_point slowEnd;              // guarded by mu
  std::thread t([&] {
    RunTicker(10ms, stop, [&] {
      std::unique_lock lock(mu);
      starts.push_back(steady_clock::now());
      if (starts.size() == 1) {
        lock.unlock();
        std::this_thread::sleep_for(150ms);  // fifteen periods overrun
        lock.lock();
        slowEnd = steady_clock::now();
      }
    });
  });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return starts.size() >= 4;
  }));
  stop.Fire();
  t.join();
  std::lock_guard lock(mu);
  // A queued ticker would fire ~15 times right after the slow tick; this one
  // fires the single pending tick at once and then keeps its period, so at
  // most one more tick (the next boundary) falls within 8 ms.
  int burst = 0;
  for (size_t i = 1; i < starts.size(); ++i) {
    if (starts[i] - slowEnd < 8ms) ++burst;
  }
  EXPECT_LE(burst, 2);
}

}  // namespace
}  // namespace bootwarden
