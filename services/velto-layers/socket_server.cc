// The request socket: accept loop, one thread per connection, line framing,
// the connection cap and the idle timeout.
#include "services/velto-layers/socket_server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/lib/log.h"

namespace veltolayers {
namespace {

constexpr int kBacklog = 256;
constexpr std::chrono::seconds kBusySendTimeout{1};

velto::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return velto::Fail(fmt::format("{}: the path is too long for a socket", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

velto::Status MakeParents(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  std::string dir = path.substr(0, slash);
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return velto::Fail(velto::Error::FromErrno("mkdir " + part, errno));
    }
  }
  return {};
}

// A socket left by an earlier run goes; anything else stays and is an error.
velto::Status ClearStale(const std::string& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return velto::Fail(velto::Error::FromErrno("lstat " + path, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return velto::Fail(path + " exists and is not a socket");
  web::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return velto::Fail(velto::Error::FromErrno("socket", errno));
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    return velto::Fail("another process serves " + path);
  }
  if (errno != ECONNREFUSED && errno != ENOENT) {
    return velto::Fail(velto::Error::FromErrno("connect " + path, errno));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return velto::Fail(velto::Error::FromErrno("unlink " + path, errno));
  }
  return {};
}

int PollMillis(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<int64_t>(d.count(), INT32_MAX));
}

// Waits for `events` on fd; false on timeout or error.
bool WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, PollMillis(timeout));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool SendAll(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFor(fd, POLLOUT, timeout)) {
      continue;
    }
    return false;
  }
  return true;
}

// Only ASCII white space: a line of nothing else is skipped unanswered.
bool Blank(std::string_view line) {
  return line.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
}

}  // namespace

velto::Result<std::unique_ptr<SocketServer>> SocketServer::Open(ServerOptions options,
                                                                RequestHandler handler) {
  auto addr = Address(options.path);
  if (!addr) return velto::Fail(addr.error());
  if (auto ok = MakeParents(options.path); !ok) return velto::Fail(ok.error());
  if (auto ok = ClearStale(options.path, *addr); !ok) return velto::Fail(ok.error());

  web::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return velto::Fail(velto::Error::FromErrno("socket", errno));
  // The socket file is made with the mode its clients need, never wider.
  mode_t old = ::umask(0117);
  int rc = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int err = errno;
  ::umask(old);
  if (rc != 0) return velto::Fail(velto::Error::FromErrno("bind " + options.path, err));
  if (::listen(listener.get(), kBacklog) != 0) {
    return velto::Fail(velto::Error::FromErrno("listen " + options.path, errno));
  }
  gid_t gid = static_cast<gid_t>(-1);
  if (!options.group.empty()) {
    group g{};
    group* found = nullptr;
    std::string buf(16384, '\0');
    if (::getgrnam_r(options.group.c_str(), &g, buf.data(), buf.size(), &found) == 0 &&
        found != nullptr) {
      gid = found->gr_gid;
    } else {
      velto::Log("group {} does not exist: the socket stays root's", options.group);
    }
  }
  if (::chown(options.path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return velto::Fail(velto::Error::FromErrno("chown " + options.path, errno));
  }
  if (::chmod(options.path.c_str(), 0660) != 0) {
    return velto::Fail(velto::Error::FromErrno("chmod " + options.path, errno));
  }
  web::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return velto::Fail(velto::Error::FromErrno("eventfd", errno));
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(options), std::move(handler),
                                                        std::move(listener), std::move(wake)));
}

SocketServer::SocketServer(ServerOptions options, RequestHandler handler, web::UniqueFd listener,
                           web::UniqueFd wake)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      listener_(std::move(listener)),
      wake_(std::move(wake)) {}

SocketServer::~SocketServer() = default;

void SocketServer::Stop() {
  uint64_t one = 1;
  // Only write(2): this runs in signal handlers too.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

size_t SocketServer::Connections() {
  std::lock_guard lock(mu_);
  return open_.size();
}

void SocketServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      velto::Log("poll on the request socket: {}", velto::SystemErrorText(errno));
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;  // the peer went, or descriptors ran out for now
    bool full;
    {
      std::lock_guard lock(mu_);
      full = open_.size() >= options_.maxConnections;
      if (!full) open_.insert(fd);
    }
    if (full) {
      refuseBusy(web::UniqueFd(fd));
      continue;
    }
    // From here the connection's thread owns fd (and closes it).
    try {
      std::thread([this, fd] { serveConnection(fd); }).detach();
    } catch (const std::system_error& e) {
      velto::Log("cannot start a thread for a connection: {}", e.what());
      std::lock_guard lock(mu_);
      open_.erase(fd);
      ::close(fd);
    }
  }
  // No more connections; those open finish the request they are on.
  std::unique_lock lock(mu_);
  for (int fd : open_)
    ::shutdown(fd, SHUT_RD);
  done_.wait(lock, [&] { return open_.empty(); });
}

void SocketServer::refuseBusy(web::UniqueFd conn) {
  std::string text = EncodeAnswer(
      ErrorAnswer{"busy", fmt::format("the layer service has {} connections open; try again",
                                      options_.maxConnections)});
  SendAll(conn.get(), text, kBusySendTimeout);
  ::shutdown(conn.get(), SHUT_WR);
}

std::string SocketServer::handleLine(std::string_view line) {
  auto req = ParseLine(line);
  if (!req) return EncodeAnswer(req.error());
  const auto* one = std::get_if<Request>(&*req);
  std::string op(one ? OpName(one->op) : "disks");
  std::string mac = one ? one->mac : "(every client)";
  try {
    return EncodeAnswer(handler_(*req));
  } catch (const std::exception& e) {
    velto::Log("{} {}: unexpected {}", op, mac, e.what());
  } catch (...) {
    velto::Log("{} {}: unexpected failure", op, mac);
  }
  return EncodeAnswer(ErrorAnswer{"internal", "the layer service failed (see its log)"});
}

void SocketServer::serveConnection(int fd) {
  std::string buf;
  bool eof = false;
  // The next line into `line`: through its "\n", or kMaxRequest + 1 bytes
  // without one, or what came before the end of the stream. False when the
  // connection stayed silent too long or failed.
  auto readLine = [&](std::string& line) {
    size_t nl = buf.find('\n');
    char chunk[8192];
    while (nl == std::string::npos && buf.size() <= kMaxRequest && !eof) {
      if (!WaitFor(fd, POLLIN, options_.idleTimeout)) return false;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (n == 0) {
        eof = true;
      } else {
        size_t from = buf.size();
        buf.append(chunk, static_cast<size_t>(n));
        nl = buf.find('\n', from);
      }
    }
    size_t len = nl == std::string::npos ? buf.size() : nl + 1;
    line = buf.substr(0, len);
    buf.erase(0, len);
    return true;
  };
  std::string line;
  while (readLine(line) && !line.empty()) {
    if (line.size() > kMaxRequest || line.back() != '\n') {
      answer(fd, EncodeAnswer(ErrorAnswer{
                     "bad-request",
                     fmt::format("a request is one line of at most {} bytes", kMaxRequest)}));
      break;
    }
    if (Blank(line)) continue;
    if (!answer(fd, handleLine(line))) break;
  }
  std::lock_guard lock(mu_);
  open_.erase(fd);
  ::close(fd);
  done_.notify_all();
}

bool SocketServer::answer(int fd, const std::string& bytes) {
  return SendAll(fd, bytes, options_.idleTimeout);
}

}  // namespace veltolayers
