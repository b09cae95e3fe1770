// The DHCPv4 decoder on arbitrary datagrams. Whatever decodes must encode, and
// the encoding must decode again to a message that encodes to the same bytes:
// encoding is a fixed point after one round.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "services/boot-warden/dhcpv4/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The receive loop never hands the decoder more than 4096 bytes.
  if (size > 4096) return -1;
  auto decoded = dhcpv4::Decode(std::span<const uint8_t>(data, size));
  if (!decoded.has_value()) return 0;
  (void)decoded->Type();

  const std::vector<uint8_t> wire = dhcpv4::Encode(*decoded);
  if (wire.size() < dhcpv4::kMinMessageSize) abort();
  auto again = dhcpv4::Decode(wire);
  if (!again.has_value()) abort();
  if (dhcpv4::Encode(*again) != wire) abort();
  if (again->Type() != decoded->Type() || again->chaddr != decoded->chaddr) abort();
  return 0;
}
