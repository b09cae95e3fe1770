// The status reports: service states, client counts, image totals and host
// metrics (/api/status and /api/stats). They never fail: anything that
// cannot be read shows as zeros or "unknown".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/web/http.h"

namespace panel {

struct ServiceStatus {
  bool Running = false;
  std::string Status;
  int64_t Port = 0;  // left out of the JSON object when 0
};

struct ServicesStatus {
  ServiceStatus PXEServer;
  ServiceStatus ISCSITarget;
  ServiceStatus Database;
  ServiceStatus Panel;
};

struct ClientStats {
  int64_t Total = 0;
  int64_t Active = 0;
  int64_t Inactive = 0;
  int64_t Error = 0;
};

struct ImageStats {
  int64_t Total = 0;
  int64_t TotalSize = 0;
  std::string TotalSizeHR;  // empty when the store cannot be read
};

struct SystemStats {
  double CPUPercent = 0;
  double MemoryPercent = 0;
  uint64_t MemoryUsed = 0;
  uint64_t MemoryTotal = 0;
  double DiskPercent = 0;
  uint64_t DiskUsed = 0;
  uint64_t DiskTotal = 0;
  int64_t TaskCount = 1;  // "goroutines": live threads of the process
};

struct StatusResponse {
  ServicesStatus Services;
  ClientStats Clients;
  ImageStats Images;
  SystemStats System;
};

// GET /api/status: services, client counts, image totals and host metrics; always 200.
void getStatus(const web::Request& req, web::Response& res);
// GET /api/stats: {"clients":...,"images":...}; always 200.
void getStats(const web::Request& req, web::Response& res);

// Probes the database at dbPath (opening creates a missing file); the other
// entries are fixed.
ServicesStatus getServicesStatus();
// The four counts of the registry, each 0 when its query fails.
ClientStats getClientStats();
// Totals of the image store, with the same entry test as the image list.
ImageStats getImageStats();
// Host metrics; processor use covers the time since the previous call (or
// since start-up for the first one).
SystemStats getSystemStats();

// Takes the processor-time baseline. Runs once at start-up by itself; calling
// it again restarts the measurement.
void initSystemStats();

// ---- Pure arithmetic over kernel texts, exposed for tests ----

// Aggregate processor times from the "cpu " line of /proc/stat, in ticks.
struct CpuSample {
  uint64_t Total = 0;  // user+nice+system+idle+iowait+irq+softirq+steal
  uint64_t Busy = 0;   // Total - idle - iowait
};

std::optional<CpuSample> parseCpuSample(std::string_view procStat);

// Busy share between two samples in percent: 0 when busy time did not grow
// (also for a sample older than `prev`), 100 when busy grew but total did
// not, otherwise busy growth / total growth * 100 held in [0, 100].
double cpuPercent(const CpuSample& prev, const CpuSample& cur);

struct MemoryUse {
  double Percent = 0;
  uint64_t Used = 0;   // bytes
  uint64_t Total = 0;  // bytes
};

// From /proc/meminfo: used = MemTotal - MemFree - Buffers - Cached -
// SReclaimable; zeros when MemTotal is missing.
MemoryUse parseMeminfo(std::string_view meminfo);

struct DiskUse {
  double Percent = 0;
  uint64_t Used = 0;
  uint64_t Total = 0;
};

// From statvfs values: percent = used / (used + available) * 100, 0 when that is 0.
DiskUse diskUse(uint64_t blocks, uint64_t freeBlocks, uint64_t availBlocks, uint64_t fragSize);

// The "Threads:" count of /proc/self/status, at least 1.
int64_t parseThreadCount(std::string_view procStatus);

}  // namespace panel
