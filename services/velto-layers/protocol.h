// The layer service's socket protocol: one JSON object per request line, one
// JSON answer per line. ParseRequest turns a line into a typed request or
// the error answer the service gives for it; EncodeAnswer writes an answer
// as compact JSON with its keys sorted, everything outside printable ASCII
// escaped as \uXXXX and <, > and & as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/lib/expected.h"

namespace veltolayers {

// The longest request line, its "\n" included.
inline constexpr size_t kMaxRequest = 4096;
// Arrays and objects nested deeper than this are refused as not JSON.
inline constexpr size_t kMaxDepth = 900;

enum class Op { kPrepare, kInfo, kPolicy, kReset, kPublish, kForget };
enum class Policy { kKeep, kReset, kDefault };

std::string_view OpName(Op op);
std::string_view PolicyName(Policy policy);

// A request whose fields passed the checks that need nothing but the line.
struct Request {
  Op op = Op::kInfo;
  std::string mac;                   // canonical (registry::CanonicalMAC)
  std::string image;                 // prepare, publish: non-empty UTF-8 text without NUL
  std::string name;                  // publish: passes registry::CheckImageName
  Policy policy = Policy::kDefault;  // policy
};

// A failure: `kind` is one of the socket's error kinds ("bad-request",
// "image", "name", "busy", "internal", ...), `error` a sentence for an
// operator.
struct ErrorAnswer {
  std::string kind;
  std::string error;
  bool operator==(const ErrorAnswer&) const = default;
};

// Reads one request line (its "\n" may be present), in UTF-8 (a byte order
// mark allowed), UTF-16 or UTF-32 as JSON text allows. The checks, in order:
//   not JSON (also: invalid UTF-8, nesting beyond kMaxDepth) -> bad-request
//     "the request is not JSON"
//   not an object, or "op" not a text -> bad-request "the request names no op"
//   unknown op -> bad-request "unknown op '<first 40 characters>'"
//   "mac" fails isValidMAC -> bad-request "the request needs a client MAC address"
//   policy: not keep/reset/default -> bad-request
//   publish: "name" not a text, with NUL or a lone surrogate -> name; then the
//     image-name rule's reason -> name
//   prepare, publish: "image" not a text, empty or with NUL -> bad-request
//     "the request names no image"; with a lone surrogate -> image
// A repeated key counts with its last value. Lone surrogates are accepted by
// the reader (escaped or encoded) and refused by these checks.
velto::expected<Request, ErrorAnswer> ParseRequest(std::string_view line);

// disks: every client's disk at once (no MAC, nothing else read).
struct DisksRequest {};
using AnyRequest = std::variant<Request, DisksRequest>;

// Any request line, as the service reads it: {"op":"disks"} is a
// DisksRequest, told once the op is read; every other line is ParseRequest's.
velto::expected<AnyRequest, ErrorAnswer> ParseLine(std::string_view line);

// A JSON value of an answer. Objects keep their members in any order: the
// encoder sorts them.
struct Json {
  using Array = std::vector<Json>;
  using Object = std::vector<std::pair<std::string, Json>>;
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object> value;

  Json() : value(nullptr) {}
  Json(std::nullptr_t) : value(nullptr) {}
  Json(bool b) : value(b) {}
  Json(int64_t i) : value(i) {}
  Json(int i) : value(int64_t{i}) {}
  Json(std::string s) : value(std::move(s)) {}
  Json(const char* s) : value(std::string(s)) {}
  Json(Array a) : value(std::move(a)) {}
  Json(Object o) : value(std::move(o)) {}
  template <class T>
  Json(const std::optional<T>& o) : Json() {
    if (o) *this = Json(*o);
  }
};

// The publish of a client's disk as an answer shows it.
struct PublishView {
  std::string name;
  std::string state;  // "running", "done" or "failed"
  int64_t progress = 0;
  int64_t startedAt = 0;
  std::optional<int64_t> finishedAt;
  std::optional<std::string> error;  // shown when the state is "failed"
  // A publish record not in the service's own form (a member of another
  // type) is shown as it came: these members replace the ones above.
  std::optional<Json::Object> verbatim{};
};

// One set-aside layer file of a client.
struct SetAsideView {
  int64_t at = 0;
  std::string file;
  std::string image;
  std::string reason;
  // An entry not in the service's own form (other members, or members of
  // other types) is shown as it came: these members replace the ones above.
  std::optional<Json::Object> verbatim{};
};

// The "disk" object of info, policy, reset and publish.
struct Disk {
  int64_t allocatedBytes = 0;
  std::optional<int64_t> createdAt;
  std::optional<std::string> image;
  bool online = false;
  std::string policy;        // "keep" or "reset"
  std::string policySource;  // "client" or "default"
  std::optional<PublishView> publish;
  std::optional<int64_t> resetAt;
  std::vector<SetAsideView> setAside;
  std::optional<std::string> target;
};

struct PrepareAnswer {
  std::string target;
};
struct DiskAnswer {
  Disk disk;
};
// forget's answer: nothing but "ok".
struct EmptyAnswer {};
// disks' answer: every known client's disk by MAC (canonical), and under
// "unknown" the disk of a client without a record.
struct DisksAnswer {
  std::vector<std::pair<std::string, Disk>> disks;
  Disk unknown;
};

using Answer = std::variant<ErrorAnswer, PrepareAnswer, DiskAnswer, EmptyAnswer, DisksAnswer>;

Json ToJson(const Disk& disk);
// The answer's object with its "ok" member.
Json ToJson(const Answer& answer);

// `value` as compact JSON with sorted keys and ASCII-only text (see above);
// a byte of a text that is not UTF-8 is written as \ufffd.
std::string EncodeJson(const Json& value);
// EncodeJson(ToJson(answer)) and "\n".
std::string EncodeAnswer(const Answer& answer);

}  // namespace veltolayers
