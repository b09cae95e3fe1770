#include "management/panel/images.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "management/panel/failure.h"
#include "management/panel/globals.h"
#include "management/panel/timetext.h"

namespace panel {

namespace {

constexpr std::string_view kImageSuffix = ".img";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether a directory entry of the open directory `dirFd` is itself a
// directory, judged by the entry's own type: a symbolic link to a directory
// is not one.
bool entryIsDirectory(int dirFd, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// Opens the image store; an empty setting names no directory (it is not the
// working directory).
velto::Result<std::unique_ptr<DIR, DirCloser>> openStore(const std::string& dir) {
  if (dir.empty()) return velto::Fail(velto::Error::FromErrno("open " + dir, ENOENT));
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return velto::Fail(velto::Error::FromErrno("open " + dir, errno));
  return d;
}

// Calls `fn(name)` for every entry of the store that may be an image file
// (the ".img" ending, not a directory), in directory order.
template <class Fn>
velto::Status forEachImageEntry(DIR* d, const std::string& dir, Fn&& fn) {
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d);
    if (entry == nullptr) {
      if (errno != 0) return velto::Fail(velto::Error::FromErrno("readdirent " + dir, errno));
      return {};
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!hasImageSuffix(name) || entryIsDirectory(::dirfd(d), *entry)) continue;
    fn(name);
  }
}

// File status of an entry of the open store, symbolic links followed. The
// lookup starts at the store's own descriptor, so only the name is resolved.
bool statEntry(DIR* d, const char* name, struct stat& st) {
  return ::fstatat(::dirfd(d), name, &st, 0) == 0;
}

}  // namespace

std::string formatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  char buf[32];
  if (bytes < kUnit) {
    char* end = std::to_chars(buf, buf + sizeof buf, bytes).ptr;
    return std::string(buf, end) + " B";
  }
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  // The exact binary value rounded to one decimal, an exact tie to the even
  // digit (as printf's "%.1f" does): 1280 B -> "1.2 KB", 1792 B -> "1.8 KB".
  char* end =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(bytes) / static_cast<double>(div),
                    std::chars_format::fixed, 1)
          .ptr;
  *end++ = ' ';
  *end++ = "KMGTPE"[exp];
  *end++ = 'B';
  return std::string(buf, end);
}

std::string imageKind(std::string_view name) {
  if (name.find(".diff") != std::string_view::npos) return "differential";
  if (name.find(".snap") != std::string_view::npos) return "snapshot";
  return "base";
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string joined = std::string(dir) + "/" + std::string(name);
  bool absolute = joined.front() == '/';
  std::string out;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t next = joined.find('/', pos);
    if (next == std::string::npos) next = joined.size();
    std::string_view part(joined.data() + pos, next - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    if (out.empty() && absolute) out.assign(1, '/');  // not a literal: GCC 12 -O3 -Wrestrict
    pos = next + 1;
  }
  if (out.empty()) return ".";
  return out;
}

bool hasImageSuffix(std::string_view name) {
  return name.size() >= kImageSuffix.size() && name.ends_with(kImageSuffix);
}

ImageResponse makeImageResponse(std::string imageName, std::string_view kindName, int64_t size,
                                int64_t mtimeSeconds) {
  ImageResponse r;
  r.Type = imageKind(kindName);
  r.IQN = imageIQN(imageName);
  r.Name = std::move(imageName);
  r.SizeBytes = size;
  r.SizeHuman = formatBytes(size);
  r.Created = formatLocalTime(mtimeSeconds);
  r.Modified = r.Created;
  r.Status = "available";
  return r;
}

