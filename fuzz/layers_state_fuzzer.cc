// Feeds arbitrary bytes to velto-layers' readers of what lies on disk and
// what tgtd prints: a client's client.json, tgtadm's show of targets and of
// connections, and the names of set-aside layers. Properties checked beyond
// "no crash, no sanitizer report":
//   - a state the checks accept saves to a text that the checks accept again
//     and, unless it holds numbers that are not whole (or whole numbers past
//     64 bits, which are read as such), that loads to the same record: a save
//     never loses a client's disk;
//   - every target of a parsed show is filed under its own name;
//   - a set-aside name that matches is rebuilt by the naming rule.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "services/velto-layers/client_state.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/tgt_admin.h"

namespace {

// Boost.JSON reads a number that is not a 64-bit whole number to the
// nearest double only roughly, so its text may not read back to the same.
bool HoldsDouble(const boost::json::value& v) {
  if (v.is_double()) return true;
  if (v.is_array()) {
    for (const auto& e : v.as_array()) {
      if (HoldsDouble(e)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& kv : v.as_object()) {
      if (HoldsDouble(kv.value())) return true;
    }
  }
  return false;
}

void CheckState(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 64;
  boost::system::error_code ec;
  boost::json::value data = boost::json::parse(text, ec, {}, options);
  if (ec || layers::StateProblem(data) || !data.is_object()) return;
  layers::ClientRecord record = layers::RecordFromState(data.as_object());
  std::string saved = layers::EncodeState(record);
  boost::json::value again = boost::json::parse(saved, ec, {}, options);
  if (ec || layers::StateProblem(again) || !again.is_object()) __builtin_trap();
  if (HoldsDouble(data)) return;
  if (!(layers::RecordFromState(again.as_object()) == record)) __builtin_trap();
  if (layers::EncodeState(layers::RecordFromState(again.as_object())) != saved) __builtin_trap();
}

void CheckShow(std::string_view text) {
  for (const auto& [name, target] : layers::ParseTargets(text)) {
    if (name != target.name) __builtin_trap();
  }
  (void)layers::ParseSessions(text);
}

void CheckAside(std::string_view name) {
  auto parts = layers::MatchAside(name);
  if (!parts) return;
  if (parts->image.empty() || parts->stamp.size() != 15) __builtin_trap();
  // The name is one of the rule's: without a count, or with the digits after
  // the stamp as one.
  if (layers::AsideName(parts->stamp, 0, parts->image) == name) return;
  std::string_view rest = name.substr(std::string_view("aside-").size() + 15 + 1);
  size_t dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0) __builtin_trap();
  for (char c : rest.substr(0, dash)) {
    if (c < '0' || c > '9') __builtin_trap();
  }
  std::string rebuilt = "aside-";
  rebuilt.append(parts->stamp).append("-").append(rest.substr(0, dash)).append("-");
  rebuilt.append(parts->image).append(".qcow2");
  if (rebuilt != name) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    CheckState(text);
  } catch (const std::bad_alloc&) {
  }
  CheckShow(text);
  CheckAside(text);
  return 0;
}
