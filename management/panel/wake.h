// Wake-on-LAN: panel powers clients on by sending each one a magic packet.
//
//   POST /api/clients/:mac/wake  one client: {"broadcast":B,"sent":1}
//   POST /api/wake               {"location": L} or {"mac_addresses": [...]}:
//                                {"broadcast":B,"not_found":[...],"sent":n}
//
// A magic packet is 6 bytes 0xFF and then the client's MAC 16 times (102
// bytes), sent as one UDP datagram to port 9 of the broadcast address B:
// [network] wake_broadcast when set, otherwise the broadcast address of the
// subnet of the interface that carries [server] listen_address, looked up at
// each request. Packets leave one every kWakeGap across all requests, so a
// room of 200 takes about a second and never floods the switch.
//
// Failures are {"error": text}: 404 "Client not found"; 400 for a bad body;
// 503 "no broadcast address for wake packets (<why>): set [network]
// wake_broadcast"; 500 when the registry cannot be read or a packet cannot be
// sent (then with the "sent" count so far).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"
#include "common/web/http.h"

namespace panel {

// The UDP port of wake packets (the discard service's, which every
// Wake-on-LAN card listens for).
inline constexpr uint16_t kWakePort = 9;
// The gap between two wake packets: 200 clients in just under a second, at
// most 200 packets (29 KB) a second on the wire. Cards take the packet at any
// rate; the gap is for the switch, and for the room's power, whose machines
// then start a few milliseconds apart rather than all at once.
inline constexpr std::chrono::milliseconds kWakeGap{5};

using MACBytes = std::array<uint8_t, 6>;
using MagicPacketBytes = std::array<uint8_t, 102>;

// The six bytes of a MAC that registry::isValidMAC accepts; nullopt otherwise.
std::optional<MACBytes> ParseMACBytes(std::string_view mac);

// 6 × 0xFF, then `mac` 16 times.
MagicPacketBytes MagicPacket(const MACBytes& mac);

// The broadcast address of the subnet of `address` with `netmask` (both IPv4
// in host byte order): the address with every host bit set.
uint32_t SubnetBroadcast(uint32_t address, uint32_t netmask);

// One IPv4 address of a local interface, as the kernel reports it.
struct InterfaceAddress {
  std::string name;      // "eth0"
  uint32_t address = 0;  // host byte order
  uint32_t netmask = 0;  // host byte order
  unsigned flags = 0;    // IFF_* of <net/if.h>
};

// Checks the wake_broadcast setting: empty, or an IPv4 address in dotted
// decimal. The error names the value and the allowed form.
velto::Status CheckWakeBroadcast(std::string_view wakeBroadcast);

// Where wake packets go, as dotted decimal: `wakeBroadcast` when set, else
// the subnet broadcast of the interface in `interfaces` that carries
// `listenAddress`. Fails with "no broadcast address for wake packets (<why>):
// set [network] wake_broadcast" when listen_address is unset or not IPv4, no
// interface carries it, or that interface has no broadcast (loopback,
// point-to-point, or a /31 or /32 netmask).
velto::Result<std::string> ChooseWakeBroadcast(std::string_view wakeBroadcast,
                                               std::string_view listenAddress,
                                               std::span<const InterfaceAddress> interfaces);

// The IPv4 addresses of this host's interfaces (in the process's network
// namespace), each with its interface's flags and its own netmask.
velto::Result<std::vector<InterfaceAddress>> LocalInterfaces();

// What POST /api/wake asks for: exactly one of the two is set.
struct WakeSelection {
  std::optional<std::string> location;
  std::optional<std::vector<std::string>> macs;
};

// Binds the body of POST /api/wake. A non-empty "location" or a
// "mac_addresses" array (empty included) selects; the errors are the body
// binding's, "location or mac_addresses is required", or "location and
// mac_addresses cannot be given together".
velto::Result<WakeSelection> BindWakeRequest(std::string_view body);

// Hands out send times at least `gap` apart to every thread that asks, so
// concurrent wake requests share one packet rate.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Pacer(Clock::duration gap) : gap_(gap) {}
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // The earliest time from `now` on that is `gap` after the last one handed
  // out; the caller sends then.
  Clock::time_point Reserve(Clock::time_point now);

 private:
  const Clock::duration gap_;
  std::mutex mu_;
  Clock::time_point next_{};  // guarded by mu_
};

// The wake routes' settings and their one pacer; must outlive the handlers.
struct WakeService {
  std::string wakeBroadcast;  // [network] wake_broadcast, checked at start-up
  std::string listenAddress;  // [server] listen_address
  Pacer pacer{kWakeGap};
};

// Sends one magic packet per MAC to `broadcast`:kWakePort, paced by `pacer`.
// Returns how many were sent; on a failure, the error and `sent` up to it.
struct WakeResult {
  size_t sent = 0;
  std::optional<velto::Error> error;
};
WakeResult SendWakePackets(const std::string& broadcast, std::span<const MACBytes> macs,
                           Pacer& pacer);

// The handlers; they sleep between packets (run them on the worker pool).
web::Handler WakeClient(WakeService& s);
web::Handler WakeMany(WakeService& s);

}  // namespace panel
