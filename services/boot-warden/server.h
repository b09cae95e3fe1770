// The responder's server object: configuration, UDP server, request statistics.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>

#include "common/lib/error.h"
#include "services/boot-warden/config.h"
#include "services/boot-warden/dhcpv4/message.h"
#include "services/boot-warden/dhcpv4/udp_server.h"
#include "services/boot-warden/pxe.h"
#include "services/boot-warden/stats.h"

namespace bootwarden {

class DHCPServer {
 public:
  // The statistics start at zero with StartTime = now. `config` must outlive the server.
  static std::unique_ptr<DHCPServer> NewDHCPServer(const DHCPConfig& config);

  // Binds ListenAddress port 67 (0.0.0.0:67) and serves; returns only when
  // serving ended or failed to begin ("failed to create DHCP server: ...",
  // "DHCP server error: ..."). Called once.
  velto::Status Start();
  // Fires the cancellation signal and closes the socket, if Start has opened
  // one ("error closing server: ..."). Safe to call while Start serves.
  velto::Status Stop();

  // Handles one decoded request (counts, logs, answers). Called concurrently.
  void handleDHCP(dhcpv4::Conn& conn, const dhcpv4::UDPAddr& peer, int ifindex,
                  const dhcpv4::Message& req);
  void updateStats(const PXEClient& client);
  ServerStatsSnapshot GetStats() const;
  void PrintStats() const;

 private:
  explicit DHCPServer(const DHCPConfig& config);

  const DHCPConfig& config_;
  std::unique_ptr<ServerStats> stats_;
  mutable std::shared_mutex mu_;
  // Declared after stats_ so that it is destroyed first: its request threads
  // are joined while the statistics they update still exist.
  std::unique_ptr<dhcpv4::Server> server_;  // guarded by mu_
  std::atomic<bool> ctx_{false};            // the cancellation signal; set by cancel()
  void cancel() { ctx_.store(true); }
};

// Reply building and addressing, pure functions of their inputs.
velto::Result<dhcpv4::Message> buildResponse(const DHCPConfig& config, const dhcpv4::Message& req,
                                             const PXEClient& client);
velto::Status sendResponse(dhcpv4::Conn& conn, const dhcpv4::UDPAddr& peer, int ifindex,
                           const dhcpv4::Message& req, const dhcpv4::Message& resp);
dhcpv4::UDPAddr getDestinationAddr(const dhcpv4::Message& req, const dhcpv4::UDPAddr& peer);

}  // namespace bootwarden
