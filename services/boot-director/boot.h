// The boot director's decisions, as pure functions: which client a request
// path names, and what one boot request serves and records given what the
// registry said. No sockets, clock, files or database here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/lib/error.h"
#include "common/registry/store.h"
#include "services/boot-director/script.h"

namespace director {

// A request refused before anything is looked up or written.
struct Refusal {
  int status;        // 400 or 404
  std::string text;  // plain-text body
};

// The canonical MAC named by a per-client script request, or why it is
// refused. `rawPath` is the path as sent (still percent-encoded), `query` the
// text after '?'. Accepted: exactly "/boot/<mac>.ipxe" with any spelling
// isValidMAC takes and no query. Percent escapes, a query, other segments or
// a malformed MAC are refused.
std::optional<std::string> ParseClientScriptPath(std::string_view rawPath, std::string_view query,
                                                 Refusal* refusal);

// What the registry holds for one MAC.
struct ClientRow {
  std::string storedMAC;             // mac_address exactly as registered
  std::optional<std::string> image;  // assigned_image; nullopt when NULL
};

// The registry's answer: a row, no row (nullopt), or an error when it could not be read.
using Lookup = velto::Result<std::optional<ClientRow>>;

enum class BootOutcome {
  kBooted,        // registered, image served: status 'active'
  kImageMissing,  // registered, image file absent: status 'error'
  kImageRefused,  // registered, image that cannot be served (name, kind, trust): status 'error'
  kUnknown,       // not registered: kept in `discovered`
};

// One boot to write to the registry, or several of one machine merged into
// one while they waited (the recorder's doing).
struct BootRecord {
  BootOutcome outcome;
  std::string mac;      // stored spelling for clients rows; canonical for discovered
  std::string ip;       // the requesting address
  int64_t at = 0;       // whole Unix seconds
  int64_t firstAt = 0;  // the earliest boot merged in; 0: `at`
  int64_t boots = 1;    // boots merged in (a discovered machine's count grows by it)
};

// The answer to one per-client script request.
struct BootPlan {
  std::string script;
  std::optional<BootRecord> record;  // nothing is written when absent
  std::string problem;               // a log line when the registry's data cannot be used
};

// Decides a boot from the lookup. `checkImage` (the store's rule,
// registry::CheckImage) is asked only for a name that passes
// registry::CheckImageName. A lookup error gives the retry script, no record
// and a `problem`. A client whose image is not assigned, breaks the name
// rule or is refused by the store is told why in its script, recorded as
// 'error' and logged; one whose image is missing gets the missing-image
// script and 'error'. `targetIQN` maps an image name to its iSCSI name.
BootPlan PlanBoot(const ScriptParams& p, std::string_view canonicalMAC, const Lookup& lookup,
                  const std::function<registry::ImageCheck(std::string_view)>& checkImage,
                  const std::function<std::string(std::string_view)>& targetIQN,
                  std::string_view peerIP, int64_t now);

}  // namespace director
