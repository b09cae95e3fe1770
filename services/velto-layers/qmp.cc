// The QMP exchange with qemu-storage-daemon: line-framed JSON over a unix
// socket, read with a deadline, parsed with Boost.JSON (never throwing out).
#include "services/velto-layers/qmp.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace layers {

namespace json = boost::json;
using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

// QMP replies nest a few levels; a deeper line is not one of them.
constexpr unsigned kMaxDepth = 64;

Result<json::object> parseObject(std::string_view line) {
  json::parse_options opt;
  opt.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value v = json::parse(line, ec, {}, opt);
  if (ec)
    return Fail(fmt::format("the storage daemon sent a line that is not JSON ({})", ec.message()));
  if (!v.is_object()) return Fail("the storage daemon sent a line that is not a JSON object");
  return std::move(v.as_object());
}

}  // namespace

Result<std::unique_ptr<QMPClient>> QMPClient::Connect(const std::string& path,
                                                      std::chrono::milliseconds readTimeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(fmt::format("connect {}: the path is too long for a unix socket", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(Error::FromErrno("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return Fail(Error::FromErrno("connect " + path, errno));
  }
  std::unique_ptr<QMPClient> qmp(new QMPClient(std::move(fd), readTimeout));
  try {
    std::lock_guard lock(qmp->mu_);
    auto greeting = qmp->readMessage();
    if (!greeting) return velto::unexpected(greeting.error());
    if (!greeting->contains("QMP")) return Fail("the storage daemon sent no QMP greeting");
  } catch (const std::exception& e) {
    return Fail(fmt::format("qmp greeting: {}", e.what()));
  }
  auto caps = qmp->Execute("qmp_capabilities");
  if (!caps) return velto::unexpected(caps.error());
  return qmp;
}

Result<boost::json::value> QMPClient::Execute(std::string_view command,
                                              const boost::json::object& arguments) {
  json::object reply;
  try {
    std::lock_guard lock(mu_);
    if (broken_) return Fail(fmt::format("{}: the control connection is broken", command));
    // Compact, one line: the monitor reads a command one byte per system call.
    json::object request;
    request["execute"] = command;
    request["arguments"] = arguments;
    std::string line = json::serialize(request);
    line.push_back('\n');
    Status sent = writeAll(line);
    Result<json::object> got = sent ? readMessage() : Result<json::object>(Fail(sent.error()));
    if (!got) {
      // A reply that did not come leaves the connection out of step.
      broken_ = true;
      return Fail(fmt::format("{}: {}", command, got.error().message()));
    }
    reply = std::move(*got);
  } catch (const std::exception& e) {
    broken_ = true;
    return Fail(fmt::format("{}: {}", command, e.what()));
  }
  if (const json::value* error = reply.if_contains("error")) {
    const json::value* desc = error->is_object() ? error->as_object().if_contains("desc") : nullptr;
    if (desc != nullptr && desc->is_string()) {
      return Fail(fmt::format("{}: {}", command, std::string_view(desc->as_string())));
    }
    return Fail(fmt::format("{}: {}", command, json::serialize(*error)));
  }
  if (json::value* ret = reply.if_contains("return")) return std::move(*ret);
  return json::value(nullptr);
}

void QMPClient::SetReadTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu_);
  readTimeout_ = timeout;
}

Result<json::object> QMPClient::readMessage() {
  while (true) {
    auto line = readLine();
    if (!line) return velto::unexpected(line.error());
    auto msg = parseObject(*line);
    if (!msg) return msg;
    if (!msg->contains("event")) return msg;
  }
}

Result<std::string> QMPClient::readLine() {
  size_t scanned = 0;
  while (true) {
    size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > kMaxQMPLine) return Fail("the storage daemon sent a line too long");
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(readTimeout_.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    if (n == 0) return Fail("timed out");
    char buf[65536];
    ssize_t got = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (got == 0) return Fail("the storage daemon closed its control socket");
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

Status QMPClient::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(readTimeout_.count())) == 0) return Fail("timed out");
        continue;
      }
      return Fail(Error::FromErrno("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace layers
