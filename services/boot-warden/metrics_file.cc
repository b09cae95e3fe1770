#include "services/boot-warden/metrics_file.h"

#include "common/web/metrics.h"
#include "services/boot-warden/pxe.h"

namespace bootwarden {

namespace {

double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

std::string MetricsText(const ServerStatsSnapshot& stats, const TimePoint& now) {
  web::Exposition out;
  auto counter = [&](std::string_view name, std::string_view help, uint64_t v) {
    out.Family(name, "counter", help);
    out.Sample(name, {}, v);
  };
  counter("velto_boot_warden_requests_total", "DHCP requests that reached the handler.",
          stats.TotalRequests);
  counter("velto_boot_warden_pxe_requests_total", "Requests from PXE clients.", stats.PXERequests);
  out.Family("velto_boot_warden_pxe_firmware_requests_total", "counter",
             "PXE requests by firmware kind, from the client architecture.");
  out.Sample("velto_boot_warden_pxe_firmware_requests_total", {{"firmware", "bios"}},
             stats.BIOSRequests);
  out.Sample("velto_boot_warden_pxe_firmware_requests_total", {{"firmware", "uefi"}},
             stats.UEFIRequests);
  counter("velto_boot_warden_dropped_packets_total",
          "Requests not answered because they are not for this responder.", stats.DroppedPackets);
  counter("velto_boot_warden_errors_total",
          "Requests that failed while being detected, built or sent.", stats.Errors);

  out.Family("velto_boot_warden_replies_total", "counter",
             "Replies sent, by client architecture (option 93; \"other\" for values of 64 "
             "and above).");
  for (size_t i = 0; i < stats.RepliesByArch.size(); ++i) {
    if (stats.RepliesByArch[i] == 0) continue;
    bool other = i == kReplyArchSlots;
    std::string arch = other ? "other" : std::to_string(i);
    std::string name = other ? "other" : ClientArch(static_cast<uint16_t>(i)).String();
    out.Sample("velto_boot_warden_replies_total", {{"arch", arch}, {"arch_name", name}},
               stats.RepliesByArch[i]);
  }

  out.Family("velto_boot_warden_start_time_seconds", "gauge",
             "When the responder started, in seconds since the Unix epoch.");
  out.Sample("velto_boot_warden_start_time_seconds", {}, unixSeconds(stats.StartTime.wall));
  out.Family("velto_boot_warden_uptime_seconds", "gauge",
             "Seconds the responder had run when this file was written.");
  out.Sample("velto_boot_warden_uptime_seconds", {},
             std::chrono::duration<double>(now.mono - stats.StartTime.mono).count());
  out.Family("velto_boot_warden_last_request_time_seconds", "gauge",
             "When the last request arrived, in seconds since the Unix epoch (absent before "
             "the first).");
  if (stats.LastRequestTime) {
    out.Sample("velto_boot_warden_last_request_time_seconds", {},
               unixSeconds(stats.LastRequestTime->wall));
  }
  return out.Take();
}

velto::Status WriteMetricsFile(const std::string& path, const ServerStatsSnapshot& stats,
                               const TimePoint& now) {
  return web::WriteFileAtomically(path, MetricsText(stats, now));
}

}  // namespace bootwarden
