#include "management/panel/health.h"

namespace panel {

void healthHandler(const web::Request&, web::Response& resp) {
  resp.JSON(200, R"({"status":"healthy"})");
}

}  // namespace panel
