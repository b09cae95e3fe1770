// A UDP listener for DHCPv4: one socket bound to an IPv4 address and port with
// SO_BROADCAST, SO_REUSEADDR and SO_REUSEPORT, a receive loop that decodes
// each datagram and hands it to a handler, and replies sent back out of the
// interface the request arrived on.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>

#include "common/lib/error.h"
#include "services/boot-warden/dhcpv4/message.h"

namespace dhcpv4 {

struct UDPAddr {
  IPv4 ip{};
  uint16_t port = 0;
  std::string String() const;  // "10.0.0.5:68"
};

// The listening socket as the handler sees it: replies leave from it, so from
// the server port.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one datagram to `dest`. A non-zero `ifindex` sends it out of that
  // interface (IP_PKTINFO) whatever the routing table says. Errors carry the
  // system's text ("sendmsg: network is unreachable") and errno.
  virtual velto::Status WriteTo(std::span<const uint8_t> datagram, const UDPAddr& dest,
                                int ifindex) = 0;
};

// Called once per decoded datagram: the socket, the sender (0.0.0.0 senders
// are passed as 255.255.255.255 with their port), the index of the interface
// the datagram arrived on (0 when unknown) and the message.
using Handler =
    std::function<void(Conn& conn, const UDPAddr& peer, int ifindex, const Message& req)>;

struct ServerOptions {
  std::string interfaceName;  // empty: no particular interface
  IPv4 address{};             // 0.0.0.0: all local addresses
  uint16_t port = 67;
  // Threads that take datagrams from the socket and run the handler on them:
  // Serve() runs one receive loop itself and starts `receivers - 1` more on
  // the same socket. The kernel's socket buffer is the only queue, so a
  // flood costs no memory beyond it and is shed where it arrives.
  int receivers = 2;
  // Datagrams taken from the socket in one system call (recvmmsg), then
  // handled one after the other.
  int batch = 8;
};

class Server {
 public:
  // Opens and binds the socket. Errors: "cannot get a UDP socket: %v",
  // "cannot set broadcasting on socket: %v", "cannot set reuseaddr on socket: %v",
  // "cannot set reuseport on socket: %v", "cannot bind to port %d: %v".
  static velto::Result<std::unique_ptr<Server>> Create(const ServerOptions& options,
                                                       Handler handler);
  virtual ~Server() = default;

  // The receive loops; returns only with the error that ended them (a failed
  // read, also the one caused by Close()), after every receive loop has ended.
  virtual velto::Error Serve() = 0;
  // Closes the socket, which ends Serve(); later calls do nothing. Safe to
  // call from any thread, also while handlers are sending.
  virtual velto::Status Close() = 0;

  // The bound port (useful when created with port 0).
  virtual uint16_t LocalPort() const = 0;
};

}  // namespace dhcpv4
