// The server object's lifecycle: made once, started by the serving thread,
// stopped by the main thread on a signal.
#include "services/boot-warden/server.h"

#include <fmt/format.h>

#include <mutex>

#include "common/lib/log.h"

namespace bootwarden {
namespace {

constexpr uint16_t kServerPort = 67;

// Two threads (one per core of a typical boot server) take datagrams from
// the socket in batches and handle them where they were received: no queue
// and no hand-off between threads, so a boot storm or a flood costs no memory
// beyond the kernel's socket buffer, which sheds the excess. Measured with
// bench/dhcp_bench.py against one receive thread feeding two workers through
// a queue (see bench/README.md).
constexpr int kReceiveThreads = 2;
constexpr int kReceiveBatch = 8;

}  // namespace

DHCPServer::DHCPServer(const DHCPConfig& config)
    : config_(config), stats_(std::make_unique<ServerStats>(TimePoint::Now())) {}

std::unique_ptr<DHCPServer> DHCPServer::NewDHCPServer(const DHCPConfig& config) {
  return std::unique_ptr<DHCPServer>(new DHCPServer(config));
}

velto::Status DHCPServer::Start() {
  velto::Log("Starting DHCP server in {} mode on {}:{}", config_.Mode, config_.ListenAddress,
             kServerPort);
  dhcpv4::ServerOptions options;
  if (auto ip = ParseIPLiteral(config_.ListenAddress); ip && ip->size() == 4) {
    std::copy(ip->begin(), ip->end(), options.address.begin());
  }
  options.port = kServerPort;
  options.receivers = kReceiveThreads;
  options.batch = kReceiveBatch;
  auto created = dhcpv4::Server::Create(
      options, [this](dhcpv4::Conn& conn, const dhcpv4::UDPAddr& peer, int ifindex,
                      const dhcpv4::Message& req) { handleDHCP(conn, peer, ifindex, req); });
  if (!created) {
    return velto::Fail(velto::Error::Wrap("failed to create DHCP server", created.error()));
  }
  dhcpv4::Server* server = created->get();
  {
    std::unique_lock lock(mu_);
    server_ = std::move(*created);
  }
  // A Stop() that came before the server was stored found nothing to close.
  if (ctx_.load()) (void)server->Close();

  velto::Log("DHCP server started successfully");
  velto::Log("TFTP Server: {} ({})", config_.TFTPServerIPString(), config_.TFTPServerHostname);
  velto::Log("BIOS Boot File: {}", config_.BIOSBootFile);
  velto::Log("UEFI Boot File: {}", config_.UEFIBootFile);

  // server_ is never replaced or reset while the object lives, so the
  // pointer stays valid after the lock is released.
  velto::Error err = server->Serve();
  return velto::Fail(velto::Error::Wrap("DHCP server error", std::move(err)));
}

velto::Status DHCPServer::Stop() {
  velto::Log("Stopping DHCP server...");
  cancel();
  {
    std::shared_lock lock(mu_);
    if (server_) {
      if (auto closed = server_->Close(); !closed) {
        return velto::Fail(velto::Error::Wrap("error closing server", closed.error()));
      }
    }
  }
  velto::Log("DHCP server stopped");
  return {};
}

}  // namespace bootwarden
