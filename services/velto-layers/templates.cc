// Empty layers over each image version, made once by qemu-img and kept in
// the layers directory's .templates.
#include "services/velto-layers/templates.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/lib/utils.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/fd.h"

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;

namespace {

constexpr auto kQemuImgTimeout = std::chrono::seconds(60);

// The templates directory, made first: root's own, never a link.
Result<Fd> openTemplatesDir(int layersFd) {
  std::string name(kTemplatesDir);
  if (::mkdirat(layersFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Error::FromErrno("mkdir " + name, errno));
  }
  Fd fd(::openat(layersFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(Error::FromErrno("open " + name, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(Error::FromErrno("stat " + name, errno));
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return Fail(Error(fmt::format("{}: not root's own directory", name), EPERM));
  }
  return fd;
}

}  // namespace

std::vector<std::string> TemplateArgv(const TemplateOptions& options, const ImageVersion& image,
                                      const std::string& path) {
  return {options.qemuImg,
          "create",
          "-q",
          "-f",
          "qcow2",
          "-u",
          "-b",
          image.path,
          "-F",
          "raw",
          "-o",
          fmt::format("cluster_size={},extended_l2=on,lazy_refcounts=on", options.clusterSize),
          path,
          std::to_string(image.size)};
}

void ClearTemplates(int layersFd) {
  std::string name(kTemplatesDir);
  Fd dir(::openat(layersFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(layersFd, name.c_str(), 0);
    return;
  }
  int listFd = ::dup(dir.get());
  DIR* list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(list)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(list);
  for (const std::string& n : names) {
    if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno == EISDIR) {
      ::unlinkat(dir.get(), n.c_str(), AT_REMOVEDIR);
    }
  }
  ::unlinkat(layersFd, name.c_str(), AT_REMOVEDIR);
}

Templates::Templates(Spawner& spawner, int layersFd, TemplateOptions options)
    : spawner_(spawner), layersFd_(layersFd), options_(std::move(options)) {}

TemplateMaker Templates::Maker() {
  return [this](const ImageVersion& image) { return Template(image); };
}

Result<LayerTemplate> Templates::Template(const ImageVersion& image) {
  const std::string key = IdentityKey(image);
  const std::string file = key + ".qcow2";
  auto dir = openTemplatesDir(layersFd_);
  if (!dir) return Fail(dir.error());
  {
    std::lock_guard<std::mutex> hold(mu_);
    auto found = made_.find(key);
    struct stat st {};
    if (found != made_.end() &&
        ::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return found->second;
    }
  }
  const std::string path = fmt::format("{}/{}/{}", options_.layersPath, kTemplatesDir, file);
  const std::string tmp =
      fmt::format("{}.{}.{}", file, ::getpid(), static_cast<long>(::syscall(SYS_gettid)));
  // qemu-img writes through this process's descriptor of the directory: no
  // name on the way is looked up again.
  const std::string tmpPath = fmt::format("{}/{}", DescriptorPath(::getpid(), dir->get()), tmp);
  auto ran = spawner_.Run(TemplateArgv(options_, image, tmpPath), kQemuImgTimeout);
  if (!ran) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return Fail(
        Error::WithCode("qemu-img could not be run: " + ran.error().message(), kRefusedInternal));
  }
  if (!ran->status.ok()) {
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    if (ran->err.find("No space left") != std::string::npos) {
      return Fail(Error::WithCode("the file system of the layers is full", kRefusedSpace));
    }
    velto::Log("qemu-img create over {}: {}", image.path, velto::TrimBlanks(ran->err));
    return Fail(Error::WithCode("an empty layer could not be made", kRefusedInternal));
  }
  if (::renameat(dir->get(), tmp.c_str(), dir->get(), file.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir->get(), tmp.c_str(), 0);
    return Fail(Error::FromErrno("rename " + tmp, err));
  }
  struct stat st {};
  if (::fstatat(dir->get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::FromErrno("stat " + path, errno));
  }
  LayerTemplate made{path, static_cast<int64_t>(st.st_size)};
  std::lock_guard<std::mutex> hold(mu_);
  // Templates of earlier versions of this image are of no more use.
  for (auto it = made_.begin(); it != made_.end();) {
    if (it->first != key && it->first.substr(0, it->first.find('@')) == image.name) {
      ::unlinkat(dir->get(), (it->first + ".qcow2").c_str(), 0);
      it = made_.erase(it);
    } else {
      ++it;
    }
  }
  made_[key] = made;
  return made;
}

}  // namespace layers
