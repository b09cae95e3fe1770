#include "common/web/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/web/server.h"

namespace web {

velto::Result<OpenedListener> OpenListener(const std::string& address) {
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
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && family == AF_INET6 && host.empty() && errno == EAFNOSUPPORT) {
    family = AF_INET;  // no IPv6 on this host: IPv4 only
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
  OpenedListener opened;
  opened.fd = fd;
  opened.port = bound.ss_family == AF_INET6
                    ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return opened;
}

bool TransientAcceptError(int err) {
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

void FormatPeer(const sockaddr_storage& ss, std::string* remote, std::string* ip) {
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

velto::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return velto::Fail(velto::Error::FromErrno("raise open-file limit: getrlimit", errno));
  }
  // An unlimited hard limit still stops at the kernel's fs.nr_open (1 << 20 by default).
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return velto::Fail(velto::Error::FromErrno("raise open-file limit: setrlimit", errno));
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

}  // namespace web
