// A client's served disk, from the layer's node in a storage daemon to the
// client's target: nodes, the FUSE export, the LUN and the target, made and
// taken away. The layer files themselves are in serving_layers.cc.
#include "services/velto-layers/serving.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "services/velto-layers/layer_files.h"

namespace layers {

namespace json = boost::json;
using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

std::string lunOf(const TgtTarget& t) {
  auto lun = t.luns.find(1);
  return lun != t.luns.end() ? lun->second.backingStore : std::string();
}

}  // namespace

std::optional<Refusal> RefusalOf(const Error& error) {
  switch (error.code()) {
    case kImageUnusable:
      return Refusal{"image", error.message()};
    case kRefusedInternal:
      return Refusal{"internal", error.message()};
    case kRefusedSpace:
      return Refusal{"space", error.message()};
    default:
      return std::nullopt;
  }
}

json::array IdentityOf(const ImageVersion& image) {
  return json::array{image.dev, image.ino, image.size, image.mtimeNs};
}

int64_t VirtualSize(const ImageVersion& image) {
  return (image.size + 511) / 512 * 512;
}

Serving::Serving(ServingOptions options, Clients& clients, StoragePool& pool, BaseNodes& bases,
                 TgtAdmin& tgt, ImageChecker check, TemplateMaker makeTemplate,
                 std::function<Status(Daemon&)> restart)
    : options_(std::move(options)),
      clients_(clients),
      pool_(pool),
      bases_(bases),
      tgt_(tgt),
      check_(std::move(check)),
      makeTemplate_(std::move(makeTemplate)),
      restart_(std::move(restart)) {}

Served& Serving::served(const Client& c) {
  std::lock_guard<std::mutex> hold(mu_);
  auto& entry = served_[c.mac];
  if (!entry) entry = std::make_unique<Served>();
  return *entry;
}

std::string Serving::LayerPath(const Client& c) const {
  return fmt::format("{}/{}/{}", options_.layersPath, c.dir, kLayerFile);
}

registry::LayerPolicy Serving::PolicyOf(const Client& c) const {
  std::optional<registry::LayerPolicy> own;
  if (const auto& p = c.state.record.policy) {
    if (auto parsed = registry::ParseClientPolicy(*p)) own = *parsed;
  }
  return registry::EffectivePolicy(own, options_.defaultPolicy);
}

std::string Serving::TargetName(std::string_view image, const Client& c) const {
  return registry::LayerTargetIQN(options_.authority, image, c.mac);
}

std::string Serving::InitiatorName(const Client& c) const {
  return registry::InitiatorIQN(options_.authority, c.mac);
}

Status Serving::restartDaemon(Daemon& d) {
  if (restart_) return restart_(d);
  auto started = pool_.StartOrRestart(d);
  if (!started) return Fail(Error::WithCode(started.error().message(), kRefusedInternal));
  return {};
}

// --- the layer in its storage daemon -----------------------------------------

Result<std::optional<ImageVersion>> Serving::ImageOf(const Client& c) {
  const auto& layer = c.state.record.layer;
  if (!layer) return std::optional<ImageVersion>();
  auto image = check_(layer->image);
  if (!image) {
    if (image.error().code() == kRefusedInternal) return Fail(image.error());
    return std::optional<ImageVersion>();
  }
  if (IdentityOf(*image) != layer->identity) return std::optional<ImageVersion>();
  return std::optional<ImageVersion>(std::move(*image));
}

Result<std::pair<std::string, std::string>> Serving::NewNode(Client& c, const ImageVersion& image) {
  if (auto problem = Unusable(c)) {
    return Fail(Error::WithCode(
        fmt::format("the layer of {} cannot be opened: {}", c.mac, *problem), kRefusedInternal));
  }
  Served& s = served(c);
  auto base = bases_.Acquire(*s.daemon, image);
  if (!base) return Fail(base.error());
  std::string node = fmt::format("layer{}", bases_.NextId());
  bool noFlush = PolicyOf(c) == registry::LayerPolicy::kReset;
  auto added = bases_.AddNode(*s.daemon, LayerOptions(node, base->node, LayerPath(c), noFlush));
  if (!added) {
    bases_.Release(base->key);
    return Fail(added.error());
  }
  s.noFlush = noFlush;
  return std::pair(std::move(node), std::move(base->key));
}

Status Serving::OpenNode(Client& c, const ImageVersion& image) {
  Served& s = served(c);
  if (s.daemon != nullptr && !s.node.empty() && s.nodeEpoch == s.daemon->epoch()) return {};
  if (!s.exportId.empty() && (s.daemon == nullptr || s.exportEpoch != s.daemon->epoch())) {
    // They went with the storage daemon.
    s.exportId.clear();
    s.mountPoint.clear();
    s.front.clear();
  }
  ForgetNode(c);
  if (s.exportId.empty()) {
    if (s.daemon != nullptr) pool_.GiveBack(*s.daemon);
    s.daemon = nullptr;
    auto taken = pool_.Take();
    if (!taken) return Fail(taken.error());
    s.daemon = *taken;
  }
  if (!s.daemon->Alive()) {
    if (auto started = restartDaemon(*s.daemon); !started) return started;
  }
  auto made = NewNode(c, image);
  if (!made) return Fail(made.error());
  s.node = std::move(made->first);
  s.base = std::move(made->second);
  s.nodeEpoch = s.daemon->epoch();
  return {};
}

