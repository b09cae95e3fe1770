// The only file that includes the HTTP wire library (its headers are slow to
// compile): it is used as the request parser; sockets, timeouts and response
// writing are plain POSIX.
#include "management/panel/web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/lib/log.h"
#include "management/panel/web/static_files.h"

namespace web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

struct Server::State {
  State(const Router& r, ServerOptions o) : router(r), options(o) {}
  const Router& router;
  const ServerOptions options;
  int listenFd = -1;
  int port = 0;
  std::string address;

  std::mutex mu;  // guards the fields below
  std::condition_variable idle;
  std::set<int> connections;
  // Keep-alive connections waiting for their next request, with the time
  // they started waiting. When every slot is taken the longest-waiting one is
  // closed to make room, so idle clients can never lock new ones out.
  std::map<int, Clock::time_point> waiting;
  std::set<int> evicted;  // closed for room, their threads not yet gone
  int active = 0;
  bool stopping = false;
};

namespace {

int remainingMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

// Waits until fd is ready for `events` or the deadline passes; false on timeout/error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int ms = remainingMillis(deadline);
    if (ms == 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool sendAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, Clock::now() + timeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool sendFile(int sock, int file, uint64_t offset, uint64_t length,
              std::chrono::milliseconds timeout) {
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1 << 20));
    ssize_t n = ::sendfile(sock, file, &off, chunk);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      continue;
    }
    if (n == 0) return false;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!waitFor(sock, POLLOUT, Clock::now() + timeout)) return false;
      continue;
    }
    return false;
  }
  return true;
}

// Closes after the peer has had a chance to read our last reply: unread
// input at close() would make the kernel reset the connection and the peer
// could lose the reply.
void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[16384];
  size_t drained = 0;
  while (drained < (4u << 20) && waitFor(fd, POLLIN, deadline)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
    if (n > 0) drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string reasonPhrase(int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return r.empty() || r == "<unknown-status>" ? std::string("status code ") + std::to_string(status)
                                              : std::string(r);
}

// A minimal reply written by the server itself (malformed requests, limits).
std::string plainReply(int status, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reasonPhrase(status), text.size(), text);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

void formatPeer(const sockaddr_storage& ss, std::string* remote, std::string* ip) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      v6 = true;
    }
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = ntohs(a->sin_port);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  }
  *ip = text;
  *remote = v6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
}

// Splits a request target into its undecoded path and query.
void splitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      *rawPath = "/";
      *query = std::string(target.substr(1));
      return;
    }
  }
  size_t q = target.find('?');
  *rawPath = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

class Connection {
 public:
  Connection(Server::State& s, int fd, std::string remote, std::string ip)
      : s_(s), fd_(fd), remote_(std::move(remote)), ip_(std::move(ip)) {}

