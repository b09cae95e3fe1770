#include "common/lib/naming.h"

#include <cstdlib>

#include "common/lib/utils.h"

namespace velto {
namespace {

constexpr const char* kDefaultIQNAuthority = "io.velto";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool isValidMAC(std::string_view mac) {
  if (mac.size() != 17) return false;
  for (size_t p = 0; p < mac.size(); ++p) {
    char c = mac[p];
    bool ok = (p % 3 == 2) ? (c == ':' || c == '-') : isHexDigit(c);
    if (!ok) return false;
  }
  return true;
}

std::string CanonicalMAC(std::string_view mac) {
  std::string out(mac);
  for (size_t p = 0; p < out.size(); ++p) {
    char& c = out[p];
    if (p % 3 == 2) {
      c = ':';
    } else if (c >= 'A' && c <= 'F') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool imageExists(const std::string& imagesPath, std::string_view name) {
  // The name comes from outside: it must not reach outside the store.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = imagesPath + "/" + std::string(name) + ".img";
  return FileExists(path).has_value();
}

const std::string& iqnAuthority() {
  static const std::string authority = [] {
    const char* env = std::getenv("VELTO_IQN_AUTHORITY");
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultIQNAuthority);
  }();
  return authority;
}

std::string imageIQN(std::string_view imageName) {
  return "iqn.2025-01." + iqnAuthority() + ":" + std::string(imageName);
}

}  // namespace velto
