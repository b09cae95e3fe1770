#include "management/panel/auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/web/http.h"

namespace panel {
namespace {

// Whatever goes after "Bearer " must be sendable in a header as it is, or the
// service would start with a token nobody can present.
velto::Status checkToken(const std::string& token, const std::string& where) {
  if (token.empty()) return velto::Fail(where + " is empty");
  if (token.size() > kMaxTokenLength) {
    return velto::Fail(fmt::format("{} holds more than {} bytes", where, kMaxTokenLength));
  }
  bool visible =
      std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!visible) {
    return velto::Fail(where +
                       " holds a character other than visible ASCII (no spaces or control "
                       "characters)");
  }
  return {};
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

velto::Result<std::string> ReadTokenFile(const std::string& path) {
  web::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return velto::Fail(velto::Error::FromErrno("open " + path, errno));
  std::string text;
  char buf[1024];
  // One byte past the limit (and a line end) is enough to tell a token that is too long.
  while (text.size() <= kMaxTokenLength + 2) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return velto::Fail(velto::Error::FromErrno("read " + path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with('\n')) {
    text.pop_back();
  }
  if (auto ok = checkToken(text, path); !ok) return velto::Fail(ok.error());
  return text;
}

velto::Result<ApiToken> LoadApiToken(const std::string& file, const std::string& inlineToken) {
  ApiToken t;
  if (!file.empty()) {
    auto read = ReadTokenFile(file);
    if (!read) return velto::Fail(read.error());
    t.value = std::move(*read);
    t.source = "file " + file;
    t.inlineIgnored = !inlineToken.empty();
  } else if (!inlineToken.empty()) {
    if (auto ok = checkToken(inlineToken, "VELTO_API_TOKEN"); !ok) return velto::Fail(ok.error());
    t.value = inlineToken;
    t.source = "VELTO_API_TOKEN";
  }
  return t;
}

bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  // Every byte position of `expected` is visited whatever `given` holds: the
  // time tells nothing about where they differ, and a long `given` costs no
  // more than a short one. Different lengths count through the length term.
  uint64_t diff = static_cast<uint64_t>(given.size() ^ expected.size());
  for (size_t i = 0; i < expected.size(); i++) {
    unsigned char x = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= static_cast<uint64_t>(x ^ static_cast<unsigned char>(expected[i]));
  }
  return diff == 0;
}

bool BearerMatches(std::optional<std::string_view> header, std::string_view token) {
  if (!header || token.empty()) return false;
  std::string_view v = *header;
  // The scheme is compared without regard to case; one or more spaces follow it.
  if (!startsWithNoCase(v, "bearer ")) return false;
  v.remove_prefix(6);
  size_t start = v.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  v.remove_prefix(start);
  return ConstantTimeEquals(v, token);
}

bool IsGuardedPath(std::string_view path) {
  return path == "/api" || path.starts_with("/api/") || path == "/metrics" ||
         path.starts_with("/metrics/");
}

web::Middleware RequireToken(std::string token) {
  return [token = std::move(token)](const web::Request& req, web::Response& resp,
                                    const web::Next& next) {
    if (!IsGuardedPath(req.path)) return next();
    size_t fields = 0;
    std::optional<std::string_view> value;
    for (const web::HeaderField& h : req.headers) {
      if (h.name.size() == 13 && startsWithNoCase(h.name, "authorization")) {
        if (fields++ == 0) value = h.value;
      }
    }
    if (fields == 1 && BearerMatches(value, token)) return next();
    resp.Error(401, "unauthorized");
    resp.SetHeader("WWW-Authenticate", "Bearer");
  };
}

}  // namespace panel
