// Feeds arbitrary bytes to the server's request reader the way a connection
// delivers them: in pieces (their size picked by the first input byte), the
// unread rest kept for the next call, one request after another until one is
// refused. Properties checked beyond "no crash, no sanitizer report":
//   - a call never uses more bytes than it was given;
//   - a request that is read has at most one Host field and, if it names a
//     transfer coding at all, exactly one Transfer-Encoding field, "chunked",
//     in HTTP/1.1 (anything else leaves the body's end unknown);
//   - the path split from its target holds no '?'.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/web/http.h"
#include "common/web/wire.h"

namespace {

bool equalsFold(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + ('a' - 'A')) : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

void checkRequest(const web::Request& req, bool http10) {
  int hosts = 0, encodings = 0;
  bool chunked = false;
  for (const auto& h : req.headers) {
    if (equalsFold(h.name, "host")) ++hosts;
    if (equalsFold(h.name, "transfer-encoding")) {
      ++encodings;
      chunked = equalsFold(h.value, "chunked");
    }
  }
  if (hosts > 1) __builtin_trap();
  if (encodings > 0 && (encodings != 1 || !chunked || http10)) __builtin_trap();
  std::string rawPath, query;
  web::SplitTarget(req.target, &rawPath, &query);
  if (rawPath.find('?') != std::string::npos) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  web::RequestParser parser;
  std::string in;
  int requests = 0;
  while ((!rest.empty() || !in.empty()) && requests < 64) {
    size_t take = std::min(piece, rest.size());
    in.append(rest.substr(0, take));
    rest.remove_prefix(take);
    if (!parser.Started()) parser.Start(8 << 10, 64 << 10);
    int status = 0;
    size_t used = parser.Put(in, &status);
    if (used > in.size()) __builtin_trap();
    in.erase(0, used);
    if (status != 0) break;  // answered and closed
    if (parser.Done()) {
      web::Request req;
      bool keepAlive = false, http10 = false;
      parser.Take(req, &keepAlive, &http10);
      checkRequest(req, http10);
      ++requests;
      if (!keepAlive) break;
    } else if (used == 0 && take == 0) {
      break;  // the rest of the request never came
    }
  }
  return 0;
}
