// Starting, supervising and ending qemu-storage-daemon, and the pool's
// bookkeeping of which daemon holds how many layers.
#include "services/velto-layers/storage_pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/layer_files.h"

namespace layers {

namespace json = boost::json;
using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;
using Clock = std::chrono::steady_clock;

namespace {

// As the log has always shown how a daemon ended: the exit code, or
// minus the signal.
std::string returnCode(const ExitStatus& s) {
  return s.signal != 0 ? fmt::format("-{}", s.signal) : fmt::format("{}", s.code);
}

Status makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return Fail(Error::FromErrno("mkdir " + path, errno));
}

std::string decodeOctal(std::string_view field) {
  auto isOct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOct(field[i + 1]) && isOct(field[i + 2]) &&
        isOct(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> FuseMountsBelow(std::string_view mountinfo, std::string_view directory) {
  std::vector<std::string> found;
  std::string prefix(directory);
  while (!prefix.empty() && prefix.back() == '/')
    prefix.pop_back();
  prefix += '/';
  size_t start = 0;
  while (start < mountinfo.size()) {
    size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    size_t sep = line.find(" - ");
    if (sep == std::string_view::npos || !line.substr(sep + 3).starts_with("fuse")) continue;
    std::istringstream fields{std::string(line.substr(0, sep))};
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (!fields) continue;
    std::string mountPoint = decodeOctal(field);
    if (mountPoint.starts_with(prefix)) found.push_back(std::move(mountPoint));
  }
  return found;
}

// --- StorageDaemon -------------------------------------------------------------

StorageDaemon::StorageDaemon(Spawner& spawner, std::string binary, const std::string& runDir,
                             int index, std::shared_ptr<Epochs> epochs,
                             std::chrono::milliseconds qmpTimeout)
    : spawner_(spawner),
      binary_(std::move(binary)),
      index_(index),
      runDir_(index == 0 ? runDir : fmt::format("{}/storage{}", runDir, index)),
      exportsDir_(runDir_ + "/exports"),
      qmpPath_(runDir_ + "/qmp.sock"),
      logPath_(runDir_ + "/qemu-storage-daemon.log"),
      epochs_(std::move(epochs)),
      qmpTimeout_(qmpTimeout) {}

StorageDaemon::~StorageDaemon() = default;

pid_t StorageDaemon::pid() const {
  std::lock_guard lock(mu_);
  if (!child_) return -1;
  auto st = child_->Poll();
  return st && !*st ? child_->pid() : -1;
}

bool StorageDaemon::Started() const {
  std::lock_guard lock(mu_);
  return child_.has_value();
}

std::string StorageDaemon::EndedStatus() const {
  std::lock_guard lock(mu_);
  if (!child_) return "None";
  auto st = child_->Poll();
  if (!st || !*st) return "None";
  return returnCode(**st);
}

bool StorageDaemon::Alive() {
  {
    std::lock_guard lock(mu_);
    if (!child_) return false;
    auto st = child_->Poll();
    if (!st || *st) return false;
    if (qmp_ == nullptr || !qmp_->broken()) return true;
  }
  velto::Log("qemu-storage-daemon {} stopped answering its control socket: ending it", index_);
  killAndReap();
  return false;
}

bool StorageDaemon::waitEnded(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  while (true) {
    int fd;
    {
      std::lock_guard lock(mu_);
      if (!child_ || (pid >= 0 && child_->pid() != pid)) return true;
      pid = child_->pid();
      auto st = child_->Poll();
      if (!st || *st) return true;
      fd = child_->pidfd();
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Waited for without mu_. Should Start replace the child meanwhile (it
    // starts only a daemon that has ended), the pid tells on the next turn,
    // and a wait on a descriptor closed underneath ends within a second.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
}

void StorageDaemon::killAndReap() {
  {
    std::lock_guard lock(mu_);
    if (!child_) return;
    (void)child_->Signal(SIGKILL);
  }
  waitEnded(std::chrono::hours(1));
}

void StorageDaemon::ClearLeftovers() {
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream text;
  text << in.rdbuf();
  for (const auto& mountPoint : FuseMountsBelow(text.str(), exportsDir_)) {
    if (::umount2(mountPoint.c_str(), MNT_DETACH) == 0) {
      velto::Log("unmounted the leftover export {}", mountPoint);
    } else {
      velto::Log("cannot unmount the leftover export {}: {}", mountPoint, StrError(errno));
    }
  }
  Fd dir(::open(exportsDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  Fd listFd(::dup(dir.get()));
  DIR* list = listFd ? ::fdopendir(listFd.get()) : nullptr;
  if (list == nullptr) return;
  listFd.release();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(list)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(list);
  for (const auto& name : names)
    ::unlinkat(dir.get(), name.c_str(), 0);
}

Status StorageDaemon::Start(const std::vector<json::object>& nodes,
                            const std::vector<json::object>& exports) {
  std::lock_guard life(lifeMu_);
  if (auto s = makeDir(runDir_); !s) return s;
  if (auto s = makeDir(exportsDir_); !s) return s;
  if (::chmod(runDir_.c_str(), 0700) != 0) return Fail(Error::FromErrno("chmod " + runDir_, errno));
  ClearLeftovers();
  if (::unlink(qmpPath_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("unlink " + qmpPath_, errno));
  }
  for (const auto& e : exports) {
    const auto* mp = e.if_contains("mountpoint");
    if (mp == nullptr || !mp->is_string()) return Fail("an export without a mount point");
    std::string path(mp->get_string());
    Fd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return Fail(Error::FromErrno(path, errno));
  }
  Fd log(::open(logPath_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!log) return Fail(Error::FromErrno(logPath_, errno));

  SpawnOptions options;
  options.argv = DaemonArgv(binary_, nodes, exports, qmpPath_);
  options.outputFd = log.get();
  options.newSession = true;
  auto spawned = spawner_.Spawn(options);
  if (!spawned) return velto::unexpected(spawned.error());
  Child child = std::move(*spawned);
  log.reset();

  auto deadline = Clock::now() + std::chrono::seconds(10) +
                  std::chrono::milliseconds(10) * static_cast<int64_t>(nodes.size());
  std::unique_ptr<QMPClient> qmp;
  while (true) {
    auto st = child.Poll();
    if (st && *st) {
      return Fail(fmt::format("qemu-storage-daemon exited at start-up (status {}; see {})",
                              returnCode(**st), logPath_));
    }
    auto connected = QMPClient::Connect(qmpPath_, qmpTimeout_);
    if (connected) {
      qmp = std::move(*connected);
      break;
    }
    if (Clock::now() > deadline) {
      (void)child.Stop(std::chrono::milliseconds(0));
      return Fail("qemu-storage-daemon did not open its control socket");
    }
    // The socket appears once every node on the command line is open;
    // nothing announces it sooner.
    (void)child.WaitFor(std::chrono::milliseconds(20));
  }
  epoch_.store(epochs_->Next());
  pid_t pid = child.pid();
  {
    // Running for others only now that it answers.
    std::lock_guard lock(mu_);
    child_ = std::move(child);
    qmp_ = std::move(qmp);
  }
  velto::Log("qemu-storage-daemon {} started (pid {})", index_, pid);
  return {};
}

Result<json::value> StorageDaemon::Execute(std::string_view command,
                                           const json::object& arguments) {
  std::shared_ptr<QMPClient> qmp;
  {
    std::lock_guard lock(mu_);
    qmp = qmp_;
  }
  if (qmp == nullptr) return Fail("the storage daemon is not running");
  return qmp->Execute(command, arguments);
}

void StorageDaemon::Stop() {
  std::lock_guard life(lifeMu_);
  std::shared_ptr<QMPClient> qmp;
  bool running;
  {
    std::lock_guard lock(mu_);
    if (!child_) return;
    auto st = child_->Poll();
    running = st && !*st;
    qmp = qmp_;
  }
  if (running) {
    if (qmp != nullptr) (void)qmp->Execute("quit");
    if (!waitEnded(std::chrono::seconds(10))) killAndReap();
  }
  {
    std::lock_guard lock(mu_);
    qmp_.reset();
  }
  ClearLeftovers();
}

// --- StoragePool ---------------------------------------------------------------

StoragePool::StoragePool(std::vector<std::unique_ptr<Daemon>> daemons, int perDaemon)
    : perDaemon_(perDaemon) {
  slots_.reserve(daemons.size());
  for (auto& d : daemons)
    slots_.push_back(Slot{std::move(d)});
}

std::unique_ptr<StoragePool> StoragePool::Make(Spawner& spawner, const std::string& binary,
                                               const std::string& runDir, int count,
                                               int perDaemon) {
  auto epochs = std::make_shared<Epochs>();
  std::vector<std::unique_ptr<Daemon>> daemons;
  for (int i = 0; i < count; ++i) {
    daemons.push_back(std::make_unique<StorageDaemon>(spawner, binary, runDir, i, epochs));
  }
  return std::make_unique<StoragePool>(std::move(daemons), perDaemon);
}

StoragePool::Slot& StoragePool::slotOf(const Daemon& d) {
  for (auto& s : slots_) {
    if (s.daemon.get() == &d) return s;
  }
  // Only the pool's own daemons are ever handed to it.
  velto::Fatal("storage daemon {} is not one of the pool's", d.index());
}

const StoragePool::Slot& StoragePool::slotOf(const Daemon& d) const {
  return const_cast<StoragePool*>(this)->slotOf(d);
}

std::vector<Daemon*> StoragePool::StartedDaemons() {
  std::vector<Daemon*> out;
  for (auto& s : slots_) {
    if (s.daemon->Started()) out.push_back(s.daemon.get());
  }
  return out;
}

void StoragePool::ClearLeftovers() {
  for (auto& s : slots_)
    s.daemon->ClearLeftovers();
}

Result<Daemon*> StoragePool::Take() {
  std::lock_guard lock(mu_);
  Slot* best = nullptr;
  Slot* spare = nullptr;
  for (auto& s : slots_) {
    if (s.daemon->Started()) {
      if (best == nullptr || s.clients < best->clients) best = &s;
    } else if (!s.reserved && spare == nullptr) {
      spare = &s;
    }
  }
  if (best == nullptr || (best->clients >= perDaemon_ && spare != nullptr)) best = spare;
  if (best == nullptr) return Fail("every storage daemon is being started; try again");
  best->clients += 1;
  return best->daemon.get();
}

void StoragePool::GiveBack(Daemon& d) {
  std::lock_guard lock(mu_);
  slotOf(d).clients -= 1;
}

std::vector<Daemon*> StoragePool::Reserve(int count) {
  std::lock_guard lock(mu_);
  std::vector<Daemon*> out;
  for (auto& s : slots_) {
    if (static_cast<int>(out.size()) >= count) break;
    if (!s.daemon->Started() && !s.reserved) {
      s.reserved = true;
      out.push_back(s.daemon.get());
    }
  }
  return out;
}

void StoragePool::Release(Daemon& d, int clients) {
  std::lock_guard lock(mu_);
  Slot& s = slotOf(d);
  s.clients += clients;
  s.reserved = false;
}

int StoragePool::Clients(const Daemon& d) const {
  std::lock_guard lock(mu_);
  return slotOf(d).clients;
}

bool StoragePool::Reserved(const Daemon& d) const {
  std::lock_guard lock(mu_);
  return slotOf(d).reserved;
}

Result<bool> StoragePool::StartOrRestart(Daemon& d, const std::function<void()>& reopen) {
  std::lock_guard start(startMu_);
  if (d.Alive()) return false;
  bool again = d.Started();
  if (again) {
    velto::Log("qemu-storage-daemon {} ended (status {}): starting it again", d.index(),
               d.EndedStatus());
    d.Stop();
    // With the layers it held open again (their LUNs follow).
    if (reopen) reopen();
  }
  if (!d.Alive()) {
    if (auto s = d.Start({}, {}); !s) {
      velto::Log("{}", s.error().message());
      return Fail("the storage daemon cannot be started");
    }
  }
  return again;
}

void StoragePool::Stop() {
  for (Daemon* d : StartedDaemons())
    d->Stop();
}

// --- daemons an earlier run left -----------------------------------------------

namespace {

// "path=<runDir>/qmp.sock" or "path=<runDir>/storage<n>/qmp.sock" as one
// comma-separated field of `arg`.
bool namesControlSocket(std::string_view arg, std::string_view runDir) {
  size_t at = 0;
  while (at <= arg.size()) {
    size_t end = arg.find(',', at);
    if (end == std::string_view::npos) end = arg.size();
    std::string_view field = arg.substr(at, end - at);
    at = end + 1;
    if (!field.starts_with("path=")) continue;
    field.remove_prefix(5);
    if (!field.starts_with(runDir) || field.size() <= runDir.size() ||
        field[runDir.size()] != '/') {
      continue;
    }
    std::string_view rest = field.substr(runDir.size() + 1);
    if (rest.starts_with("storage")) {
      size_t digits = 7;
      while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
        ++digits;
      if (digits == 7 || digits >= rest.size() || rest[digits] != '/') continue;
      rest.remove_prefix(digits + 1);
    }
    if (rest == "qmp.sock") return true;
  }
  return false;
}

}  // namespace

bool IsDaemonOf(const std::vector<std::string>& argv, std::string_view runDir) {
  if (argv.empty()) return false;
  std::string_view program = argv[0];
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) {
    program.remove_prefix(slash + 1);
  }
  if (!program.starts_with("qemu-storage-daemon")) return false;
  while (runDir.size() > 1 && runDir.back() == '/')
    runDir.remove_suffix(1);
  for (const auto& a : argv) {
    if (namesControlSocket(a, runDir)) return true;
  }
  return false;
}

void EndLeftoverDaemons(const std::string& runDir, std::chrono::seconds wait) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (struct dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    struct stat st {};
    std::string dir = fmt::format("/proc/{}", name);
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != 0) continue;
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> argv;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\0', at);
      if (end == std::string::npos) end = text.size();
      argv.emplace_back(text.substr(at, end - at));
      at = end + 1;
    }
    if (IsDaemonOf(argv, runDir)) found.push_back(static_cast<pid_t>(std::stol(std::string(name))));
  }
  ::closedir(proc);
  for (pid_t pid : found) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    velto::Log("ending qemu-storage-daemon (pid {}), left running by an earlier velto-layers", pid);
    if (::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count() * 1000)) == 0) {
        velto::Log("qemu-storage-daemon (pid {}) did not end within {} s", pid, wait.count());
      }
    }
    ::close(fd);
  }
}

}  // namespace layers
