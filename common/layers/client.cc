#include "common/layers/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>
#include <boost/json/value.hpp>

#include "common/layers/answer_json.h"
#include "common/lib/fd.h"
#include "common/web/json.h"

namespace layers {

namespace {

using Clock = Client::Clock;

// Answers with more objects and arrays nested inside them than this are not
// the service's: its deepest is three.
constexpr std::size_t kMaxDepth = 32;

std::string finish(web::JsonWriter& w) {
  w.EndObject();
  std::string line = w.Take();
  line += '\n';
  return line;
}

web::JsonWriter begin(std::string_view op, std::string_view mac) {
  web::JsonWriter w;
  w.BeginObject().Field("op", op).Field("mac", mac);
  return w;
}

Answer unusable(std::string_view why) {
  Answer a;
  a.kind = "internal";
  a.error = UnusableAnswer(why);
  return a;
}

namespace json = boost::json;

Answer parse(std::string_view line) {
  auto envelope = ReadEnvelope(line, kMaxDepth);
  if (!envelope) return unusable(envelope.error());
  const json::object& top = envelope->top;
  Answer a;
  a.ok = envelope->ok;
  a.kind = std::move(envelope->kind);
  a.error = std::move(envelope->error);
  if (const json::value* target = top.if_contains("target"); target && target->is_string()) {
    a.target = std::string_view(target->get_string());
  }
  if (const json::value* disk = top.if_contains("disk")) {
    const json::object* members = disk->if_object();
    if (members == nullptr) return unusable("\"disk\" is not an object");
    for (const json::key_value_pair* m : SortedMembers(*members)) {
      web::JsonWriter w;
      if (!WriteJSON(w, m->value())) return unusable("a number out of range");
      a.disk.emplace_back(std::string_view(m->key()), w.Take());
    }
    a.hasDisk = true;
  }
  return a;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes; false then.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, millisUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::string PrepareRequest(std::string_view mac, std::string_view image) {
  web::JsonWriter w = begin("prepare", mac);
  w.Field("image", image);
  return finish(w);
}

std::string InfoRequest(std::string_view mac) {
  web::JsonWriter w = begin("info", mac);
  return finish(w);
}

std::string PolicyRequest(std::string_view mac, std::string_view policy) {
  web::JsonWriter w = begin("policy", mac);
  w.Field("policy", policy);
  return finish(w);
}

std::string ResetRequest(std::string_view mac) {
  web::JsonWriter w = begin("reset", mac);
  return finish(w);
}

std::string PublishRequest(std::string_view mac, std::string_view image, std::string_view name) {
  web::JsonWriter w = begin("publish", mac);
  w.Field("image", image).Field("name", name);
  return finish(w);
}

std::string ForgetRequest(std::string_view mac) {
  web::JsonWriter w = begin("forget", mac);
  return finish(w);
}

Answer ParseAnswer(std::string_view line) {
  return parse(line);
}

std::string JoinObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    web::AppendJSONString(out, members[i].first);
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

velto::Result<std::string> Client::Exchange(std::string_view request, Clock::time_point deadline,
                                            size_t maxAnswer) const {
  const Clock::time_point started = Clock::now();
  auto noAnswer = [&]() {
    auto waited = std::chrono::ceil<std::chrono::milliseconds>(deadline - started).count();
    return velto::Fail(fmt::format("no answer from {} within {} ms", path_, waited));
  };
  if (request.size() > kMaxRequest || request.empty() || request.back() != '\n') {
    return velto::Fail(
        fmt::format("a request to {} must be one line of at most {} bytes", path_, kMaxRequest));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    return velto::Fail(fmt::format("connect {}: the socket path must be 1-{} bytes", path_,
                                   sizeof addr.sun_path - 1));
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());

  velto::Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return velto::Fail(velto::Error::FromErrno("socket", errno));
  // A unix socket connects at once unless the service's backlog is full; then
  // a blocking connect waits for room, bounded by the send time-out.
  int left = millisUntil(deadline);
  if (left == 0) return noAnswer();
  timeval tv{left / 1000, static_cast<suseconds_t>((left % 1000) * 1000)};
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return velto::Fail(velto::Error::FromErrno("setsockopt SO_SNDTIMEO", errno));
  }
  while (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR && Clock::now() < deadline) continue;
    if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR) return noAnswer();
    return velto::Fail(velto::Error::FromErrno("connect " + path_, errno));
  }
  if (::fcntl(sock.get(), F_SETFL, O_NONBLOCK) != 0) {
    return velto::Fail(velto::Error::FromErrno("fcntl O_NONBLOCK", errno));
  }

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return velto::Fail(velto::Error::FromErrno("write " + path_, errno));
    if (!waitFor(sock.get(), POLLOUT, deadline)) return noAnswer();
  }

  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n > 0) {
      size_t before = answer.size();
      answer.append(buf, static_cast<size_t>(n));
      if (size_t end = answer.find('\n', before); end != std::string::npos) {
        answer.resize(end);
        return answer;
      }
      if (answer.size() > maxAnswer) {
        return velto::Fail(
            fmt::format("the answer from {} is longer than {} bytes", path_, maxAnswer));
      }
      continue;
    }
    if (n == 0) {
      return velto::Fail(fmt::format("{} closed the connection without an answer", path_));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return velto::Fail(velto::Error::FromErrno("read " + path_, errno));
    if (!waitFor(sock.get(), POLLIN, deadline)) return noAnswer();
  }
}

velto::Result<Answer> Client::Call(std::string_view request, Clock::time_point deadline) const {
  if (request.size() > kMaxRequest) {
    // Not the service's fault: the caller asked for something it cannot carry.
    Answer a;
    a.kind = "bad-request";
    a.error = fmt::format("the request is longer than {} bytes", kMaxRequest);
    return a;
  }
  auto line = Exchange(request, deadline);
  if (!line) return velto::Fail(line.error());
  return ParseAnswer(*line);
}

}  // namespace layers
