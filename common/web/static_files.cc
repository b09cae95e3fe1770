#include "common/web/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

namespace web {

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

bool parseUint(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

// Answers the request from an opened file; `name` picks the content type.
void serveOpened(UniqueFd fd, std::string_view name, const Request& req, Response& resp) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    resp.Text(404, std::string(kNotFoundText));
    return;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const int64_t mtime = static_cast<int64_t>(st.st_mtime);
  resp.SetHeader("Last-Modified", FormatHTTPDate(mtime));

  if (auto ims = req.Header("If-Modified-Since");
      ims && (req.method == "GET" || req.method == "HEAD")) {
    if (auto t = ParseHTTPDate(*ims); t && mtime <= *t) {
      resp.status = 304;
      resp.body.clear();
      resp.file.reset();
      resp.RemoveHeader("Content-Type");
      return;
    }
  }

  std::string_view type = ContentTypeByExtension(name);
  std::string sniffed;
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }
  resp.SetHeader("Content-Type", type);
  resp.SetHeader("Accept-Ranges", "bytes");

  ByteRange range{0, size};
  resp.status = 200;
  if (auto h = req.Header("Range")) {
    switch (ParseRange(*h, size, &range)) {
      case RangeResult::kNone:
        range = {0, size};
        break;
      case RangeResult::kSatisfiable:
        resp.status = 206;
        resp.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", range.offset,
                                                    range.offset + range.length - 1, size));
        break;
      case RangeResult::kUnsatisfiable:
        resp.RemoveHeader("Last-Modified");
        resp.RemoveHeader("Accept-Ranges");
        resp.SetHeader("Content-Range", fmt::format("bytes */{}", size));
        resp.Text(416, "invalid range: failed to overlap\n");
        return;
    }
  }
  resp.body.clear();
  resp.file = Response::FileBody{std::move(fd), range.offset, range.length};
}

}  // namespace

std::optional<std::string> CleanStaticPath(std::string_view decoded) {
  std::string out;
  size_t start = 0;
  while (start <= decoded.size()) {
    size_t slash = decoded.find('/', start);
    if (slash == std::string_view::npos) slash = decoded.size();
    std::string_view seg = decoded.substr(start, slash - start);
    start = slash + 1;
    if (seg.find('\\') != std::string_view::npos || seg.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    if (seg == "..") return std::nullopt;
    if (seg.empty() || seg == ".") continue;
    if (!out.empty()) out += '/';
    out.append(seg);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool HasEncodedSeparator(std::string_view rawPath) {
  for (size_t i = 0; i + 2 < rawPath.size(); ++i) {
    if (rawPath[i] != '%') continue;
    std::string_view e = rawPath.substr(i + 1, 2);
    if (startsWithFold(e, "2f") || startsWithFold(e, "5c") || e == "00") return true;
  }
  return false;
}

std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot + 1))
    ext += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

std::string_view SniffContentType(std::string_view head) {
  if (head.size() > 512) head = head.substr(0, 512);
  if (head.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (head.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (head.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  std::string_view t = head;
  while (!t.empty() &&
         (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r' || t[0] == '\f')) {
    t.remove_prefix(1);
  }
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML",
                                               "<HTML",
                                               "<HEAD",
                                               "<SCRIPT",
                                               "<IFRAME",
                                               "<H1",
                                               "<DIV",
                                               "<FONT",
                                               "<TABLE",
                                               "<A",
                                               "<STYLE",
                                               "<TITLE",
                                               "<B",
                                               "<BODY",
                                               "<BR",
                                               "<P",
                                               "<!--"};
  for (std::string_view tag : kHTML) {
    // The tag must end there: "<a>" and "<a " are HTML, "<abc" is not.
    if (startsWithFold(t, tag) && t.size() > tag.size() &&
        (t[tag.size()] == ' ' || t[tag.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  if (t.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("\x89PNG\r\n\x1A\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.size() >= 14 && head.starts_with("RIFF") && head.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (head.starts_with(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (head.starts_with("wOF2")) return "font/woff2";
  if (head.starts_with(std::string_view("\x00"
                                        "asm",
                                        4)))
    return "application/wasm";
  if (head.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (head.starts_with("PK\x03\x04")) return "application/zip";
  for (unsigned char c : head) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

RangeResult ParseRange(std::string_view header, uint64_t size, ByteRange* out) {
  header = trimSpace(header);
  if (!header.starts_with("bytes=")) return RangeResult::kNone;
  std::string_view rangeSet = trimSpace(header.substr(6));
  if (rangeSet.find(',') != std::string_view::npos) return RangeResult::kNone;
  size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return RangeResult::kUnsatisfiable;
  std::string_view first = trimSpace(rangeSet.substr(0, dash));
  std::string_view last = trimSpace(rangeSet.substr(dash + 1));
  if (size == 0) return RangeResult::kUnsatisfiable;
  if (first.empty()) {  // suffix: the last n bytes
    uint64_t n = 0;
    if (!parseUint(last, &n) || n == 0) return RangeResult::kUnsatisfiable;
    if (n > size) n = size;
    *out = {size - n, n};
    return RangeResult::kSatisfiable;
  }
  uint64_t a = 0;
  if (!parseUint(first, &a) || a >= size) return RangeResult::kUnsatisfiable;
  uint64_t b = size - 1;
  if (!last.empty()) {
    if (!parseUint(last, &b) || b < a) return RangeResult::kUnsatisfiable;
    if (b >= size) b = size - 1;
  }
  *out = {a, b - a + 1};
  return RangeResult::kSatisfiable;
}

std::string FormatHTTPDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday % 7],
                     tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view text) {
  std::string s(trimSpace(text));
  // IMF-fixdate, the obsolete RFC 850 form and asctime's form.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT",
                                             "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

void ServeFileBelow(const std::string& root, const Request& req, Response& resp) {
  auto notFound = [&] { resp.Text(404, std::string(kNotFoundText)); };
  if (HasEncodedSeparator(req.rawPath)) return notFound();
  std::optional<std::string> rel = CleanStaticPath(req.Param("filepath"));
  if (!rel) return notFound();
  std::string realRoot = realPath(root);
  if (realRoot.empty()) return notFound();
  std::string resolved = realPath(realRoot + "/" + *rel);
  if (resolved.empty()) return notFound();
  std::string inside = realRoot == "/" ? realRoot : realRoot + "/";
  if (!resolved.starts_with(inside) || resolved.size() == inside.size()) return notFound();
  // O_NOFOLLOW: the path was resolved just now; a link that appears since is refused.
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return notFound();
  serveOpened(UniqueFd(fd), *rel, req, resp);
}

void ServeFile(const std::string& path, const Request& req, Response& resp) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    resp.Text(404, std::string(kNotFoundText));
    return;
  }
  serveOpened(UniqueFd(fd), path, req, resp);
}

}  // namespace web