velto::Result<std::vector<ImageFile>> scanImageStore(const std::string& dir) {
  auto d = openStore(dir);
  if (!d) return velto::Fail(d.error());
  std::vector<std::string> names;
  auto listed =
      forEachImageEntry(d->get(), dir, [&](std::string_view name) { names.emplace_back(name); });
  if (!listed) return velto::Fail(listed.error());
  std::sort(names.begin(), names.end());
  std::vector<ImageFile> files;
  files.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    // A dangling link or a vanished file is left out.
    if (!statEntry(d->get(), name.c_str(), st)) continue;
    files.push_back({std::move(name), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  return files;
}

velto::Result<ImageTotals> totalImageStore(const std::string& dir) {
  auto d = openStore(dir);
  if (!d) return velto::Fail(d.error());
  ImageTotals totals;
  auto listed = forEachImageEntry(d->get(), dir, [&](std::string_view name) {
    struct stat st {};
    // name is NUL-terminated: it is the entry's own d_name.
    if (!statEntry(d->get(), name.data(), st)) return;
    ++totals.Count;
    totals.Bytes += static_cast<int64_t>(st.st_size);
  });
  if (!listed) return velto::Fail(listed.error());
  return totals;
}

void writeImageJSON(web::JsonWriter& w, const ImageResponse& img) {
  w.BeginObject()
      .Field("name", img.Name)
      .Field("type", img.Type)
      .Field("size_bytes", img.SizeBytes)
      .Field("size_human", img.SizeHuman)
      .Field("created", img.Created)
      .Field("modified", img.Modified)
      .Field("status", img.Status)
      .Field("iqn", img.IQN)
      .EndObject();
}

void appendImageJSON(std::string& out, std::string_view imageName, std::string_view kindName,
                     int64_t size, int64_t mtimeSeconds, LocalTimeText& times) {
  // Keys are constants that need no escaping; the kind, the size text and
  // the time text are plain ASCII.
  out += R"({"name":")";
  web::AppendJSONEscaped(out, imageName);
  out += R"(","type":")";
  out += imageKind(kindName);
  out += R"(","size_bytes":)";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, size).ptr);
  out += R"(,"size_human":")";
  out += formatBytes(size);
  out += R"(","created":")";
  size_t created = out.size();
  times.Append(out, mtimeSeconds);
  size_t createdLen = out.size() - created;
  out += R"(","modified":")";
  out.append(out, created, createdLen);
  out += R"(","status":"available","iqn":")";
  web::AppendJSONEscaped(out, imageIQN(imageName));
  out += "\"}";
}

void listImages(const web::Request& req, web::Response& res) {
  auto files = scanImageStore(config.Storage.ImagesPath);
  if (!files) return internalError(req, res, "Failed to read images directory", files.error());
  std::string out;
  // About 230 bytes per image.
  out.reserve(64 + files->size() * 256);
  out += R"({"count":)";
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, files->size()).ptr);
  out += R"(,"images":[)";
  LocalTimeText times;
  bool first = true;
  for (const auto& f : *files) {
    std::string_view fileName = f.FileName;
    fileName.remove_suffix(kImageSuffix.size());
    if (!first) out += ',';
    first = false;
    appendImageJSON(out, fileName, f.FileName, f.Size, f.MTime, times);
  }
  out += "]}";
  res.JSON(200, std::move(out));
}

void getImage(const web::Request& req, web::Response& res) {
  std::string name(req.Param("name"));
  // No file of the store has a name with "/" (a path segment never holds one
  // anyway) or with NUL ("%00" decodes to it): such a name names no image.
  // It is not handed to the system either, which would take a NUL for the
  // end of the path.
  if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return res.Error(404, "Image not found");
  }
  struct stat st {};
  if (::stat(joinPath(config.Storage.ImagesPath, name + ".img").c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return res.Error(404, "Image not found");
    return internalError(req, res, "Failed to stat image",
                         velto::Error::FromErrno("stat " + name + ".img", err));
  }
  // A directory named like an image is described too, with the size its status gives.
  web::JsonWriter w;
  writeImageJSON(w, makeImageResponse(name, name, static_cast<int64_t>(st.st_size),
                                      static_cast<int64_t>(st.st_mtim.tv_sec)));
  res.JSON(200, w.Take());
}

}  // namespace panel