Status Serving::ExportNode(Client& c, int64_t size) {
  Served& s = served(c);
  Daemon& d = *s.daemon;
  if (!s.exportId.empty() && s.exportEpoch == d.epoch()) return {};
  uint64_t n = bases_.NextId();
  std::string exportId = fmt::format("export{}", n);
  std::string front = s.noFlush ? fmt::format("front{}", n) : std::string();
  std::string mountPoint = MountPoint(d.exportsDir(), registry::HexHyphenMAC(c.mac), exportId);
  int fd = ::open(mountPoint.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("create " + mountPoint, errno));
  ::close(fd);
  if (!front.empty()) {
    if (auto added = d.Execute("blockdev-add", FrontOptions(front, s.node)); !added) {
      ::unlink(mountPoint.c_str());
      return Fail(added.error());
    }
  }
  if (auto added = d.Execute("block-export-add",
                             ExportOptions(exportId, front.empty() ? s.node : front, mountPoint));
      !added) {
    if (!front.empty()) bases_.DelNode(d, front);
    ::unlink(mountPoint.c_str());
    return Fail(added.error());
  }
  s.exportId = std::move(exportId);
  s.front = std::move(front);
  s.mountPoint = mountPoint;
  s.exportEpoch = d.epoch();
  s.lunDirect = true;  // no LUN has opened it yet
  struct stat st {};
  if (::stat(mountPoint.c_str(), &st) != 0 || st.st_size != size) {
    return Fail(fmt::format("the export {} does not show the layer", mountPoint));
  }
  return {};
}

bool Serving::CanSwap(const Client& c) {
  Served& s = served(c);
  if (s.daemon == nullptr) return false;
  uint64_t epoch = s.daemon->epoch();
  return !s.exportId.empty() && !s.front.empty() && s.exportEpoch == epoch && !s.node.empty() &&
         s.nodeEpoch == epoch && !s.publishNode && s.lunDirect;
}

// tgt's thread pool serves every LUN, whatever the policy: its reads and
// writes are synchronous, so the kernel lets one write at a time into a
// FUSE file, which the storage daemon needs (with several writes in flight
// through one export, as tgt's aio store sends them, it wrote some with
// another request's data). The pool also turns a client's flush into
// fdatasync.
Status Serving::AddLUN(Client& c, int tid) {
  Served& s = served(c);
  if (auto added = tgt_.AddLUN(tid, s.mountPoint, options_.bsoflags); !added) return added;
  c.state.target.lun = s.mountPoint;
  bool direct = false;
  std::string_view flags = options_.bsoflags;
  while (true) {
    size_t colon = flags.find(':');
    if (flags.substr(0, colon) == "direct") direct = true;
    if (colon == std::string_view::npos) break;
    flags.remove_prefix(colon + 1);
  }
  if (!direct) s.lunDirect = false;
  return {};
}

Status Serving::SwapLayer(Client& c, const ImageVersion& image) {
  Served& s = served(c);
  auto made = NewNode(c, image);
  if (!made) return Fail(made.error());
  auto& [node, key] = *made;
  json::object arguments;
  arguments["options"] = json::array{FrontOptions(s.front, node)};
  if (auto reopened = s.daemon->Execute("blockdev-reopen", arguments); !reopened) {
    bases_.DelNode(*s.daemon, node);
    bases_.Release(key);
    return Fail(reopened.error());
  }
  std::string oldNode = std::exchange(s.node, node);
  std::string oldBase = std::exchange(s.base, key);
  bases_.DelNode(*s.daemon, oldNode);
  bases_.Release(oldBase);
  return {};
}

void Serving::Unexport(Client& c) {
  Served& s = served(c);
  Daemon* d = s.daemon;
  if (!s.exportId.empty() && d != nullptr && s.exportEpoch == d->epoch()) {
    if (auto ended = bases_.EndExport(*d, s.exportId); !ended) {
      velto::Log("cannot end export {} of {}: {}", s.exportId, c.mac, ended.error().message());
    }
    if (!s.front.empty()) bases_.DelNode(*d, s.front);
  }
  if (!s.mountPoint.empty()) ::unlink(s.mountPoint.c_str());
  s.exportId.clear();
  s.mountPoint.clear();
  s.front.clear();
  if (s.publishNode && !s.node.empty() && *s.publishNode == s.node) {
    s.retired.push_back(RetiredNode{d, s.node, s.base, s.nodeEpoch});
    s.node.clear();
    s.base.clear();
  } else {
    ForgetNode(c);
  }
  if (d != nullptr) {  // nothing of the client's is left in it
    pool_.GiveBack(*d);
    s.daemon = nullptr;
  }
}

