// Request statistics of the responder: counters under one reader-writer lock,
// the text of a report, and the periodic report task.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "services/boot-warden/pxe.h"

namespace bootwarden {

// A point in time: the wall clock for display, the monotonic clock for every
// elapsed time, so that a clock step never shows a negative uptime.
struct TimePoint {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
  static TimePoint Now();
};

// A consistent copy of the counters; carries no lock.
// Replies are counted per client architecture (option 93) for values below
// this; the last slot holds every larger value.
inline constexpr size_t kReplyArchSlots = 64;

struct ServerStatsSnapshot {
  uint64_t TotalRequests = 0;
  uint64_t PXERequests = 0;
  uint64_t BIOSRequests = 0;
  uint64_t UEFIRequests = 0;
  uint64_t DroppedPackets = 0;
  uint64_t Errors = 0;
  // Replies sent, by architecture value; [kReplyArchSlots] counts the larger values.
  std::array<uint64_t, kReplyArchSlots + 1> RepliesByArch{};
  std::optional<TimePoint> LastRequestTime;  // unset until the first request
  TimePoint StartTime;
};

// The request counters. Every method is safe to call from any thread; the
// counters only grow.
class ServerStats {
 public:
  explicit ServerStats(TimePoint start);

  // Counts one request that reached the handler, classified as `client`:
  // total, its arrival time and, for a PXE request, the PXE and architecture
  // counters.
  void countRequest(const PXEClient& client, TimePoint now);
  // Counts one reply sent to a client of architecture `arch`; takes no lock.
  void countReply(uint16_t arch);
  void incrementDropped();
  void incrementErrors();
  ServerStatsSnapshot snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  ServerStatsSnapshot counters_;  // guarded by mu_ (all but RepliesByArch)
  std::array<std::atomic<uint64_t>, kReplyArchSlots + 1> replies_{};
};

// A duration rounded to whole seconds (halves away from zero), as "42s",
// "5m0s", "1h2m6s", "26h0m0s"; zero is "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The report lines for a copy of the counters, elapsed times measured at `now`:
// a header, uptime, the six counters, "Last Request: ... ago" when a request
// has been seen, and a closing rule.
std::vector<std::string> StatsReportLines(const ServerStatsSnapshot& stats,
                                          std::chrono::steady_clock::time_point now);

// A one-shot signal: Fire() wakes every waiter and is never undone.
class StopSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until `deadline` or until fired; true when fired.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// Calls `tick` every `interval`, the first time one interval after the start,
// until `stop` fires. Ticks are not queued: when `tick` overruns, one tick
// is taken at once and the ones after it that came due are dropped.
void RunTicker(std::chrono::nanoseconds interval, const StopSignal& stop,
               const std::function<void()>& tick);

}  // namespace bootwarden
