#include "common/web/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <vector>

namespace web {

namespace {

void appendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quotes && c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

std::string formatInteger(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

constexpr std::array<std::string_view, 7> kCommonMethods = {"GET",    "HEAD",    "POST", "PUT",
                                                            "DELETE", "OPTIONS", "PATCH"};

}  // namespace

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  appendEscaped(out, value, true);
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  appendEscaped(out, help, false);
  return out;
}

std::string FormatMetricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Plain decimals where they stay short ("0.0001", not "1e-04"): bucket
  // bounds read as people write them.
  double mag = std::fabs(v);
  bool plain = v == 0 || (mag >= 1e-6 && mag < 1e15);
  char buf[64];
  auto r = plain ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                 : std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  appendEscaped(out_, help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, const Label* labels, size_t count,
                        std::string_view value) {
  out_ += name;
  if (count > 0) {
    out_ += '{';
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) out_ += ',';
      out_ += labels[i].first;
      out_ += "=\"";
      appendEscaped(out_, labels[i].second, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        uint64_t value) {
  Sample(name, labels.begin(), labels.size(), formatInteger(value));
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Sample(name, labels.begin(), labels.size(), FormatMetricValue(value));
}

// One route (or unmatched method): its labels, set once by the first request,
// and its counters.
struct HTTPMetrics::Slot {
  static constexpr int kFirstStatus = 100;
  static constexpr int kLastStatus = 599;

  std::once_flag naming;
  std::atomic<bool> named{false};  // method and route are set (release/acquire)
  std::string method;
  std::string route;
  // Statuses 100-599 by code; the last entry holds any other code.
  std::array<std::atomic<uint64_t>, kLastStatus - kFirstStatus + 2> statuses{};
  // Not cumulative here; the exposition adds them up.
  std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};
  std::atomic<uint64_t> sumNanos{0};
};

HTTPMetrics::HTTPMetrics(std::string prefix)
    : prefix_(std::move(prefix)), slots_(new Slot[kMaxRoutes + 1 + kUnmatchedSlots]) {}

HTTPMetrics::~HTTPMetrics() = default;

HTTPMetrics::Slot* HTTPMetrics::slotFor(const Request& req) {
  if (req.routeIndex >= 0) {
    size_t i = std::min(static_cast<size_t>(req.routeIndex), kMaxRoutes);
    Slot* s = &slots_[i];
    std::call_once(s->naming, [&] {
      s->method = i < kMaxRoutes ? req.method : "(any)";
      s->route = i < kMaxRoutes ? std::string(req.route) : "(other)";
      s->named.store(true, std::memory_order_release);
    });
    return s;
  }
  size_t m = 0;
  while (m < kCommonMethods.size() && kCommonMethods[m] != req.method)
    ++m;
  Slot* s = &slots_[kMaxRoutes + 1 + m];
  std::call_once(s->naming, [&] {
    // Any method a client invents lands in "other": the label set stays bounded.
    s->method = m < kCommonMethods.size() ? std::string(kCommonMethods[m]) : "other";
    s->route = "(unmatched)";
    s->named.store(true, std::memory_order_release);
  });
  return s;
}

void HTTPMetrics::Observe(const Request& req, int status, double seconds) {
  Slot* s = slotFor(req);
  size_t code = status >= Slot::kFirstStatus && status <= Slot::kLastStatus
                    ? static_cast<size_t>(status - Slot::kFirstStatus)
                    : s->statuses.size() - 1;
  s->statuses[code].fetch_add(1, std::memory_order_relaxed);
  size_t b = 0;
  while (b < kBuckets.size() && seconds > kBuckets[b])
    ++b;
  s->buckets[b].fetch_add(1, std::memory_order_relaxed);
  double nanos = seconds > 0 ? seconds * 1e9 : 0;
  s->sumNanos.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

Middleware HTTPMetrics::Step() {
  return [this](const Request& req, Response& resp, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    Observe(req, resp.status, took.count());
  };
}

void HTTPMetrics::Write(Exposition& out) const {
  const size_t n = kMaxRoutes + 1 + kUnmatchedSlots;
  const std::string requests = prefix_ + "_http_requests_total";
  out.Family(requests, "counter",
             "HTTP requests answered, by route pattern, method and status code.");
  for (size_t i = 0; i < n; ++i) {
    const Slot& s = slots_[i];
    if (!s.named.load(std::memory_order_acquire)) continue;
    for (size_t c = 0; c < s.statuses.size(); ++c) {
      uint64_t v = s.statuses[c].load(std::memory_order_relaxed);
      if (v == 0) continue;
      std::string code = c + 1 < s.statuses.size()
                             ? formatInteger(c + static_cast<size_t>(Slot::kFirstStatus))
                             : "other";
      Label labels[] = {{"method", s.method}, {"route", s.route}, {"status", code}};
      out.Sample(requests, labels, 3, formatInteger(v));
    }
  }

  const std::string duration = prefix_ + "_http_request_duration_seconds";
  out.Family(duration, "histogram",
             "Time from routing a request to its answer being ready, by route pattern and "
             "method.");
  const std::string bucket = duration + "_bucket";
  for (size_t i = 0; i < n; ++i) {
    const Slot& s = slots_[i];
    if (!s.named.load(std::memory_order_acquire)) continue;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < s.buckets.size(); ++b) {
      cumulative += s.buckets[b].load(std::memory_order_relaxed);
      std::string le = b < kBuckets.size() ? FormatMetricValue(kBuckets[b]) : "+Inf";
      Label labels[] = {{"method", s.method}, {"route", s.route}, {"le", le}};
      out.Sample(bucket, labels, 3, formatInteger(cumulative));
    }
    Label labels[] = {{"method", s.method}, {"route", s.route}};
    double sum = static_cast<double>(s.sumNanos.load(std::memory_order_relaxed)) / 1e9;
    out.Sample(duration + "_sum", labels, 2, FormatMetricValue(sum));
    // The count is the +Inf bucket, so the two always agree within one scrape.
    out.Sample(duration + "_count", labels, 2, formatInteger(cumulative));
  }
}

velto::Status WriteFileAtomically(const std::string& path, std::string_view text) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return velto::Fail("no file name in " + path);
  if (slash == std::string::npos) dir += '/';
  const std::string tmp = dir + "." + base + "." + std::to_string(::getpid()) + ".tmp";

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return velto::Fail(velto::Error::FromErrno("create " + tmp, errno));
  auto fail = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return velto::Fail(velto::Error::FromErrno(what, err));
  };
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail("write " + tmp);
    text.remove_prefix(static_cast<size_t>(w));
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " to " + path);
  return {};
}

}  // namespace web
