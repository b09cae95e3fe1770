// Starting, waiting for and ending the layer service's children: the start on
// the spawner thread, pidfd waits, bounded capture of a tool's output.
#include "services/velto-layers/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

extern char** environ;

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(2): glibc 2.36's <sys/pidfd.h> lacks C linkage in C++.
int sendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int millisLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Reads what is there of `fd` into `into` up to `limit` bytes; false at the
// end of the stream.
bool drain(int fd, std::string& into, bool& truncated, size_t limit) {
  char buf[65536];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  size_t room = into.size() < limit ? limit - into.size() : 0;
  size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
  into.append(buf, keep);
  if (keep < static_cast<size_t>(n)) truncated = true;
  return true;
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal != 0) return fmt::format("signal {}", signal);
  return fmt::format("exit status {}", code);
}

Result<std::string> FindProgram(const std::string& name) {
  if (name.empty()) return Fail("no program named");
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (dir.empty()) dir.push_back('.');
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return Fail(Error::FromErrno(fmt::format("{} is not in PATH", name), ENOENT));
}

// --- Child -------------------------------------------------------------------

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill9AndReap();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill9AndReap();
}

void Child::kill9AndReap() {
  if (!pidfd_) return;
  sendSignal(pidfd_.get(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  // It may have ended by itself just before.
  status_ = info.si_code == CLD_EXITED ? ExitStatus{info.si_status, 0} : ExitStatus{0, SIGKILL};
}

Result<std::optional<ExitStatus>> Child::Poll() {
  if (status_) return status_;
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) < 0) {
    if (errno == EINTR) return std::optional<ExitStatus>{};
    return Fail(Error::FromErrno(fmt::format("wait for pid {}", pid_), errno));
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  if (info.si_code == CLD_EXITED) {
    status_ = ExitStatus{info.si_status, 0};
  } else {
    status_ = ExitStatus{0, info.si_status};
  }
  return status_;
}

Result<std::optional<ExitStatus>> Child::WaitFor(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto st = Poll();
    if (!st || *st) return st;
    pollfd p{pidfd_.get(), POLLIN, 0};
    int left = millisLeft(deadline);
    int n = ::poll(&p, 1, left);
    if (n < 0 && errno != EINTR) {
      return Fail(Error::FromErrno(fmt::format("wait for pid {}", pid_), errno));
    }
    if (n == 0 && left == 0) return Poll();
  }
}

Status Child::Signal(int sig) {
  if (status_) return {};
  if (sendSignal(pidfd_.get(), sig) < 0 && errno != ESRCH) {
    return Fail(Error::FromErrno(fmt::format("signal pid {}", pid_), errno));
  }
  return {};
}

Result<ExitStatus> Child::Stop(std::chrono::milliseconds grace) {
  if (auto s = Signal(SIGTERM); !s) return velto::unexpected(s.error());
  auto ended = WaitFor(grace);
  if (!ended) return velto::unexpected(ended.error());
  if (*ended) return **ended;
  if (auto s = Signal(SIGKILL); !s) return velto::unexpected(s.error());
  ended = WaitFor(std::chrono::hours(1));
  if (!ended) return velto::unexpected(ended.error());
  if (!*ended) return Fail(fmt::format("pid {} did not end after SIGKILL", pid_));
  return **ended;
}

