#include "management/panel/status.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "common/db/sqlite.h"
#include "common/web/json.h"
#include "management/panel/globals.h"
#include "management/panel/images.h"

namespace panel {

namespace {

// The whole of a small kernel text file ("" when it cannot be read). Files
// under /proc report no size, so it reads until the end.
std::string readFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The next whitespace-separated unsigned number of `text` from `pos`.
std::optional<uint64_t> nextNumber(std::string_view text, size_t& pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
    ++pos;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  pos = static_cast<size_t>(end - text.data());
  return v;
}

// The value of a "Key:   <n> ..." line, or nullopt when the key is absent.
std::optional<uint64_t> fieldValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      size_t p = key.size() + 1;
      return nextNumber(line, p);
    }
    pos = eol + 1;
  }
  return std::nullopt;
}

// The processor-time baseline, shared by all status reports.
std::mutex cpuMu;
std::optional<CpuSample> cpuBaseline;  // guarded by cpuMu

std::optional<CpuSample> readCpuSample() {
  return parseCpuSample(readFile("/proc/stat"));
}

// Takes the baseline while the process starts, before any request is served.
[[maybe_unused]] const bool cpuBaselineTaken = [] {
  initSystemStats();
  return true;
}();

void writeService(web::JsonWriter& w, std::string_view key, const ServiceStatus& s) {
  w.Key(key).BeginObject().Field("running", s.Running).Field("status", s.Status);
  if (s.Port != 0) w.Field("port", s.Port);
  w.EndObject();
}

void writeClientStats(web::JsonWriter& w, const ClientStats& c) {
  w.Key("clients")
      .BeginObject()
      .Field("total", c.Total)
      .Field("active", c.Active)
      .Field("inactive", c.Inactive)
      .Field("error", c.Error)
      .EndObject();
}

void writeImageStats(web::JsonWriter& w, const ImageStats& i) {
  w.Key("images")
      .BeginObject()
      .Field("total", i.Total)
      .Field("total_size_bytes", i.TotalSize)
      .Field("total_size_human", i.TotalSizeHR)
      .EndObject();
}

void writeSystemStats(web::JsonWriter& w, const SystemStats& s) {
  w.Key("system")
      .BeginObject()
      .Field("cpu_percent", s.CPUPercent)
      .Field("memory_percent", s.MemoryPercent)
      .Field("memory_used_bytes", s.MemoryUsed)
      .Field("memory_total_bytes", s.MemoryTotal)
      .Field("disk_percent", s.DiskPercent)
      .Field("disk_used_bytes", s.DiskUsed)
      .Field("disk_total_bytes", s.DiskTotal)
      .Field("goroutines", s.TaskCount)
      .EndObject();
}

}  // namespace

void getStatus(const web::Request&, web::Response& res) {
  StatusResponse r;
  r.Services = getServicesStatus();
  r.Clients = getClientStats();
  r.Images = getImageStats();
  r.System = getSystemStats();
  web::JsonWriter w;
  w.BeginObject().Key("services").BeginObject();
  writeService(w, "pxe_server", r.Services.PXEServer);
  writeService(w, "iscsi_target", r.Services.ISCSITarget);
  writeService(w, "database", r.Services.Database);
  writeService(w, "panel", r.Services.Panel);
  w.EndObject();
  writeClientStats(w, r.Clients);
  writeImageStats(w, r.Images);
  writeSystemStats(w, r.System);
  w.EndObject();
  res.JSON(200, w.Take());
}

void getStats(const web::Request&, web::Response& res) {
  ClientStats clients = getClientStats();
  ImageStats images = getImageStats();
  web::JsonWriter w;
  w.BeginObject();
  writeClientStats(w, clients);
  writeImageStats(w, images);
  w.EndObject();
  res.JSON(200, w.Take());
}

std::optional<CpuSample> parseCpuSample(std::string_view procStat) {
  if (!procStat.starts_with("cpu ")) return std::nullopt;
  size_t pos = 4;
  // user nice system idle iowait irq softirq steal; guest time is already in user and nice.
  std::array<uint64_t, 8> v{};
  for (size_t i = 0; i < v.size(); ++i) {
    auto n = nextNumber(procStat, pos);
    if (!n) {
      if (i < 4) return std::nullopt;  // older kernels stop after idle
      break;
    }
    v[i] = *n;
  }
  CpuSample s;
  for (uint64_t x : v)
    s.Total += x;
  s.Busy = s.Total - v[3] - v[4];
  return s;
}

