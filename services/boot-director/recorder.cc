#include "services/boot-director/recorder.h"

#include <vector>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/boot-director/registry.h"

namespace director {

namespace {

std::string_view outcomeName(BootOutcome o) {
  switch (o) {
    case BootOutcome::kBooted:
      return "Boot";
    case BootOutcome::kImageMissing:
      return "Missing-image boot";
    case BootOutcome::kUnknown:
      return "Unregistered boot";
  }
  return "Boot";
}

}  // namespace

BootRecorder::BootRecorder(std::string dbPath, CommitMode mode, int busyMillis)
    : dbPath_(std::move(dbPath)), mode_(mode), busyMillis_(busyMillis) {
  if (mode_ == CommitMode::kGroup) writer_ = std::thread([this] { run(); });
}

BootRecorder::~BootRecorder() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

velto::Status BootRecorder::Record(BootRecord record, std::chrono::milliseconds wait) {
  if (mode_ == CommitMode::kEach) {
    std::vector<velto::Status> outcomes;
    WriteRecords(dbPath_, std::span<const BootRecord>(&record, 1), &outcomes, busyMillis_);
    {
      std::lock_guard lock(mu_);
      ++batches_;
    }
    count(outcomes);
    if (!outcomes[0]) {
      velto::Log("Could not record: {} of {} from {}: {}", outcomeName(record.outcome), record.mac,
                 record.ip, outcomes[0].error().message());
    }
    return outcomes[0];
  }

  auto pending = std::make_shared<Pending>();
  pending->record = std::move(record);
  std::unique_lock lock(mu_);
  if (stopping_) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    return velto::Fail("boot recorder stopped");
  }
  if (queue_.size() >= kMaxQueued) {
    lock.unlock();
    failed_.fetch_add(1, std::memory_order_relaxed);
    velto::Log("Could not record: {} of {} from {}: {} records already wait for the registry",
               outcomeName(pending->record.outcome), pending->record.mac, pending->record.ip,
               kMaxQueued);
    return velto::Fail("too many boot records waiting");
  }
  // Waiting on a busy writer would hold this HTTP worker for a whole batch,
  // and in a storm the workers would all wait while clients queue behind
  // them: then the script is served at once and the record follows.
  const bool writerBusy = writing_ || !queue_.empty();
  queue_.push_back(pending);
  ++queuedSeq_;
  wake_.notify_one();
  if (writerBusy) return {};
  if (!done_.wait_for(lock, wait, [&] { return pending->done; })) {
    lock.unlock();
    velto::Log(
        "{} of {} from {} not yet recorded after {} ms: serving the script, the record stays "
        "queued",
        outcomeName(pending->record.outcome), pending->record.mac, pending->record.ip,
        wait.count());
    return velto::Fail(fmt::format("not written within {} ms", wait.count()));
  }
  return pending->result;
}

void BootRecorder::Flush() {
  if (mode_ == CommitMode::kEach) return;
  std::unique_lock lock(mu_);
  const uint64_t target = queuedSeq_;
  done_.wait(lock, [&] { return writtenSeq_ >= target || !writer_.joinable(); });
}

uint64_t BootRecorder::Batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

void BootRecorder::run() {
  std::vector<BootRecord> records;
  std::vector<velto::Status> outcomes;
  std::deque<std::shared_ptr<Pending>> batch;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    // Everything that queued while the last transaction ran goes into this one.
    size_t n = std::min(queue_.size(), kMaxBatch);
    batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
    writing_ = true;
    lock.unlock();

    records.clear();
    for (const auto& p : batch)
      records.push_back(p->record);
    WriteRecords(dbPath_, records, &outcomes, busyMillis_);
    count(outcomes);
    logFailures(records, outcomes);
    for (size_t i = 0; i < batch.size(); ++i)
      batch[i]->result = outcomes[i];

    lock.lock();
    for (const auto& p : batch)
      p->done = true;
    writtenSeq_ += batch.size();
    ++batches_;
    writing_ = false;
    done_.notify_all();
  }
}

void BootRecorder::count(const std::vector<velto::Status>& outcomes) {
  uint64_t ok = 0;
  for (const auto& o : outcomes)
    ok += o ? 1 : 0;
  recorded_.fetch_add(ok, std::memory_order_relaxed);
  failed_.fetch_add(outcomes.size() - ok, std::memory_order_relaxed);
}

void BootRecorder::logFailures(const std::vector<BootRecord>& records,
                               const std::vector<velto::Status>& outcomes) {
  size_t failed = 0;
  for (const auto& o : outcomes)
    failed += o ? 0 : 1;
  if (failed == 0) return;
  // A failed transaction (locked, missing or read-only registry) fails every
  // record alike: one line for all of them.
  if (failed == outcomes.size() && failed > 1) {
    std::string macs;
    constexpr size_t kNamed = 3;
    for (size_t i = 0; i < records.size() && i < kNamed; ++i) {
      macs += (i == 0 ? "" : ", ") + records[i].mac;
    }
    if (records.size() > kNamed) macs += fmt::format(" and {} more", records.size() - kNamed);
    velto::Log("Could not record {} boots ({}): {}", records.size(), macs,
               outcomes[0].error().message());
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (outcomes[i]) continue;
    velto::Log("Could not record: {} of {} from {}: {}", outcomeName(records[i].outcome),
               records[i].mac, records[i].ip, outcomes[i].error().message());
  }
}

}  // namespace director
