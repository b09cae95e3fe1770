// The table of clients: loading a client's directory the first time,
// rescuing an unreadable state, the directories that name clients, and each
// client's target kept in step with tgtd.
#include "services/velto-layers/clients.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/text.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;

namespace {

bool isLowerHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// "aa-bb-cc-dd-ee-ff" back to "aa:bb:cc:dd:ee:ff".
std::string colonMAC(std::string_view hyphens) {
  std::string mac(hyphens);
  std::replace(mac.begin(), mac.end(), '-', ':');
  return mac;
}

}  // namespace

Client::Client(std::string canonicalMAC)
    : mac(std::move(canonicalMAC)), dir(registry::HexHyphenMAC(mac)) {}

ClientState Client::Shown() const {
  std::lock_guard<std::mutex> hold(shown_mu_);
  return shown_;
}

void Client::Show() {
  std::lock_guard<std::mutex> hold(shown_mu_);
  shown_ = state;
}

bool IsClientDir(std::string_view name) {
  if (name.size() != 17) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i % 3 == 2 ? name[i] != '-' : !isLowerHex(name[i])) return false;
  }
  return true;
}

Refusal SpaceOr(std::string_view kind, const Error& error, std::string_view what) {
  int err = error.sysErrno();
  if (err == ENOSPC || err == EDQUOT) {
    return {"space", fmt::format("the file system of {} is full", what)};
  }
  // The system's own sentence, as the service has always quoted it.
  std::string reason = err != 0 ? StrError(err) : error.message();
  if (err != 0 && error.root().message().find(':') == std::string::npos) {
    reason = error.root().message();  // a reason of the service's own ("not root's own ...")
  }
  return {std::string(kind), fmt::format("{}: {}", what, reason)};
}

Clients::Clients(int layersFd, std::string authority, TgtAdmin& tgt)
    : layers_fd_(layersFd), authority_(std::move(authority)), tgt_(tgt) {}

std::shared_ptr<Client> Clients::Get(const std::string& mac, bool create) {
  std::lock_guard<std::mutex> hold(mu_);
  if (auto it = clients_.find(mac); it != clients_.end()) return it->second;
  return load(mac, create);
}