void Serving::ForgetNode(Client& c) {
  Served& s = served(c);
  if (!s.node.empty() && s.daemon != nullptr && s.nodeEpoch == s.daemon->epoch()) {
    bases_.DelNode(*s.daemon, s.node);
  }
  if (!s.base.empty()) bases_.Release(s.base);
  s.node.clear();
  s.base.clear();
}

// --- the target ----------------------------------------------------------------

void Serving::DropSessions(Client&, std::optional<TgtTarget>& t) {
  if (t && !t->sessions.empty()) {
    tgt_.DropSessions(*t);
    t->sessions.clear();
  }
}

Status Serving::TakeLUN(Client& c, std::optional<TgtTarget>& t) {
  if (!t) return {};
  DropSessions(c, t);
  if (t->luns.contains(1)) {
    if (auto deleted = DeleteLUN(c, *t); !deleted) return deleted;
    t->luns.erase(1);
  }
  return {};
}

Status Serving::DeleteLUN(Client& c, const TgtTarget& t) {
  if (auto deleted = tgt_.DeleteLUNEndingSessions(t.tid, t.name); !deleted) return deleted;
  c.state.target.lun.reset();
  return {};
}

Status Serving::DeleteTarget(Client& c) {
  if (auto tid = c.state.target.tid) {
    auto deleted = tgt_.DeleteTarget(*tid);
    if (!deleted && deleted.error().message().find("can't find") == std::string::npos) {
      return deleted;
    }
  }
  c.state.target = MadeTarget{};
  return {};
}

Result<std::string> Serving::Serve(Client& c, const ImageVersion& image) {
  auto t = clients_.FindTarget(c, false);
  if (!t) return Fail(t.error());
  return Serve(c, image, *t);
}

Result<std::string> Serving::Serve(Client& c, const ImageVersion& image,
                                   const std::optional<TgtTarget>& known) {
  std::string name = TargetName(image.name, c);
  std::string initiator = InitiatorName(c);
  if (auto opened = OpenNode(c, image); !opened) return Fail(opened.error());
  if (auto exported = ExportNode(c, VirtualSize(image)); !exported) {
    return Fail(exported.error());
  }
  Served& s = served(c);
  MadeTarget& made = c.state.target;
  auto done = [&]() -> Result<std::string> {
    c.state.record.served = true;
    s.lunPending = false;
    return name;
  };
  std::optional<TgtTarget> t = known;
  if (t && t->name == name && t->acls == std::vector<std::string>{initiator} &&
      lunOf(*t) == s.mountPoint) {
    return done();
  }
  if (t && t->name != name) {
    if (auto deleted = DeleteTarget(c); !deleted) return Fail(deleted.error());
    t.reset();
  }
  if (!t) {
    auto tid = tgt_.NewTarget(name);
    if (!tid) return Fail(tid.error());
    made = MadeTarget{*tid, name, std::nullopt, {}};
    auto fill = [&]() -> Status {
      if (auto bound = tgt_.Bind(*tid, initiator); !bound) return bound;
      made.acls = {initiator};
      // Its pings are set by the next reconcile, off the boot's way.
      s.pinged = false;
      if (auto added = AddLUN(c, *tid); !added) return added;
      if (!lunChecked_.load()) return CheckLUN(c, image);
      return {};
    };
    if (auto filled = fill(); !filled) {
      if (auto deleted = DeleteTarget(c); !deleted) {
        velto::Log("{}", deleted.error().message());
      }
      return Fail(filled.error());
    }
    return done();
  }
  for (const std::string& acl : t->acls) {
    if (acl == initiator) continue;
    if (auto unbound = tgt_.Unbind(t->tid, acl); !unbound) return Fail(unbound.error());
  }
  if (std::find(t->acls.begin(), t->acls.end(), initiator) == t->acls.end()) {
    if (auto bound = tgt_.Bind(t->tid, initiator); !bound) return Fail(bound.error());
  }
  made.acls = {initiator};
  if (lunOf(*t) != s.mountPoint) {
    if (t->luns.contains(1)) {
      if (auto deleted = DeleteLUN(c, *t); !deleted) return Fail(deleted.error());
    }
    if (auto added = AddLUN(c, t->tid); !added) return Fail(added.error());
  }
  return done();
}

Status Serving::CheckLUN(Client& c, const ImageVersion& image) {
  Served& s = served(c);
  auto picture = tgt_.Targets();
  if (!picture) return Fail(picture.error());
  auto found = (*picture)->find(c.state.target.name);
  if (found == (*picture)->end() || lunOf(found->second) != s.mountPoint) {
    return Fail(
        fmt::format("tgtd does not serve {} at LUN 1 of {}", s.mountPoint, c.state.target.name));
  }
  const std::string& size = found->second.luns.at(1).size;
  if ((size == "0 MB" || size.empty()) && image.size >= (1 << 20)) {
    return Fail(
        fmt::format("tgtd sees {} empty: it runs in another mount namespace", s.mountPoint));
  }
  lunChecked_.store(true);
  return {};
}

Status Serving::Unserve(Client& c) {
  if (auto deleted = DeleteTarget(c); !deleted) return deleted;
  Unexport(c);
  c.state.record.served = false;
  return {};
}

}  // namespace layers
