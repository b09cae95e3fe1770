#include "services/boot-director/recorder.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "common/db/sqlite.h"
#include "common/lib/log.h"
#include "services/boot-director/registry.h"

namespace director {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kFirstPause{100};
constexpr milliseconds kLongestPause{2000};
constexpr auto kLogEvery = std::chrono::seconds(60);

std::string_view outcomeName(BootOutcome o) {
  switch (o) {
    case BootOutcome::kBooted:
      return "Boot";
    case BootOutcome::kImageMissing:
      return "Missing-image boot";
    case BootOutcome::kImageRefused:
      return "Unservable-image boot";
    case BootOutcome::kUnknown:
      return "Unregistered boot";
  }
  return "Boot";
}

// One queued record per client row and per discovered machine.
std::string keyOf(const BootRecord& r) {
  return (r.outcome == BootOutcome::kUnknown ? "d " : "c ") + r.mac;
}

int64_t firstOf(const BootRecord& r) {
  return r.firstAt != 0 ? std::min(r.firstAt, r.at) : r.at;
}

// `newer` takes in `older`: it keeps its own outcome, address and time; the
// boots add up and the first sighting is the earlier one.
void absorb(BootRecord& newer, const BootRecord& older) {
  newer.firstAt = std::min(firstOf(newer), firstOf(older));
  newer.boots += older.boots;
}

int64_t secondsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count();
}

// Lost records: a transaction that failed as a whole fails every record
// alike, so one line for all of them; otherwise one line each.
void logLost(const std::vector<BootRecord>& records, const std::vector<velto::Error>& errors) {
  if (records.empty()) return;
  bool alike = std::all_of(errors.begin(), errors.end(), [&](const velto::Error& e) {
    return e.message() == errors.front().message();
  });
  if (alike && records.size() > 1) {
    std::string macs;
    constexpr size_t kNamed = 3;
    for (size_t i = 0; i < records.size() && i < kNamed; ++i) {
      macs += (i == 0 ? "" : ", ") + records[i].mac;
    }
    if (records.size() > kNamed) macs += fmt::format(" and {} more", records.size() - kNamed);
    velto::Log("Could not record {} boots ({}): {}", records.size(), macs,
               errors.front().message());
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    velto::Log("Could not record: {} of {} from {}: {}", outcomeName(records[i].outcome),
               records[i].mac, records[i].ip, errors[i].message());
  }
}

}  // namespace

BootRecorder::BootRecorder(std::string dbPath, CommitMode mode, int busyMillis, RecordBounds bounds)
    : dbPath_(std::move(dbPath)), mode_(mode), busyMillis_(busyMillis), bounds_(bounds) {
  writer_ = std::thread([this] { run(); });
}

BootRecorder::~BootRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

size_t& BootRecorder::countOf(const BootRecord& r) {
  return r.outcome == BootOutcome::kUnknown ? discoveredRecords_ : clientRecords_;
}

size_t BootRecorder::limitOf(const BootRecord& r) const {
  return r.outcome == BootOutcome::kUnknown ? bounds_.discovered : bounds_.clients;
}

velto::Error BootRecorder::refuse(const BootRecord& r) {
  failed_.fetch_add(r.boots, std::memory_order_relaxed);
  ++refusedSinceLog_;
  if (Clock::now() - refusedLogged_ >= kLogEvery) {
    velto::Log(
        "Could not record: {} of {} from {} ({} more refused since the last such line): "
        "{} records of its kind already wait for the registry",
        outcomeName(r.outcome), r.mac, r.ip, refusedSinceLog_ - 1, limitOf(r));
    refusedLogged_ = Clock::now();
    refusedSinceLog_ = 0;
  }
  return velto::Error("too many boot records waiting");
}

void BootRecorder::enqueue(PendingPtr p, bool front) {
  std::string key = keyOf(p->record);
  auto it = waiting_.find(key);
  if (it != waiting_.end()) {
    Pending& w = *it->second;
    // A queued record of the machine is newer than one put back (`front`,
    // counted until now) and older than one just made.
    if (front) {
      absorb(w.record, p->record);
      --countOf(p->record);
    } else {
      absorb(p->record, w.record);
      w.record = p->record;
    }
    w.merged.push_back(std::move(p));
    return;
  }
  if (!front) ++countOf(p->record);
  waiting_.emplace(std::move(key), p);
  if (front) {
    queue_.push_front(std::move(p));
  } else {
    queue_.push_back(std::move(p));
  }
}

void BootRecorder::finish(const PendingPtr& p, velto::Status result) {
  p->done = true;
  for (const auto& m : p->merged)
    finish(m, result);
  p->result = std::move(result);
}

void BootRecorder::lose(const PendingPtr& p, const velto::Error& error) {
  failed_.fetch_add(p->record.boots, std::memory_order_relaxed);
  --countOf(p->record);
  finish(p, velto::Fail(error));
}

