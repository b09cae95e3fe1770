#include "common/layers/disks.h"

#include <algorithm>

#include "common/layers/json_value.h"
#include "common/web/json.h"

namespace layers {

namespace {

// Deeper answers than this are not the service's: its deepest is four.
constexpr int kMaxDepth = 32;

DisksAnswer unusable(std::string why) {
  DisksAnswer a;
  a.kind = "internal";
  a.error = "the layer service gave an unusable answer (" + why + ")";
  return a;
}

// The members of a disk object, written like panel's replies; false for a
// number no double holds.
bool membersOf(const JsonValue& disk, DiskMembers& out) {
  out.reserve(disk.keys.size());
  for (size_t i = 0; i < disk.keys.size(); ++i) {
    web::JsonWriter w;
    if (!WriteJson(w, disk.items[i])) return false;
    out.emplace_back(disk.keys[i], w.Take());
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
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::optional<JsonValue> v = ParseJson(line, kMaxDepth);
  if (!v) return unusable("not JSON");
  if (v->kind != JsonValue::Kind::kObject) return unusable("not a JSON object");
  const JsonValue* ok = v->Find("ok");
  if (ok == nullptr || ok->kind != JsonValue::Kind::kBool) return unusable("no boolean \"ok\"");
  DisksAnswer a;
  if (!ok->flag) {
    const JsonValue* kind = v->Find("kind");
    if (kind == nullptr || kind->kind != JsonValue::Kind::kString) {
      return unusable("a failure without a \"kind\"");
    }
    a.kind = kind->text;
    if (const JsonValue* error = v->Find("error");
        error != nullptr && error->kind == JsonValue::Kind::kString) {
      a.error = error->text;
    }
    return a;
  }
  const JsonValue* disks = v->Find("disks");
  if (disks == nullptr || disks->kind != JsonValue::Kind::kObject) {
    return unusable("no \"disks\" object");
  }
  const JsonValue* unknown = v->Find("unknown");
  if (unknown == nullptr || unknown->kind != JsonValue::Kind::kObject) {
    return unusable("no \"unknown\" object");
  }
  if (!membersOf(*unknown, a.unknown)) return unusable("a number out of range");
  // The reader keeps an object's keys in ascending byte order, so Find can search.
  a.disks.reserve(disks->keys.size());
  for (size_t i = 0; i < disks->keys.size(); ++i) {
    if (disks->items[i].kind != JsonValue::Kind::kObject)
      return unusable("a disk is not an object");
    DiskMembers members;
    if (!membersOf(disks->items[i], members)) return unusable("a number out of range");
    a.disks.emplace_back(disks->keys[i], std::move(members));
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
