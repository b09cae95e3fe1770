#include "services/boot-warden/stats.h"

#include <fmt/format.h>

#include <algorithm>

#include "services/boot-warden/pxe.h"

namespace bootwarden {

TimePoint TimePoint::Now() {
  return {std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

ServerStats::ServerStats(TimePoint start) {
  counters_.StartTime = start;
}

void ServerStats::countRequest(const PXEClient& client, TimePoint now) {
  std::unique_lock lock(mu_);
  ++counters_.TotalRequests;
  counters_.LastRequestTime = now;
  if (!client.IsPXERequest) return;
  ++counters_.PXERequests;
  if (client.Architecture.IsBIOS()) {
    ++counters_.BIOSRequests;
  } else if (client.Architecture.IsUEFI()) {
    ++counters_.UEFIRequests;
  }
}

void ServerStats::countReply(uint16_t arch) {
  replies_[std::min<size_t>(arch, kReplyArchSlots)].fetch_add(1, std::memory_order_relaxed);
}

void ServerStats::incrementDropped() {
  std::unique_lock lock(mu_);
  ++counters_.DroppedPackets;
}

void ServerStats::incrementErrors() {
  std::unique_lock lock(mu_);
  ++counters_.Errors;
}

ServerStatsSnapshot ServerStats::snapshot() const {
  ServerStatsSnapshot copy;
  {
    std::shared_lock lock(mu_);
    copy = counters_;
  }
  for (size_t i = 0; i < replies_.size(); ++i)
    copy.RepliesByArch[i] = replies_[i].load(std::memory_order_relaxed);
  return copy;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  const bool negative = d.count() < 0;
  // Round to whole seconds, halves away from zero, on the magnitude.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  const uint64_t perSecond = 1'000'000'000;
  uint64_t total = magnitude / perSecond + (magnitude % perSecond >= perSecond / 2 ? 1 : 0);
  if (total == 0) return "0s";
  const uint64_t hours = total / 3600;
  const uint64_t minutes = total / 60 % 60;
  const uint64_t seconds = total % 60;
  std::string out = negative ? "-" : "";
  if (hours > 0) {
    out += fmt::format("{}h{}m{}s", hours, minutes, seconds);
  } else if (minutes > 0) {
    out += fmt::format("{}m{}s", minutes, seconds);
  } else {
    out += fmt::format("{}s", seconds);
  }
  return out;
}

std::vector<std::string> StatsReportLines(const ServerStatsSnapshot& stats,
                                          std::chrono::steady_clock::time_point now) {
  std::vector<std::string> lines = {
      "=== DHCP Server Statistics ===",
      fmt::format("Uptime: {}", FormatDuration(now - stats.StartTime.mono)),
      fmt::format("Total Requests: {}", stats.TotalRequests),
      fmt::format("PXE Requests: {}", stats.PXERequests),
      fmt::format("  - BIOS: {}", stats.BIOSRequests),
      fmt::format("  - UEFI: {}", stats.UEFIRequests),
      fmt::format("Dropped Packets: {}", stats.DroppedPackets),
      fmt::format("Errors: {}", stats.Errors),
  };
  if (stats.LastRequestTime.has_value()) {
    lines.push_back(
        fmt::format("Last Request: {} ago", FormatDuration(now - stats.LastRequestTime->mono)));
  }
  lines.emplace_back(30, '=');
  return lines;
}

void StopSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return fired_; });
}

void RunTicker(std::chrono::nanoseconds interval, const StopSignal& stop,
               const std::function<void()>& tick) {
  using std::chrono::steady_clock;
  if (interval <= std::chrono::nanoseconds::zero()) {
    // No period: nothing to tick, only wait for the stop.
    while (!stop.WaitUntil(steady_clock::now() + std::chrono::hours(1))) {
    }
    return;
  }
  const auto period = std::chrono::duration_cast<steady_clock::duration>(interval);
  auto next = steady_clock::now() + period;
  while (!stop.WaitUntil(next)) {
    tick();
    next += period;
    const auto now = steady_clock::now();
    if (now >= next) {
      // Ticks came due while `tick` ran: the first of them waits to be taken
      // at once, the rest are dropped; the schedule keeps its phase.
      next += (now - next) / period * period;
    }
  }
}

}  // namespace bootwarden
