// The reader of tgtadm's show texts.
#include "common/layers/tgt_show.h"

#include <charconv>
#include <optional>

#include "common/lib/utils.h"

namespace layers {

namespace {

// The number that is the whole of `s` (digits only), or nullopt.
std::optional<int> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The number after `prefix` when `line` is exactly "<prefix><digits>".
std::optional<int> numberAfter(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return number(line.substr(prefix.size()));
}

template <class F>
void forEachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

TgtPicture ParseTargets(std::string_view text) {
  TgtPicture targets;
  TgtTarget* cur = nullptr;
  std::string_view section;
  std::optional<int> lun, sid;
  forEachLine(text, [&](std::string_view line) {
    if (line.starts_with("Target ")) {
      std::string_view rest = line.substr(7);
      size_t colon = rest.find(": ");
      if (colon != std::string_view::npos) {
        if (auto tid = number(rest.substr(0, colon))) {
          std::string name(rest.substr(colon + 2));
          TgtTarget& t = targets[name];
          t = TgtTarget{};
          t.tid = *tid;
          t.name = std::move(name);
          cur = &t;
          section = {};
          lun.reset();
          sid.reset();
          return;
        }
      }
    }
    if (cur == nullptr) return;
    std::string_view stripped = velto::TrimBlanks(line);
    // A section heading is indented by four blanks; its lines by more.
    if (line.starts_with("    ") && !line.starts_with("     ")) {
      section = stripped;
      return;
    }
    if (section == "I_T nexus information:") {
      if (auto n = numberAfter(stripped, "I_T nexus: ")) {
        sid = n;
        cur->sessions[*n].clear();
        cur->initiators.erase(*n);
      } else if (sid && stripped.starts_with("Initiator: ")) {
        std::string_view name = stripped.substr(11);
        cur->initiators[*sid] = std::string(name.substr(0, name.find(" alias: ")));
      } else if (auto c = numberAfter(stripped, "Connection: "); c && sid) {
        cur->sessions[*sid].push_back(*c);
      }
    } else if (section == "LUN information:") {
      if (auto n = numberAfter(stripped, "LUN: ")) {
        lun = n;
        cur->luns[*n] = TgtLUN{};
      } else if (lun && stripped.starts_with("Backing store path: ")) {
        cur->luns[*lun].backingStore = std::string(stripped.substr(20));
      } else if (lun && stripped.starts_with("Size: ")) {
        std::string_view size = stripped.substr(6);
        cur->luns[*lun].size = std::string(size.substr(0, size.find(',')));
      }
    } else if (section == "ACL information:" && !stripped.empty()) {
      cur->acls.emplace_back(stripped);
    }
  });
  return targets;
}

std::map<int, std::vector<int>> ParseSessions(std::string_view text) {
  std::map<int, std::vector<int>> sessions;
  std::optional<int> sid;
  forEachLine(text, [&](std::string_view line) {
    std::string_view stripped = velto::TrimBlanks(line);
    if (auto n = numberAfter(stripped, "Session: ")) {
      sid = n;
      sessions[*n].clear();
    } else if (auto c = numberAfter(stripped, "Connection: "); c && sid) {
      sessions[*sid].push_back(*c);
    }
  });
  return sessions;
}

// --- TgtAdmin ----------------------------------------------------------------

bool HasConnection(const TgtTarget& target) {
  for (const auto& [sid, connections] : target.sessions) {
    if (!connections.empty()) return true;
  }
  return false;
}

}  // namespace layers
