#include "management/panel/etag.h"

#include <cstdint>

namespace panel {

std::string ETagOf(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(18, '"');
  for (int i = 0; i < 16; ++i)
    tag[static_cast<size_t>(16 - i)] = kHex[(h >> (4 * i)) & 0xf];
  return tag;
}

bool IfNoneMatchNames(std::string_view ifNoneMatch, std::string_view etag) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
      s.remove_suffix(1);
    return s;
  };
  while (true) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view tag = trim(ifNoneMatch.substr(0, comma));
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == etag) return true;
    if (comma == std::string_view::npos) return false;
    ifNoneMatch.remove_prefix(comma + 1);
  }
}

web::Handler WithETag(web::Handler h) {
  return [h = std::move(h)](const web::Request& req, web::Response& res) {
    h(req, res);
    auto wanted = req.Header("If-None-Match");
    if (!wanted || res.status != 200 || res.file) return;
    std::string tag = ETagOf(res.body);
    res.SetHeader("ETag", tag);
    if (IfNoneMatchNames(*wanted, tag)) {
      res.status = 304;
      res.body.clear();
    }
  };
}

}  // namespace panel
