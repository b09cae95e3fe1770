// prepare, reset and forget over the table of clients and the serving side.
#include "services/velto-layers/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "services/velto-layers/client_state.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/image_check.h"
#include "services/velto-layers/layer_files.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;
using veltolayers::Answer;
using veltolayers::ErrorAnswer;

namespace {

constexpr const char* kFailed = "the layer service failed (see its log)";

// The socket's answer to an error: told as it is when it carries a
// refusal's code, else logged and answered in general terms.
ErrorAnswer refused(std::string_view op, const std::string& mac, const Error& e) {
  if (e.code() == kRefusedBadRequest) return ErrorAnswer{"bad-request", e.message()};
  if (auto r = RefusalOf(e)) return ErrorAnswer{r->kind, r->message};
  velto::Log("{} {}: {}", op, mac, e.message());
  return ErrorAnswer{"internal", kFailed};
}

bool isRefusal(const Error& e) {
  return e.code() == kRefusedBadRequest || RefusalOf(e).has_value();
}

}  // namespace

Operations::Operations(Clients& clients, Serving& serving, ImageChecker check,
                       registry::LayerPolicy defaultPolicy, std::function<std::time_t()> now)
    : clients_(clients),
      serving_(serving),
      check_(std::move(check)),
      defaultPolicy_(defaultPolicy),
      now_(now ? std::move(now) : [] { return std::time(nullptr); }) {}

bool Operations::hasLayerFile(const Client& c) const {
  auto dir = OpenClientDir(clients_.layersFd(), c.dir, false);
  return dir && HasLayerFile(dir->get());
}

Result<std::string> WithDaemon(Serving& serving, Client& c,
                               const std::function<Result<std::string>()>& action) {
  Served& s = serving.served(c);
  if (s.daemon != nullptr && !s.daemon->Alive()) {
    if (auto started = serving.RestartDaemon(*s.daemon); !started) return Fail(started.error());
  }
  auto done = action();
  if (done || isRefusal(done.error())) return done;
  if (s.daemon != nullptr && !s.daemon->Alive()) {
    if (auto started = serving.RestartDaemon(*s.daemon); !started) return Fail(started.error());
    return action();
  }
  velto::Log("{}", done.error().message());
  return Fail(Error::WithCode("the disk could not be served (see the layer service's log)",
                              kRefusedInternal));
}

Answer Operations::OpPrepare(const std::string& mac, const std::string& imageName) {
  auto image = check_(imageName);
  if (!image) return refused("prepare", mac, image.error());
  if (serving_.TargetName(image->name, Client(mac)).size() > registry::kMaxIQN) {
    return ErrorAnswer{"image", fmt::format("the target name of image '{}' would be longer than "
                                            "the 223 bytes iSCSI allows",
                                            image->name)};
  }
  auto c = clients_.Get(mac);
  ClientHold hold(*c);
  const std::time_t now = now_();
  auto found = clients_.FindTarget(*c);
  if (!found) return refused("prepare", mac, found.error());
  std::optional<TgtTarget> t = std::move(*found);
  ClientRecord& record = c->state.record;

  std::optional<std::string> reason;
  if (record.layer && record.layer->image != image->name) {
    reason = "image replaced by another image";
  } else if (record.layer && record.layer->identity != IdentityOf(*image)) {
    reason = "image changed";
  }
  const bool hasFile = hasLayerFile(*c);
  if (!reason && record.layer && hasFile) {
    if (auto problem = serving_.Unusable(*c)) reason = "the layer file is unusable: " + *problem;
  }
  velto::Status changed;
  if (reason) {
    changed = serving_.ReplaceLayer(*c, *image, now, t, reason);
  } else if (!record.layer || !hasFile) {
    if (record.layer) {
      velto::Log("the layer file of {} is missing: a new one is made", mac);
      record.layer.reset();
    }
    changed = serving_.ReplaceLayer(*c, *image, now, t);
    if (changed) velto::Log("new layer for {} over image {}", mac, image->name);
  } else if (serving_.PolicyOf(*c) == registry::LayerPolicy::kReset && serving_.Written(*c)) {
    changed = serving_.ReplaceLayer(*c, *image, now, t);
    if (changed) velto::Log("reset the layer of {} over image {}", mac, image->name);
  } else if (t && !t->sessions.empty()) {
    // The client is starting again: any session on its target is one it
    // left behind, and would read as "online" for ever.
    serving_.DropSessions(*c, t);
  }
  if (!changed) return refused("prepare", mac, changed.error());

  const Served& s = serving_.served(*c);
  if (!s.node.empty() && s.noFlush != (serving_.PolicyOf(*c) == registry::LayerPolicy::kReset)) {
    // Its policy changed while it was logged in: flushes must reach the
    // disk again (or need not any more).
    if (auto taken = serving_.TakeLUN(*c, t); !taken) return refused("prepare", mac, taken.error());
    serving_.Unexport(*c);
  }
  auto target = WithDaemon(serving_, *c, [&] { return serving_.Serve(*c, *image, t); });
  if (auto notSaved = clients_.Save(*c)) return ErrorAnswer{notSaved->kind, notSaved->message};
  if (!target) return refused("prepare", mac, target.error());
  return veltolayers::PrepareAnswer{std::move(*target)};
}

