// Process supervision for the layer service: every child it runs
// (qemu-storage-daemon, qemu-img, tgtadm) is started here from an argv,
// never through a shell, and waited for through a pidfd.
//
// The kernel sends a child its parent-death signal (PR_SET_PDEATHSIG) when
// the *thread* that started it ends, not the process. Requests are served by
// threads that come and go, so every child is started on the one thread a
// Spawner owns, which lives as long as the service: a storage daemon then
// ends with velto-layers however velto-layers ends, and never earlier.
//
// Threads and locks: Spawner::mu_ guards its queue of spawn jobs, their
// results and the stop flag (cv_ signals both ways); only the spawner thread
// starts children. A Child belongs to one caller at a time and has no lock
// of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/lib/error.h"
#include "services/velto-layers/fd.h"

namespace layers {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // 0 when it exited
  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 3", "signal 9".
  std::string Describe() const;
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  // argv[0] is the program: a path, or a name looked up in PATH.
  std::vector<std::string> argv;
  // When >= 0, the child's standard output and error both go to this
  // descriptor (a log file); otherwise each is a pipe the caller reads.
  int outputFd = -1;
  // The child leads a session of its own (a terminal's signals spare it).
  bool newSession = false;
  // Sent to the child when the spawner thread (the service) ends.
  int deathSignal = SIGTERM;
};

// Bytes kept of each of a child's output streams; the rest is read and
// dropped, so a chatty child never blocks on a full pipe.
inline constexpr size_t kDefaultOutputLimit = 1 << 20;

// A child that was started: its pid, a pidfd to wait on, and the read ends
// of its output pipes (unless they went elsewhere). A Child that is
// destroyed before it was waited for is killed and reaped, so none is left
// running or as a zombie.
class Child {
 public:
  Child(pid_t pid, Fd pidfd, Fd out, Fd err)
      : pid_(pid), pidfd_(std::move(pidfd)), out_(std::move(out)), err_(std::move(err)) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable once the child has ended.
  int pidfd() const { return pidfd_.get(); }

  // The exit status once the child has ended (and reaped), nullopt while it
  // runs. The status is kept: asking again gives the same.
  velto::Result<std::optional<ExitStatus>> Poll();
  // Waits up to `timeout` for the end; nullopt when it still runs.
  velto::Result<std::optional<ExitStatus>> WaitFor(std::chrono::milliseconds timeout);
  // Sends `sig` through the pidfd (never to a recycled pid). A child that has
  // already ended is not an error.
  velto::Status Signal(int sig);
  // SIGTERM, up to `grace` for it to end, then SIGKILL: how it ended.
  velto::Result<ExitStatus> Stop(std::chrono::milliseconds grace);

  struct Output {
    std::string out, err;
    bool outTruncated = false, errTruncated = false;
  };
  // Reads both output pipes to their end and waits for the child, all by
  // `deadline`; past it the child is killed and the error says it timed out
  // (what it wrote is lost). `limit` bytes are kept of each stream.
  velto::Result<std::pair<ExitStatus, Output>> Collect(
      std::chrono::steady_clock::time_point deadline, size_t limit = kDefaultOutputLimit);

 private:
  void kill9AndReap();

  pid_t pid_ = -1;
  Fd pidfd_;
  Fd out_, err_;
  std::optional<ExitStatus> status_;
};

// What a finished short-lived tool left: how it ended and what it wrote.
struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool outTruncated = false, errTruncated = false;
};

// The one thread that starts children. Spawn() hands the start to it and
// waits for the result, so callers on any thread get children whose parent-death signal
// holds for as long as the Spawner lives. Destroying the Spawner ends its
// thread, and with it sends every child still running its death signal.
class Spawner {
 public:
  Spawner();
  ~Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // Starts `options.argv`. Fails (nothing started) when the program cannot be
  // found or executed: "cannot run <argv[0]>: <reason>".
  velto::Result<Child> Spawn(const SpawnOptions& options);

  // Runs a short-lived tool to its end, its output captured: the error when
  // it cannot be started or does not end within `timeout` (then it is
  // killed: "<argv[0]> timed out after N s"). A non-zero exit is no error
  // here: the caller reads the status.
  velto::Result<RunResult> Run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout,
                               size_t limit = kDefaultOutputLimit);

 private:
  void loop();
  velto::Result<Child> start(const SpawnOptions& options);

  std::mutex mu_;
  std::condition_variable cv_;
  // A caller's request, on its own stack while it waits for the result.
  struct Job {
    const SpawnOptions* options;
    std::optional<velto::Result<Child>> result;  // guarded by mu_
  };
  std::deque<Job*> jobs_;  // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

// The path of `name` as execution would find it: `name` itself when it holds
// a '/', else the first executable file of that name in PATH.
velto::Result<std::string> FindProgram(const std::string& name);

}  // namespace layers
