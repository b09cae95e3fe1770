#include "management/panel/cors.h"

#include <fmt/format.h>

#include <algorithm>

namespace panel {
namespace {

constexpr std::string_view kAllowHeaders =
    "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
    "accept, origin, Cache-Control, X-Requested-With";
constexpr std::string_view kAllowMethods = "POST, OPTIONS, GET, PUT, DELETE";

bool equalsNoCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

bool preflight(const web::Request& req, web::Response& resp) {
  if (req.method != "OPTIONS") return false;
  resp.status = 204;
  resp.body.clear();
  return true;
}

}  // namespace

void corsMiddleware(const web::Request& req, web::Response& resp, const web::Next& next) {
  resp.SetHeader("Access-Control-Allow-Origin", "*");
  resp.SetHeader("Access-Control-Allow-Credentials", "true");
  resp.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
  resp.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
  if (preflight(req, resp)) return;
  next();
}

velto::Result<std::string> ParseCorsOrigin(std::string_view text) {
  if (text.empty() || text == "*") return std::string("*");
  std::string origin(text);
  std::transform(origin.begin(), origin.end(), origin.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (origin.ends_with('/')) origin.pop_back();
  auto fail = [&] {
    return velto::Fail(
        fmt::format("VELTO_CORS_ORIGIN \"{}\" is not an origin (scheme://host[:port])", text));
  };
  size_t sep = origin.find("://");
  if (sep == std::string::npos || sep == 0 || sep + 3 == origin.size()) return fail();
  // Scheme: a letter, then letters, digits, "+", "-" or ".".
  for (size_t i = 0; i < sep; i++) {
    char c = origin[i];
    bool ok = (c >= 'a' && c <= 'z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return fail();
  }
  // Host and port: visible ASCII without the characters that start a path,
  // query, fragment or user part.
  for (size_t i = sep + 3; i < origin.size(); i++) {
    char c = origin[i];
    if (c <= ' ' || c >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return fail();
    }
  }
  return origin;
}

std::vector<web::HeaderField> NamedOriginHeaders(std::string_view allowed,
                                                 std::optional<std::string_view> origin) {
  std::vector<web::HeaderField> out;
  if (origin && *origin == allowed) {
    out.push_back({"Access-Control-Allow-Origin", std::string(allowed)});
    out.push_back({"Access-Control-Allow-Credentials", "true"});
    out.push_back({"Access-Control-Allow-Headers", std::string(kAllowHeaders)});
    out.push_back({"Access-Control-Allow-Methods", std::string(kAllowMethods)});
  }
  // Caches must not hand one origin's answer to another.
  out.push_back({"Vary", "Origin"});
  return out;
}

bool OriginPermitted(std::string_view allowed, std::string_view origin,
                     std::optional<std::string_view> host) {
  if (origin == allowed) return true;
  if (!host || host->empty()) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return equalsNoCase(origin.substr(scheme.size()), *host);
  }
  return false;
}

web::Middleware Cors(std::string allowed) {
  if (allowed == "*") return corsMiddleware;
  return [allowed = std::move(allowed)](const web::Request& req, web::Response& resp,
                                        const web::Next& next) {
    const std::optional<std::string_view> origin = req.Header("Origin");
    for (const web::HeaderField& h : NamedOriginHeaders(allowed, origin)) {
      resp.SetHeader(h.name, h.value);
    }
    if (origin && !OriginPermitted(allowed, *origin, req.Header("Host"))) {
      return resp.Error(403, "forbidden origin");
    }
    if (preflight(req, resp)) return;
    next();
  };
}

}  // namespace panel