std::shared_ptr<Client> Clients::load(const std::string& mac, bool create) {
  auto c = std::make_shared<Client>(mac);
  if (!create) {
    struct stat st {};
    if (::fstatat(layers_fd_, c->dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) return c;
  }
  // Not in the table yet: no other thread sees `c` before it is loaded.
  LoadedState loaded = LoadState(layers_fd_, c->dir, c->mac);
  c->state.record = std::move(loaded.record);
  c->unreadable = std::move(loaded.unreadable);
  if (c->unreadable) Rescue(*c);
  c->Show();
  clients_.emplace(mac, c);
  return c;
}

std::vector<std::shared_ptr<Client>> Clients::KnownClients() {
  std::vector<std::string> macs;
  int own = ::openat(layers_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) {
    velto::Log("cannot list the layers: {}", StrError(errno));
    return {};
  }
  DIR* listing = ::fdopendir(own);
  if (listing == nullptr) {
    velto::Log("cannot list the layers: {}", StrError(errno));
    ::close(own);
    return {};
  }
  while (dirent* entry = ::readdir(listing)) {
    if (!IsClientDir(entry->d_name)) continue;
    struct stat st {};
    if (::fstatat(layers_fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    if (S_ISDIR(st.st_mode)) macs.push_back(colonMAC(entry->d_name));
  }
  ::closedir(listing);
  std::sort(macs.begin(), macs.end());
  std::vector<std::shared_ptr<Client>> known;
  known.reserve(macs.size());
  for (const auto& mac : macs)
    known.push_back(Get(mac));
  return known;
}

void Clients::Rescue(Client& c) {
  std::string reason = c.unreadable.value_or("");
  std::time_t now = std::time(nullptr);
  std::string stamp = AsideStamp(now);
  auto dir = OpenClientDir(layers_fd_, c.dir, false);
  if (!dir) {
    velto::Log("WARNING: the state of {} cannot be read ({}), nor its directory opened ({})", c.mac,
               reason, dir.error().message());
    return;
  }
  int dfd = dir->get();
  std::optional<std::string> kept = fmt::format("{}.unreadable-{}", kStateFile, stamp);
  if (!RenameNoReplace(dfd, std::string(kStateFile), dfd, *kept)) kept.reset();

  ClientRecord& record = c.state.record;
  record.setAside.clear();
  if (auto files = ListAsideFiles(dfd)) {
    for (const AsideFile& f : *files) {
      record.setAside.push_back(
          AsideEntry(f.at, f.file, f.image, "listed again: the client's state was lost"));
    }
  }
  std::optional<std::string> aside;
  if (HasLayerFile(dfd)) {
    LayerRecord layer;
    layer.image = BackingImage(dfd).value_or("unknown");
    record.layer = std::move(layer);
    auto put = PutAside(c, dfd, "its state could not be read", now);
    if (put) {
      aside = *put;
    } else {
      velto::Log("WARNING: cannot set aside the layer of {}: {}", c.mac,
                 SpaceOr("internal", put.error(), "the layers").message);
    }
  }
  velto::Log("WARNING: the state of {} cannot be read: {}. {}{}", c.mac, reason,
             aside ? "Its layer is kept, set aside as " + *aside : std::string("It had no layer"),
             kept ? "; the unreadable state is kept as " + *kept : std::string());
  c.unreadable.reset();
  if (auto refused = Save(c)) velto::Log("{}", refused->message);
}

Result<std::optional<std::string>> Clients::PutAside(Client& c, int dirFd, std::string_view reason,
                                                     std::time_t when) {
  ClientRecord& record = c.state.record;
  std::string image = record.layer ? record.layer->image : std::string();
  auto name = SetLayerAside(dirFd, image, when);
  if (!name) return name;
  record.layer.reset();
  if (!*name) return name;
  record.setAside.insert(record.setAside.begin(),
                         AsideEntry(static_cast<int64_t>(when), **name, image, reason));
  velto::Log("set aside the layer of {} over image {} as {}: {}", c.mac,
             veltolayers::Printable(image), **name, reason);
  return name;
}

std::optional<Refusal> Clients::Save(Client& c) {
  auto saved = SaveState(layers_fd_, c.dir, c.state.record, c.saved);
  if (!saved) return SpaceOr("internal", saved.error(), "the layer directory");
  return std::nullopt;
}

Result<std::optional<TgtTarget>> Clients::FindTarget(Client& c, bool sessions) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const MadeTarget& made = c.state.target;
    if (!made.tid) return std::optional<TgtTarget>();
    TgtTarget t;
    t.tid = *made.tid;
    t.name = made.name;
    t.acls = made.acls;
    if (made.lun) t.luns[1] = TgtLUN{*made.lun, ""};
    if (!sessions) return std::optional<TgtTarget>(std::move(t));
    auto now = tgt_.Sessions(t.tid);
    if (!now) {
      if (now.error().message().find("can't find") == std::string::npos || attempt == 2) {
        return Fail(now.error());
      }
      // tgtd lost it (it was restarted, or someone removed it).
      if (auto synced = SyncTargets(); !synced) return Fail(synced.error());
      continue;
    }
    t.sessions = std::move(*now);
    return std::optional<TgtTarget>(std::move(t));
  }
  return std::optional<TgtTarget>();
}

std::map<std::string, TgtTarget> Clients::Ours(const TgtPicture& picture) const {
  std::map<std::string, TgtTarget> ours;
  for (const auto& [name, t] : picture) {
    if (auto mac = registry::ClientOfLayerTarget(authority_, name)) ours[*mac] = t;
  }
  return ours;
}

Result<std::map<std::string, TgtTarget>> Clients::SyncTargets() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const auto& [mac, c] : clients_)
      clients.push_back(c);
  }
  // A request that held a client's lock while tgtd was asked, or took it
  // since, has released it by the time it is free again.
  std::unordered_map<std::string, uint64_t> released;
  for (const auto& c : clients)
    released[c->mac] = c->lock.released();
  auto picture = tgt_.Targets();
  if (!picture) return Fail(picture.error());
  std::map<std::string, TgtTarget> found = Ours(**picture);
  for (const auto& [mac, t] : found) {
    if (!released.contains(mac)) clients.push_back(Get(mac));
  }
  for (const auto& c : clients) {
    if (!c->lock.try_lock()) continue;
    auto seen = released.find(c->mac);
    if (c->lock.released() == (seen != released.end() ? seen->second : 0)) {
      MadeTarget& made = c->state.target;
      if (auto t = found.find(c->mac); t == found.end()) {
        made = MadeTarget{};
      } else {
        made.tid = t->second.tid;
        made.name = t->second.name;
        made.acls = t->second.acls;
        auto lun = t->second.luns.find(1);
        made.lun =
            lun != t->second.luns.end() ? std::optional(lun->second.backingStore) : std::nullopt;
      }
    }
    c->Show();
    c->lock.unlock();
  }
  return found;
}

}  // namespace layers
