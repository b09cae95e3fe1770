// Feeds arbitrary bytes to the layer service's request reader as one request
// line. Properties checked beyond "no crash, no sanitizer report":
//   - a request that passes names a valid MAC in canonical form, and the
//     texts its op needs are present (publish's name follows the image-name
//     rule; images hold no NUL);
//   - the answer written for it, or for its error, is one line of printable
//     ASCII without a raw '<', '>' or '&', which reads back as a JSON object.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/registry/naming.h"
#include "services/velto-layers/protocol.h"

namespace {

void CheckLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') __builtin_trap();
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c > 0x7e || c == '<' || c == '>' || c == '&') __builtin_trap();
  }
  boost::json::error_code ec;
  auto v = boost::json::parse(std::string_view(line).substr(0, line.size() - 1), ec);
  if (ec || !v.is_object()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = veltolayers::ParseRequest(input);
  if (!r) {
    CheckLine(veltolayers::EncodeAnswer(r.error()));
    return 0;
  }
  if (!registry::isValidMAC(r->mac) || registry::CanonicalMAC(r->mac) != r->mac) __builtin_trap();
  bool needsImage = r->op == veltolayers::Op::kPrepare || r->op == veltolayers::Op::kPublish;
  if (needsImage && (r->image.empty() || r->image.find('\0') != std::string::npos)) {
    __builtin_trap();
  }
  if (r->op == veltolayers::Op::kPublish && !registry::CheckImageName(r->name)) __builtin_trap();
  CheckLine(veltolayers::EncodeAnswer(veltolayers::PrepareAnswer{r->image}));
  return 0;
}
