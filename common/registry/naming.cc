#include "common/registry/naming.h"

#include <cstdlib>

#include "common/lib/utils.h"

namespace registry {
namespace {

constexpr const char* kDefaultIQNAuthority = "io.velto";
constexpr std::string_view kIQNPrefix = "iqn.2025-01.";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// tgt keeps these unchanged in a target name ('_' it does not), and none
// of them means anything to a shell, a file name or an iPXE script. ':'
// separates the authority from the image in an iSCSI name.
bool isNameChar(char c) {
  return isAlnum(c) || c == '.' || c == '-';
}

// "iqn.2025-01.<authority>:<name>": every iSCSI name we make.
std::string iqnOf(std::string_view authority, std::string_view name) {
  std::string out(kIQNPrefix);
  out += authority;
  out += ':';
  out += name;
  return out;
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

velto::Status CheckImageName(std::string_view name) {
  if (name.empty()) return velto::Fail("the image name is empty");
  if (name.size() > kMaxImageName) {
    return velto::Fail("the image name is longer than 128 bytes");
  }
  for (char c : name) {
    if (!isNameChar(c)) {
      return velto::Fail(
          "the image name holds characters other than letters, digits, dot and dash");
    }
  }
  if (!isAlnum(name.front())) {
    return velto::Fail("the image name does not start with a letter or digit");
  }
  return {};
}

velto::Status CheckIQNAuthority(std::string_view authority) {
  if (authority.empty()) return velto::Fail("the naming authority is empty");
  if (authority.size() > kMaxIQNAuthority) {
    return velto::Fail(
        "the naming authority is longer than 57 bytes, which would make the clients' target "
        "names longer than iSCSI allows");
  }
  for (char c : authority) {
    if (!isNameChar(c)) {
      return velto::Fail(
          "the naming authority holds characters other than letters, digits, dot and dash");
    }
  }
  return {};
}

bool imageExists(const std::string& imagesPath, std::string_view name) {
  // The name comes from outside: it must not reach outside the store.
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string path = imagesPath + "/" + std::string(name) + ".img";
  return velto::FileExists(path).has_value();
}

const std::string& iqnAuthority() {
  static const std::string authority = [] {
    const char* env = std::getenv("VELTO_IQN_AUTHORITY");
    return std::string(env != nullptr && *env != '\0' ? env : kDefaultIQNAuthority);
  }();
  return authority;
}

std::string imageIQN(std::string_view imageName) {
  return iqnOf(iqnAuthority(), imageName);
}

std::string HexHyphenMAC(std::string_view canonicalMAC) {
  std::string out(canonicalMAC);
  for (char& c : out) {
    if (c == ':') c = '-';
  }
  return out;
}

std::string InitiatorIQN(std::string_view authority, std::string_view canonicalMAC) {
  return iqnOf(authority, "client." + HexHyphenMAC(canonicalMAC));
}

std::string InitiatorIQN(std::string_view canonicalMAC) {
  return InitiatorIQN(iqnAuthority(), canonicalMAC);
}

std::string LayerTargetIQN(std::string_view authority, std::string_view image,
                           std::string_view canonicalMAC) {
  return iqnOf(authority, std::string(image) + ".client." + HexHyphenMAC(canonicalMAC));
}

std::string LayerTargetIQN(std::string_view image, std::string_view canonicalMAC) {
  return LayerTargetIQN(iqnAuthority(), image, canonicalMAC);
}

std::optional<std::string> ClientOfLayerTarget(std::string_view authority, std::string_view name) {
  constexpr std::string_view kInfix = ".client.";
  constexpr size_t kMac = 17;
  std::string prefix = iqnOf(authority, "");
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() < 1 + kInfix.size() + kMac) return std::nullopt;
  std::string_view mac = rest.substr(rest.size() - kMac);
  if (rest.substr(rest.size() - kMac - kInfix.size(), kInfix.size()) != kInfix) return std::nullopt;
  std::string out(mac);
  for (size_t i = 0; i < kMac; ++i) {
    char c = mac[i];
    bool ok = i % 3 == 2 ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!ok) return std::nullopt;
    if (c == '-') out[i] = ':';
  }
  return out;
}

}  // namespace registry
