#include "common/layers/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/web/json.h"

namespace layers {

namespace {

using Clock = Client::Clock;
using Json = nlohmann::json;

// Deeper answers than this are not the service's: its deepest is three.
constexpr int kMaxDepth = 32;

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

// Writes `v` as panel writes JSON. False when it nests deeper than kMaxDepth.
bool writeValue(web::JsonWriter& w, const Json& v, int depth) {
  if (depth > kMaxDepth) return false;
  switch (v.type()) {
    case Json::value_t::null:
      w.Null();
      return true;
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return true;
    case Json::value_t::number_integer:
      w.Int(v.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      w.Double(v.get<double>());
      return true;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array:
      w.BeginArray();
      for (const Json& item : v) {
        if (!writeValue(w, item, depth + 1)) return false;
      }
      w.EndArray();
      return true;
    case Json::value_t::object:
      // nlohmann keeps object members in a std::map: ascending byte order.
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        if (!writeValue(w, item, depth + 1)) return false;
      }
      w.EndObject();
      return true;
    default:  // binary and discarded values never come out of a text parse
      return false;
  }
}

Answer unusable(std::string why) {
  Answer a;
  a.kind = "internal";
  a.error = "the layer service gave an unusable answer (" + why + ")";
  return a;
}

Answer parse(std::string_view line) {
  Json v = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return unusable("not JSON");
  if (!v.is_object()) return unusable("not a JSON object");
  auto ok = v.find("ok");
  if (ok == v.end() || !ok->is_boolean()) return unusable("no boolean \"ok\"");
  Answer a;
  a.ok = ok->get<bool>();
  if (!a.ok) {
    auto kind = v.find("kind");
    if (kind == v.end() || !kind->is_string()) return unusable("a failure without a \"kind\"");
    a.kind = kind->get<std::string>();
    if (auto error = v.find("error"); error != v.end() && error->is_string()) {
      a.error = error->get<std::string>();
    }
  }
  if (auto target = v.find("target"); target != v.end() && target->is_string()) {
    a.target = target->get<std::string>();
  }
  if (auto disk = v.find("disk"); disk != v.end()) {
    if (!disk->is_object()) return unusable("\"disk\" is not an object");
    for (const auto& [key, item] : disk->items()) {
      web::JsonWriter w;
      if (!writeValue(w, item, 1)) return unusable("\"disk\" nests too deep");
      a.disk.emplace_back(key, w.Take());
    }
    a.hasDisk = true;
  }
  return a;
}

int millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// A socket descriptor closed on every path.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  try {
    return parse(line);
  } catch (const std::exception& e) {  // out of memory, or a library surprise
    return unusable(e.what());
  }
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

velto::Result<std::string> Client::Exchange(std::string_view request,
                                            Clock::time_point deadline) const {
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

  Socket sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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
      if (answer.size() > kMaxAnswer) {
        return velto::Fail(
            fmt::format("the answer from {} is longer than {} bytes", path_, kMaxAnswer));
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
