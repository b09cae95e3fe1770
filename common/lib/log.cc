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

constexpr size_t kBufferLimit = 64 * 1024;    // wake the writer from here on
constexpr size_t kBufferHardLimit = 8 << 20;  // loggers wait for the writer beyond this

// The logger's whole state. `mu` guards every member below it; `writeMu`
// orders the batches of buffered mode on their way out, so that a slow write
// never holds `mu` and never stalls the threads that log.
struct Logger {
  std::mutex mu;
  std::mutex writeMu;
  int fd = STDERR_FILENO;
  std::time_t prefixSecond = -1;  // second for which `prefix` was formatted
  std::string prefix;
  bool buffered = false;
  std::string pending;              // whole lines not yet written (buffered mode)
  std::condition_variable wake;     // the writer: a full buffer, or stop
  std::condition_variable drained;  // loggers waiting at the hard limit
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

// Takes the pending lines and writes them with `lock` (on l.mu) released
// during the write; returns with the lock held again. Batches leave in the
// order they were taken because writeMu is taken before mu is let go.
void FlushPending(Logger& l, std::unique_lock<std::mutex>& lock) {
  if (l.pending.empty()) return;
  std::string batch;
  batch.swap(l.pending);
  int fd = l.fd;
  l.drained.notify_all();
  std::unique_lock write(l.writeMu);
  lock.unlock();
  WriteAll(fd, batch.data(), batch.size());
  write.unlock();
  lock.lock();
}

void FlusherLoop(Logger& l) {
  std::unique_lock lock(l.mu);
  while (!l.stopFlusher) {
    l.wake.wait_for(lock, std::chrono::milliseconds(l.flushMillis),
                    [&] { return l.stopFlusher || l.pending.size() >= kBufferLimit; });
    FlushPending(l, lock);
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
  std::unique_lock lock(l.mu);
  // A writer that cannot keep up slows the loggers down instead of letting
  // the buffer grow without bound.
  l.drained.wait(lock, [&] { return !l.buffered || l.pending.size() < kBufferHardLimit; });
  if (now != l.prefixSecond) {
    l.prefix = LogPrefix(now);
    l.prefixSecond = now;
  }
  if (l.buffered) {
    l.pending.append(l.prefix).append(message).push_back('\n');
    if (l.pending.size() >= kBufferLimit) l.wake.notify_one();
    return;
  }
  line.assign(l.prefix).append(message).push_back('\n');
  std::lock_guard write(l.writeMu);  // after any batch still on its way out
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
    std::unique_lock lock(l.mu);
    if (buffered == l.buffered) return;
    l.flushMillis = flushMillis > 0 ? flushMillis : 200;
    if (buffered) {
      l.buffered = true;
      l.stopFlusher = false;
      l.flusher = std::thread(FlusherLoop, std::ref(l));
      static std::once_flag registered;
      std::call_once(registered, [] { std::atexit(FlushAtExit); });
    } else {
      while (!l.pending.empty())
        FlushPending(l, lock);
      l.buffered = false;
      l.stopFlusher = true;
      old = std::move(l.flusher);
    }
  }
  l.wake.notify_all();
  if (old.joinable()) old.join();
}

void FlushLog() {
  Logger& l = TheLogger();
  std::unique_lock lock(l.mu);
  FlushPending(l, lock);
}

void SetLogFd(int fd) {
  Logger& l = TheLogger();
  std::unique_lock lock(l.mu);
  FlushPending(l, lock);
  l.fd = fd >= 0 ? fd : STDERR_FILENO;
}

}  // namespace velto
