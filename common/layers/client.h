// The client side of the layer service (velto-layers), which makes each
// client's write layer and its own iSCSI target: the request lines of its
// operations, the parsing of its answers, and one exchange over its unix
// socket with a deadline. Used by the boot director (prepare) and panel
// (info, policy, reset, publish, forget; disks.h: every disk at once).
//
// The wire: one compact JSON object per line, each way; every answer has
// "ok", failures add "kind" and "error". MACs are canonical
// ("52:54:00:12:34:56").
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/lib/error.h"

namespace layers {

inline constexpr std::string_view kDefaultSocket = "/run/velto/layers.sock";
// The service reads at most this many bytes per request, its "\n" included.
inline constexpr size_t kMaxRequest = 4096;
// Longer answers are cut off and taken as no answer.
inline constexpr size_t kMaxAnswer = 1 << 20;

// Request lines (each ends in "\n"). `mac` must be canonical.
std::string PrepareRequest(std::string_view mac, std::string_view image);
std::string InfoRequest(std::string_view mac);
std::string PolicyRequest(std::string_view mac, std::string_view policy);
std::string ResetRequest(std::string_view mac);
std::string PublishRequest(std::string_view mac, std::string_view image, std::string_view name);
std::string ForgetRequest(std::string_view mac);

// One answer. A line that is not a usable answer (no JSON object, no boolean
// "ok", a failure without a text "kind") reads as ok=false, kind "internal".
struct Answer {
  bool ok = false;
  std::string kind;    // failures: "bad-request", "name", "online", "exists", "busy",
                       // "image", "space", "internal", or a kind this side does not know
  std::string error;   // failures: a sentence for the operator
  std::string target;  // prepare: the client's own target ("" when absent or not a text)
  // The "disk" object (info, policy, reset, publish) member by member in
  // ascending byte order of the keys, each value as compact JSON written like
  // panel's replies (<, > and & escaped); empty when the answer has none.
  std::vector<std::pair<std::string, std::string>> disk;
  bool hasDisk = false;
};

// Parses one answer line (its "\n" may be present or not).
Answer ParseAnswer(std::string_view line);

// {"k1":v1,"k2":v2,...} from members whose values are already JSON.
std::string JoinObject(const std::vector<std::pair<std::string, std::string>>& members);

// An exchange with the service at one socket path. Holds no connection: each
// call connects, writes its request, reads one answer line and closes, so
// one Client may be used by any number of threads at once.
class Client {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Client(std::string socketPath) : path_(std::move(socketPath)) {}
  const std::string& SocketPath() const { return path_; }

  // Sends `request` (one whole line) and returns the answer line without its
  // "\n". Nothing waits past `deadline`: connecting, writing and reading all
  // give up then. Errors say which step failed: "connect <path>: no such file
  // or directory", "no answer from <path> within 800 ms", "<path> closed the
  // connection without an answer". A request longer than kMaxRequest is
  // refused before connecting; an answer longer than `maxAnswer` is an error.
  velto::Result<std::string> Exchange(std::string_view request, Clock::time_point deadline,
                                      size_t maxAnswer = kMaxAnswer) const;

  // Exchange, then ParseAnswer. An error means the service could not be
  // asked or did not answer in time; any answer, even an unusable one, is a
  // value. A request longer than kMaxRequest is answered here, as kind
  // "bad-request", without connecting.
  velto::Result<Answer> Call(std::string_view request, Clock::time_point deadline) const;

 private:
  std::string path_;
};

}  // namespace layers
