// GET /health: always 200 {"status":"healthy"}; touches neither the
// database nor the configuration.
#pragma once

#include "common/web/http.h"

namespace panel {

void healthHandler(const web::Request& req, web::Response& resp);

}  // namespace panel
