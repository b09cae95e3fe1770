#include "management/panel/images.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "management/panel/globals.h"
#include "management/panel/timetext.h"

namespace panel {

namespace {

constexpr std::string_view kImageSuffix = ".img";
constexpr const char* kDefaultIQNAuthority = "io.velto";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Whether a directory entry is itself a directory, judged by the entry's own
// type: a symbolic link to a directory is not one.
bool entryIsDirectory(const std::string& dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  if (::lstat(joinPath(dir, entry.d_name).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::string formatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  char buf[64];
  if (bytes < kUnit) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
    return buf;
  }
  int64_t div = kUnit;
  int exp = 0;
  for (int64_t n = bytes / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  // printf rounds the exact binary value to nearest, ties to even: 1280 B -> "1.2 KB".
  std::snprintf(buf, sizeof buf, "%.1f %cB", static_cast<double>(bytes) / static_cast<double>(div),
                "KMGTPE"[exp]);
  return buf;
}

std::string imageKind(std::string_view name) {
  if (name.find(".diff") != std::string_view::npos) return "differential";
  if (name.find(".snap") != std::string_view::npos) return "snapshot";
  return "base";
}

const std::string& iqnAuthority() {
  static const std::string authority = [] {
    const char* env = std::getenv("VELTO_IQN_AUTHORITY");
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultIQNAuthority);
  }();
  return authority;
}

std::string imageIQN(std::string_view imageName) {
  return "iqn.2025-01." + iqnAuthority() + ":" + std::string(imageName);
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
    if (out.empty() && absolute) out = "/";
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
  // An empty setting names no directory; it is not the working directory.
  if (dir.empty()) return velto::Fail(velto::Error::FromErrno("open " + dir, ENOENT));
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return velto::Fail(velto::Error::FromErrno("open " + dir, errno));
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.get());
    if (entry == nullptr) {
      if (errno != 0) return velto::Fail(velto::Error::FromErrno("readdirent " + dir, errno));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!hasImageSuffix(name) || entryIsDirectory(dir, *entry)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<ImageFile> files;
  files.reserve(names.size());
  for (auto& name : names) {
    struct stat st {};
    // Follows symbolic links; a dangling link or a vanished file is left out.
    if (::stat(joinPath(dir, name).c_str(), &st) != 0) continue;
    files.push_back({std::move(name), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  return files;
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

void listImages(const web::Request&, web::Response& res) {
  auto files = scanImageStore(config.Storage.ImagesPath);
  if (!files) return res.Error(500, "Failed to read images directory");
  web::JsonWriter w;
  w.BeginObject().Field("count", static_cast<int64_t>(files->size())).Key("images").BeginArray();
  for (const auto& f : *files) {
    std::string_view fileName = f.FileName;
    fileName.remove_suffix(kImageSuffix.size());
    writeImageJSON(w, makeImageResponse(std::string(fileName), f.FileName, f.Size, f.MTime));
  }
  w.EndArray().EndObject();
  res.JSON(200, w.Take());
}

void getImage(const web::Request& req, web::Response& res) {
  std::string name(req.Param("name"));
  // A path segment never holds "/"; should one arrive anyway it names no image of the store.
  if (name.find('/') != std::string::npos) return res.Error(404, "Image not found");
  // The system refuses a path with NUL (EINVAL) rather than letting it cut the name short.
  if (name.find('\0') != std::string::npos) return res.Error(500, "Failed to stat image");
  struct stat st {};
  if (::stat(joinPath(config.Storage.ImagesPath, name + ".img").c_str(), &st) != 0) {
    if (errno == ENOENT) return res.Error(404, "Image not found");
    return res.Error(500, "Failed to stat image");
  }
  // A directory named like an image is described too, with the size its status gives.
  web::JsonWriter w;
  writeImageJSON(w, makeImageResponse(name, name, static_cast<int64_t>(st.st_size),
                                      static_cast<int64_t>(st.st_mtim.tv_sec)));
  res.JSON(200, w.Take());
}

}  // namespace panel