  // Serves requests until the peer leaves, a limit is hit or the server stops.
  // Returns true when the connection should be closed with lingering.
  void Run() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    while (serveOne()) {
    }
  }

 private:
  enum class ReadResult { kData, kClosed, kTimeout };

  ReadResult readMore(Clock::time_point deadline) {
    char tmp[65536];
    while (true) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        return ReadResult::kData;
      }
      if (n == 0) return ReadResult::kClosed;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return ReadResult::kClosed;
      if (!waitFor(fd_, POLLIN, deadline)) return ReadResult::kTimeout;
    }
  }

  void setWaiting(bool waiting) {
    std::lock_guard lock(s_.mu);
    if (waiting) {
      s_.waiting.emplace(fd_, Clock::now());
    } else {
      s_.waiting.erase(fd_);
    }
  }

  void failAndClose(int status, std::string_view text) {
    sendAll(fd_, plainReply(status, text), s_.options.writeTimeout);
    lingering_ = true;
  }

  // Reads, answers and writes one request; false when the connection ends.
  bool serveOne() {
    const ServerOptions& o = s_.options;
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(o.headerLimit));
    parser.body_limit(o.bodyLimit);
    parser.eager(true);

    bool started = !buf_.empty();
    auto deadline = Clock::now() + (started ? o.readTimeout : o.idleTimeout);
    if (!started) setWaiting(true);
    bool continueSent = false;
    while (!parser.is_done()) {
      if (!buf_.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(buf_.data(), buf_.size()), ec);
        buf_.erase(0, used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec == http::error::body_limit) {
          failAndClose(413, "Request Entity Too Large");
          return false;
        } else if (ec == http::error::header_limit) {
          failAndClose(431, "Request Header Fields Too Large");
          return false;
        } else if (ec) {
          failAndClose(400, "Bad Request");
          return false;
        }
        if (parser.is_done()) break;
        if (parser.is_header_done() && !continueSent) {
          continueSent = true;
          auto expect = parser.get()[http::field::expect];
          if (startsWithFold(expect, "100-continue") &&
              !sendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", o.writeTimeout)) {
            return false;
          }
        }
        if (used > 0 && !buf_.empty()) continue;
      }
      {
        std::lock_guard lock(s_.mu);
        if (s_.stopping) return false;
      }
      ReadResult r = readMore(deadline);
      if (r != ReadResult::kData) return false;  // idle, cut off or too slow: just close
      if (!started) {
        started = true;
        setWaiting(false);
        deadline = Clock::now() + o.readTimeout;
      }
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    splitTarget(req.target, &req.rawPath, &req.query);
    if (!DecodePath(req.rawPath, &req.path)) {
      failAndClose(400, "Bad Request");
      return false;
    }
    for (const auto& f : msg) {
      req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    }
    req.body = std::move(msg.body());
    req.remoteAddr = remote_;
    req.clientIP = ip_;
    const bool keepAlive = msg.keep_alive();
    const bool http10 = msg.version() < 11;

    Response resp;
    try {
      s_.router.Serve(req, resp);
    } catch (...) {
      resp = Response();
      resp.status = 500;
    }
    {
      std::lock_guard lock(s_.mu);
      if (s_.stopping) return false;
    }
    if (!writeResponse(req, resp, keepAlive, http10)) return false;
    if (!keepAlive) lingering_ = true;
    return keepAlive;
  }

  bool writeResponse(const Request& req, Response& resp, bool keepAlive, bool http10) {
    const int status = resp.status;
    const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reasonPhrase(status));
    for (const auto& h : resp.headers) {
      if (startsWithFold(h.name, "content-length") && h.name.size() == 14) continue;
      if (startsWithFold(h.name, "connection") && h.name.size() == 10) continue;
      // Header values never carry line breaks onto the wire.
      if (h.value.find_first_of("\r\n") != std::string::npos ||
          h.name.find_first_of("\r\n: ") != std::string::npos) {
        continue;
      }
      head += h.name;
      head += ": ";
      head += h.value;
      head += "\r\n";
    }
    head += "Date: " + FormatHTTPDate(std::time(nullptr)) + "\r\n";
    if (!bodyless) head += fmt::format("Content-Length: {}\r\n", resp.BodyLength());
    if (!keepAlive) {
      head += "Connection: close\r\n";
    } else if (http10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
    const bool sendBody = !bodyless && req.method != "HEAD";
    if (sendBody && !resp.file) head += resp.body;
    if (!sendAll(fd_, head, s_.options.writeTimeout)) return false;
    if (sendBody && resp.file) {
      return sendFile(fd_, resp.file->fd.get(), resp.file->offset, resp.file->length,
                      s_.options.writeTimeout);
    }
    return true;
  }

  Server::State& s_;
  int fd_;
  std::string remote_;
  std::string ip_;
  std::string buf_;  // received bytes not yet parsed (pipelined requests)

 public:
  bool lingering_ = false;
};

