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

// The CORS step for `allowed` ("*" or a value of ParseCorsOrigin): "*" is
// corsMiddleware; a named origin sets NamedOriginHeaders. Both answer an
// "OPTIONS" request at once with 204 and no body.
web::Middleware Cors(std::string allowed);

}  // namespace panel
