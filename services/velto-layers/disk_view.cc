// The disk answer from a client's record and what the file system and tgtd
// have of it, and the operations info, policy and disks.
#include "services/velto-layers/disk_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/velto-layers/layer_files.h"

namespace layers {

namespace json = boost::json;
using veltolayers::Answer;
using veltolayers::Disk;
using veltolayers::ErrorAnswer;
using veltolayers::Json;

namespace {

constexpr std::string_view kFailed = "the layer service failed (see its log)";

// A value of the saved state as an answer writes it. The state's numbers
// are whole (the service writes no others); one that is not reads as null.
Json fromState(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return nullptr;
    case json::kind::bool_:
      return v.as_bool();
    case json::kind::int64:
      return v.as_int64();
    case json::kind::uint64:
      if (v.as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return static_cast<int64_t>(v.as_uint64());
      }
      return nullptr;
    case json::kind::double_:
      return nullptr;
    case json::kind::string:
      return std::string(v.as_string());
    case json::kind::array: {
      Json::Array a;
      for (const auto& item : v.as_array())
        a.push_back(fromState(item));
      return a;
    }
    case json::kind::object: {
      Json::Object o;
      for (const auto& kv : v.as_object())
        o.emplace_back(std::string(kv.key()), fromState(kv.value()));
      return o;
    }
  }
  return nullptr;
}

const json::string* textOf(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

std::optional<int64_t> wholeOf(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() &&
      v->as_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return std::nullopt;
}

veltolayers::SetAsideView asideView(const json::object& entry) {
  veltolayers::SetAsideView view;
  auto at = wholeOf(entry.if_contains("at"));
  const json::string* file = textOf(entry, "file");
  const json::string* image = textOf(entry, "image");
  const json::string* reason = textOf(entry, "reason");
  if (entry.size() == 4 && at && file && image && reason) {
    view.at = *at;
    view.file = std::string(*file);
    view.image = std::string(*image);
    view.reason = std::string(*reason);
  } else {
    view.verbatim = std::get<Json::Object>(fromState(entry).value);
  }
  return view;
}

velto::Result<veltolayers::PublishView> publishView(const json::object& p) {
  constexpr std::string_view kShown[] = {"name", "state", "progress", "started_at", "finished_at"};
  for (std::string_view key : kShown) {
    if (!p.contains(key)) return velto::Fail(fmt::format("the publish record has no \"{}\"", key));
  }
  const json::string* state = textOf(p, "state");
  bool failed = state != nullptr && *state == "failed";
  veltolayers::PublishView view;
  const json::string* name = textOf(p, "name");
  auto progress = wholeOf(p.if_contains("progress"));
  auto started = wholeOf(p.if_contains("started_at"));
  const json::value& finished = p.at("finished_at");
  auto finishedAt = wholeOf(&finished);
  const json::value* error = p.if_contains("error");
  bool ownForm = name && state && progress && started && (finished.is_null() || finishedAt) &&
                 (!failed || error == nullptr || error->is_string());
  if (ownForm) {
    view.name = std::string(*name);
    view.state = std::string(*state);
    view.progress = *progress;
    view.startedAt = *started;
    view.finishedAt = finishedAt;
    if (failed) view.error = error != nullptr ? std::string(error->as_string()) : std::string();
    return view;
  }
  Json::Object o;
  for (std::string_view key : kShown)
    o.emplace_back(std::string(key), fromState(p.at(key)));
  if (failed) o.emplace_back("error", error != nullptr ? fromState(*error) : Json(""));
  view.verbatim = std::move(o);
  return view;
}

ErrorAnswer failure(std::string_view op, const std::string& mac, const velto::Error& e) {
  velto::Log("{} {}: {}", op, mac, e.message());
  return ErrorAnswer{"internal", std::string(kFailed)};
}

}  // namespace

DiskFacts LookAtDisk(int layersFd, const std::string& dir, const ClientRecord& record) {
  DiskFacts facts;
  auto d = OpenClientDir(layersFd, dir, false);
  if (!d) return facts;
  struct stat st {};
  if (::fstatat(d->get(), std::string(kLayerFile).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    facts.layerBlocks = static_cast<int64_t>(st.st_blocks);
  }
  for (const auto& entry : record.setAside) {
    const json::string* file = textOf(entry, "file");
    if (file == nullptr) continue;
    std::string name(*file);
    if (::fstatat(d->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
      facts.present.insert(name);
  }
  return facts;
}

registry::LayerPolicy PolicyOf(const ClientRecord& record, registry::LayerPolicy defaultPolicy) {
  std::optional<registry::LayerPolicy> own;
  if (record.policy) {
    if (auto parsed = registry::ParseClientPolicy(*record.policy)) own = *parsed;
  }
  return registry::EffectivePolicy(own, defaultPolicy);
}

bool IsOnline(const std::optional<TgtTarget>& target) {
  if (!target) return false;
  for (const auto& [sid, connections] : target->sessions) {
    if (!connections.empty()) return true;
  }
  return false;
}

velto::Result<Disk> DiskOf(const ClientRecord& record, const DiskFacts& facts,
                           const TgtTarget* target, std::optional<bool> online,
                           registry::LayerPolicy defaultPolicy) {
  Disk d;
  if (record.layer && facts.layerBlocks) {
    d.allocatedBytes = *facts.layerBlocks * 512;
    d.createdAt = record.layer->createdAt;
    d.image = record.layer->image;
    d.resetAt = record.layer->resetAt;
  }
  std::optional<TgtTarget> t;
  if (target != nullptr) t = *target;
  d.online = online.value_or(IsOnline(t));
  d.policy = registry::PolicyName(PolicyOf(record, defaultPolicy));
  d.policySource = record.policy ? "client" : "default";
  for (const auto& entry : record.setAside) {
    const json::string* file = textOf(entry, "file");
    if (file != nullptr && facts.present.contains(std::string(*file))) {
      d.setAside.push_back(asideView(entry));
    }
  }
  if (record.publish && !record.publish->empty()) {
    auto view = publishView(*record.publish);
    if (!view) return velto::Fail(view.error());
    d.publish = std::move(*view);
  }
  if (t) d.target = t->name;
  return d;
}

std::optional<TgtTarget> PictureTarget(const MadeTarget& made, const TgtPicture* picture) {
  if (!made.tid || picture == nullptr) return std::nullopt;
  auto p = picture->find(made.name);
  if (p == picture->end() || p->second.tid != *made.tid) return std::nullopt;
  TgtTarget t;
  t.tid = *made.tid;
  t.name = made.name;
  t.acls = made.acls;
  if (made.lun) t.luns[1] = TgtLUN{*made.lun, ""};
  t.sessions = p->second.sessions;
  return t;
}

Answer DiskAnswerOf(Clients& clients, Client& c, std::optional<bool> online,
                    registry::LayerPolicy defaultPolicy, std::string_view op) {
  std::optional<TgtTarget> t;
  if (auto found = clients.FindTarget(c); found) {
    t = std::move(*found);
  } else {
    velto::Log("{}", found.error().message());
  }
  const ClientRecord& record = c.state.record;
  DiskFacts facts = LookAtDisk(clients.layersFd(), c.dir, record);
  auto disk = DiskOf(record, facts, t ? &*t : nullptr, online, defaultPolicy);
  if (!disk) return failure(op, c.mac, disk.error());
  return veltolayers::DiskAnswer{std::move(*disk)};
}

Answer OpInfo(Clients& clients, const std::string& mac, registry::LayerPolicy defaultPolicy) {
  auto c = clients.Get(mac, false);
  ClientHold hold(*c);
  return DiskAnswerOf(clients, *c, std::nullopt, defaultPolicy, "info");
}

Answer OpPolicy(Clients& clients, const std::string& mac, veltolayers::Policy policy,
                registry::LayerPolicy defaultPolicy) {
  auto own = registry::ParseClientPolicy(veltolayers::PolicyName(policy));
  if (!own) {
    return ErrorAnswer{"bad-request", "the policy must be 'keep', 'reset' or 'default'"};
  }
  auto c = clients.Get(mac);
  ClientHold hold(*c);
  ClientRecord& record = c->state.record;
  // "default": the client follows layer_policy again.
  record.policy.reset();
  if (*own) record.policy = std::string(registry::PolicyName(**own));
  if (auto refused = clients.Save(*c)) return ErrorAnswer{refused->kind, refused->message};
  velto::Log("policy of {}: {}", mac,
             record.policy ? *record.policy
                           : fmt::format("the default ({})", registry::PolicyName(defaultPolicy)));
  return DiskAnswerOf(clients, *c, std::nullopt, defaultPolicy, "policy");
}

Answer OpDisks(Clients& clients, registry::LayerPolicy defaultPolicy) {
  std::shared_ptr<const TgtPicture> picture;
  if (auto taken = clients.tgt().Targets(std::chrono::seconds(1)); taken) {
    picture = *taken;
  } else {
    velto::Log("disks: {}", taken.error().message());
  }
  veltolayers::DisksAnswer answer;
  for (const auto& c : clients.KnownClients()) {
    ClientState state;
    if (c->lock.try_look()) {
      state = c->state;
      c->lock.end_look();
    } else {
      state = c->Shown();  // a request holds it: as it was at its last release
    }
    auto t = PictureTarget(state.target, picture.get());
    DiskFacts facts = LookAtDisk(clients.layersFd(), c->dir, state.record);
    auto disk = DiskOf(state.record, facts, t ? &*t : nullptr, std::nullopt, defaultPolicy);
    if (!disk) return failure("disks", "(every client)", disk.error());
    answer.disks.emplace_back(c->mac, std::move(*disk));
  }
  auto unknown = DiskOf(ClientRecord{}, DiskFacts{}, nullptr, std::nullopt, defaultPolicy);
  if (!unknown) return failure("disks", "(every client)", unknown.error());
  answer.unknown = std::move(*unknown);
  return answer;
}

}  // namespace layers