velto::Result<BootRecorder::State> BootRecorder::Record(BootRecord record,
                                                        std::chrono::milliseconds wait) {
  if (mode_ == CommitMode::kEach) {
    std::vector<velto::Status> outcomes;
    WriteRecords(dbPath_, std::span<const BootRecord>(&record, 1), &outcomes, busyMillis_);
    {
      std::lock_guard lock(mu_);
      ++batches_;
    }
    if (outcomes[0]) {
      recorded_.fetch_add(1, std::memory_order_relaxed);
      return State::kWritten;
    }
    if (!db::IsBusy(outcomes[0].error())) {
      failed_.fetch_add(1, std::memory_order_relaxed);
      logLost({record}, {outcomes[0].error()});
      return velto::Fail(outcomes[0].error());
    }
    // A lock: the writer thread takes it from here, as in group mode.
    wait = milliseconds(0);
  }

  auto pending = std::make_shared<Pending>();
  pending->record = std::move(record);
  std::unique_lock lock(mu_);
  if (stopping_) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    return velto::Fail("boot recorder stopped");
  }
  const std::string key = keyOf(pending->record);
  if (!waiting_.contains(key) && !inFlight_.contains(key) &&
      countOf(pending->record) >= limitOf(pending->record)) {
    return velto::Fail(refuse(pending->record));
  }
  // Waiting on a busy writer would hold this HTTP worker for a whole batch,
  // and in a storm the workers would all wait while clients queue behind
  // them: then the script is served at once and the record follows.
  const bool writerBusy = busy_ || !queue_.empty();
  enqueue(pending, false);
  wake_.notify_one();
  if (writerBusy || wait.count() <= 0) return State::kPending;
  if (!done_.wait_for(lock, wait, [&] { return pending->done; })) {
    lock.unlock();
    velto::Log(
        "{} of {} from {} not yet recorded after {} ms: serving the script, the record stays "
        "queued",
        outcomeName(pending->record.outcome), pending->record.mac, pending->record.ip,
        wait.count());
    return State::kPending;
  }
  if (!pending->result) return velto::Fail(pending->result.error());
  return State::kWritten;
}

bool BootRecorder::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::vector<PendingPtr> targets(queue_.begin(), queue_.end());
  targets.insert(targets.end(), writing_.begin(), writing_.end());
  auto allDone = [&] {
    return std::all_of(targets.begin(), targets.end(), [](const auto& p) { return p->done; });
  };
  if (limit == milliseconds::max()) {
    done_.wait(lock, allDone);
    return true;
  }
  return done_.wait_for(lock, limit, allDone);
}

uint64_t BootRecorder::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

size_t BootRecorder::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size() + writing_.size();
}

void BootRecorder::run() {
  std::vector<BootRecord> records;
  std::vector<velto::Status> outcomes;
  std::unique_lock lock(mu_);
  while (true) {
    // Work, and after a lock was met the pause before the next attempt
    // (which stopping cuts short).
    while (true) {
      if (queue_.empty()) {
        if (stopping_) return;
        wake_.wait(lock);
      } else if (stopping_ || retryPause_.count() == 0 || Clock::now() >= retryAt_) {
        break;
      } else {
        wake_.wait_until(lock, retryAt_);
      }
    }
    // Everything that queued while the last transaction ran goes into this one.
    size_t n = std::min(queue_.size(), kMaxBatch);
    writing_.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    for (const auto& p : writing_) {
      std::string key = keyOf(p->record);
      waiting_.erase(key);
      inFlight_.insert(std::move(key));
    }
    busy_ = true;
    records.clear();
    for (const auto& p : writing_)
      records.push_back(p->record);
    lock.unlock();

    WriteRecords(dbPath_, records, &outcomes, busyMillis_);

    lock.lock();
    std::vector<PendingPtr> batch;
    batch.swap(writing_);
    settle(batch, outcomes);
    busy_ = false;
    ++batches_;
    done_.notify_all();
  }
}

void BootRecorder::settle(const std::vector<PendingPtr>& batch,
                          const std::vector<velto::Status>& outcomes) {
  std::vector<PendingPtr> again;
  std::vector<BootRecord> lostRecords;
  std::vector<velto::Error> lostErrors;
  const velto::Error* locked = nullptr;
  for (size_t i = 0; i < batch.size(); ++i) {
    const PendingPtr& p = batch[i];
    inFlight_.erase(keyOf(p->record));
    if (outcomes[i]) {
      recorded_.fetch_add(p->record.boots, std::memory_order_relaxed);
      --countOf(p->record);
      finish(p, {});
    } else if (db::IsBusy(outcomes[i].error()) && !stopping_) {
      locked = &outcomes[i].error();
      again.push_back(p);
    } else {
      lostRecords.push_back(p->record);
      lostErrors.push_back(outcomes[i].error());
      lose(p, outcomes[i].error());
    }
  }
  // Stopping on a locked registry: what still waits would meet the same lock.
  if (stopping_ && !lostErrors.empty() && db::IsBusy(lostErrors.front())) {
    velto::Error error = lostErrors.front();
    for (const auto& p : queue_) {
      lostRecords.push_back(p->record);
      lostErrors.push_back(error);
      lose(p, error);
    }
    queue_.clear();
    waiting_.clear();
  }
  logLost(lostRecords, lostErrors);

  for (auto it = again.rbegin(); it != again.rend(); ++it)
    enqueue(*it, true);
  const auto now = Clock::now();
  if (locked != nullptr) {
    if (retryPause_.count() == 0) {
      blockedSince_ = blockedLogged_ = now;
      retryPause_ = kFirstPause;
      velto::Log("Registry locked ({}): {} boot records wait and are tried again",
                 locked->message(), queue_.size());
    } else {
      retryPause_ = std::min(retryPause_ * 2, kLongestPause);
      if (now - blockedLogged_ >= kLogEvery) {
        blockedLogged_ = now;
        velto::Log("Registry still locked after {} s ({}): {} boot records wait",
                   secondsSince(blockedSince_), locked->message(), queue_.size());
      }
    }
    retryAt_ = now + retryPause_;
  } else if (retryPause_.count() != 0) {
    retryPause_ = milliseconds(0);
    velto::Log("Registry written again after {} s: the boot records that waited follow",
               secondsSince(blockedSince_));
  }
}

}  // namespace director
