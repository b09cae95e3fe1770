// DHCPv4 messages (RFC 2131) and their options (RFC 2132, RFC 3396), as
// decoded from and encoded to the wire. Nothing here knows about PXE.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/lib/error.h"

namespace dhcpv4 {

using IPv4 = std::array<uint8_t, 4>;

// BOOTP op codes and the DHCP message types of option 53.
constexpr uint8_t kBootRequest = 1;
constexpr uint8_t kBootReply = 2;
enum MessageType : uint8_t {
  kDiscover = 1,
  kOffer = 2,
  kRequest = 3,
  kDecline = 4,
  kAck = 5,
  kNak = 6,
  kRelease = 7,
  kInform = 8,
};

// Option codes used by the responder.
constexpr uint8_t kOptPad = 0;
constexpr uint8_t kOptVendorSpecific = 43;
constexpr uint8_t kOptMessageType = 53;
constexpr uint8_t kOptServerIdentifier = 54;
constexpr uint8_t kOptVendorClass = 60;
constexpr uint8_t kOptTFTPServerName = 66;
constexpr uint8_t kOptBootFileName = 67;
constexpr uint8_t kOptUserClass = 77;
constexpr uint8_t kOptClientArch = 93;
constexpr uint8_t kOptClientMachineID = 97;
constexpr uint8_t kOptEnd = 255;

constexpr uint16_t kFlagBroadcast = 0x8000;
constexpr size_t kHeaderSize = 236;  // fixed BOOTP header, before the magic cookie
constexpr size_t kMinMessageSize = 300;

struct Message {
  uint8_t op = 0;
  uint8_t htype = 0;
  uint8_t hlen = 0;  // as received; chaddr holds min(hlen, 16) bytes
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  IPv4 ciaddr{};
  IPv4 yiaddr{};
  IPv4 siaddr{};
  IPv4 giaddr{};
  std::vector<uint8_t> chaddr;  // the client hardware address proper
  std::string sname;            // up to the first NUL
  std::string file;             // up to the first NUL
  // Options by code; an option split over several instances (RFC 3396) is
  // stored as the concatenation of their values. Pad and end are not stored.
  std::array<std::optional<std::vector<uint8_t>>, 256> options;

  // The option's value, or nullptr when absent.
  const std::vector<uint8_t>* Option(uint8_t code) const;
  // Sets (replaces) an option. Codes 0 and 255 are ignored.
  void SetOption(uint8_t code, std::vector<uint8_t> value);
  // The single byte of option 53; 0 when absent or not exactly one byte long.
  uint8_t Type() const;
};

// Decodes one datagram. Fails ("does not decode") when the datagram is shorter
// than the header plus the magic cookie (240 bytes), the cookie is wrong, or
// an option's length byte or value runs past the end of the datagram. Nothing
// else is checked: any op, htype or hlen decodes (chaddr keeps min(hlen, 16)
// bytes), pad options are skipped, bytes after the end option are ignored and
// a missing end option is accepted. Never reads out of bounds.
velto::Result<Message> Decode(std::span<const uint8_t> datagram);

// Encodes a message: the 236-byte header (hlen as given, chaddr cut to 16
// bytes, sname to 63 and file to 127, zero-filled), the magic cookie, the options in ascending code
// order (values over 255 bytes split into consecutive instances, empty values as code + 0), the end
// option, then zero padding up to 300 bytes.
std::vector<uint8_t> Encode(const Message& m);

// "52:54:00:12:34:56"; empty for an empty address.
std::string FormatHardwareAddr(std::span<const uint8_t> addr);
// "192.0.2.10".
std::string FormatIPv4(const IPv4& addr);

}  // namespace dhcpv4
