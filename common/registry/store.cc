#include "common/registry/store.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "common/registry/naming.h"

namespace registry {
namespace {

constexpr std::string_view kSuffix = ".img";

struct Free {
  void operator()(char* p) const { std::free(p); }
};

ImageCheck missing(std::string reason) {
  return velto::unexpected(ImageRefusal{true, std::move(reason)});
}

ImageCheck refused(std::string reason) {
  return velto::unexpected(ImageRefusal{false, std::move(reason)});
}

ImageCheck unexaminable(int err) {
  return refused("the image cannot be examined: " + velto::SystemErrorText(err));
}

bool hasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

bool hasACL(const std::string& path) {
  return ::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
}

std::string_view typeName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Decides entries of one store for one owner; remembers what it learnt of
// the directories on the way, which entries of one store mostly share.
class Inspector {
 public:
  Inspector(velto::Result<Identity> owner, const StoreOptions& options)
      : owner_(std::move(owner)), options_(options) {}

  ImageCheck inspect(const std::string& entry) {
    struct stat lst {};
    if (::lstat(entry.c_str(), &lst) != 0) {
      if (errno == ENOENT) return missing("the image file does not exist");
      return unexaminable(errno);
    }
    const bool link = S_ISLNK(lst.st_mode);
    std::unique_ptr<char, Free> real(::realpath(entry.c_str(), nullptr));
    if (!real) {
      int err = errno;
      if (err == ENOENT) {
        return missing(link ? "it is a link to a file that does not exist"
                            : "the image file does not exist");
      }
      if (err == ELOOP) return refused("it is a link that leads round in a loop");
      return unexaminable(err);
    }
    struct stat st {};
    if (::stat(real.get(), &st) != 0) return unexaminable(errno);

    std::string_view is = link ? "it links to " : "it is ";
    if (S_ISBLK(st.st_mode)) {
      if (!options_.allowBlockDevices) {
        return refused(
            fmt::format("{}a block device, which is served only with allow_block_devices set", is));
      }
    } else if (!S_ISREG(st.st_mode)) {
      return refused(fmt::format("{}{}, not an image file", is, typeName(st.st_mode)));
    }
    std::string path = link ? std::string(real.get()) : entry;
    if (hasControlChar(path)) return refused("its path holds a control character");
    if (!owner_) return refused("the owner of the image store cannot be told");
    if (!ownerMayRead(real.get(), st)) {
      return refused(link ? "it links to a file the owner of the image store could not read"
                          : "the owner of the image store could not read it");
    }
    ImageFile f;
    f.path = std::move(path);
    f.dev = static_cast<uint64_t>(st.st_dev);
    f.ino = static_cast<uint64_t>(st.st_ino);
    f.blockDevice = S_ISBLK(st.st_mode);
    f.size = f.blockDevice ? 0 : static_cast<int64_t>(st.st_size);
    f.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return f;
  }

 private:
  // `real` is absolute and free of links: the owner must search every
  // directory on it and read the file itself.
  bool ownerMayRead(const std::string& real, const struct stat& st) {
    for (size_t slash = 0; slash != std::string::npos && slash < real.size();
         slash = real.find('/', slash + 1)) {
      if (!maySearch(slash == 0 ? std::string("/") : real.substr(0, slash))) return false;
    }
    return MayAccess(*owner_, st, Access::kRead, hasACL(real));
  }

  bool maySearch(const std::string& dir) {
    auto known = searchable_.find(dir);
    if (known != searchable_.end()) return known->second;
    struct stat st {};
    bool ok = ::stat(dir.c_str(), &st) == 0 && MayAccess(*owner_, st, Access::kSearch, hasACL(dir));
    searchable_.emplace(dir, ok);
    return ok;
  }

  velto::Result<Identity> owner_;
  StoreOptions options_;
  std::unordered_map<std::string, bool> searchable_;
};

ImageCheck checkNamed(Inspector& inspector, const std::string& imagesPath, std::string_view name) {
  if (auto ok = CheckImageName(name); !ok) return refused(ok.error().message());
  return inspector.inspect(imagesPath + "/" + std::string(name) + std::string(kSuffix));
}

}  // namespace

velto::Result<Identity> StoreOwner(const std::string& imagesPath) {
  struct stat st {};
  if (::stat(imagesPath.c_str(), &st) != 0) {
    return velto::Fail(velto::Error::FromErrno("stat " + imagesPath, errno));
  }
  Identity who;
  who.uid = st.st_uid;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int err = 0;
  while ((err = ::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 4);
  }
  if (err != 0 || found == nullptr) return who;
  int n = 32;
  who.groups.resize(static_cast<size_t>(n));
  while (::getgrouplist(pw.pw_name, pw.pw_gid, who.groups.data(), &n) < 0) {
    who.groups.resize(static_cast<size_t>(n) + 32);
    n = static_cast<int>(who.groups.size());
  }
  who.groups.resize(static_cast<size_t>(n));
  return who;
}

bool MayAccess(const Identity& who, const struct stat& st, Access access, bool hasACL) {
  if (who.uid == 0) return true;
  const mode_t bit = access == Access::kRead ? 4 : 1;
  if (st.st_uid == who.uid) return (st.st_mode & (bit << 6)) != 0;
  // With a list, the group bits are its mask and named entries may refuse
  // what the group or other bits grant.
  if (hasACL) return false;
  if (std::find(who.groups.begin(), who.groups.end(), st.st_gid) != who.groups.end()) {
    return (st.st_mode & (bit << 3)) != 0;
  }
  return (st.st_mode & bit) != 0;
}

ImageCheck CheckImage(const std::string& imagesPath, std::string_view name,
                      const StoreOptions& options) {
  // Nothing of the file system is looked at for a name that is refused.
  if (auto ok = CheckImageName(name); !ok) return refused(ok.error().message());
  Inspector inspector(StoreOwner(imagesPath), options);
  return checkNamed(inspector, imagesPath, name);
}

velto::Result<std::vector<StoreEntry>> ListStore(const std::string& imagesPath,
                                                 const StoreOptions& options) {
  struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, DirCloser> dir(::opendir(imagesPath.c_str()));
  if (!dir) return velto::Fail(velto::Error::FromErrno("open " + imagesPath, errno));
  std::vector<std::string> files;
  errno = 0;
  while (const struct dirent* e = ::readdir(dir.get())) {
    std::string_view file = e->d_name;
    if (file.ends_with(kSuffix)) files.emplace_back(file);
    errno = 0;
  }
  if (errno != 0) return velto::Fail(velto::Error::FromErrno("read " + imagesPath, errno));
  // By whole file name ("a.b.img" before "a.img"), as a listing of the directory shows them.
  std::sort(files.begin(), files.end());
  Inspector inspector(StoreOwner(imagesPath), options);
  std::vector<StoreEntry> out;
  out.reserve(files.size());
  for (auto& file : files) {
    file.resize(file.size() - kSuffix.size());
    ImageCheck check = checkNamed(inspector, imagesPath, file);
    out.push_back(StoreEntry{std::move(file), std::move(check)});
  }
  return out;
}

std::string EscapeField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace registry
