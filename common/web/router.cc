#include "common/web/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/web/json.h"

namespace web {

namespace {

std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  size_t start = 1;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.emplace_back(path.substr(start));
      return out;
    }
    out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

void notFound(const Request&, Response& resp) {
  resp.Text(404, std::string(kNotFoundText));
}

// Escapes a decoded path for a Location header.
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kSafe = "-._~/:@!$&'()*+,;=";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kSafe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  // "//host" would be read as another site; a local path never starts so.
  size_t slashes = out.find_first_not_of('/');
  if (slashes != std::string::npos && slashes > 1) out.erase(0, slashes - 1);
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A request path quoted for the access log; control and invalid bytes are
// escaped so one request is always one line.
std::string quoteForLog(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = UTF8SequenceLength(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= 0x80 && n > 0) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    ++i;
  }
  return out + "\"";
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Access log lines waiting for standard output. Appending costs no system
// call; a flusher thread writes the batch within kFlushDelay, at once when it
// passes kFlushSize, and a writer that finds kHardLimit bytes waiting (standard
// output stalled) writes them itself, so memory stays bounded.
class AccessLogSink {
 public:
  static AccessLogSink& Get() {
    static AccessLogSink* sink = new AccessLogSink();  // lives until the process ends
    return *sink;
  }

  void Append(std::string_view line) {
    bool wake = false, full = false;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        std::thread([this] { flusher(); }).detach();
      }
      wake = pending_.empty() ||
             (pending_.size() < kFlushSize && pending_.size() + line.size() >= kFlushSize);
      pending_.append(line);
      full = pending_.size() >= kHardLimit;
    }
    if (full) {
      Flush();
    } else if (wake) {
      cv_.notify_one();
    }
  }

  // Writes everything appended so far; batches reach the descriptor in order.
  void Flush() {
    std::lock_guard write(writeMu_);
    std::string batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(pending_);
    }
    writeAll(STDOUT_FILENO, batch);
  }

 private:
  static constexpr size_t kFlushSize = 32 << 10;
  static constexpr size_t kHardLimit = 4 << 20;
  static constexpr auto kFlushDelay = std::chrono::milliseconds(100);

  [[noreturn]] void flusher() {
    while (true) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !pending_.empty(); });
        cv_.wait_for(lock, kFlushDelay, [&] { return pending_.size() >= kFlushSize; });
      }
      Flush();
    }
  }

  std::mutex writeMu_;  // held while a batch is taken and written: keeps batches in order
  std::mutex mu_;       // guards pending_ and started_
  std::condition_variable cv_;
  std::string pending_;
  bool started_ = false;
};

}  // namespace

