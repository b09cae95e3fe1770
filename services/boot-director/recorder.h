// Writes boot records to the registry. One writer thread commits whatever
// has queued up since its last commit in one transaction, so a boot storm
// costs a few commits (each a disk sync) instead of one per client. A
// request waits for its own commit (for a bounded time) only while the
// writer is idle; while it is busy a storm is on, and the script goes out at
// once while the record follows with the next batch.
//
// A record that meets a lock held by another connection (the registry
// "busy" or "locked") is not lost: it waits and is tried again, with a
// growing pause (up to 2 s) between attempts, until it is written. While
// records wait, a machine's newer boot replaces its older one that has not
// been written yet (a discovered machine's boot count still counts both), so
// the queue holds at most one record per client row and per discovered
// machine (and one more while its older one is being written), and records
// of no more client rows and discovered machines than its RecordBounds. A record
// of another machine beyond those bounds, and one that fails for any other
// reason (a missing table, a read-only file), is lost, counted and logged.
//
// CommitMode::kEach writes every record in its own transaction from the
// calling thread (kept to measure the difference); a record that meets a
// lock there is handed to the writer thread like any other.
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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/lib/error.h"
#include "services/boot-director/boot.h"
#include "services/boot-director/settings.h"

namespace director {

// Machines whose records may wait at once: client rows are bounded by the
// registry anyway; discovered machines by whoever asks for scripts, so fewer.
struct RecordBounds {
  size_t clients = 65536;
  size_t discovered = 16384;
};

class BootRecorder {
 public:
  // At most this many records go into one transaction.
  static constexpr size_t kMaxBatch = 1024;

  // `busyMillis`: how long one attempt waits for locks held by others.
  BootRecorder(std::string dbPath, CommitMode mode, int busyMillis = 5000,
               RecordBounds bounds = {});
  // Writes what is queued, then stops the writer. Records that still meet a
  // lock then are given up after one more attempt (and logged).
  ~BootRecorder();
  BootRecorder(const BootRecorder&) = delete;
  BootRecorder& operator=(const BootRecorder&) = delete;

  enum class State {
    kWritten,  // committed before Record returned
    kPending,  // queued: written later (or, failing for good, logged then)
  };

  // Queues `record`. While the writer is idle, waits up to `wait` for the
  // transaction that holds it; while the writer is busy (or the registry
  // locked), returns kPending at once. An error means the record is lost:
  // refused (too many waiting, stopping) or failed for good (the error
  // says why). A lost record is also logged as one line, so the caller need
  // not log it again.
  velto::Result<State> Record(BootRecord record, std::chrono::milliseconds wait);

  // Returns true once every record queued before the call has been written
  // or lost; false when `limit` passed first.
  bool Flush(std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // Transactions tried so far (successful or not); for tests and benchmarks.
  uint64_t Batches() const;
  // Boots written so far, and boots lost (refused or failed for good). A
  // boot still waiting counts in neither.
  uint64_t Recorded() const { return recorded_.load(std::memory_order_relaxed); }
  uint64_t Failed() const { return failed_.load(std::memory_order_relaxed); }
  // Records waiting now (merged boots count once), in the queue or being written.
  size_t Queued() const;

 private:
  struct Pending {
    BootRecord record;  // its `boots`: the Record calls merged into it
    bool done = false;  // guarded by BootRecorder::mu_
    velto::Status result;
    // Older records of the same machine merged into this one: done with it.
    std::vector<std::shared_ptr<Pending>> merged;
  };
  using PendingPtr = std::shared_ptr<Pending>;

  void run();
  // Under mu_: queues `p` behind (or, `front`, before) the waiting records,
  // or merges it into the waiting record of its machine.
  void enqueue(PendingPtr p, bool front);
  // Under mu_: marks `p` and what merged into it done with `result`.
  void finish(const PendingPtr& p, velto::Status result);
  // Under mu_: how a written batch went; puts what met a lock back.
  void settle(const std::vector<PendingPtr>& batch, const std::vector<velto::Status>& outcomes);
  // Under mu_: `p` is lost with `error` (counted; the caller logs).
  void lose(const PendingPtr& p, const velto::Error& error);
  // Under mu_: refuses a record beyond the bounds; logs at most once a minute.
  velto::Error refuse(const BootRecord& r);
  size_t& countOf(const BootRecord& r);
  size_t limitOf(const BootRecord& r) const;

  const std::string dbPath_;
  const CommitMode mode_;
  const int busyMillis_;
  const RecordBounds bounds_;

  mutable std::mutex mu_;
  std::condition_variable wake_;  // the writer: work queued or stopping
  std::condition_variable done_;  // callers: a batch finished
  std::deque<PendingPtr> queue_;  // guarded by mu_: waiting, oldest first
  // guarded by mu_: the queued record of each machine ("c <mac>", "d <mac>").
  std::unordered_map<std::string, PendingPtr> waiting_;
  std::unordered_set<std::string> inFlight_;  // guarded by mu_: machines being written
  // guarded by mu_: client-row and discovered records queued or being written.
  size_t clientRecords_ = 0;
  size_t discoveredRecords_ = 0;
  std::vector<PendingPtr> writing_;  // guarded by mu_: the batch being written
  bool busy_ = false;                // guarded by mu_: a batch is being written
  uint64_t batches_ = 0;             // guarded by mu_
  bool stopping_ = false;            // guarded by mu_
  // guarded by mu_: while the registry is locked, when the next attempt
  // may start, the pause before it, and since when records wait.
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds retryPause_{0};
  std::chrono::steady_clock::time_point blockedSince_{};
  std::chrono::steady_clock::time_point blockedLogged_{};
  std::chrono::steady_clock::time_point refusedLogged_{};  // guarded by mu_
  uint64_t refusedSinceLog_ = 0;                           // guarded by mu_
  std::atomic<uint64_t> recorded_{0};
  std::atomic<uint64_t> failed_{0};
  std::thread writer_;
};

}  // namespace director
