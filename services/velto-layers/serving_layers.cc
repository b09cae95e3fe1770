// A client's layer file: a new empty one staged beside it and put in its
// place (the old one set aside or thrown away, or swapped under the live
// export for a reset), and what tells whether a layer may be opened and
// whether it was written to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/velto-layers/client_state.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/serving.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

constexpr const char* kStagedLayer = "layer.qcow2.new";

// A file system's error said to a socket client ("space" when it is full).
Error refusal(const Error& error, std::string_view what) {
  Refusal r = SpaceOr("internal", error, what);
  return Error::WithCode(r.message, r.kind == "space" ? kRefusedSpace : kRefusedInternal);
}

}  // namespace

Result<std::pair<std::string, int64_t>> Serving::StageLayer(Client&, const ImageVersion& image,
                                                            int dirFd) {
  auto made = makeTemplate_(image);
  if (!made) return Fail(made.error());
  Fd source(::open(made->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source) {
    return Fail(refusal(Error::FromErrno("open " + made->path, errno), "the layers"));
  }
  if (auto copied = CopyIntoNewFile(source.get(), dirFd, kStagedLayer); !copied) {
    ::unlinkat(dirFd, kStagedLayer, 0);
    return Fail(refusal(copied.error(), "the layers"));
  }
  return std::pair(std::string(kStagedLayer), made->size);
}

std::optional<std::string> Serving::Unusable(const Client& c) const {
  auto dir = OpenClientDir(clients_.layersFd(), c.dir, false);
  if (!dir) {
    return fmt::format("its directory cannot be opened ({})", StrError(dir.error().sysErrno()));
  }
  return LayerProblem(dir->get());
}

bool Serving::Written(const Client& c) const {
  const auto& layer = c.state.record.layer;
  struct stat st {};
  std::string path = fmt::format("{}/{}", c.dir, kLayerFile);
  if (::fstatat(clients_.layersFd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  return !layer || st.st_size != layer->freshSize;
}

Result<std::optional<std::string>> Serving::PutAside(Client& c, std::string_view reason,
                                                     std::time_t when) {
  auto dir = OpenClientDir(clients_.layersFd(), c.dir, false);
  if (!dir) {
    if (dir.error().sysErrno() == ENOENT) {
      c.state.record.layer.reset();
      return std::optional<std::string>();
    }
    return Fail(refusal(dir.error(), "the layers"));
  }
  auto put = clients_.PutAside(c, dir->get(), reason, when);
  if (!put) return Fail(refusal(put.error(), "the layers"));
  return put;
}

Status Serving::ReplaceLayer(Client& c, const ImageVersion& image, std::time_t when,
                             std::optional<TgtTarget>& t, std::optional<std::string> reason) {
  auto dir = OpenClientDir(clients_.layersFd(), c.dir, true);
  if (!dir) return Fail(refusal(dir.error(), "the layers"));
  int dfd = dir->get();
  auto staged = StageLayer(c, image, dfd);
  if (!staged) return Fail(staged.error());
  auto& record = c.state.record;
  bool swap = !reason && record.layer && CanSwap(c);
  auto putInPlace = [&]() -> Status {
    DropSessions(c, t);
    if (!swap) {
      if (auto taken = TakeLUN(c, t); !taken) return taken;
      Unexport(c);
    }
    if (reason && record.layer) {
      auto put = clients_.PutAside(c, dfd, *reason, when);
      if (!put) return Fail(refusal(put.error(), "the layers"));
    }
    if (::renameat(dfd, staged->first.c_str(), dfd, std::string(kLayerFile).c_str()) != 0) {
      return Fail(refusal(Error::FromErrno("rename " + staged->first, errno), "the layers"));
    }
    return {};
  };
  if (auto placed = putInPlace(); !placed) {
    ::unlinkat(dfd, staged->first.c_str(), 0);
    return placed;
  }
  if (swap) {
    if (auto swapped = SwapLayer(c, image); !swapped) {
      // Served again the long way by the caller.
      velto::Log("reset of {} in place failed ({}): its export is made again", c.mac,
                 swapped.error().message());
      if (auto taken = TakeLUN(c, t); !taken) return taken;
      Unexport(c);
    }
  }
  if (record.layer && !reason) {
    record.layer->identity = IdentityOf(image);
    record.layer->resetAt = static_cast<int64_t>(when);
    record.layer->freshSize = staged->second;
  } else {
    LayerRecord layer;
    layer.image = image.name;
    layer.identity = IdentityOf(image);
    layer.createdAt = static_cast<int64_t>(when);
    layer.freshSize = staged->second;
    record.layer = std::move(layer);
  }
  return {};
}

}  // namespace layers
