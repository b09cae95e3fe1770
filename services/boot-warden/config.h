// The responder's configuration: derived once at start-up from the shared
// velto.toml plus fixed values, then only read, by every thread, without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"

namespace bootwarden {

struct DHCPConfig {
  std::string Mode;                   // network.dhcp_mode: exactly "proxy" or "full"
  std::string ListenAddress;          // always "0.0.0.0": the responder listens everywhere
  std::vector<uint8_t> TFTPServerIP;  // server.listen_address: 4 bytes (IPv4 or IPv4-mapped)
                                      // or 16 bytes (IPv6); empty when absent
  std::string TFTPServerHostname;     // server.listen_address exactly as written
  int64_t TFTPPort = 0;               // server.tftp_port; only logged
  bool EnableBIOS = false;
  bool EnableUEFI = false;
  std::string BIOSBootFile;
  std::string UEFIBootFile;
  // network.ipxe_script_url: the boot file of clients that are already iPXE
  // (user class "iPXE"); empty when unset, and then iPXE clients are served
  // like any other.
  std::string IPXEScriptURL;

  // True exactly when Mode is "proxy".
  bool IsProxyMode() const;

  // The boot file for a client system architecture (RFC 4578, the ClientArch
  // value): 0 and 1 give BIOSBootFile when EnableBIOS; 7, 9 and 16 give
  // UEFIBootFile when EnableUEFI; every other code, or a disabled class, "".
  std::string GetBootFile(uint16_t arch) const;

  // The TFTP server address in text form ("192.0.2.10", "2001:db8::1"); "" when absent.
  std::string TFTPServerIPString() const;

  // The TFTP server address as four bytes; nullopt unless TFTPServerIP is IPv4.
  std::optional<std::array<uint8_t, 4>> TFTPServerIPv4() const;
};

// Loads the shared configuration file and derives the responder's record.
// Errors, in the order they are checked:
//   "failed to load velto config: <loader error>"  (the loader's error kept as cause)
//   "invalid dhcp_mode: <value> (must be 'proxy' or 'full')"  (byte-exact match)
//   "invalid listen_address: <value>"  (not an IPv4 or IPv6 address literal)
//   "invalid ipxe_script_url: <value> (<why>)"  (set, but see checkIPXEScriptURL)
velto::Result<DHCPConfig> LoadDHCPConfig(const std::string& configPath);

// Checks a script URL for option 67: "http://" followed by a host, only
// printable ASCII without blanks (what a DHCP option and iPXE both carry
// safely), at most 255 bytes (the option's length byte). The error names the
// reason, e.g. "must start with http://".
velto::Status checkIPXEScriptURL(std::string_view url);

// Checks a record before the server is made; returns the first failure:
//   "TFTP server IP is not configured"
//   "TFTP server hostname is not configured"
//   "invalid DHCP mode: <mode> (must be 'proxy' or 'full')"
//   "at least one of BIOS or UEFI must be enabled"
//   "TFTP server IP must be an IPv4 address: <listen address>"
// The last check exists because replies carry the server address as four
// bytes (siaddr, option 54, option 43): an IPv6-only address is refused at
// start-up rather than failing every request.
velto::Status validateConfig(const DHCPConfig& config);

// Parses an IP address literal: IPv4 dotted decimal (four fields 0-255, no
// leading zeros) or IPv6 text (RFC 4291) without a zone. IPv4 and IPv4-mapped
// IPv6 give 4 bytes, other IPv6 16 bytes; nullopt when the text is no literal.
std::optional<std::vector<uint8_t>> ParseIPLiteral(std::string_view text);

}  // namespace bootwarden
