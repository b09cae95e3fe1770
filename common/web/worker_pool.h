// The worker pool that runs the handlers of routes that may block, off the
// event loops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "common/web/http.h"
#include "common/web/router.h"

namespace web {

struct Job;

// Where an answered job goes back to (its connection's event loop).
class JobSink {
 public:
  // Takes an answered job; called on a worker thread.
  virtual void Complete(std::unique_ptr<Job> job) = 0;

 protected:
  ~JobSink() = default;
};

// One request handed to the worker pool and, answered, back to its loop.
struct Job {
  JobSink* sink = nullptr;
  uint64_t connId = 0;
  Request req;
  Router::Dispatch dispatch;
  Response resp;
  bool keepAlive = true;
  bool http10 = false;
};

// Runs handlers that may block, in arrival order. Up to `core` workers start
// as soon as jobs wait for them. Beyond that, a worker is added only while
// jobs wait and no job has finished for kGrowAfter, i.e. when every worker is
// stuck (behind a database lock, say), one every kGrowAfter up to the cap.
// So requests stuck behind a lock soon get threads of their own, while a
// burst of short handlers is worked off by a few busy threads instead of
// dozens taking turns on the cores, which costs wake-ups and stretches every
// reply. Workers idle for kWorkerIdle stop.
class WorkerPool {
 public:
  WorkerPool(const Router& router, int cap);

  // Queues the job; a worker runs its handler (a fault becomes a 500) and
  // hands it to its sink. Dropped once the pool is stopping.
  void Submit(std::unique_ptr<Job> job);
  // Drops queued jobs and waits until no worker runs.
  void Stop();

 private:
  void work();
  void grow();
  bool startWorker();  // with mu_ held

  const Router& router_;
  const int cap_;
  const int core_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::condition_variable growWake_;
  std::deque<std::unique_ptr<Job>> queue_;
  uint64_t finished_ = 0;  // jobs done so far
  int threads_ = 0;        // workers and the growing thread
  int waiting_ = 0;
  bool growing_ = false;  // the growing thread runs
  bool stopping_ = false;
};

}  // namespace web
