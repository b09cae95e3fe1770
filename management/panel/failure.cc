#include "management/panel/failure.h"

#include "common/lib/log.h"
#include "common/lib/utils.h"

namespace panel {

void internalError(const web::Request& req, web::Response& res, std::string_view text,
                   const velto::Error& cause) {
  velto::Log("{} ({} {}): {}", text, req.method, velto::QuoteText(req.path), cause.message());
  res.Error(500, text);
}

}  // namespace panel
