#include "services/boot-warden/pxe.h"

#include <fmt/format.h>

#include <algorithm>

#include "services/boot-warden/config.h"

namespace bootwarden {

namespace {

constexpr std::string_view kPXEClient = "PXEClient";

std::string optionText(const dhcpv4::Message& pkt, uint8_t code) {
  const std::vector<uint8_t>* v = pkt.Option(code);
  if (v == nullptr) return {};
  return std::string(v->begin(), v->end());
}

void appendText(std::vector<uint8_t>& out, std::string_view text) {
  // Byte by byte into reserved room: GCC 12 at -O3 reports a range insert of
  // a string here as an overflow of the empty vector (-Wstringop-overflow).
  out.reserve(out.size() + text.size());
  for (char c : text)
    out.push_back(static_cast<uint8_t>(c));
}

}  // namespace

std::string ClientArch::String() const {
  switch (value) {
    case 0:
      return "BIOS (x86)";
    case 1:
      return "PC98/PXE";
    case 2:
      return "EFI IA64";
    case 7:
      return "UEFI x86-64";
    case 9:
      return "UEFI x86";
    case 16:
      return "UEFI HTTP Boot";
    default:
      return fmt::format("Unknown ({})", value);
  }
}

std::string MessageTypeName(uint8_t type) {
  static constexpr const char* kNames[] = {"DISCOVER", "OFFER", "REQUEST", "DECLINE",
                                           "ACK",      "NAK",   "RELEASE", "INFORM"};
  if (type >= 1 && type <= 8) return kNames[type - 1];
  return fmt::format("unknown ({})", type);
}

bool isPXEVendorClass(std::string_view vendorClass) {
  return vendorClass.starts_with(kPXEClient);
}

ClientArch inferArchFromVendorClass(std::string_view vendorClass) {
  // "PXEClient:Arch:xxxxx:UNDI:yyyzzz": the digits sit at bytes 15 to 19.
  if (vendorClass.size() < 20 || !isPXEVendorClass(vendorClass)) return 0;
  const std::string_view digits = vendorClass.substr(15, 5);
  static constexpr std::pair<std::string_view, uint16_t> kKnown[] = {
      {"00000", 0}, {"00002", 2}, {"00006", 6}, {"00007", 7}, {"00009", 9}, {"00016", 16}};
  for (const auto& [text, arch] : kKnown) {
    if (digits == text) return arch;
  }
  return 0;
}

PXEClient DetectPXEClient(const dhcpv4::Message& pkt) {
  PXEClient client;
  client.MessageType = pkt.Type();

  if (std::string vendor = optionText(pkt, dhcpv4::kOptVendorClass); !vendor.empty()) {
    client.IsPXERequest = isPXEVendorClass(vendor);
    client.VendorClass = std::move(vendor);
  }
  // Only the first architecture type counts; a shorter option is ignored.
  if (const auto* arch = pkt.Option(dhcpv4::kOptClientArch); arch != nullptr && arch->size() >= 2) {
    client.Architecture = static_cast<uint16_t>((*arch)[0] << 8 | (*arch)[1]);
  }
  if (const auto* userClass = pkt.Option(dhcpv4::kOptUserClass); userClass != nullptr) {
    client.IsIPXE = isIPXEUserClass(*userClass);
  }
  // An explicit architecture 0 is treated like an absent one.
  if (client.Architecture == 0 && client.IsPXERequest) {
    client.Architecture = inferArchFromVendorClass(client.VendorClass);
  }
  return client;
}

bool ShouldRespondToPXE(const PXEClient& client, bool proxyMode) {
  if (client.MessageType != dhcpv4::kDiscover && client.MessageType != dhcpv4::kRequest) {
    return false;
  }
  return !proxyMode || client.IsPXERequest;
}

bool isIPXEUserClass(std::span<const uint8_t> value) {
  constexpr std::string_view kIPXE = "iPXE";
  auto is = [&](std::span<const uint8_t> text) {
    return std::equal(text.begin(), text.end(), kIPXE.begin(), kIPXE.end());
  };
  if (is(value)) return true;
  // RFC 3004: one or more classes, each a length byte and that many bytes.
  size_t pos = 0;
  bool found = false;
  while (pos < value.size()) {
    const size_t len = value[pos];
    if (len == 0 || len > value.size() - pos - 1) return false;
    found = found || is(value.subspan(pos + 1, len));
    pos += 1 + len;
  }
  return found;
}

std::string BootFileFor(const DHCPConfig& config, const PXEClient& client) {
  std::string bootFile = config.GetBootFile(client.Architecture);
  if (!bootFile.empty() && client.IsIPXE && !config.IPXEScriptURL.empty()) {
    return config.IPXEScriptURL;
  }
  return bootFile;
}

std::vector<DHCPOption> BuildPXEOptions(const DHCPConfig& config, const PXEClient& client) {
  const std::string bootFile = BootFileFor(config, client);
  if (bootFile.empty()) return {};

  const dhcpv4::IPv4 server = config.TFTPServerIPv4().value_or(dhcpv4::IPv4{});
  std::vector<DHCPOption> options(5);
  options[0].code = dhcpv4::kOptVendorClass;
  appendText(options[0].value, kPXEClient);
  options[1].code = dhcpv4::kOptTFTPServerName;
  appendText(options[1].value, config.TFTPServerHostname);
  options[2].code = dhcpv4::kOptBootFileName;
  appendText(options[2].value, bootFile);
  options[3].code = dhcpv4::kOptServerIdentifier;
  options[3].value.assign(server.begin(), server.end());
  options[4].code = dhcpv4::kOptVendorSpecific;
  options[4].value = buildPXEVendorOptions(config);
  return options;
}

std::vector<uint8_t> buildPXEVendorOptions(const DHCPConfig& config) {
  const dhcpv4::IPv4 server = config.TFTPServerIPv4().value_or(dhcpv4::IPv4{});
  std::vector<uint8_t> v;
  v.reserve(45);
  // Sub-option 6, discovery control: bit 3 = download the offered boot file
  // at once, without prompt, menu or boot server discovery.
  v.insert(v.end(), {6, 1, 0x08});
  // Sub-option 8, boot servers: type 0, one address.
  v.insert(v.end(), {8, 7, 0, 0, 1});
  v.insert(v.end(), server.begin(), server.end());
  // Sub-option 9, boot menu: type 0 with a 10-byte description.
  v.insert(v.end(), {9, 13, 0, 0, 10});
  appendText(v, "Velto Boot");
  // Sub-option 10, menu prompt: timeout 0, then the prompt text.
  v.insert(v.end(), {10, 15, 0});
  appendText(v, "Velto PXE Boot");
  v.push_back(255);
  return v;
}

}  // namespace bootwarden
