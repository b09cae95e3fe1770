#include "common/web/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "common/lib/log.h"

namespace web {

namespace {

constexpr auto kWorkerIdle = std::chrono::seconds(10);
constexpr auto kGrowAfter = std::chrono::milliseconds(5);

}  // namespace

WorkerPool::WorkerPool(const Router& router, int cap)
    : router_(router),
      cap_(std::max(1, cap)),
      core_(std::min(cap_, std::max(2, static_cast<int>(std::thread::hardware_concurrency())))) {}

void WorkerPool::Submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (static_cast<int>(queue_.size()) > waiting_) {
    if (threads_ - (growing_ ? 1 : 0) < core_) {
      (void)startWorker();
    } else if (!growing_ && threads_ < cap_ + 1) {
      try {
        std::thread([this] { grow(); }).detach();
        growing_ = true;
        ++threads_;
      } catch (const std::system_error& e) {
        velto::Log("http: cannot start a worker thread: {}", e.what());
      }
    } else if (growing_ && queue_.size() == 1) {
      growWake_.notify_one();  // it waits for a queued job to watch
    }
  }
  lock.unlock();
  wake_.notify_one();
}

bool WorkerPool::startWorker() {
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error& e) {
    // The queued job waits for a worker that is already running.
    velto::Log("http: cannot start a worker thread: {}", e.what());
    return false;
  }
}

// Adds a worker whenever jobs wait and none finished during the last
// kGrowAfter; stops after kWorkerIdle without queued jobs.
void WorkerPool::grow() {
  std::unique_lock lock(mu_);
  uint64_t seen = finished_;
  while (!stopping_) {
    if (queue_.empty()) {
      if (!growWake_.wait_for(lock, kWorkerIdle, [&] { return !queue_.empty() || stopping_; }))
        break;
      seen = finished_;
      continue;
    }
    growWake_.wait_for(lock, kGrowAfter, [&] { return stopping_; });
    if (stopping_) break;
    if (finished_ == seen && static_cast<int>(queue_.size()) > waiting_ && threads_ - 1 < cap_) {
      if (startWorker()) wake_.notify_one();
    }
    seen = finished_;
  }
  growing_ = false;
  --threads_;
  gone_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  growWake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++waiting_;
      bool woke = wake_.wait_for(lock, kWorkerIdle, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;  // idle long enough
    }
    if (stopping_) break;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      router_.Run(job->dispatch, job->req, job->resp);
    } catch (...) {
      job->resp = Response();
      job->resp.status = 500;
    }
    JobSink* sink = job->sink;
    sink->Complete(std::move(job));
    lock.lock();
    ++finished_;
  }
  --threads_;
  gone_.notify_all();
}

}  // namespace web