Result<std::pair<ExitStatus, Child::Output>> Child::Collect(Clock::time_point deadline,
                                                            size_t limit) {
  Output output;
  bool outOpen = static_cast<bool>(out_), errOpen = static_cast<bool>(err_);
  while (true) {
    auto st = Poll();
    if (!st) return velto::unexpected(st.error());
    if (*st && !outOpen && !errOpen) return std::pair{**st, std::move(output)};
    pollfd fds[3];
    nfds_t n = 0;
    int outAt = -1, errAt = -1;
    if (outOpen) outAt = static_cast<int>(n), fds[n++] = {out_.get(), POLLIN, 0};
    if (errOpen) errAt = static_cast<int>(n), fds[n++] = {err_.get(), POLLIN, 0};
    // Once the child has ended, only its pipes are waited for: a grandchild
    // that kept them open is given until the deadline.
    if (!*st) fds[n++] = {pidfd_.get(), POLLIN, 0};
    int left = millisLeft(deadline);
    int ready = ::poll(fds, n, left);
    if (ready < 0 && errno != EINTR) {
      return Fail(Error::FromErrno(fmt::format("wait for pid {}", pid_), errno));
    }
    if (ready == 0 && left == 0) {
      if (!*st) kill9AndReap();
      return Fail("timed out");
    }
    if (outAt >= 0 && fds[outAt].revents != 0) {
      outOpen = drain(out_.get(), output.out, output.outTruncated, limit);
      if (!outOpen) out_.reset();
    }
    if (errAt >= 0 && fds[errAt].revents != 0) {
      errOpen = drain(err_.get(), output.err, output.errTruncated, limit);
      if (!errOpen) err_.reset();
    }
  }
}

// --- Spawner -----------------------------------------------------------------

Spawner::Spawner() : thread_([this] { loop(); }) {}

Spawner::~Spawner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Spawner::loop() {
  ::pthread_setname_np(::pthread_self(), "velto-spawner");
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    Job* job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    Result<Child> started = start(*job->options);
    lock.lock();
    job->result.emplace(std::move(started));
    cv_.notify_all();
  }
}

namespace {

Fd openNull() {
  return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

// What the child needs up to exec, made ready before it starts: it is made
// with vfork, sharing the service's memory while the spawner thread waits
// (no page tables copied: a fork made every tgtadm run several times dearer).
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  int outFd, errFd, nullFd;
  int failFd;  // the child writes the errno of a step that failed here
  bool newSession;
  int deathSignal;
  pid_t parent;
};

// The kernel's struct sigaction (x86_64 and aarch64 layout); SIG_DFL needs
// no restorer.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// System calls only, never the C library's wrappers: the child shares the
// service's memory, and a sanitizer's wrapper would change the service's
// own bookkeeping (its table of signal handlers, its descriptors).
__attribute__((no_sanitize("address", "thread", "undefined"))) long sys(long n, long a = 0,
                                                                        long b = 0, long c = 0,
                                                                        long d = 0, long e = 0) {
  return ::syscall(n, a, b, c, d, e);
}

__attribute__((no_sanitize("address", "thread", "undefined"))) bool moveFd(int fd, int target) {
  if (fd == target) return sys(SYS_fcntl, fd, F_SETFD, 0) == 0;
  return sys(SYS_dup3, fd, target, 0) == target;
}

// The step that failed, told to the spawner, and the child's end.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void childFailed(
    const ChildSetup* s, int err) {
  sys(SYS_write, s->failFd, reinterpret_cast<long>(&err), sizeof err);
  for (;;)
    sys(SYS_exit_group, 127);
}

[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void childMain(
    const ChildSetup* s) {
  // Default dispositions and no blocked signal: the tool starts clean, and
  // its death signal is not blocked or ignored.
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
    }
  }
  uint64_t none = 0;
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
  if (s->newSession) sys(SYS_setsid);
  if (sys(SYS_prctl, PR_SET_PDEATHSIG, s->deathSignal) < 0 || sys(SYS_getppid) != s->parent) {
    childFailed(s, ESRCH);  // the service is already gone
  }
  // Out of the way first (the output descriptor may be 0, 1 or 2), then in place.
  long out = sys(SYS_fcntl, s->outFd, F_DUPFD_CLOEXEC, 3);
  long err = sys(SYS_fcntl, s->errFd, F_DUPFD_CLOEXEC, 3);
  long null = sys(SYS_fcntl, s->nullFd, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || err < 0 || null < 0 || !moveFd(static_cast<int>(null), 0) ||
      !moveFd(static_cast<int>(out), 1) || !moveFd(static_cast<int>(err), 2)) {
    childFailed(s, errno);
  }
  // Nothing else of the service's reaches the tool.
  sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC);
  sys(SYS_execve, reinterpret_cast<long>(s->path), reinterpret_cast<long>(s->argv),
      reinterpret_cast<long>(s->envp));
  childFailed(s, errno);
}

