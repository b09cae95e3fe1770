// The listening socket: opening it from a "host:port" text, telling the
// accept errors that pass from those that end serving, and naming peers.
#pragma once

#include <sys/socket.h>

#include <string>

#include "common/lib/error.h"

namespace web {

struct OpenedListener {
  int fd = -1;   // non-blocking, close-on-exec; the caller owns it
  int port = 0;  // the port bound (the one chosen when asked for 0)
};

// Opens a non-blocking listener on `address`, "host:port" as JoinHostPort
// writes it: "host" an IPv4 address, an IPv6 address in brackets, or empty for
// every interface (IPv6 and IPv4 on one socket, IPv4 alone where the host has
// no IPv6); "port" 0-65535, 0 for any free port. Errors read like
// "listen tcp :8080: bind: address already in use" or
// "listen tcp: address 99999: invalid port".
velto::Result<OpenedListener> OpenListener(const std::string& address);

// True for an accept() error after which accepting can go on (the peer gave
// up, or descriptors or memory ran out for a while).
bool TransientAcceptError(int err);

// The peer as "ip:port" ("[v6]:port" for IPv6; an IPv4 address mapped into
// IPv6 reads as IPv4) and its address alone.
void FormatPeer(const sockaddr_storage& ss, std::string* remote, std::string* ip);

}  // namespace web
