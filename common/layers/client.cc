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
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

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

// An object's members in ascending byte order of their keys.
std::vector<const boost::json::key_value_pair*> sortedMembers(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> out;
  out.reserve(o.size());
  for (const auto& m : o)
    out.push_back(&m);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    return std::string_view(a->key()) < std::string_view(b->key());
  });
  return out;
}

Answer unusable(std::string why) {
  Answer a;
  a.kind = "internal";
  a.error = "the layer service gave an unusable answer (" + why + ")";
  return a;
}

namespace json = boost::json;

// Builds the value the way Boost.JSON's own parser does, but reads every
// number from its text with std::from_chars: Boost 1.81 reads a double to
// within one unit in the last place only, which would change the shortest
// form written back. Integers keep their exact value (int64, else uint64),
// as the text wrote them; a number no double holds (1e400, 1e-400) becomes
// NaN, which no JSON text can mean, so that writing it back fails.
class AnswerHandler {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  AnswerHandler() { st_.reset(); }
  json::value Release() { return st_.release(); }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(std::size_t n, json::error_code&) {
    // Among repeated keys the one written last is kept.
    st_.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    number_.append(s.data(), s.size());
    pushNumber(number_);
    number_.clear();
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  void pushNumber(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // Boost reads "-0" and integers past 64 bits as doubles.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      int64_t i = 0;
      if (auto r = std::from_chars(begin, end, i); r.ec == std::errc() && r.ptr == end) {
        st_.push_int64(i);
        return;
      }
    }
    double d = 0;
    auto r = std::from_chars(begin, end, d);
    st_.push_double(r.ec == std::errc() && r.ptr == end ? d
                                                        : std::numeric_limits<double>::quiet_NaN());
  }

  json::value_stack st_;
  std::string number_;  // the parts of a number the parser handed over so far
};

// The document `line` holds, or nullopt when it is not one JSON text nested
// no deeper than kMaxDepth (white space around it allowed, nothing else).
std::optional<json::value> readJSON(std::string_view line) {
  json::parse_options options;        // strict: no comments, no trailing commas, valid UTF-8
  options.max_depth = kMaxDepth + 1;  // Boost counts the answer itself too
  try {
    json::basic_parser<AnswerHandler> parser(options);
    json::error_code ec;
    std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
    if (ec || used != line.size()) return std::nullopt;
    return parser.handler().Release();
  } catch (const std::exception&) {  // out of memory, or a value past Boost's limits
    return std::nullopt;
  }
}

// Writes `v` as panel writes JSON, object members in ascending byte order of
// their keys. False for a number no double holds.
bool writeValue(web::JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      w.Null();
      return true;
    case json::kind::bool_:
      w.Bool(v.get_bool());
      return true;
    case json::kind::int64:
      w.Int(v.get_int64());
      return true;
    case json::kind::uint64:
      w.Uint(v.get_uint64());
      return true;
    case json::kind::double_:
      if (std::isnan(v.get_double())) return false;
      w.Double(v.get_double());
      return true;
    case json::kind::string:
      w.String(std::string_view(v.get_string()));
      return true;
    case json::kind::array:
      w.BeginArray();
      for (const json::value& item : v.get_array()) {
        if (!writeValue(w, item)) return false;
      }
      w.EndArray();
      return true;
    case json::kind::object: {
      w.BeginObject();
      for (const json::key_value_pair* m : sortedMembers(v.get_object())) {
        w.Key(std::string_view(m->key()));
        if (!writeValue(w, m->value())) return false;
      }
      w.EndObject();
      return true;
    }
  }
  return false;
}

Answer parse(std::string_view line) {
  std::optional<json::value> v = readJSON(line);
  if (!v) return unusable("not JSON");
  const json::object* top = v->if_object();
  if (top == nullptr) return unusable("not a JSON object");
  const json::value* ok = top->if_contains("ok");
  if (ok == nullptr || !ok->is_bool()) return unusable("no boolean \"ok\"");
  auto text = [&](std::string_view key) -> const json::string* {
    const json::value* m = top->if_contains(key);
    return m != nullptr ? m->if_string() : nullptr;
  };
  Answer a;
  a.ok = ok->get_bool();
  if (!a.ok) {
    const json::string* kind = text("kind");
    if (kind == nullptr) return unusable("a failure without a \"kind\"");
    a.kind = std::string_view(*kind);
    if (const json::string* error = text("error")) a.error = std::string_view(*error);
  }
  if (const json::string* target = text("target")) a.target = std::string_view(*target);
  if (const json::value* disk = top->if_contains("disk")) {
    const json::object* members = disk->if_object();
    if (members == nullptr) return unusable("\"disk\" is not an object");
    for (const json::key_value_pair* m : sortedMembers(*members)) {
      web::JsonWriter w;
      if (!writeValue(w, m->value())) return unusable("a number out of range");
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