bool DecodePath(std::string_view raw, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      *out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(raw[i + 1]);
    int lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

void Router::Use(Middleware m) {
  chain_.push_back(std::move(m));
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, Runs runs) {
  routes_.push_back(
      {std::string(method), std::string(pattern), splitSegments(pattern), std::move(h), runs});
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  if (path.empty() || path[0] != '/') return nullptr;
  // Segments as views into `path`; the vector is reused so matching allocates nothing.
  thread_local std::vector<std::string_view> segs;
  segs.clear();
  for (size_t start = 1;;) {
    size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (!p.empty() && p[0] == '*') {
        if (i >= segs.size()) ok = false;
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (!p.empty() && p[0] == ':') {
        ok = !segs[i].empty();
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok || i != segs.size()) continue;
    if (params) {
      params->clear();
      for (size_t k = 0; k < r.segments.size(); ++k) {
        const std::string& p = r.segments[k];
        if (!p.empty() && p[0] == ':') {
          params->emplace_back(p.substr(1), segs[k]);
        } else if (!p.empty() && p[0] == '*') {
          std::string rest;
          for (size_t j = k; j < segs.size(); ++j) {
            rest += '/';
            rest += segs[j];
          }
          params->emplace_back(p.substr(1), std::move(rest));
          break;
        }
      }
    }
    return &r;
  }
  return nullptr;
}

void Router::runChain(size_t i, const Request& req, Response& resp, const Handler& last) const {
  if (i == chain_.size()) {
    last(req, resp);
    return;
  }
  chain_[i](req, resp, [&] { runChain(i + 1, req, resp, last); });
}

static std::string_view trailingSlashAlternative(std::string_view path, std::string* buf) {
  if (path.ends_with('/')) return path.substr(0, path.size() - 1);
  *buf = std::string(path) + "/";
  return *buf;
}

static void redirect(const Request& req, Response& resp) {
  // The router's own answer: headers that earlier steps prepared for a
  // handler's reply (cross-origin ones, say) are not part of it.
  resp.headers.clear();
  std::string buf;
  std::string location = escapePath(trailingSlashAlternative(req.path, &buf));
  if (!req.query.empty()) location += "?" + req.query;
  resp.status = req.method == "GET" ? 301 : 307;
  resp.SetHeader("Location", location);
  if (req.method == "GET") {
    resp.SetHeader("Content-Type", "text/html; charset=utf-8");
    resp.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  }
}

Router::Dispatch Router::Resolve(Request& req) const {
  Dispatch d;
  const Route* route = match(req.method, req.path, &req.params);
  if (route != nullptr) {
    d.kind_ = Dispatch::Kind::kRoute;
    d.route_ = route;
    d.mayBlock_ = route->runs == Runs::kMayBlock;
    req.route = route->pattern;
    req.routeIndex = static_cast<int>(route - routes_.data());
    return d;
  }
  req.params.clear();
  req.route = {};
  req.routeIndex = -1;
  std::string buf;
  if (req.path.size() > 1 &&
      match(req.method, trailingSlashAlternative(req.path, &buf), nullptr) != nullptr) {
    d.kind_ = Dispatch::Kind::kRedirect;
  }
  return d;
}

void Router::Run(const Dispatch& d, const Request& req, Response& resp) const {
  static const Handler kNotFound = notFound;
  static const Handler kRedirect = redirect;
  switch (d.kind_) {
    case Dispatch::Kind::kRoute:
      runChain(0, req, resp, static_cast<const Route*>(d.route_)->handler);
      return;
    case Dispatch::Kind::kNotFound:
      runChain(0, req, resp, kNotFound);
      return;
    case Dispatch::Kind::kRedirect:
      runChain(0, req, resp, kRedirect);
      return;
  }
}

void Router::Serve(Request& req, Response& resp) const {
  Run(Resolve(req), req, resp);
}

Middleware AccessLog(std::string name) {
  return [name = std::move(name)](const Request& req, Response& resp, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Local-time conversion is costly; each thread formats a second once.
    thread_local std::time_t prefixSecond = -1;
    thread_local std::string prefix;
    std::time_t now = std::time(nullptr);
    if (now != prefixSecond) {
      prefix = velto::LogPrefix(now);
      if (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
      prefixSecond = now;
    }
    std::string line =
        fmt::format("[{}] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} {}\n", name, prefix,
                    resp.status, ms, req.clientIP, req.method, quoteForLog(req.path));
    AccessLogSink::Get().Append(line);
  };
}

void FlushAccessLog() {
  AccessLogSink::Get().Flush();
}

Middleware Recovery() {
  return [](const Request& req, Response& resp, const Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = fmt::format("{}: {}", typeid(e).name(), e.what());
    } catch (...) {
      what = "unknown exception";
    }
    void* frames[64];
    int n = ::backtrace(frames, 64);
    std::string report =
        velto::LogPrefix(std::time(nullptr)) +
        fmt::format("Recovered from fault in {} {}: {}\n", req.method, quoteForLog(req.path), what);
    if (char** symbols = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i)
        report += fmt::format("\t#{} {}\n", i, symbols[i]);
      std::free(symbols);
    }
    writeAll(STDERR_FILENO, report);
    resp.status = 500;
    resp.body.clear();
    resp.file.reset();
    resp.RemoveHeader("Content-Type");
  };
}

}  // namespace web
