#include "management/panel/web/router.h"

#include <execinfo.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <typeinfo>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "management/panel/web/json.h"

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

void Router::Handle(std::string_view method, std::string_view pattern, Handler h) {
  routes_.push_back({std::string(method), splitSegments(pattern), std::move(h)});
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  std::vector<std::string> segs = splitSegments(path);
  if (segs.empty()) return nullptr;
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    size_t i = 0;
    for (; i < r.segments.size() && ok; ++i) {
      const std::string& p = r.segments[i];
      if (!p.empty() && p[0] == '*') {
        if (i >= segs.size()) {
          ok = false;
          break;
        }
        std::string rest;
        for (size_t k = i; k < segs.size(); ++k)
          rest += "/" + segs[k];
        found.emplace_back(p.substr(1), std::move(rest));
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (!p.empty() && p[0] == ':') {
        if (segs[i].empty())
          ok = false;
        else
          found.emplace_back(p.substr(1), segs[i]);
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    if (!ok || i != segs.size()) continue;
    if (params) *params = std::move(found);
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

void Router::Serve(Request& req, Response& resp) const {
  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = match(req.method, req.path, &params);
  if (route == nullptr && req.path.size() > 1) {
    std::string alt =
        req.path.ends_with('/') ? req.path.substr(0, req.path.size() - 1) : req.path + "/";
    if (match(req.method, alt, nullptr) != nullptr) {
      std::string location = escapePath(alt);
      if (!req.query.empty()) location += "?" + req.query;
      resp.status = req.method == "GET" ? 301 : 307;
      resp.SetHeader("Location", location);
      if (req.method == "GET") {
        resp.SetHeader("Content-Type", "text/html; charset=utf-8");
        resp.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
  }
  req.params = std::move(params);
  static const Handler kNotFound = notFound;
  runChain(0, req, resp, route ? route->handler : kNotFound);
}

Middleware AccessLog() {
  return [](const Request& req, Response& resp, const Next& next) {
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
        fmt::format("[panel] {} | {:3d} | {:>10.3f}ms | {:>15} | {:<7} {}\n", prefix, resp.status,
                    ms, req.clientIP, req.method, quoteForLog(req.path));
    writeAll(STDOUT_FILENO, line);
  };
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
