// The cross-origin step of the middleware chain.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"
#include "common/web/router.h"

namespace panel {

// Sets the four Access-Control-Allow-* headers (replacing earlier values) on
// every reply; answers an "OPTIONS" request at once with 204 and no body.
// This is the step when no origin is named: any origin may read.
void corsMiddleware(const web::Request& req, web::Response& resp, const web::Next& next);

// The allowed origin from the text of VELTO_CORS_ORIGIN: "*" for empty text
// or "*"; otherwise "scheme://host[:port]" in lower case, one trailing "/"
// removed. Fails for anything else (a path, a query, spaces, "null").
velto::Result<std::string> ParseCorsOrigin(std::string_view text);

// The CORS headers of a reply when only the origin `allowed` may read it.
// When the request's Origin equals `allowed`: that origin, credentials
// allowed, the allowed headers and methods, "Vary: Origin". Otherwise only
// "Vary: Origin", so that no other page can read the reply.
std::vector<web::HeaderField> NamedOriginHeaders(std::string_view allowed,
                                                 std::optional<std::string_view> origin);

// Whether a request that carries the Origin header `origin` may go on when
// only `allowed` is named: it comes from `allowed` itself, or from panel's own
// pages (the origin's host and port equal the request's Host header, over
// "http" or "https"), which browsers also label with an Origin when they write.
bool OriginPermitted(std::string_view allowed, std::string_view origin,
                     std::optional<std::string_view> host);

// The CORS step for `allowed` ("*" or a value of ParseCorsOrigin): "*" is
// corsMiddleware; a named origin sets NamedOriginHeaders and refuses a
// request whose Origin is not permitted with 403 {"error":"forbidden origin"}
// before any later step runs: a browser sends a cross-site form or a "simple"
// fetch without asking first, so hiding the reply alone would still let
// another site's page write. Requests without an Origin (scripts, curl) pass.
// Both forms answer a permitted "OPTIONS" request at once with 204 and no body.
web::Middleware Cors(std::string allowed);

}  // namespace panel
