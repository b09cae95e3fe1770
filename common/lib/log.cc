#include "common/lib/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace velto {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;

// The logger's whole state; `mu` guards every member below it.
struct Logger {
  std::mutex mu;
  int fd = STDERR_FILENO;
  std::time_t prefixSecond = -1;  // second for which `prefix` was formatted
  std::string prefix;
  bool buffered = false;
  std::string pending;  // whole lines not yet written (buffered mode)
  std::condition_variable wake;
  std::thread flusher;
  bool stopFlusher = false;
  int flushMillis = 200;
};

Logger& TheLogger() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* logger = new Logger;
  return *logger;
}

void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Called with l.mu held.
void FlushLocked(Logger& l) {
  if (l.pending.empty()) return;
  WriteAll(l.fd, l.pending.data(), l.pending.size());
  l.pending.clear();
}

void FlusherLoop(Logger& l) {
  std::unique_lock lock(l.mu);
  while (!l.stopFlusher) {
    l.wake.wait_for(lock, std::chrono::milliseconds(l.flushMillis));
    FlushLocked(l);
  }
}

void FlushAtExit() {
  FlushLog();
}

}  // namespace

std::string LogPrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  Logger& l = TheLogger();
  std::time_t now = std::time(nullptr);
  thread_local std::string line;
  std::lock_guard lock(l.mu);
  if (now != l.prefixSecond) {
    l.prefix = LogPrefix(now);
    l.prefixSecond = now;
  }
  if (l.buffered) {
    l.pending.append(l.prefix).append(message).push_back('\n');
    if (l.pending.size() >= kBufferLimit) FlushLocked(l);
    return;
  }
  line.assign(l.prefix).append(message).push_back('\n');
  WriteAll(l.fd, line.data(), line.size());
}

void FatalLine(std::string_view message) {
  LogLine(message);
  FlushLog();
  std::_Exit(1);
}

void SetLogBuffered(bool buffered, int flushMillis) {
  Logger& l = TheLogger();
  std::thread old;
  {
    std::lock_guard lock(l.mu);
    if (buffered == l.buffered) return;
    l.buffered = buffered;
    l.flushMillis = flushMillis > 0 ? flushMillis : 200;
    if (buffered) {
      l.stopFlusher = false;
      l.flusher = std::thread(FlusherLoop, std::ref(l));
      static std::once_flag registered;
      std::call_once(registered, [] { std::atexit(FlushAtExit); });
    } else {
      FlushLocked(l);
      l.stopFlusher = true;
      old = std::move(l.flusher);
    }
  }
  l.wake.notify_all();
  if (old.joinable()) old.join();
}

void FlushLog() {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  FlushLocked(l);
}

void SetLogFd(int fd) {
  Logger& l = TheLogger();
  std::lock_guard lock(l.mu);
  FlushLocked(l);
  l.fd = fd >= 0 ? fd : STDERR_FILENO;
}

}  // namespace velto
