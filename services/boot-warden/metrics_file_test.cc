#include "services/boot-warden/metrics_file.h"

#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bootwarden {
namespace {

std::vector<std::string> sampleLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.push_back(l);
  return out;
}

TEST(MetricsFile, CountersOfTheReportAndRepliesByArchitecture) {
  using namespace std::chrono;
  TimePoint start{system_clock::time_point(seconds(1'700'000'000)),
                  steady_clock::time_point(seconds(50))};
  ServerStats stats(start);
  for (uint16_t arch : {0, 0, 7, 64, 65535})
    stats.countReply(arch);
  stats.incrementDropped();
  stats.incrementErrors();
  stats.incrementErrors();
  TimePoint now{start.wall + seconds(90), start.mono + milliseconds(90'500)};

  const std::string text = MetricsText(stats.snapshot(), now);
  EXPECT_EQ(sampleLines(text),
            (std::vector<std::string>{
                "velto_boot_warden_requests_total 0",
                "velto_boot_warden_pxe_requests_total 0",
                "velto_boot_warden_pxe_firmware_requests_total{firmware=\"bios\"} 0",
                "velto_boot_warden_pxe_firmware_requests_total{firmware=\"uefi\"} 0",
                "velto_boot_warden_dropped_packets_total 1",
                "velto_boot_warden_errors_total 2",
                "velto_boot_warden_replies_total{arch=\"0\",arch_name=\"BIOS (x86)\"} 2",
                "velto_boot_warden_replies_total{arch=\"7\",arch_name=\"UEFI x86-64\"} 1",
                "velto_boot_warden_replies_total{arch=\"other\",arch_name=\"other\"} 2",
                "velto_boot_warden_start_time_seconds 1700000000",
                "velto_boot_warden_uptime_seconds 90.5",
            }))
      << text;
  // Every family is announced once, with its type, before its samples.
  EXPECT_NE(text.find("# TYPE velto_boot_warden_replies_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE velto_boot_warden_last_request_time_seconds gauge\n"),
            std::string::npos);
}

TEST(MetricsFileConcurrency, RepliesCountedFromManyThreadsAddUp) {
  ServerStats stats(TimePoint::Now());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < 10000; ++i)
        stats.countReply(static_cast<uint16_t>(t % 2 == 0 ? 0 : 7));
    });
  for (auto& th : threads)
    th.join();
  auto snap = stats.snapshot();
  EXPECT_EQ(snap.RepliesByArch[0], 20000u);
  EXPECT_EQ(snap.RepliesByArch[7], 20000u);
}

}  // namespace
}  // namespace bootwarden
