// Starting, waiting for and ending the layer service's children: the fork on
// the spawner thread, pidfd waits, bounded capture of a tool's output.
#include "services/velto-layers/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <future>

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

// Makes `fd` the descriptor `target` of the child, kept across exec.
// Async-signal-safe: runs between fork and exec.
bool moveTo(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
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
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return Fail(Error::FromErrno(fmt::format("{} is not in PATH", name), ENOENT));
}

// --- Child -------------------------------------------------------------------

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
  if (pidfd_) sendSignal(pidfd_.get(), SIGKILL);
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED) < 0 && errno == EINTR) {
  }
  status_ = ExitStatus{0, SIGKILL};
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
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {

Fd openNull() {
  return Fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
}

// Runs on the spawner thread: the fork and the child's side up to exec.
Result<Child> forkChild(const SpawnOptions& options) {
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
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  if (options.outputFd < 0) {
    if (::pipe2(outPipe, O_CLOEXEC) < 0) return Fail(Error::FromErrno("cannot run " + name, errno));
    if (::pipe2(errPipe, O_CLOEXEC) < 0) {
      int err = errno;
      ::close(outPipe[0]), ::close(outPipe[1]);
      return Fail(Error::FromErrno("cannot run " + name, err));
    }
  }
  Fd outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
  if (::pipe2(execPipe, O_CLOEXEC) < 0) return Fail(Error::FromErrno("cannot run " + name, errno));
  Fd execRead(execPipe[0]), execWrite(execPipe[1]);

  int outFd = options.outputFd >= 0 ? options.outputFd : outWrite.get();
  int errFd = options.outputFd >= 0 ? options.outputFd : errWrite.get();
  pid_t parent = ::getpid();
  const char* path = program->c_str();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::FromErrno("cannot run " + name + ": fork", errno));
  if (pid == 0) {
    // The child: async-signal-safe calls only, up to exec.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    }
    if (options.newSession) ::setsid();
    if (::prctl(PR_SET_PDEATHSIG, options.deathSignal, 0, 0, 0) < 0 || ::getppid() != parent) {
      ::_exit(127);  // the service is already gone
    }
    // Descriptors 1 and 2 first: the output descriptor may be 0.
    int dupOut = ::fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    int dupErr = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    int dupNull = ::fcntl(devnull.get(), F_DUPFD_CLOEXEC, 3);
    if (dupOut < 0 || dupErr < 0 || dupNull < 0 || !moveTo(dupNull, 0) || !moveTo(dupOut, 1) ||
        !moveTo(dupErr, 2)) {
      int err = errno;
      (void)!::write(execWrite.get(), &err, sizeof err);
      ::_exit(127);
    }
    // Nothing else of the service's reaches the tool.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(path, argv.data(), environ);
    int err = errno;
    (void)!::write(execWrite.get(), &err, sizeof err);
    ::_exit(127);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  execWrite.reset();
  outWrite.reset();
  errWrite.reset();
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(execRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (!pidfd) {
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Error::FromErrno("cannot run " + name + ": pidfd", err));
  }
  Child child(pid, std::move(pidfd), std::move(outRead), std::move(errRead));
  if (got > 0) {
    (void)child.WaitFor(std::chrono::hours(1));
    return Fail(Error::FromErrno("cannot run " + name, childErr));
  }
  return child;
}

}  // namespace

Result<Child> Spawner::Spawn(const SpawnOptions& options) {
  auto task = std::make_shared<std::packaged_task<Result<Child>()>>(
      [&options] { return forkChild(options); });
  auto result = task->get_future();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return Fail("the service is stopping: no more children are started");
    jobs_.push_back([task] { (*task)(); });
  }
  cv_.notify_one();
  return result.get();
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
