// The image catalogue: the *.img files of the image store directory, read
// afresh on every request, and the /api/images handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"
#include "common/registry/naming.h"
#include "common/web/http.h"
#include "common/web/json.h"
#include "management/panel/timetext.h"

namespace panel {

// One disk image as the API shows it; every member is always written.
struct ImageResponse {
  std::string Name;
  std::string Type;  // "base", "differential" or "snapshot"
  int64_t SizeBytes = 0;
  std::string SizeHuman;
  std::string Created;   // modification time, local time text
  std::string Modified;  // the same text
  std::string Status;    // always "available"
  std::string IQN;
};

// Human-readable size with 1024 as unit: "512 B", "1.5 KB", "1024.0 KB", "8.0 EB".
std::string formatBytes(int64_t bytes);

// "differential" when `name` contains ".diff", else "snapshot" when it
// contains ".snap", else "base" (case-sensitive).
std::string imageKind(std::string_view name);

using registry::imageIQN;
using registry::iqnAuthority;

// `dir` and `name` joined by one "/", with doubled separators, "." elements
// and a trailing "/" removed; an empty `dir` leaves the bare name.
std::string joinPath(std::string_view dir, std::string_view name);

// True for a name of at least 4 bytes ending in ".img" (case-sensitive).
bool hasImageSuffix(std::string_view name);

// Builds the record of an image from its name and file status values.
ImageResponse makeImageResponse(std::string imageName, std::string_view kindName, int64_t size,
                                int64_t mtimeSeconds);

// An image file found in the store: its file name and its status (symlinks followed).
struct ImageFile {
  std::string FileName;
  int64_t Size = 0;
  int64_t MTime = 0;  // whole seconds
};

// The image files of `dir` in ascending byte order of their names:
// directory entries (by their own type) and names without the ".img" ending
// are skipped, and so is every entry whose status cannot be read. Fails only
// when the directory itself cannot be read.
velto::Result<std::vector<ImageFile>> scanImageStore(const std::string& dir);

// The number and total size of the image files of `dir`: the same files as
// scanImageStore, visited in directory order. Fails only when the directory
// itself cannot be read.
struct ImageTotals {
  int64_t Count = 0;
  int64_t Bytes = 0;
};
velto::Result<ImageTotals> totalImageStore(const std::string& dir);

// Writes `img` as a JSON object with every member, in record order.
void writeImageJSON(web::JsonWriter& w, const ImageResponse& img);

// Appends the record of an image to `out` without building it first: the
// same bytes as writeImageJSON of makeImageResponse with the same arguments,
// the time text taken from `times`.
void appendImageJSON(std::string& out, std::string_view imageName, std::string_view kindName,
                     int64_t size, int64_t mtimeSeconds, LocalTimeText& times);

// GET /api/images: {"count":n,"images":[...]} of the image store, sorted by file name.
void listImages(const web::Request& req, web::Response& res);
// GET /api/images/:name: the image file "<name>.img" of the store.
void getImage(const web::Request& req, web::Response& res);

}  // namespace panel
