#include "management/panel/services_view.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "common/layers/client.h"
#include "common/lib/error.h"
#include "common/lib/fd.h"
#include "common/web/json.h"

namespace panel {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kProbeWait{1000};

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisUntil(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// GET origin + "/health": fine when the status line says 200.
velto::Status probeHealth(const std::string& origin, Clock::time_point deadline) {
  std::string_view hostPort = std::string_view(origin).substr(7);  // after "http://"
  std::string host, port = "80";
  if (hostPort.starts_with('[')) {
    size_t end = hostPort.find(']');
    host = std::string(hostPort.substr(1, end - 1));
    if (end + 1 < hostPort.size() && hostPort[end + 1] == ':') {
      port = std::string(hostPort.substr(end + 2));
    }
  } else if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
    host = std::string(hostPort.substr(0, colon));
    port = std::string(hostPort.substr(colon + 1));
  } else {
    host = std::string(hostPort);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int e = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); e != 0) {
    return velto::Fail(fmt::format("look up {}: {}", host, ::gai_strerror(e)));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(found, ::freeaddrinfo);
  const addrinfo* a = addrs.get();
  velto::Fd sock(::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return velto::Fail(velto::Error::FromErrno("socket", errno));
  const std::string where = "connect " + std::string(hostPort);
  if (::connect(sock.get(), a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return velto::Fail(velto::Error::FromErrno(where, errno));
    if (!waitFor(sock.get(), POLLOUT, deadline)) {
      return velto::Fail(fmt::format("{}: no answer within {} ms", where, kProbeWait.count()));
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return velto::Fail(velto::Error::FromErrno(where, err));
  }
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: " + std::string(hostPort) + "\r\nConnection: close\r\n\r\n";
  if (::send(sock.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return velto::Fail(velto::Error::FromErrno("write " + std::string(hostPort), errno));
  }
  std::string head;
  char buf[512];
  while (head.find("\r\n") == std::string::npos && head.size() < 4096) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      head.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return velto::Fail(velto::Error::FromErrno("read", errno));
    if (!waitFor(sock.get(), POLLIN, deadline)) {
      return velto::Fail(
          fmt::format("no answer from {} within {} ms", hostPort, kProbeWait.count()));
    }
  }
  std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  if (line.size() >= 12 && line.starts_with("HTTP/1.") && line.substr(8, 4) == " 200") return {};
  return velto::Fail(fmt::format("/health answered {}", line.empty() ? "nothing" : line));
}

void writeProbe(web::JsonWriter& w, std::string_view key, std::string_view whereKey,
                std::string_view where, std::string_view status, const velto::Status& probe) {
  w.Key(key).BeginObject();
  if (!probe) w.Field("error", probe.error().message());
  w.Field("running", status == "running");
  if (!where.empty()) w.Field(whereKey, where);
  w.Field("status", status).EndObject();
}

}  // namespace

std::optional<std::string> HTTPOrigin(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  size_t end = url.find_first_of("/?#", 7);
  std::string_view hostPort = url.substr(7, end == std::string_view::npos ? url.npos : end - 7);
  if (hostPort.empty()) return std::nullopt;
  return "http://" + std::string(hostPort);
}

std::optional<std::string> DirectorOrigin(std::string_view directorURL,
                                          std::string_view ipxeScriptURL) {
  if (!directorURL.empty()) return HTTPOrigin(directorURL);
  return HTTPOrigin(ipxeScriptURL);
}

web::Handler ListServices(std::optional<std::string> directorOrigin, const DiskService& disks) {
  return [directorOrigin = std::move(directorOrigin), &disks](const web::Request&,
                                                              web::Response& res) {
    web::JsonWriter w;
    w.BeginObject().Key("services").BeginObject();

    if (!directorOrigin) {
      writeProbe(w, "boot_director", "url", "", "not configured", {});
    } else {
      velto::Status up = probeHealth(*directorOrigin, Clock::now() + kProbeWait);
      writeProbe(w, "boot_director", "url", *directorOrigin + "/health",
                 up ? "running" : "not running", up);
    }

    const std::string& socket = disks.client.SocketPath();
    if (!disks.layersEnabled) {
      writeProbe(w, "layer_service", "socket", socket, "off", {});
    } else {
      // A question about a MAC no NIC has: the service answers it from
      // memory, without tgtd and without keeping a record.
      auto answer =
          disks.client.Call(layers::InfoRequest("00:00:00:00:00:00"), Clock::now() + kProbeWait);
      velto::Status up;
      if (!answer) up = velto::Fail(answer.error());
      writeProbe(w, "layer_service", "socket", socket, up ? "running" : "not running", up);
    }
    w.EndObject().EndObject();
    res.JSON(200, w.Take());
  };
}

}  // namespace panel
