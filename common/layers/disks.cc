#include "common/layers/disks.h"

#include <algorithm>

#include "common/layers/answer_json.h"
#include "common/web/json.h"

namespace layers {

namespace {

// Deeper answers than this are not the service's: its deepest is four.
constexpr std::size_t kMaxDepth = 32;

namespace json = boost::json;

DisksAnswer unusable(std::string_view why) {
  DisksAnswer a;
  a.kind = "internal";
  a.error = UnusableAnswer(why);
  return a;
}

// The members of a disk object, written like panel's replies; false for a
// number no double holds.
bool membersOf(const json::object& disk, DiskMembers& out) {
  out.reserve(disk.size());
  for (const json::key_value_pair* m : SortedMembers(disk)) {
    web::JsonWriter w;
    if (!WriteJSON(w, m->value())) return false;
    out.emplace_back(std::string_view(m->key()), w.Take());
  }
  return true;
}

}  // namespace

std::string DisksRequest() {
  return "{\"op\":\"disks\"}\n";
}

const DiskMembers* DisksAnswer::Find(std::string_view mac) const {
  auto at = std::lower_bound(disks.begin(), disks.end(), mac,
                             [](const auto& d, std::string_view m) { return d.first < m; });
  return at != disks.end() && at->first == mac ? &at->second : nullptr;
}

DisksAnswer ParseDisksAnswer(std::string_view line) {
  auto envelope = ReadEnvelope(line, kMaxDepth);
  if (!envelope) return unusable(envelope.error());
  DisksAnswer a;
  if (!envelope->ok) {
    a.kind = std::move(envelope->kind);
    a.error = std::move(envelope->error);
    return a;
  }
  const json::object* top = &envelope->top;
  const json::value* disks = top->if_contains("disks");
  if (disks == nullptr || !disks->is_object()) return unusable("no \"disks\" object");
  const json::value* unknown = top->if_contains("unknown");
  if (unknown == nullptr || !unknown->is_object()) return unusable("no \"unknown\" object");
  if (!membersOf(unknown->get_object(), a.unknown)) return unusable("a number out of range");
  // Kept in ascending byte order of the MACs, so Find can search.
  a.disks.reserve(disks->get_object().size());
  for (const json::key_value_pair* d : SortedMembers(disks->get_object())) {
    if (!d->value().is_object()) return unusable("a disk is not an object");
    DiskMembers members;
    if (!membersOf(d->value().get_object(), members)) return unusable("a number out of range");
    a.disks.emplace_back(std::string_view(d->key()), std::move(members));
  }
  a.ok = true;
  return a;
}

velto::Result<DisksAnswer> CallDisks(const Client& client, Client::Clock::time_point deadline) {
  auto line = client.Exchange(DisksRequest(), deadline, kMaxDisksAnswer);
  if (!line) return velto::Fail(line.error());
  return ParseDisksAnswer(*line);
}

}  // namespace layers
