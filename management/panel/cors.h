// The cross-origin step of the middleware chain.
#pragma once

#include "common/web/router.h"

namespace panel {

// Sets the four Access-Control-Allow-* headers (replacing earlier values) on
// every reply; answers an "OPTIONS" request at once with 204 and no body.
void corsMiddleware(const web::Request& req, web::Response& resp, const web::Next& next);

}  // namespace panel
