// The run directory's lock file and the readiness notices to systemd.
#include "services/velto-layers/run_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/velto-layers/text.h"

namespace veltolayers {
namespace {

constexpr auto kRetry = std::chrono::milliseconds(100);

// The holder's "<pid> <state>", as words; a byte that is not ASCII reads
// as U+FFFD.
std::vector<std::string> Holder(int fd) {
  char buf[64];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  std::vector<std::string> words;
  std::string word;
  for (ssize_t i = 0; i < n; ++i) {
    char c = buf[i];
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      word += "\xef\xbf\xbd";
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

velto::Result<web::UniqueFd> LockRunDir(const std::string& runDir, std::chrono::seconds wait) {
  std::string path = runDir + "/" + std::string(kLockFile);
  web::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return velto::Fail(velto::Error::FromErrno("open " + path, errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  bool said = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return velto::Fail(velto::Error::FromErrno("flock " + path, errno));
    auto holder = Holder(fd.get());
    std::string pid = Printable(holder.empty() ? "?" : holder[0]);
    if (holder.size() < 2 || holder[1] != "stopping") {
      return velto::Fail(
          fmt::format("another velto-layers (pid {}) uses the run directory {}", pid, runDir));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return velto::Fail(
          fmt::format("the velto-layers that used {} (pid {}) did not stop within {} s", runDir,
                      pid, wait.count()));
    }
    if (!said) {
      velto::Log("waiting for the velto-layers that used {} (pid {}) to stop", runDir, pid);
      said = true;
    }
    // The other process gives no sign when it ends; its lock is looked at
    // again shortly.
    std::this_thread::sleep_for(kRetry);
  }
  if (auto ok = MarkLock(fd.get(), "running"); !ok) return velto::Fail(ok.error());
  return fd;
}

velto::Status MarkLock(int lockFd, std::string_view state) {
  std::string text = fmt::format("{} {}\n", ::getpid(), state);
  if (::ftruncate(lockFd, 0) != 0) return velto::Fail(velto::Error::FromErrno("ftruncate", errno));
  if (::pwrite(lockFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    return velto::Fail(velto::Error::FromErrno("write the lock file", errno));
  }
  return {};
}

void Notify(std::string_view text) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return;
  std::string path = target;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > sizeof addr.sun_path) {
    velto::Log("cannot notify systemd: the socket path is too long");
    return;
  }
  if (path[0] == '@') path[0] = '\0';
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  web::UniqueFd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::send(s.get(), text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    velto::Log("cannot notify systemd: {}", velto::SystemErrorText(errno));
  }
}

}  // namespace veltolayers
