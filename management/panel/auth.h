// The optional API token: where it comes from, how a request proves it knows
// it, and the middleware step that turns away the requests that do not.
// Without a token the API stays open and this step is not in the chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/lib/error.h"
#include "common/web/router.h"

namespace panel {

// Longest token accepted, in bytes (a token file is read up to one byte more).
inline constexpr size_t kMaxTokenLength = 4096;

// The token the API requires, and where it was taken from.
struct ApiToken {
  std::string value;           // empty: the API needs no token
  std::string source;          // for the start-up line: "file /path" or "VELTO_API_TOKEN"
  bool inlineIgnored = false;  // both variables were set; the file won
};

// The content of the token file at `path` with one trailing "\n" or "\r\n"
// removed. Fails when the file cannot be read or the token is empty, longer
// than kMaxTokenLength or holds anything but visible ASCII (no spaces).
velto::Result<std::string> ReadTokenFile(const std::string& path);

// The token from VELTO_API_TOKEN_FILE (`file`) or VELTO_API_TOKEN (`inlineToken`),
// empty text meaning unset; the file wins when both are set. The inline token
// is used as it is and must pass the same checks as a file's.
velto::Result<ApiToken> LoadApiToken(const std::string& file, const std::string& inlineToken);

// True when `given` equals `expected`. The time taken depends only on the
// length of `expected`: neither on where the texts first differ nor on the
// length of `given`.
bool ConstantTimeEquals(std::string_view given, std::string_view expected);

// True when the Authorization header value `header` is "Bearer <token>": the
// scheme in any letter case, then one or more spaces, then exactly `token`.
// An absent header, another scheme or any other text is false. `token` must
// not be empty.
bool BearerMatches(std::optional<std::string_view> header, std::string_view token);

// True for the paths the token guards: "/api", "/metrics" and everything
// below either (a path below "/metrics" is only ever redirected to it).
bool IsGuardedPath(std::string_view path);

// The chain step that answers a request to an API path without the right
// bearer token (or with several Authorization headers) with 401
// {"error":"unauthorized"} and "WWW-Authenticate: Bearer". Other paths and
// requests with the token go on. Put it after the CORS step, which answers
// preflights itself.
web::Middleware RequireToken(std::string token);

}  // namespace panel
