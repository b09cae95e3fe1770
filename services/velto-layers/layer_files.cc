// Directory-descriptor file handling, durable saves, qcow2 header checks and
// set-aside names for the layer service.
#include "services/velto-layers/layer_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace layers {

using velto::Error;
using velto::Fail;
using velto::Result;
using velto::Status;

namespace {

constexpr unsigned char kQcow2Magic[4] = {'Q', 'F', 'I', 0xfb};
// dirty, corrupt, compression type, extended L2
constexpr uint64_t kQcow2KnownIncompatible = 0b11011;
constexpr uint64_t kQcow2ExternalData = 1 << 2;

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint64_t be64(const unsigned char* p) {
  return (uint64_t{be32(p)} << 32) | be32(p + 4);
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isAlnum(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

ssize_t preadAll(int fd, unsigned char* buf, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string mode4(mode_t mode) {
  return fmt::format("{:04o}", mode & 07777);
}

// The path made absolute and its "." and ".." resolved by text alone.
std::string absPath(const std::string& path) {
  std::string whole = path;
  if (whole.empty() || whole[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) whole = std::string(cwd) + "/" + path;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts)
    out += "/" + p;
  return out.empty() ? "/" : out;
}

std::vector<std::string> splitPath(const std::string& whole) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    if (end > start) parts.push_back(whole.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string StrError(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

Result<Fd> OpenDir(const std::string& path, int dirFd, bool follow) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  Fd fd(::openat(dirFd, path.c_str(), flags));
  if (!fd) return Fail(Error::FromErrno("open " + path, errno));
  return fd;
}

Status FsyncDir(int dirFd) {
  if (::fsync(dirFd) < 0) return Fail(Error::FromErrno("fsync of a directory", errno));
  return {};
}

Status WriteDurably(int dirFd, const std::string& name, std::string_view data) {
  std::string tmp = name + ".tmp";
  if (::unlinkat(dirFd, tmp.c_str(), 0) < 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("unlink " + tmp, errno));
  }
  Fd fd(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::FromErrno("create " + tmp, errno));
  auto fail = [&](const std::string& what) {
    int err = errno;
    fd.reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(Error::FromErrno(what + " " + tmp, err));
  };
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) < 0) return fail("fsync");
  fd.reset();
  if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) < 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return Fail(Error::FromErrno("rename " + tmp, err));
  }
  return FsyncDir(dirFd);
}

Status RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return Fail(Error::FromErrno("rename to " + to, errno));
  // A file system without the flag: a hard link is as exclusive.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) < 0) {
    return Fail(Error::FromErrno("link to " + to, errno));
  }
  if (::unlinkat(fromDir, from.c_str(), 0) < 0)
    return Fail(Error::FromErrno("unlink " + from, errno));
  return {};
}