void serveConnection(std::shared_ptr<Server::State> s, int fd, std::string remote, std::string ip) {
  bool linger = false;
  try {
    Connection c(*s, fd, std::move(remote), std::move(ip));
    c.Run();
    linger = c.lingering_;
  } catch (...) {
    // Nothing may end the process from a connection thread.
  }
  {
    std::lock_guard lock(s->mu);
    s->connections.erase(fd);
    s->waiting.erase(fd);
    s->evicted.erase(fd);
  }
  if (linger) {
    lingerClose(fd);
  } else {
    ::close(fd);
  }
  std::lock_guard lock(s->mu);
  if (--s->active == 0) s->idle.notify_all();
}

bool transientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_shared<State>(router, options)) {}

Server::~Server() {
  Shutdown();
  if (state_->listenFd >= 0) ::close(state_->listenFd);
}

velto::Status Server::Listen(const std::string& address) {
  State& s = *state_;
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  uint64_t port = 0;
  bool valid =
      !portText.empty() && portText.size() <= 6 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (valid) port = std::stoull(portText);
  if (!valid || port > 65535) {
    return velto::Fail(fmt::format("listen tcp: address {}: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string where = "listen tcp " + address;

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  in_addr v4{};
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    family = AF_INET;
  } else if (!host.empty()) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      return velto::Fail(fmt::format("{}: unknown host {}", where, host));
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && family == AF_INET6 && host.empty() && errno == EAFNOSUPPORT) {
    family = AF_INET;  // no IPv6 on this host: IPv4 only
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return velto::Fail(velto::Error::FromErrno(where + ": socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (!host.empty())
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    else
      a->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr = host.empty() ? in_addr{htonl(INADDR_ANY)} : v4;
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return velto::Fail(velto::Error::FromErrno(where + ": bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return velto::Fail(velto::Error::FromErrno(where + ": listen", err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  s.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s.listenFd = fd;
  s.address = address;
  return {};
}

int Server::Port() const {
  return state_->port;
}

velto::Status Server::Serve() {
  State& s = *state_;
  if (s.listenFd < 0) return velto::Fail("serve: not listening");
  std::chrono::milliseconds backoff{0};
  while (true) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(s.listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(s.mu);
        if (s.stopping) return velto::Fail("server closed");
      }
      if (!transientAcceptError(err)) {
        return velto::Fail(velto::Error::FromErrno("accept tcp " + s.address, err));
      }
      if (err != EINTR && err != ECONNABORTED) {
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        velto::Log("http: accept error: {}; retrying in {}ms", velto::SystemErrorText(err),
                   backoff.count());
        std::this_thread::sleep_for(backoff);
      }
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    bool full = false;
    {
      std::lock_guard lock(s.mu);
      if (s.stopping) {
        ::close(fd);
        return velto::Fail("server closed");
      }
      if (s.active - static_cast<int>(s.evicted.size()) >= s.options.maxConnections &&
          !s.waiting.empty()) {
        auto oldest =
            std::min_element(s.waiting.begin(), s.waiting.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        ::shutdown(oldest->first, SHUT_RDWR);
        s.evicted.insert(oldest->first);
        s.waiting.erase(oldest);
      }
      if (s.active - static_cast<int>(s.evicted.size()) >= s.options.maxConnections) {
        full = true;
      } else {
        ++s.active;
        s.connections.insert(fd);
      }
    }
    if (full) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      std::string reply = plainReply(503, "Service Unavailable");
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    std::string remote, ip;
    formatPeer(peer, &remote, &ip);
    try {
      std::thread(serveConnection, state_, fd, std::move(remote), std::move(ip)).detach();
    } catch (const std::system_error& e) {
      velto::Log("http: cannot start a connection thread: {}", e.what());
      std::lock_guard lock(s.mu);
      s.connections.erase(fd);
      ::close(fd);
      if (--s.active == 0) s.idle.notify_all();
    }
  }
}

void Server::Shutdown() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (!s.stopping) {
    s.stopping = true;
    if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
    for (int fd : s.connections)
      ::shutdown(fd, SHUT_RDWR);
  }
  s.idle.wait(lock, [&] { return s.active == 0; });
}

}  // namespace web
