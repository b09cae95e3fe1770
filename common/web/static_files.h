// Serving files from a directory: path checks, content types, conditional
// and range requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/web/http.h"

namespace web {

// Turns the decoded part of a request path below the file root (e.g.
// "/css/site.css") into a relative file path ("css/site.css"). Rejects (nullopt)
// any ".." segment, a backslash or NUL, and an empty result. Pure.
std::optional<std::string> CleanStaticPath(std::string_view decoded);

// True when the undecoded path carries an encoded "/", "\" or NUL (%2f, %5c,
// %00): such a request never names a file. Pure.
bool HasEncodedSeparator(std::string_view rawPath);

// Content type for a file name by its extension, or "" when unknown. Pure.
std::string_view ContentTypeByExtension(std::string_view name);
// Content type from the first bytes of a file. Pure.
std::string_view SniffContentType(std::string_view head);

struct ByteRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
enum class RangeResult { kNone, kSatisfiable, kUnsatisfiable };
// Parses a Range header for a file of `size` bytes: one range "bytes=a-b",
// "bytes=a-" or "bytes=-n". Several ranges or another unit are ignored
// (kNone: serve the whole file). Pure.
RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* out);

// HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") of a Unix time and back.
std::string FormatHTTPDate(int64_t unixSeconds);
std::optional<int64_t> ParseHTTPDate(std::string_view text);

// Serves the file below `root` named by the request path's remainder
// `decodedSub` (from a "*filepath" parameter). The resolved file must lie
// inside realpath(root): a symbolic link leading out is refused. Directories
// and missing files are answered 404 "404 page not found".
void ServeFileBelow(const std::string& root, const Request& req, Response& resp);

// Serves one fixed file (e.g. the dashboard's index) by its path as given.
void ServeFile(const std::string& path, const Request& req, Response& resp);

}  // namespace web
