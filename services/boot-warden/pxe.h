// PXE client detection and the PXE boot options of a reply.
//
// Everything here is a pure function of the decoded request and the
// configuration: no state, no lock, safe to call from any number of request
// threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/boot-warden/dhcpv4/message.h"

namespace bootwarden {

struct DHCPConfig;

// The client system architecture of RFC 4578 (option 93).
struct ClientArch {
  uint16_t value = 0;

  constexpr ClientArch() = default;
  constexpr ClientArch(uint16_t v) : value(v) {}  // NOLINT: a plain number by design
  constexpr operator uint16_t() const { return value; }

  // "BIOS (x86)", "PC98/PXE", "EFI IA64", "UEFI x86-64", "UEFI x86",
  // "UEFI HTTP Boot"; every other value (6 included) is "Unknown (<n>)".
  std::string String() const;
  // 0 and 1.
  bool IsBIOS() const { return value == 0 || value == 1; }
  // 2, 6, 7, 9 and 16. Wider than the set that gets a UEFI boot file.
  bool IsUEFI() const {
    return value == 2 || value == 6 || value == 7 || value == 9 || value == 16;
  }
};

// "DISCOVER" ... "INFORM" for 1..8, otherwise "unknown (<n>)".
std::string MessageTypeName(uint8_t type);

// What one request tells of its client: everything the decision to answer,
// the statistics and the reply read, so that a request is classified once.
struct PXEClient {
  uint8_t MessageType = 0;    // option 53 (dhcpv4::Message::Type)
  ClientArch Architecture;    // option 93, else inferred from the vendor class, else 0
  std::string VendorClass;    // option 60 as text; empty when absent
  bool IsPXERequest = false;  // vendor class begins with "PXEClient"
  bool IsIPXE = false;        // option 77 names the user class "iPXE"
};

// Classifies a request. Never fails: absent or malformed options leave their
// fields empty.
PXEClient DetectPXEClient(const dhcpv4::Message& pkt);

// Only DISCOVER and REQUEST are answered; in proxy mode only from clients
// whose vendor class begins with "PXEClient", in full mode from everyone.
bool ShouldRespondToPXE(const PXEClient& client, bool proxyMode);

// True when a user class option (77) names "iPXE": either the whole value is
// that text (what iPXE sends) or one entry of an RFC 3004 list of
// length-prefixed classes is. Case matters; a list whose lengths overrun the
// value is not a list.
bool isIPXEUserClass(std::span<const uint8_t> value);

// What option 67 carries for this client: the iPXE script URL when one is set,
// the client is iPXE and its architecture gets a boot file at all; otherwise
// the architecture's boot file ("" when none).
std::string BootFileFor(const DHCPConfig& config, const PXEClient& client);

// True when the text begins with "PXEClient" (case matters).
bool isPXEVendorClass(std::string_view vendorClass);
// Reads the five architecture digits of "PXEClient:Arch:xxxxx:UNDI:yyyzzz"
// (bytes 15 to 19); 0 for anything it does not know.
ClientArch inferArchFromVendorClass(std::string_view vendorClass);

// One DHCP option of a reply.
struct DHCPOption {
  uint8_t code = 0;
  std::vector<uint8_t> value;
  bool operator==(const DHCPOption&) const = default;
};

// The boot options for a client, in the order they are added to the reply:
// 60 "PXEClient", 66 server name, 67 boot file, 54 server address, 43 vendor
// options. Empty when the client's architecture gets no boot file. Only
// client.Architecture and client.IsIPXE are read (see BootFileFor).
std::vector<DHCPOption> BuildPXEOptions(const DHCPConfig& config, const PXEClient& client);

// The 45-byte value of option 43: discovery control (download the named file
// without prompt), one boot server (the TFTP server), a menu item and a
// zero-timeout prompt, then the end sub-option. A server address without an
// IPv4 form is written as 0.0.0.0 here and in option 54; buildResponse
// refuses to answer with such a configuration.
std::vector<uint8_t> buildPXEVendorOptions(const DHCPConfig& config);

}  // namespace bootwarden
