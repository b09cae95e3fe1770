// Feeds arbitrary request paths and header values to the static file
// helpers. Properties checked beyond "no crash, no sanitizer report":
//   - a cleaned path is relative and never climbs out of the file root: no
//     leading "/", no ".." segment, no backslash or NUL;
//   - a satisfiable range lies inside the file and is not empty;
//   - a parsed HTTP date formats and parses back to the same time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/web/static_files.h"

namespace {

void CheckCleanPath(std::string_view decoded) {
  auto clean = web::CleanStaticPath(decoded);
  if (!clean) return;
  const std::string& p = *clean;
  if (p.empty() || p.front() == '/') __builtin_trap();
  if (p.find('\\') != std::string::npos || p.find('\0') != std::string::npos) __builtin_trap();
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (p.compare(start, end - start, "..") == 0) __builtin_trap();
    start = end + 1;
  }
  (void)web::ContentTypeByExtension(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckCleanPath(in);
  (void)web::HasEncodedSeparator(in);
  (void)web::SniffContentType(in);

  // The first 8 bytes (when present) pick a file size for the range header.
  uint64_t fileSize = 0;
  std::string_view header = in;
  if (size >= 8) {
    std::memcpy(&fileSize, data, 8);
    fileSize %= uint64_t{1} << 62;
    header = in.substr(8);
  }
  web::ByteRange range;
  if (web::ParseRange(header, fileSize, &range) == web::RangeResult::kSatisfiable) {
    if (range.length == 0 || range.offset >= fileSize || range.length > fileSize - range.offset) {
      __builtin_trap();
    }
  }

  if (auto t = web::ParseHTTPDate(in)) {
    auto again = web::ParseHTTPDate(web::FormatHTTPDate(*t));
    if (!again || *again != *t) __builtin_trap();
  }
  return 0;
}
