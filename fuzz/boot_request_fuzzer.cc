// Request parts that reach the boot director and panel's token check from the
// network. Properties beyond "no crash, no sanitizer report":
//   - a per-client script path is accepted only as a canonical MAC (lower
//     case, ':' separators) that is safe to place in a script;
//   - a bearer header matches only when it ends with exactly the token;
//   - an image name the name rule accepts is safe in a script, a file name
//     and a target name (the path part is tried as an image name too).
// The input is split at its first NUL: path before it, header after it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/registry/naming.h"
#include "management/panel/auth.h"
#include "services/boot-director/boot.h"
#include "services/boot-director/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view path = in.substr(0, cut);
  std::string_view header = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);

  director::Refusal refusal{};
  if (auto mac = director::ParseClientScriptPath(path, {}, &refusal)) {
    if (!registry::isValidMAC(*mac) || registry::CanonicalMAC(*mac) != *mac) abort();
    if (!director::ScriptSafe(*mac)) abort();
  } else if (refusal.status != 400 && refusal.status != 404) {
    abort();
  }

  if (registry::CheckImageName(path)) {
    if (!director::ScriptSafe(path) || path.size() > registry::kMaxImageName) abort();
    if (path.find_first_of("/_:") != std::string_view::npos || path.front() == '.') abort();
  }

  constexpr std::string_view kToken = "s3cret-token";
  if (panel::BearerMatches(header, kToken) && !header.ends_with(kToken)) abort();
  if (panel::ConstantTimeEquals(header, kToken) != (header == kToken)) abort();
  return 0;
}
