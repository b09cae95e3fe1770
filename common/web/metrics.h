// Metrics in the Prometheus text exposition format (version 0.0.4): a writer
// for the text, per-route request counters and a latency histogram fed by a
// chain step, and the atomic file replacement a textfile collector reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/lib/error.h"
#include "common/web/http.h"
#include "common/web/router.h"

namespace web {

// The content type of a text exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value with "\", "\"" and line feeds escaped as the format wants.
std::string EscapeLabelValue(std::string_view value);
// A HELP text with "\" and line feeds escaped.
std::string EscapeHelp(std::string_view help);

using Label = std::pair<std::string_view, std::string_view>;

// Builds one exposition. Each family is announced once (HELP and TYPE) and
// its samples follow it; names and label names are the caller's constants
// (not checked), label values are escaped here.
class Exposition {
 public:
  // `type` is "counter", "gauge", "histogram" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  // Doubles as the shortest text that reads back the same; "+Inf", "-Inf", "NaN".
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // Same, for a label list built at run time.
  void Sample(std::string_view name, const Label* labels, size_t count, std::string_view value);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// A number as the exposition writes it (shortest round trip; "+Inf", "-Inf", "NaN").
std::string FormatMetricValue(double v);

// Requests by route, method and status, and their latency, counted by a chain
// step. Route slots are indexed by the router's route position (fixed once
// the routes are registered), so counting is a few relaxed atomic additions
// and takes no lock; unrouted requests share one slot per common method.
class HTTPMetrics {
 public:
  // Upper bounds of the latency buckets, in seconds (plus +Inf).
  static constexpr std::array<double, 14> kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};
  // Routes beyond this many positions are counted together as route "(other)".
  static constexpr size_t kMaxRoutes = 64;

  // Family names start with `prefix` + "_": "<prefix>_http_requests_total",
  // "<prefix>_http_request_duration_seconds".
  explicit HTTPMetrics(std::string prefix);
  ~HTTPMetrics();
  HTTPMetrics(const HTTPMetrics&) = delete;
  HTTPMetrics& operator=(const HTTPMetrics&) = delete;

  // The chain step: times the rest of the chain and counts the answer under
  // the request's route pattern (not its path, which has no bound), or
  // "(unmatched)" when no route matched. Put it before any step that may
  // answer by itself (recovery, CORS, access control) so those answers count.
  Middleware Step();

  // Counts one answered request; what Step() does after the chain.
  void Observe(const Request& req, int status, double seconds);

  // Appends the two families; only route slots that have seen a request appear.
  void Write(Exposition& out) const;

 private:
  struct Slot;
  Slot* slotFor(const Request& req);

  static constexpr size_t kUnmatchedSlots = 8;  // 7 common methods and "other"
  std::string prefix_;
  std::unique_ptr<Slot[]> slots_;  // kMaxRoutes + 1 route slots, then the unmatched ones
};

// Replaces the file at `path` with `text` so that a reader sees either the
// old or the new content, never a part: the text goes to a temporary file in
// the same directory (named ".<name>.<pid>.tmp", which no *.prom glob takes),
// is synced, then renamed over `path`.
velto::Status WriteFileAtomically(const std::string& path, std::string_view text);

}  // namespace web
