#include "management/panel/status.h"

#include <gtest/gtest.h>

#include <string>

namespace panel {
namespace {

TEST(StatusTest, ParseCpuSample) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto s = parseCpuSample(
      "cpu  100 10 50 800 40 5 5 10 70 7\n"
      "cpu0 50 5 25 400 20 2 3 5 35 3\n");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Total, 1020u);  // guest time is inside user and nice already
  EXPECT_EQ(s->Busy, 180u);

  auto old = parseCpuSample("cpu 1 2 3 4\n");  // kernels without iowait and later fields
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->Total, 10u);
  EXPECT_EQ(old->Busy, 6u);

  EXPECT_FALSE(parseCpuSample("").has_value());
  EXPECT_FALSE(parseCpuSample("cpu0 1 2 3 4\n").has_value());
  EXPECT_FALSE(parseCpuSample("cpu 1 2\n").has_value());
}

TEST(StatusTest, CpuPercent) {
  struct Case {
    CpuSample prev, cur;
    double want;
  };
  const Case cases[] = {
      {{1000, 200}, {1100, 250}, 50},  // half of the new time was busy
      {{1000, 200}, {1400, 300}, 25},  {{1000, 200}, {1100, 200}, 0},  // idle only
      {{1000, 200}, {1000, 200}, 0},                                   // nothing happened
      {{1000, 200}, {1000, 210}, 100},                                 // busy grew, total did not
      {{1000, 200}, {900, 150}, 0},     // an older sample than the baseline
      {{1000, 200}, {990, 250}, 100},   // total went back while busy grew
      {{1000, 200}, {1010, 250}, 100},  // clamped
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(cpuPercent(c.prev, c.cur), c.want)
        << c.prev.Total << "/" << c.prev.Busy << " -> " << c.cur.Total << "/" << c.cur.Busy;
  }
}

TEST(StatusTest, Meminfo) {
  const std::string meminfo =
      "MemTotal:        8000000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:    5000000 kB\n"
      "Buffers:          500000 kB\n"
      "Cached:          2000000 kB\n"
      "SwapCached:            0 kB\n"
      "SReclaimable:     500000 kB\n";
  MemoryUse m = parseMeminfo(meminfo);
  EXPECT_EQ(m.Total, 8000000ull * 1024);
  EXPECT_EQ(m.Used, 4000000ull * 1024);  // SwapCached is not Cached
  EXPECT_DOUBLE_EQ(m.Percent, 50);

  MemoryUse none = parseMeminfo("MemFree: 10 kB\n");
  EXPECT_EQ(none.Total, 0u);
  EXPECT_EQ(none.Used, 0u);
  EXPECT_EQ(none.Percent, 0);
}

TEST(StatusTest, DiskUse) {
  DiskUse d = diskUse(1000, 400, 300, 4096);  // 100 blocks reserved for root
  EXPECT_EQ(d.Total, 1000u * 4096);
  EXPECT_EQ(d.Used, 600u * 4096);
  EXPECT_DOUBLE_EQ(d.Percent, 600.0 / 900.0 * 100);

  DiskUse empty = diskUse(0, 0, 0, 4096);
  EXPECT_EQ(empty.Percent, 0);
}

TEST(StatusTest, ThreadCount) {
  EXPECT_EQ(parseThreadCount("Name:\tpanel\nThreads:\t23\nVmRSS:\t1 kB\n"), 23);
  EXPECT_EQ(parseThreadCount("Name:\tpanel\n"), 1);
  EXPECT_EQ(parseThreadCount("Threads:\t0\n"), 1);
  EXPECT_GE(getSystemStats().TaskCount, 1);
}

}  // namespace
}  // namespace panel
