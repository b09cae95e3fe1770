// Replies 500 with a fixed text while the cause stays on the server: the
// reply says only what failed, the log says why.
#pragma once

#include <string_view>

#include "common/lib/error.h"
#include "common/web/http.h"

namespace panel {

// Answers {"error": text} with status 500 and writes one line to standard
// error: `text`, the request's method and quoted path, and `cause`'s message,
// e.g. `Failed to query clients (GET "/api/clients"): no such table: clients`.
void internalError(const web::Request& req, web::Response& res, std::string_view text,
                   const velto::Error& cause);

}  // namespace panel