std::optional<std::string> LayerProblem(int dirFd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
    return fmt::format("it cannot be read ({})", StrError(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::string("it is not a regular file") + (S_ISLNK(st.st_mode) ? " (a link)" : "");
  }
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fmt::format("it cannot be read ({})", StrError(errno));
  struct stat st2 {};
  if (::fstat(fd.get(), &st2) < 0) return fmt::format("it cannot be read ({})", StrError(errno));
  if (st2.st_dev != st.st_dev || st2.st_ino != st.st_ino || !S_ISREG(st2.st_mode)) {
    return "it changed while it was checked";
  }
  unsigned char head[112];
  ssize_t got = preadAll(fd.get(), head, sizeof head, 0);
  if (got < 0) return fmt::format("it cannot be read ({})", StrError(errno));
  long long size = st2.st_size;
  if (got < 72) return fmt::format("it holds only {} bytes", size);
  if (std::memcmp(head, kQcow2Magic, 4) != 0) return "it is not a qcow2 file";
  uint32_t version = be32(head + 4);
  uint32_t clusterBits = be32(head + 20);
  uint32_t crypt = be32(head + 32);
  if (version != 2 && version != 3) return fmt::format("it is a qcow2 file of version {}", version);
  if (clusterBits < 9 || clusterBits > 21) return "its cluster size is not valid";
  if (size < (1LL << clusterBits)) {
    return fmt::format("it holds only {} bytes, less than a cluster", size);
  }
  if (crypt != 0) return "it is encrypted";
  if (version == 3) {
    if (got < 104) return "its header is cut short";
    uint64_t incompatible = be64(head + 72);
    if (incompatible & kQcow2ExternalData) return "it names an external data file";
    if (incompatible & ~kQcow2KnownIncompatible) {
      return "it needs features this service does not know";
    }
  }
  return std::nullopt;
}

std::optional<std::string> BackingImage(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  unsigned char head[20];
  if (preadAll(fd.get(), head, sizeof head, 0) < 20 || std::memcmp(head, kQcow2Magic, 4) != 0) {
    return std::nullopt;
  }
  uint64_t offset = be64(head + 8);
  uint32_t size = be32(head + 16);
  if (size == 0 || size > 1023 || offset > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  unsigned char buf[1023];
  ssize_t got = preadAll(fd.get(), buf, size, static_cast<off_t>(offset));
  if (got < 0) return std::nullopt;
  std::string_view backing(reinterpret_cast<const char*>(buf), static_cast<size_t>(got));
  size_t slash = backing.rfind('/');
  std::string_view base = slash == std::string_view::npos ? backing : backing.substr(slash + 1);
  if (base.ends_with(".img")) base.remove_suffix(4);
  // An image name: a letter or digit, then up to 127 of letters, digits, . _ -
  if (base.empty() || base.size() > 128 || !isAlnum(base[0])) return std::nullopt;
  for (char c : base) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return std::nullopt;
  }
  return std::string(base);
}

std::string AsideStamp(std::time_t when) {
  std::tm tm{};
  ::localtime_r(&when, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return std::string(buf, n);
}

std::string AsideName(std::string_view stamp, int n, std::string_view image) {
  if (n > 0) return fmt::format("aside-{}-{}-{}.qcow2", stamp, n, image);
  return fmt::format("aside-{}-{}.qcow2", stamp, image);
}

std::optional<AsideParts> MatchAside(std::string_view name) {
  constexpr std::string_view kPrefix = "aside-", kSuffix = ".qcow2";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  // <8 digits>T<6 digits>
  if (rest.size() < 15 || rest[8] != 'T') return std::nullopt;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !isDigit(rest[i])) return std::nullopt;
  }
  AsideParts parts;
  parts.stamp = std::string(rest.substr(0, 15));
  rest.remove_prefix(15);
  if (!rest.starts_with('-')) return std::nullopt;
  auto image = [&](std::string_view s) -> std::optional<std::string_view> {
    if (s.size() <= kSuffix.size() || !s.ends_with(kSuffix)) return std::nullopt;
    s.remove_suffix(kSuffix.size());
    if (s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    return s;
  };
  // "-<n>-<image>" first: a number after the stamp counts as the number.
  size_t digits = 1;
  while (digits < rest.size() && isDigit(rest[digits]))
    ++digits;
  if (digits > 1 && digits < rest.size() && rest[digits] == '-') {
    if (auto img = image(rest.substr(digits + 1))) {
      parts.image = std::string(*img);
      return parts;
    }
  }
  if (auto img = image(rest.substr(1))) {
    parts.image = std::string(*img);
    return parts;
  }
  return std::nullopt;
}

Result<std::optional<std::string>> SetLayerAside(int dirFd, std::string_view image,
                                                 std::time_t when) {
  std::string stamp = AsideStamp(when);
  for (int n = 0; n < 1000; ++n) {
    std::string name = AsideName(stamp, n, image);
    auto moved = RenameNoReplace(dirFd, std::string(kLayerFile), dirFd, name);
    if (moved) {
      if (auto synced = FsyncDir(dirFd); !synced) return velto::unexpected(synced.error());
      return std::optional<std::string>(std::move(name));
    }
    if (moved.error().sysErrno() == EEXIST) continue;
    if (moved.error().sysErrno() == ENOENT) return std::optional<std::string>();
    return velto::unexpected(moved.error());
  }
  return Fail("no free name to set a layer aside");
}

Result<std::vector<AsideFile>> ListAsideFiles(int dirFd) {
  // A directory stream of its own: reading moves its offset.
  int own = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return Fail(Error::FromErrno("open a client directory", errno));
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int err = errno;
    ::close(own);
    return Fail(Error::FromErrno("read a client directory", err));
  }
  std::vector<AsideFile> found;
  while (dirent* entry = ::readdir(dir)) {
    auto parts = MatchAside(entry->d_name);
    if (!parts) continue;
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
    found.push_back({static_cast<int64_t>(st.st_mtim.tv_sec), entry->d_name, parts->image});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const AsideFile& a, const AsideFile& b) {
    return a.at != b.at ? a.at > b.at : a.file > b.file;
  });
  return found;
}

Status CopyIntoNewFile(int sourceFd, int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) < 0 && errno != ENOENT) {
    return Fail(Error::FromErrno("unlink " + name, errno));
  }
  Fd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Fail(Error::FromErrno("create " + name, errno));
  off_t offset = 0;
  while (true) {
    ssize_t n = ::sendfile(fd.get(), sourceFd, &offset, 1 << 20);
    if (n == 0) return {};
    if (n < 0 && errno != EINTR) {
      int err = errno;
      fd.reset();
      ::unlinkat(dirFd, name.c_str(), 0);
      return Fail(Error::FromErrno("copy into " + name, err));
    }
  }
}

std::optional<std::string> UntrustedDir(const std::string& path) {
  std::vector<std::string> seen;
  std::string written = absPath(path);
  std::string resolved = written;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    resolved = real;
    std::free(real);
  }
  for (const std::string& whole : {written, resolved}) {
    std::vector<std::string> parts = splitPath(whole);
    for (size_t n = parts.size() + 1; n-- > 0;) {
      std::string prefix;
      for (size_t i = 0; i < n; ++i)
        prefix += "/" + parts[i];
      if (prefix.empty()) prefix.push_back('/');
      bool checked = false;
      for (const auto& s : seen)
        checked = checked || s == prefix;
      if (checked) continue;
      seen.push_back(prefix);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) < 0) return fmt::format("{}: {}", prefix, StrError(errno));
      if (!S_ISDIR(st.st_mode)) return prefix + " is not a directory";
      if (st.st_uid != 0) return fmt::format("{} belongs to user {}, not root", prefix, st.st_uid);
      if ((st.st_mode & 022) && (n == parts.size() || !(st.st_mode & S_ISVTX))) {
        const char* who = (st.st_mode & 002) ? "every user" : "its group";
        return fmt::format("{} can be written by {} (mode {})", prefix, who, mode4(st.st_mode));
      }
    }
  }
  return std::nullopt;
}

Result<Fd> OpenLayers(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return Fail(Error("it is a link or not a directory (name the directory itself)", err));
    }
    return Fail(Error(StrError(err), err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return Fail(Error(StrError(errno), errno));
  if (st.st_uid != 0) return Fail(fmt::format("it belongs to user {}, not root", st.st_uid));
  if (st.st_mode & 022) {
    const char* who = (st.st_mode & 002) ? "every user" : "its group";
    return Fail(fmt::format("it can be written by {} (mode {})", who, mode4(st.st_mode)));
  }
  return fd;
}

}  // namespace layers
