#include "management/panel/cors.h"

namespace panel {

void corsMiddleware(const web::Request& req, web::Response& resp, const web::Next& next) {
  resp.SetHeader("Access-Control-Allow-Origin", "*");
  resp.SetHeader("Access-Control-Allow-Credentials", "true");
  resp.SetHeader("Access-Control-Allow-Headers",
                 "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, "
                 "accept, origin, Cache-Control, X-Requested-With");
  resp.SetHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE");
  if (req.method == "OPTIONS") {
    resp.status = 204;
    resp.body.clear();
    return;
  }
  next();
}

}  // namespace panel
