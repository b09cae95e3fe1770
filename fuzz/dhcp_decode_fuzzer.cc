// The DHCPv4 decoder on arbitrary datagrams. Whatever decodes must encode, and
// the encoding must decode again to a message that encodes to the same bytes:
// encoding is a fixed point after one round. Every decoded request also goes
// through client detection and the boot options (with an iPXE script URL set),
// whose boot file must fit its option.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/boot-warden/config.h"
#include "services/boot-warden/dhcpv4/message.h"
#include "services/boot-warden/pxe.h"

namespace {

const bootwarden::DHCPConfig& Config() {
  static const bootwarden::DHCPConfig config = [] {
    bootwarden::DHCPConfig c;
    c.Mode = "proxy";
    c.TFTPServerIP = {192, 0, 2, 10};
    c.TFTPServerHostname = "192.0.2.10";
    c.EnableBIOS = c.EnableUEFI = true;
    c.BIOSBootFile = "undionly.kpxe";
    c.UEFIBootFile = "ipxe.efi";
    c.IPXEScriptURL = "http://192.0.2.10:8081/boot.ipxe";
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receive loop never hands the decoder more than 4096 bytes.
  if (size > 4096) return -1;
  auto decoded = dhcpv4::Decode(std::span<const uint8_t>(data, size));
  if (!decoded.has_value()) return 0;
  (void)decoded->Type();
  const bootwarden::PXEClient client = bootwarden::DetectPXEClient(*decoded);
  for (const auto& option : bootwarden::BuildPXEOptions(Config(), client)) {
    if (option.value.size() > 255) abort();
  }

  const std::vector<uint8_t> wire = dhcpv4::Encode(*decoded);
  if (wire.size() < dhcpv4::kMinMessageSize) abort();
  auto again = dhcpv4::Decode(wire);
  if (!again.has_value()) abort();
  if (dhcpv4::Encode(*again) != wire) abort();
  if (again->Type() != decoded->Type() || again->chaddr != decoded->chaddr) abort();
  return 0;
}
