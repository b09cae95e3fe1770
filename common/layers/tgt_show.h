// What `tgtadm --lld iscsi --mode target --op show` prints, read: each
// target's LUNs, ACLs and sessions with their connections and initiators;
// and `--mode conn --op show`. The one reader of tgtadm's texts: velto-layers
// reads tgtd through it, and velto-targets through velto-store.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace layers {

struct TgtLUN {
  std::string backingStore;  // "Backing store path" ("None" for the controller)
  std::string size;          // "8 MB": the "Size" text up to its comma
  bool operator==(const TgtLUN&) const = default;
};

struct TgtTarget {
  int tid = 0;
  std::string name;
  std::map<int, TgtLUN> luns;                // by LUN number
  std::vector<std::string> acls;             // in tgtd's order
  std::map<int, std::vector<int>> sessions;  // I_T nexus id -> connection ids
  std::map<int, std::string> initiators;     // I_T nexus id -> the initiator's name
  bool operator==(const TgtTarget&) const = default;
};

// Running targets by name.
using TgtPicture = std::map<std::string, TgtTarget>;

// What `tgtadm --lld iscsi --mode target --op show` printed, by target name:
// each target's LUNs (backing store, size), ACLs, and sessions with their
// connections and initiators. Lines it does not know are skipped; text
// before the first target is ignored.
TgtPicture ParseTargets(std::string_view text);

// What `tgtadm --lld iscsi --mode conn --op show --tid N` printed: session id
// -> connection ids.
std::map<int, std::vector<int>> ParseSessions(std::string_view text);

// Whether `target` has a session with a connection (an initiator is logged in).
bool HasConnection(const TgtTarget& target);

}  // namespace layers
