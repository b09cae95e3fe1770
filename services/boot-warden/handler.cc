// The work for one received request: count, log, decide, build, address, send.
#include <fmt/format.h>

#include "common/lib/log.h"
#include "services/boot-warden/server.h"

namespace bootwarden {

void DHCPServer::handleDHCP(dhcpv4::Conn& conn, const dhcpv4::UDPAddr& peer, int ifindex,
                            const dhcpv4::Message& req) {
  // Classified once; the statistics, the decision and the reply read the same record.
  const PXEClient client = DetectPXEClient(req);
  updateStats(client);
  const std::string mac = dhcpv4::FormatHardwareAddr(req.chaddr);
  velto::Log("Received {} from {} (MAC: {})", MessageTypeName(client.MessageType), peer.String(),
             mac);

  if (!ShouldRespondToPXE(client, config_.IsProxyMode())) {
    velto::Log("Ignoring non-PXE request from {}", mac);
    stats_->incrementDropped();
    return;
  }
  velto::Log("PXE Client detected: {} [{}] - MAC: {}", client.Architecture.String(),
             client.VendorClass, mac);

  auto reply = buildResponse(config_, req, client);
  if (!reply.has_value()) {
    velto::Log("Error building response: {}", reply.error().message());
    stats_->incrementErrors();
    return;
  }
  if (auto sent = sendResponse(conn, peer, ifindex, req, *reply); !sent.has_value()) {
    velto::Log("Error sending response: {}", sent.error().message());
    stats_->incrementErrors();
    return;
  }
  stats_->countReply(client.Architecture);
  velto::Log("Sent PXE response to {}: boot file = {}", mac, BootFileFor(config_, client));
}

void DHCPServer::updateStats(const PXEClient& client) {
  stats_->countRequest(client, TimePoint::Now());
}

ServerStatsSnapshot DHCPServer::GetStats() const {
  return stats_->snapshot();
}

void DHCPServer::PrintStats() const {
  const ServerStatsSnapshot stats = GetStats();
  for (const std::string& line : StatsReportLines(stats, std::chrono::steady_clock::now())) {
    velto::LogLine(line);
  }
}

velto::Result<dhcpv4::Message> buildResponse(const DHCPConfig& config, const dhcpv4::Message& req,
                                             const PXEClient& client) {
  uint8_t replyType = 0;
  switch (req.Type()) {
    case dhcpv4::kDiscover:
      replyType = dhcpv4::kOffer;
      break;
    case dhcpv4::kRequest:
      replyType = dhcpv4::kAck;
      break;
    default:
      return velto::Fail(fmt::format("unexpected message type: {}", MessageTypeName(req.Type())));
  }
  // Replies carry the server as four bytes (siaddr, options 54 and 43); an
  // address without an IPv4 form cannot be answered with.
  const std::optional<dhcpv4::IPv4> server = config.TFTPServerIPv4();
  if (!server.has_value()) {
    return velto::Fail(
        fmt::format("TFTP server address {} is not an IPv4 address", config.TFTPServerHostname));
  }

  dhcpv4::Message resp;
  resp.op = dhcpv4::kBootReply;
  resp.htype = req.htype;
  resp.chaddr = req.chaddr;
  if (resp.chaddr.size() > 16) resp.chaddr.resize(16);
  resp.hlen = static_cast<uint8_t>(resp.chaddr.size());
  resp.hops = 0;
  resp.xid = req.xid;
  resp.secs = 0;
  resp.flags = req.flags;
  resp.ciaddr = req.ciaddr;
  resp.yiaddr = {};
  resp.siaddr = *server;
  resp.giaddr = req.giaddr;
  resp.sname = config.TFTPServerHostname;
  resp.file.clear();

  resp.SetOption(dhcpv4::kOptMessageType, {replyType});
  for (DHCPOption& option : BuildPXEOptions(config, client)) {
    resp.SetOption(option.code, std::move(option.value));
  }
  return resp;
}

velto::Status sendResponse(dhcpv4::Conn& conn, const dhcpv4::UDPAddr& peer, int ifindex,
                           const dhcpv4::Message& req, const dhcpv4::Message& resp) {
  const dhcpv4::UDPAddr dest = getDestinationAddr(req, peer);
  const std::vector<uint8_t> bytes = dhcpv4::Encode(resp);
  if (auto written = conn.WriteTo(bytes, dest, ifindex); !written.has_value()) {
    return velto::Fail(velto::Error::Wrap("failed to write response", written.error()));
  }
  return {};
}

dhcpv4::UDPAddr getDestinationAddr(const dhcpv4::Message& req, const dhcpv4::UDPAddr& /*peer*/) {
  constexpr dhcpv4::IPv4 kBroadcast = {255, 255, 255, 255};
  constexpr uint16_t kClientPort = 68;
  if ((req.flags & dhcpv4::kFlagBroadcast) != 0) return {kBroadcast, kClientPort};
  if (req.ciaddr != dhcpv4::IPv4{}) return {req.ciaddr, kClientPort};
  return {kBroadcast, kClientPort};
}

}  // namespace bootwarden