Answer Operations::OpReset(const std::string& mac) {
  auto c = clients_.Get(mac);
  ClientHold hold(*c);
  auto found = clients_.FindTarget(*c);
  if (!found) return refused("reset", mac, found.error());
  std::optional<TgtTarget> t = std::move(*found);
  if (IsOnline(t)) {
    return ErrorAnswer{"online",
                       "the client is logged in to its disk now; reset it when it is off"};
  }
  ClientRecord& record = c->state.record;
  if (!record.layer || !hasLayerFile(*c)) {
    return DiskAnswerOf(clients_, *c, false, defaultPolicy_, "reset");
  }
  const std::time_t now = now_();
  auto image = serving_.ImageOf(*c);
  if (!image) return refused("reset", mac, image.error());
  if (!*image) {
    // Its image is gone or changed: nothing could serve it again.
    if (auto taken = serving_.TakeLUN(*c, t); !taken) return refused("reset", mac, taken.error());
    serving_.Unexport(*c);
    if (auto dir = OpenClientDir(clients_.layersFd(), c->dir, false)) {
      ::unlinkat(dir->get(), std::string(kLayerFile).c_str(), 0);
    }
    record.layer.reset();
  } else {
    const bool wasServed = record.served;
    if (auto replaced = serving_.ReplaceLayer(*c, **image, now, t); !replaced) {
      return refused("reset", mac, replaced.error());
    }
    if (wasServed) {
      auto target = WithDaemon(serving_, *c, [&] { return serving_.Serve(*c, **image, t); });
      if (!target) return refused("reset", mac, target.error());
    }
  }
  if (auto notSaved = clients_.Save(*c)) return ErrorAnswer{notSaved->kind, notSaved->message};
  velto::Log("reset the layer of {} on request", mac);
  return DiskAnswerOf(clients_, *c, false, defaultPolicy_, "reset");
}

Answer Operations::OpForget(const std::string& mac) {
  auto c = clients_.Get(mac);
  ClientHold hold(*c);
  ClientRecord& record = c->state.record;
  struct stat st {};
  bool hasDir = ::fstatat(clients_.layersFd(), c->dir.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!hasDir && !record.layer) {
    if (auto deleted = serving_.DeleteTarget(*c); !deleted) {
      velto::Log("forget {}: {}", mac, deleted.error().message());
    }
    return veltolayers::EmptyAnswer{};
  }
  if (auto unserved = serving_.Unserve(*c); !unserved) {
    return refused("forget", mac, unserved.error());
  }
  if (record.layer) {
    auto put = serving_.PutAside(*c, "client deleted", now_());
    if (!put) return refused("forget", mac, put.error());
  }
  record.policy.reset();
  if (auto notSaved = clients_.Save(*c)) return ErrorAnswer{notSaved->kind, notSaved->message};
  velto::Log("forgot client {}", mac);
  return veltolayers::EmptyAnswer{};
}

}  // namespace layers
