// Sharing the images' base nodes among layers, and a daemon's start with
// its layers open.
#include "services/velto-layers/base_nodes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "common/lib/log.h"

namespace layers {

namespace json = boost::json;
using velto::Fail;
using velto::Result;
using velto::Status;
using Clock = std::chrono::steady_clock;

namespace {

bool namesUring(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("uring") != std::string::npos;
}

// Whether the file at `image.path` is still the version that was opened.
bool sameVersion(const ImageVersion& image) {
  struct stat st {};
  if (::stat(image.path.c_str(), &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == image.dev &&
         static_cast<uint64_t>(st.st_ino) == image.ino && st.st_size == image.size &&
         static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec == image.mtimeNs;
}

}  // namespace

uint64_t BaseNodes::NextId() {
  std::lock_guard lock(mu_);
  return ++counter_;
}

json::object BaseNodes::WithAio(const json::object& options) const {
  return layers::WithAio(options, ioUring());
}

Result<json::value> BaseNodes::AddNode(Daemon& d, const json::object& options) {
  if (ioUring()) {
    auto added = d.Execute("blockdev-add", layers::WithAio(options, true));
    if (added || !namesUring(added.error().message())) return added;
    if (ioUring_.exchange(false)) {
      velto::Log("io_uring is not available ({}): using threads for file I/O",
                 added.error().message());
    }
  }
  return d.Execute("blockdev-add", options);
}

void BaseNodes::DelNode(Daemon& d, const std::string& node) {
  json::object args;
  args["node-name"] = node;
  if (auto r = d.Execute("blockdev-del", args); !r) {
    velto::Log("cannot close node {}: {}", node, r.error().message());
  }
}

Status BaseNodes::EndExport(Daemon& d, const std::string& exportId) {
  json::object args;
  args["id"] = exportId;
  if (auto r = d.Execute("block-export-del", args); !r) return velto::unexpected(r.error());
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (true) {
    auto listed = d.Execute("query-block-exports");
    if (!listed) return velto::unexpected(listed.error());
    bool there = false;
    if (listed->is_array()) {
      for (const auto& e : listed->get_array()) {
        const auto* id = e.is_object() ? e.get_object().if_contains("id") : nullptr;
        if (id != nullptr && id->is_string() && id->get_string() == exportId) there = true;
      }
    }
    if (!there) return {};
    if (Clock::now() > deadline) return Fail(fmt::format("export {} did not end", exportId));
    // The daemon says nothing when an export's last user lets go: ask again.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<SharedBase> BaseNodes::shareBase(std::string_view prefix) {
  for (auto& b : bases_) {
    if (b.key.starts_with(prefix) && b.users < kBaseShare) {
      b.users += 1;
      return SharedBase{b.key, b.node};
    }
  }
  return std::nullopt;
}

Result<SharedBase> BaseNodes::Acquire(Daemon& d, const ImageVersion& image) {
  uint64_t epoch = d.epoch();
  std::string prefix = fmt::format("{}:{}#", epoch, IdentityKey(image));
  std::string node;
  {
    std::lock_guard lock(mu_);
    if (auto found = shareBase(prefix)) return *found;
    node = fmt::format("base{}", ++counter_);
  }
  {
    auto fd = OpenImage(image);
    if (!fd) return velto::unexpected(fd.error());
    // The daemon holds its own descriptor once the node is open.
    auto added = AddNode(d, BaseOptions(node, DescriptorPath(self_, fd->get())));
    if (!added) return velto::unexpected(added.error());
  }
  std::optional<SharedBase> found;
  {
    std::lock_guard lock(mu_);
    found = shareBase(prefix);  // another layer opened one meanwhile
    if (!found) {
      int n = 0;
      auto taken = [&](const std::string& key) {
        return std::any_of(bases_.begin(), bases_.end(),
                           [&](const Base& b) { return b.key == key; });
      };
      while (taken(fmt::format("{}{}", prefix, n)))
        ++n;
      Base b;
      b.key = fmt::format("{}{}", prefix, n);
      b.node = node;
      b.users = 1;
      b.epoch = epoch;
      b.daemon = &d;
      bases_.push_back(b);
      return SharedBase{b.key, node};
    }
  }
  DelNode(d, node);
  return *found;
}

void BaseNodes::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(bases_.begin(), bases_.end(), [&](const Base& b) { return b.key == key; });
  if (it == bases_.end()) return;
  it->users -= 1;
  if (it->users > 0) return;
  it->idleSince = Clock::now();
  if (it->epoch == it->daemon->epoch()) return;
  bases_.erase(it);
}

void BaseNodes::Sweep(Clock::duration idle, Clock::time_point now) {
  std::vector<Base> gone;
  {
    std::lock_guard lock(mu_);
    auto keep = std::stable_partition(bases_.begin(), bases_.end(), [&](const Base& b) {
      return !(b.users == 0 && now - b.idleSince >= idle);
    });
    gone.assign(keep, bases_.end());
    bases_.erase(keep, bases_.end());
  }
  for (const auto& b : gone) {
    if (b.epoch == b.daemon->epoch()) DelNode(*b.daemon, b.node);
  }
}

std::vector<BaseNodes::View> BaseNodes::Bases() const {
  std::lock_guard lock(mu_);
  std::vector<View> out;
  for (const auto& b : bases_)
    out.push_back(View{b.key, b.node, b.users, b.epoch, b.daemon->index()});
  return out;
}

Batch BaseNodes::StartWith(Daemon& d, const std::vector<BatchLayer>& layers) {
  struct Planned {
    std::string node;
    const ImageVersion* image;
    int users = 0;
  };
  std::vector<Fd> imageFds;  // held until the daemon has opened its own
  std::map<std::string, Planned> bases;
  std::vector<std::string> baseOrder;
  std::map<std::string, int> perImage;
  std::vector<json::object> nodes, exports;
  std::vector<std::pair<OpenedLayer, std::string>> plan;  // with its batch base key

  for (size_t i = 0; i < layers.size(); ++i) {
    const BatchLayer& l = layers[i];
    std::string ikey = IdentityKey(l.image);
    int seen = perImage[ikey]++;
    std::string key = fmt::format("{}#{}", ikey, seen / kBaseShare);
    if (!bases.contains(key)) {
      auto fd = OpenImage(l.image);
      if (!fd) continue;  // changed: served again the usual way, which says so
      imageFds.push_back(std::move(*fd));
      std::string node = fmt::format("base{}", NextId());
      nodes.push_back(WithAio(BaseOptions(node, DescriptorPath(self_, imageFds.back().get()))));
      bases[key] = Planned{node, &l.image, 0};
      baseOrder.push_back(key);
    }
    Planned& base = bases[key];
    base.users += 1;
    uint64_t n = NextId();
    OpenedLayer e;
    e.entry = i;
    e.node = fmt::format("layer{}", n);
    e.exportId = fmt::format("export{}", n);
    e.noFlush = l.noFlush;
    if (l.noFlush) e.front = fmt::format("front{}", n);
    e.mountPoint = MountPoint(d.exportsDir(), l.hyphenMac, e.exportId);
    nodes.push_back(WithAio(LayerOptions(e.node, base.node, l.layerPath, l.noFlush)));
    if (l.noFlush) nodes.push_back(FrontOptions(e.front, e.node));
    exports.push_back(ExportOptions(e.exportId, l.noFlush ? e.front : e.node, e.mountPoint));
    plan.emplace_back(std::move(e), key);
  }
  Batch batch;
  if (plan.empty()) return batch;
  if (auto s = d.Start(nodes, exports); !s) {
    velto::Log(
        "storage daemon {} did not start with {} layers open ({}): they are opened one at a time",
        d.index(), plan.size(), s.error().message());
    return batch;
  }
  imageFds.clear();
  batch.epoch = d.epoch();
  std::map<std::string, bool> changed;
  for (const auto& key : baseOrder)
    changed[key] = !sameVersion(*bases[key].image);
  {
    std::lock_guard lock(mu_);
    for (const auto& key : baseOrder) {
      Base b;
      b.key = fmt::format("{}:{}", batch.epoch, key);
      b.node = bases[key].node;
      b.users = bases[key].users;
      b.epoch = batch.epoch;
      b.daemon = &d;
      bases_.push_back(b);
    }
  }
  for (auto& [e, key] : plan) {
    e.base = fmt::format("{}:{}", batch.epoch, key);
    if (changed[key]) {
      // Replaced while it was opened: the next boot sets the layer aside.
      dropOpened(d, e, layers[e.entry].hyphenMac);
      continue;
    }
    batch.opened.push_back(std::move(e));
  }
  velto::Log("storage daemon {} started with {} layers open", d.index(), batch.opened.size());
  return batch;
}

void BaseNodes::dropOpened(Daemon& d, const OpenedLayer& e, const std::string& hyphenMac) {
  auto ended = EndExport(d, e.exportId);
  if (ended) {
    if (!e.front.empty()) DelNode(d, e.front);
    DelNode(d, e.node);
  } else {
    std::string mac = hyphenMac;
    std::replace(mac.begin(), mac.end(), '-', ':');
    velto::Log("cannot close the layer of {}: {}", mac, ended.error().message());
  }
  ::unlink(e.mountPoint.c_str());
  Release(e.base);
}

}  // namespace layers
