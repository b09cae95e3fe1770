#include "services/boot-warden/config.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "common/lib/config.h"
#include "common/lib/utils.h"

namespace bootwarden {
namespace {

constexpr const char* kBIOSBootFile = "undionly.kpxe";
constexpr const char* kUEFIBootFile = "ipxe.efi";

// Strict dotted decimal: exactly four fields of 1-3 digits, each 0-255, and
// no field with a leading zero ("010" could be read as octal elsewhere).
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[static_cast<size_t>(field)] = static_cast<uint8_t>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

bool IsIPv4Mapped(const unsigned char* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

}  // namespace

std::optional<std::vector<uint8_t>> ParseIPLiteral(std::string_view text) {
  if (auto v4 = ParseIPv4(text)) return std::vector<uint8_t>(v4->begin(), v4->end());
  // IPv6: inet_pton takes the RFC 4291 forms and nothing else (no zone, no
  // blanks); its embedded dotted tail follows the same no-leading-zero rule.
  if (text.find(':') == std::string_view::npos || text.find('%') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  if (s.size() != std::char_traits<char>::length(s.c_str())) return std::nullopt;  // NUL inside
  unsigned char buf[16];
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return std::nullopt;
  if (IsIPv4Mapped(buf)) return std::vector<uint8_t>(buf + 12, buf + 16);
  return std::vector<uint8_t>(buf, buf + 16);
}

bool DHCPConfig::IsProxyMode() const {
  return Mode == "proxy";
}

std::string DHCPConfig::GetBootFile(uint16_t arch) const {
  switch (arch) {
    case 0:
    case 1:
      return EnableBIOS ? BIOSBootFile : std::string();
    case 7:
    case 9:
    case 16:
      return EnableUEFI ? UEFIBootFile : std::string();
    default:
      return std::string();
  }
}

std::string DHCPConfig::TFTPServerIPString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (TFTPServerIP.size() == 4) {
    inet_ntop(AF_INET, TFTPServerIP.data(), buf, sizeof buf);
  } else if (TFTPServerIP.size() == 16) {
    inet_ntop(AF_INET6, TFTPServerIP.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<std::array<uint8_t, 4>> DHCPConfig::TFTPServerIPv4() const {
  if (TFTPServerIP.size() != 4) return std::nullopt;
  return std::array<uint8_t, 4>{TFTPServerIP[0], TFTPServerIP[1], TFTPServerIP[2], TFTPServerIP[3]};
}

velto::Status checkIPXEScriptURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  constexpr size_t kMaxOptionLength = 255;
  if (url.size() > kMaxOptionLength) {
    return velto::Fail(
        fmt::format("{} bytes, at most {} fit in a DHCP option", url.size(), kMaxOptionLength));
  }
  for (char c : url) {
    if (c <= ' ' || c > '~') {
      return velto::Fail("only printable ASCII without blanks can be sent to the client");
    }
  }
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return velto::Fail("must start with http://");
  }
  std::string_view rest = url.substr(kScheme.size());
  if (rest.empty() || rest.front() == '/') return velto::Fail("no host after http://");
  return {};
}

velto::Result<DHCPConfig> LoadDHCPConfig(const std::string& configPath) {
  auto shared = velto::LoadConfig(configPath);
  if (!shared) {
    return velto::Fail(velto::Error::Wrap("failed to load velto config", shared.error()));
  }
  const std::string& mode = shared->Network.DhcpMode;
  if (mode != "proxy" && mode != "full") {
    return velto::Fail(fmt::format("invalid dhcp_mode: {} (must be 'proxy' or 'full')", mode));
  }
  const std::string& listen = shared->Server.ListenAddress;
  auto ip = ParseIPLiteral(listen);
  if (!ip) return velto::Fail(fmt::format("invalid listen_address: {}", listen));
  const std::string& scriptURL = shared->Network.IpxeScriptURL;
  if (!scriptURL.empty()) {
    if (auto ok = checkIPXEScriptURL(scriptURL); !ok) {
      return velto::Fail(fmt::format("invalid ipxe_script_url: {} ({})",
                                     velto::QuoteText(scriptURL), ok.error().message()));
    }
  }

  DHCPConfig c;
  c.Mode = mode;
  c.ListenAddress = "0.0.0.0";
  c.TFTPServerIP = std::move(*ip);
  c.TFTPServerHostname = listen;
  c.TFTPPort = shared->Server.TftpPort;
  c.EnableBIOS = true;
  c.EnableUEFI = true;
  c.BIOSBootFile = kBIOSBootFile;
  c.UEFIBootFile = kUEFIBootFile;
  c.IPXEScriptURL = scriptURL;
  return c;
}

velto::Status validateConfig(const DHCPConfig& config) {
  if (config.TFTPServerIP.empty()) return velto::Fail("TFTP server IP is not configured");
  if (config.TFTPServerHostname.empty()) {
    return velto::Fail("TFTP server hostname is not configured");
  }
  if (config.Mode != "proxy" && config.Mode != "full") {
    return velto::Fail(
        fmt::format("invalid DHCP mode: {} (must be 'proxy' or 'full')", config.Mode));
  }
  if (!config.EnableBIOS && !config.EnableUEFI) {
    return velto::Fail("at least one of BIOS or UEFI must be enabled");
  }
  if (!config.TFTPServerIPv4()) {
    return velto::Fail(
        fmt::format("TFTP server IP must be an IPv4 address: {}", config.TFTPServerHostname));
  }
  return {};
}

}  // namespace bootwarden