double cpuPercent(const CpuSample& prev, const CpuSample& cur) {
  if (cur.Busy <= prev.Busy) return 0;
  if (cur.Total <= prev.Total) return 100;
  double share =
      static_cast<double>(cur.Busy - prev.Busy) / static_cast<double>(cur.Total - prev.Total) * 100;
  return std::clamp(share, 0.0, 100.0);
}

MemoryUse parseMeminfo(std::string_view meminfo) {
  MemoryUse m;
  auto total = fieldValue(meminfo, "MemTotal");
  if (!total) return m;
  uint64_t avail =
      fieldValue(meminfo, "MemFree").value_or(0) + fieldValue(meminfo, "Buffers").value_or(0) +
      fieldValue(meminfo, "Cached").value_or(0) + fieldValue(meminfo, "SReclaimable").value_or(0);
  m.Total = *total * 1024;
  m.Used = avail < *total ? (*total - avail) * 1024 : 0;
  if (m.Total > 0) m.Percent = static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  return m;
}

DiskUse diskUse(uint64_t blocks, uint64_t freeBlocks, uint64_t availBlocks, uint64_t fragSize) {
  DiskUse d;
  d.Total = blocks * fragSize;
  d.Used = (blocks >= freeBlocks ? blocks - freeBlocks : 0) * fragSize;
  uint64_t divisor = d.Used + availBlocks * fragSize;
  if (divisor > 0) d.Percent = static_cast<double>(d.Used) / static_cast<double>(divisor) * 100;
  return d;
}

int64_t parseThreadCount(std::string_view procStatus) {
  auto n = fieldValue(procStatus, "Threads");
  if (!n || *n < 1) return 1;
  return static_cast<int64_t>(*n);
}

void initSystemStats() {
  auto sample = readCpuSample();
  std::lock_guard lock(cpuMu);
  cpuBaseline = sample;
}

ServicesStatus getServicesStatus() {
  ServicesStatus s;
  s.PXEServer = {false, "unknown", 69};
  s.ISCSITarget = {false, "unknown", 3260};
  s.Database = {false, "unknown", 0};
  if (auto db = db::Database::Open(dbPath); db && db->Ping()) {
    s.Database = {true, "healthy", 0};
  }
  s.Panel = {true, "healthy", 8080};
  return s;
}

ClientStats getClientStats() {
  ClientStats c;
  auto db = db::Database::Open(dbPath);
  if (!db) return c;
  auto count = [&](std::string_view sql, int64_t& out) {
    auto stmt = db->Prepare(sql);
    if (!stmt) return;
    auto row = stmt->Step();
    if (!row || !*row) return;
    if (auto v = stmt->Int(0); v && *v) out = **v;
  };
  count("SELECT COUNT(*) FROM clients", c.Total);
  count("SELECT COUNT(*) FROM clients WHERE status = 'active'", c.Active);
  count("SELECT COUNT(*) FROM clients WHERE status = 'inactive'", c.Inactive);
  count("SELECT COUNT(*) FROM clients WHERE status = 'error'", c.Error);
  return c;
}

ImageStats getImageStats() {
  ImageStats s;
  auto totals = totalImageStore(config.Storage.ImagesPath);
  if (!totals) return s;
  s.Total = totals->Count;
  s.TotalSize = totals->Bytes;
  s.TotalSizeHR = formatBytes(s.TotalSize);
  return s;
}

SystemStats getSystemStats() {
  SystemStats s;
  s.TaskCount = parseThreadCount(readFile("/proc/self/status"));

  if (auto cur = readCpuSample()) {
    std::lock_guard lock(cpuMu);
    std::optional<CpuSample> prev = cpuBaseline;
    cpuBaseline = cur;
    if (prev) s.CPUPercent = cpuPercent(*prev, *cur);
  }

  MemoryUse mem = parseMeminfo(readFile("/proc/meminfo"));
  s.MemoryPercent = mem.Percent;
  s.MemoryUsed = mem.Used;
  s.MemoryTotal = mem.Total;

  struct statvfs vfs {};
  if (::statvfs("/", &vfs) == 0) {
    DiskUse d = diskUse(vfs.f_blocks, vfs.f_bfree, vfs.f_bavail, vfs.f_frsize);
    s.DiskPercent = d.Percent;
    s.DiskUsed = d.Used;
    s.DiskTotal = d.Total;
  }
  return s;
}

}  // namespace panel
