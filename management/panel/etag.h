// Conditional GETs for the lists the dashboard polls. Only a request that
// carries If-None-Match gets an ETag (a hash of the body) and, when one of
// its tags matches, 304 without a body; a request without the header is
// answered exactly as the handler answers it.
#pragma once

#include <string>
#include <string_view>

#include "common/web/http.h"

namespace panel {

// The strong entity tag of a body: a quoted 64-bit FNV-1a hash in hex.
std::string ETagOf(std::string_view body);

// Whether an If-None-Match value ("*", or tags separated by commas, weak
// "W/" ones compared by their opaque part) names `etag`.
bool IfNoneMatchNames(std::string_view ifNoneMatch, std::string_view etag);

// `h` with conditional answers for its 200 replies.
web::Handler WithETag(web::Handler h);

}  // namespace panel
