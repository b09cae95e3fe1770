// Receive threads and batch sizes of the UDP server: a client on loopback
// keeps a window of requests outstanding against the server,
// whose handler does what a request costs in the responder (four log lines,
// one encode, one sendmsg). Items per second = replies per second.
//
//   boot_warden_udp_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <thread>

#include "common/lib/log.h"
#include "services/boot-warden/dhcpv4/message.h"
#include "services/boot-warden/dhcpv4/udp_server.h"

namespace {

using namespace dhcpv4;

void Handle(Conn& conn, const UDPAddr& peer, int ifindex, const Message& req) {
  const std::string mac = FormatHardwareAddr(req.chaddr);
  velto::Log("Received {} from {} (MAC: {})", "DISCOVER", peer.String(), mac);
  velto::Log("PXE Client detected: {} [{}] - MAC: {}", "BIOS (x86)",
             "PXEClient:Arch:00000:UNDI:002001", mac);
  Message resp;
  resp.op = kBootReply;
  resp.htype = req.htype;
  resp.hlen = static_cast<uint8_t>(req.chaddr.size());
  resp.xid = req.xid;
  resp.chaddr = req.chaddr;
  resp.siaddr = {127, 0, 0, 1};
  resp.sname = "127.0.0.1";
  resp.SetOption(kOptMessageType, {kOffer});
  resp.SetOption(kOptVendorClass, {'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't'});
  resp.SetOption(kOptTFTPServerName, {'1', '2', '7', '.', '0', '.', '0', '.', '1'});
  resp.SetOption(kOptBootFileName, std::vector<uint8_t>(13, 'u'));
  resp.SetOption(kOptServerIdentifier, {127, 0, 0, 1});
  resp.SetOption(kOptVendorSpecific, std::vector<uint8_t>(45, 6));
  if (!conn.WriteTo(Encode(resp), peer, ifindex)) velto::Log("Error sending response");
  velto::Log("Sent PXE response to {}: boot file = {}", mac, "undionly.kpxe");
}

std::vector<uint8_t> Request(uint32_t xid) {
  Message m;
  m.op = kBootRequest;
  m.htype = 1;
  m.hlen = 6;
  m.xid = xid;
  m.chaddr = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
  m.SetOption(kOptMessageType, {kDiscover});
  m.SetOption(kOptVendorClass, std::vector<uint8_t>(32, 'P'));
  return Encode(m);
}

// Closed loop: `window` requests in flight, a new one per reply, until
// `total` replies are in (a lost one is replaced after 100 ms of silence).
void BM_Handling(benchmark::State& state) {
  const int receivers = static_cast<int>(state.range(0));
  const int batch = static_cast<int>(state.range(1));
  const int window = static_cast<int>(state.range(2));
  constexpr int kTotal = 4000;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  velto::SetLogFd(devnull);

  ServerOptions o;
  o.address = {127, 0, 0, 1};
  o.port = 0;
  o.receivers = receivers;
  o.batch = batch;
  auto server = Server::Create(o, Handle);
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  std::thread serving([&] { (void)(*server)->Serve(); });

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*server)->LocalPort());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const std::vector<uint8_t> req = Request(7);
  std::vector<uint8_t> buf(2048);

  int64_t resent = 0;
  for (auto _ : state) {
    int sent = 0, got = 0;
    for (; sent < window; ++sent)
      (void)!::send(fd, req.data(), req.size(), 0);
    while (got < kTotal) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) {  // lost under load: keep the window full
        (void)!::send(fd, req.data(), req.size(), 0);
        ++resent;
        continue;
      }
      if (::recv(fd, buf.data(), buf.size(), 0) > 0) {
        ++got;
        if (sent < kTotal) {
          (void)!::send(fd, req.data(), req.size(), 0);
          ++sent;
        }
      }
    }
    // Drain stragglers so the next round starts clean.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20) == 1)
      (void)!::recv(fd, buf.data(), buf.size(), 0);
  }
  state.SetItemsProcessed(state.iterations() * kTotal);
  state.counters["resent"] = static_cast<double>(resent);
  ::close(fd);
  (void)(*server)->Close();
  serving.join();
  server->reset();
  velto::SetLogFd(-1);
  ::close(devnull);
}

// receive threads, datagrams per receive call, window of outstanding requests
BENCHMARK(BM_Handling)
    ->ArgsProduct({{1, 2, 4}, {1, 8}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
