// Writes boot records to the registry. In group mode one writer thread
// commits whatever has queued up since its last commit in one transaction,
// so a boot storm costs a few commits (each a disk sync) instead of one per
// client. A request waits for its own commit (for a bounded time) only while
// the writer is idle; while it is busy a storm is on, and the script goes out
// at once while the record follows with the next batch.
// Each mode writes every record in its own transaction from the calling
// thread (kept to measure the difference).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/error.h"
#include "services/boot-director/boot.h"
#include "services/boot-director/settings.h"

namespace director {

class BootRecorder {
 public:
  // Records beyond this many waiting are refused (the registry is stuck).
  static constexpr size_t kMaxQueued = 4096;
  // At most this many records go into one transaction.
  static constexpr size_t kMaxBatch = 1024;

  // `busyMillis`: how long a transaction waits for locks held by others.
  BootRecorder(std::string dbPath, CommitMode mode, int busyMillis = 5000);
  // Writes what is queued, then stops the writer.
  ~BootRecorder();
  BootRecorder(const BootRecorder&) = delete;
  BootRecorder& operator=(const BootRecorder&) = delete;

  // Queues `record` and waits up to `wait` for the transaction that holds it.
  // Returns that transaction's result for this record, or an error saying it
  // is still pending. A failed write is also logged by the writer as one
  // line, so a caller that timed out need not log it again.
  velto::Status Record(BootRecord record, std::chrono::milliseconds wait);

  // Returns once every record queued before the call has been written (or failed).
  void Flush();

  // Transactions committed so far (successful or not); for tests and benchmarks.
  uint64_t Batches() const;
  // Records written so far, and records that failed: refused (queue full,
  // stopping) or not written by their transaction. A record still pending
  // counts in neither.
  uint64_t Recorded() const { return recorded_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  struct Pending {
    BootRecord record;
    bool done = false;  // guarded by BootRecorder::mu_
    velto::Status result;
  };

  void run();
  void count(const std::vector<velto::Status>& outcomes);
  static void logFailures(const std::vector<BootRecord>& records,
                          const std::vector<velto::Status>& outcomes);

  const std::string dbPath_;
  const CommitMode mode_;
  const int busyMillis_;

  mutable std::mutex mu_;
  std::condition_variable wake_;                // the writer: work queued or stopping
  std::condition_variable done_;                // callers: a batch finished
  std::deque<std::shared_ptr<Pending>> queue_;  // guarded by mu_
  uint64_t queuedSeq_ = 0;                      // guarded by mu_: records ever queued
  uint64_t writtenSeq_ = 0;                     // guarded by mu_: records ever finished
  uint64_t batches_ = 0;                        // guarded by mu_
  bool writing_ = false;                        // guarded by mu_: a batch is being written
  bool stopping_ = false;                       // guarded by mu_
  std::atomic<uint64_t> recorded_{0};
  std::atomic<uint64_t> failed_{0};
  std::thread writer_;
};

}  // namespace director