// The vfork alone, in a frame of its own that the child never returns to.
__attribute__((noinline)) pid_t startChild(const ChildSetup* s) {
  pid_t pid = ::vfork();
  if (pid == 0) childMain(s);
  return pid;
}

}  // namespace

// Runs on the spawner thread: the child's start, and its side up to exec.
Result<Child> Spawner::start(const SpawnOptions& options) {
  const std::string& name = options.argv.empty() ? std::string() : options.argv[0];
  auto program = FindProgram(name);
  if (!program) return Fail(Error::Wrap("cannot run " + name, program.error()));
  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const auto& a : options.argv)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Fd devnull = openNull();
  if (!devnull) return Fail(Error::FromErrno("cannot run " + name + ": /dev/null", errno));
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (options.outputFd < 0) {
    if (::pipe2(outPipe, O_CLOEXEC) < 0) return Fail(Error::FromErrno("cannot run " + name, errno));
    if (::pipe2(errPipe, O_CLOEXEC) < 0) {
      int err = errno;
      ::close(outPipe[0]), ::close(outPipe[1]);
      return Fail(Error::FromErrno("cannot run " + name, err));
    }
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
  // Closed by a successful exec: an empty read says the tool runs. (Under
  // ThreadSanitizer vfork is a fork, so the child's memory is no channel.)
  int failPipe[2];
  if (::pipe2(failPipe, O_CLOEXEC) < 0) return Fail(Error::FromErrno("cannot run " + name, errno));
  Fd failRead(failPipe[0]), failWrite(failPipe[1]);

  ChildSetup setup{program->c_str(),
                   argv.data(),
                   environ,
                   options.outputFd >= 0 ? options.outputFd : outWrite.get(),
                   options.outputFd >= 0 ? options.outputFd : errWrite.get(),
                   devnull.get(),
                   failWrite.get(),
                   options.newSession,
                   options.deathSignal,
                   ::getpid()};
  // Every signal blocked while the child shares this thread's memory: no
  // handler of the service may run in it before it has reset them.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = startChild(&setup);
  int startErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return Fail(Error::FromErrno("cannot run " + name + ": vfork", startErr));

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Error::FromErrno("cannot run " + name + ": pidfd", err));
  }
  failWrite.reset();
  outWrite.reset();
  errWrite.reset();
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(failRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  Child child(pid, std::move(pidfd), std::move(outRead), std::move(errRead));
  if (got > 0) {
    (void)child.WaitFor(std::chrono::hours(1));
    return Fail(Error::FromErrno("cannot run " + name, childErr));
  }
  return child;
}

Result<Child> Spawner::Spawn(const SpawnOptions& options) {
  Job job{&options, std::nullopt};
  std::unique_lock lock(mu_);
  if (stopping_) return Fail("the service is stopping: no more children are started");
  jobs_.push_back(&job);
  cv_.notify_all();
  cv_.wait(lock, [&job] { return job.result.has_value(); });
  return std::move(*job.result);
}

Result<RunResult> Spawner::Run(const std::vector<std::string>& argv,
                               std::chrono::milliseconds timeout, size_t limit) {
  SpawnOptions options;
  options.argv = argv;
  auto deadline = Clock::now() + timeout;
  auto child = Spawn(options);
  if (!child) return velto::unexpected(child.error());
  auto done = child->Collect(deadline, limit);
  if (!done) {
    if (Clock::now() >= deadline) {
      auto secs = std::chrono::duration<double>(timeout).count();
      return Fail(fmt::format("{} timed out after {:g} s", argv[0], secs));
    }
    return Fail(Error::Wrap(argv[0], done.error()));
  }
  RunResult r;
  r.status = done->first;
  r.out = std::move(done->second.out);
  r.err = std::move(done->second.err);
  r.outTruncated = done->second.outTruncated;
  r.errTruncated = done->second.errTruncated;
  return r;
}

}  // namespace layers
