#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <mutex>

#include "common/lib/log.h"
#include "services/boot-warden/server.h"

namespace bootwarden {
namespace {

using Bytes = std::vector<uint8_t>;

DHCPConfig Config(const char* mode = "proxy") {
  DHCPConfig c;
  c.Mode = mode;
  c.ListenAddress = "0.0.0.0";
  c.TFTPServerIP = {192, 168, 1, 10};
  c.TFTPServerHostname = "192.168.1.10";
  c.TFTPPort = 69;
  c.EnableBIOS = true;
  c.EnableUEFI = true;
  c.BIOSBootFile = "undionly.kpxe";
  c.UEFIBootFile = "ipxe.efi";
  return c;
}

dhcpv4::Message Request(std::optional<uint8_t> type, const char* vendor = nullptr,
                        Bytes arch = {}) {
  dhcpv4::Message m;
  m.op = dhcpv4::kBootRequest;
  m.htype = 1;
  m.hlen = 6;
  m.hops = 2;
  m.xid = 0x12345678;
  m.secs = 7;
  m.chaddr = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  if (type) m.SetOption(dhcpv4::kOptMessageType, {*type});
  if (vendor != nullptr) {
    std::string_view v(vendor);
    m.SetOption(dhcpv4::kOptVendorClass, Bytes(v.begin(), v.end()));
  }
  if (!arch.empty()) m.SetOption(dhcpv4::kOptClientArch, arch);
  return m;
}

PXEClient Client(const dhcpv4::Message& req) {
  return DetectPXEClient(req);
}

// The option codes of an encoded message, in wire order.
std::vector<int> WireOptionOrder(const Bytes& wire) {
  std::vector<int> codes;
  for (size_t i = 240; i < wire.size();) {
    if (wire[i] == 0) {
      ++i;
      continue;
    }
    if (wire[i] == 255) break;
    codes.push_back(wire[i]);
    i += 2 + wire[i + 1];
  }
  return codes;
}

constexpr const char* kBIOSVendor = "PXEClient:Arch:00000:UNDI:002001";

TEST(BuildResponse, HeaderFields) {
  dhcpv4::Message req = Request(dhcpv4::kDiscover, kBIOSVendor);
  req.flags = 0x8000;
  req.ciaddr = {10, 0, 0, 5};
  req.yiaddr = {10, 0, 0, 99};
  req.siaddr = {10, 0, 0, 98};
  req.giaddr = {10, 1, 0, 1};
  req.sname = "elsewhere";
  req.file = "other.efi";
  req.SetOption(82, {1, 2, 3, 4});  // relay agent information is not echoed

  auto resp = buildResponse(Config(), req, Client(req));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->op, dhcpv4::kBootReply);
  EXPECT_EQ(resp->htype, 1);
  EXPECT_EQ(resp->hlen, 6);
  EXPECT_EQ(resp->hops, 0);
  EXPECT_EQ(resp->xid, 0x12345678u);
  EXPECT_EQ(resp->secs, 0);
  EXPECT_EQ(resp->flags, 0x8000);
  EXPECT_EQ(resp->ciaddr, (dhcpv4::IPv4{10, 0, 0, 5}));
  EXPECT_EQ(resp->yiaddr, (dhcpv4::IPv4{0, 0, 0, 0}));
  EXPECT_EQ(resp->siaddr, (dhcpv4::IPv4{192, 168, 1, 10}));
  EXPECT_EQ(resp->giaddr, (dhcpv4::IPv4{10, 1, 0, 1}));
  EXPECT_EQ(resp->chaddr, req.chaddr);
  EXPECT_EQ(resp->sname, "192.168.1.10");
  EXPECT_EQ(resp->file, "");
  std::vector<int> present;
  for (int code = 0; code < 256; ++code) {
    if (resp->Option(static_cast<uint8_t>(code)) != nullptr) present.push_back(code);
  }
  EXPECT_EQ(present, (std::vector<int>{43, 53, 54, 60, 66, 67}));
  EXPECT_EQ(*resp->Option(53), Bytes{dhcpv4::kOffer});
}

TEST(BuildResponse, ReplyTypeAndRefusals) {
  struct Case {
    std::optional<uint8_t> type;
    int reply;          // 0: refused
    const char* error;  // for refusals
  } cases[] = {
      {dhcpv4::kDiscover, dhcpv4::kOffer, nullptr},
      {dhcpv4::kRequest, dhcpv4::kAck, nullptr},
      {dhcpv4::kInform, 0, "unexpected message type: INFORM"},
      {dhcpv4::kRelease, 0, "unexpected message type: RELEASE"},
      {std::nullopt, 0, "unexpected message type: unknown (0)"},
      {200, 0, "unexpected message type: unknown (200)"},
  };
  for (const auto& c : cases) {
    const dhcpv4::Message req = Request(c.type, kBIOSVendor);
    auto resp = buildResponse(Config(), req, Client(req));
    if (c.reply == 0) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(), c.error);
    } else {
      ASSERT_TRUE(resp.has_value());
      EXPECT_EQ(*resp->Option(53), Bytes{static_cast<uint8_t>(c.reply)});
    }
  }
}

TEST(BuildResponse, IPv6ServerAddressIsRefusedNotCrashed) {
  DHCPConfig config = Config();
  config.TFTPServerIP = Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  config.TFTPServerHostname = "2001:db8::1";
  const dhcpv4::Message req = Request(dhcpv4::kDiscover, kBIOSVendor);
  auto resp = buildResponse(config, req, Client(req));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "TFTP server address 2001:db8::1 is not an IPv4 address");
}

TEST(BuildResponse, HardwareAddressLengthFromDecodedRequest) {
  // hlen 0 gives an empty address; hlen above 16 gives the 16 chaddr bytes.
  for (int hlen : {0, 6, 16, 17, 255}) {
    Bytes wire(300, 0);
    wire[0] = 1;
    wire[1] = 1;
    wire[2] = static_cast<uint8_t>(hlen);
    for (int i = 0; i < 16; ++i)
      wire[28 + i] = static_cast<uint8_t>(0xA0 + i);
    wire[236] = 0x63, wire[237] = 0x82, wire[238] = 0x53, wire[239] = 0x63;
    wire[240] = 53, wire[241] = 1, wire[242] = dhcpv4::kDiscover, wire[243] = 255;
    auto req = dhcpv4::Decode(wire);
    ASSERT_TRUE(req.has_value()) << hlen;
    auto resp = buildResponse(Config("full"), *req, Client(*req));
    ASSERT_TRUE(resp.has_value()) << hlen;
    const size_t want = std::min(hlen, 16);
    EXPECT_EQ(resp->hlen, want) << hlen;
    const Bytes out = dhcpv4::Encode(*resp);
    EXPECT_EQ(out[2], want) << hlen;
    for (size_t i = 0; i < 16; ++i) {
      EXPECT_EQ(out[28 + i], i < want ? 0xA0 + i : 0) << hlen << " byte " << i;
    }
  }
}

TEST(EncodedReply, BIOSClientIsExactly337Bytes) {
  const dhcpv4::Message req = Request(dhcpv4::kDiscover, kBIOSVendor);
  auto resp = buildResponse(Config(), req, Client(req));
  ASSERT_TRUE(resp.has_value());
  const Bytes wire = dhcpv4::Encode(*resp);
  ASSERT_EQ(wire.size(), 337u);
  EXPECT_EQ(wire.back(), 0xFF);
  EXPECT_EQ(WireOptionOrder(wire), (std::vector<int>{43, 53, 54, 60, 66, 67}));
  // Option 43 first, as 2B 2D and the vendor sub-options.
  EXPECT_EQ(wire[240], 0x2B);
  EXPECT_EQ(wire[241], 0x2D);
  EXPECT_EQ(Bytes(wire.begin() + 242, wire.begin() + 287), buildPXEVendorOptions(Config()));
  // siaddr and sname carry the server; file is empty.
  EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{192, 168, 1, 10}));
  EXPECT_EQ(std::string(wire.begin() + 44, wire.begin() + 56), "192.168.1.10");
  EXPECT_EQ(wire[56], 0);
  EXPECT_EQ(Bytes(wire.begin() + 108, wire.begin() + 236), Bytes(128, 0));
}

TEST(EncodedReply, NoBootFileGivesOption53AloneIn300Bytes) {
  const dhcpv4::Message req = Request(dhcpv4::kDiscover, nullptr, {0, 2});
  auto resp = buildResponse(Config("full"), req, Client(req));
  ASSERT_TRUE(resp.has_value());
  const Bytes wire = dhcpv4::Encode(*resp);
  ASSERT_EQ(wire.size(), 300u);
  EXPECT_EQ(WireOptionOrder(wire), (std::vector<int>{53}));
  EXPECT_EQ(Bytes(wire.begin() + 240, wire.begin() + 244), (Bytes{53, 1, dhcpv4::kOffer, 255}));
  EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{192, 168, 1, 10}));
  EXPECT_EQ(wire[44], '1');  // sname still set
}

TEST(GetDestinationAddr, BroadcastBitThenCiaddr) {
  struct Case {
    uint16_t flags;
    dhcpv4::IPv4 ciaddr, giaddr;
    const char* want;
  } cases[] = {
      {0x8000, {0, 0, 0, 0}, {0, 0, 0, 0}, "255.255.255.255:68"},
      {0x0000, {10, 0, 0, 5}, {0, 0, 0, 0}, "10.0.0.5:68"},
      {0x8000, {10, 0, 0, 5}, {0, 0, 0, 0}, "255.255.255.255:68"},
      {0x0000, {0, 0, 0, 0}, {10, 1, 0, 1}, "255.255.255.255:68"},
      {0x0000, {0, 0, 0, 0}, {0, 0, 0, 0}, "255.255.255.255:68"},
      {0x7FFF, {0, 0, 0, 0}, {0, 0, 0, 0}, "255.255.255.255:68"},
  };
  const dhcpv4::UDPAddr peer{{10, 9, 9, 9}, 1234};  // never used
  for (const auto& c : cases) {
    dhcpv4::Message req = Request(dhcpv4::kDiscover);
    req.flags = c.flags;
    req.ciaddr = c.ciaddr;
    req.giaddr = c.giaddr;
    EXPECT_EQ(getDestinationAddr(req, peer).String(), c.want);
  }
}

// A socket stand-in that records what is sent, or fails every write.
class FakeConn : public dhcpv4::Conn {
 public:
  explicit FakeConn(int failErrno = 0) : failErrno_(failErrno) {}
  velto::Status WriteTo(std::span<const uint8_t> datagram, const dhcpv4::UDPAddr& dest,
                        int ifindex) override {
    std::lock_guard lock(mu);
    if (failErrno_ != 0) return velto::Fail(velto::Error::FromErrno("sendmsg", failErrno_));
    sent.push_back({Bytes(datagram.begin(), datagram.end()), dest, ifindex});
    return {};
  }
  struct Sent {
    Bytes bytes;
    dhcpv4::UDPAddr dest;
    int ifindex;
  };
  std::mutex mu;
  std::vector<Sent> sent;

 private:
  int failErrno_;
};

TEST(SendResponse, WritesEncodedReplyOutOfTheArrivalInterface) {
  FakeConn conn;
  dhcpv4::Message req = Request(dhcpv4::kRequest, kBIOSVendor);
  req.ciaddr = {10, 0, 0, 5};
  auto resp = buildResponse(Config(), req, Client(req));
  ASSERT_TRUE(resp.has_value());
  ASSERT_TRUE(sendResponse(conn, {{10, 0, 0, 5}, 68}, 3, req, *resp).has_value());
  ASSERT_EQ(conn.sent.size(), 1u);
  EXPECT_EQ(conn.sent[0].bytes, dhcpv4::Encode(*resp));
  EXPECT_EQ(conn.sent[0].dest.String(), "10.0.0.5:68");
  EXPECT_EQ(conn.sent[0].ifindex, 3);
}

TEST(SendResponse, WriteErrorIsWrappedAndKept) {
  FakeConn conn(ENETUNREACH);
  const dhcpv4::Message req = Request(dhcpv4::kDiscover, kBIOSVendor);
  auto resp = buildResponse(Config(), req, Client(req));
  auto st = sendResponse(conn, {}, 0, req, *resp);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "failed to write response: sendmsg: network is unreachable");
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().sysErrno(), ENETUNREACH);
}

// Captures the process log in memory for one test.
class LogCapture {
 public:
  LogCapture() : fd_(memfd_create("log", 0)) { velto::SetLogFd(fd_); }
  ~LogCapture() {
    velto::SetLogFd(-1);
    close(fd_);
  }
  // The lines so far, date and time removed.
  std::vector<std::string> Lines() {
    velto::FlushLog();
    std::string all;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(all.substr(start + 20, nl - start - 20));  // "YYYY/MM/DD HH:MM:SS "
    }
    return lines;
  }

 private:
  int fd_;
};

struct HandleCase {
  const char* name;
  const char* mode;
  dhcpv4::Message req;
  int failErrno;
  std::vector<std::string> log;
  size_t sent;
  uint64_t dropped, errors, pxe;
};

TEST(HandleDHCP, LogsCountsAndAnswers) {
  dhcpv4::Message hlen0 = Request(dhcpv4::kDiscover);
  hlen0.hlen = 0;
  hlen0.chaddr.clear();
  const HandleCase cases[] = {
      {"proxy, PXE DISCOVER",
       "proxy",
       Request(dhcpv4::kDiscover, kBIOSVendor),
       0,
       {"Received DISCOVER from 255.255.255.255:68 (MAC: 52:54:00:12:34:56)",
        "PXE Client detected: BIOS (x86) [PXEClient:Arch:00000:UNDI:002001] - MAC: "
        "52:54:00:12:34:56",
        "Sent PXE response to 52:54:00:12:34:56: boot file = undionly.kpxe"},
       1,
       0,
       0,
       1},
      {"proxy, DISCOVER without vendor class",
       "proxy",
       Request(dhcpv4::kDiscover),
       0,
       {"Received DISCOVER from 255.255.255.255:68 (MAC: 52:54:00:12:34:56)",
        "Ignoring non-PXE request from 52:54:00:12:34:56"},
       0,
       1,
       0,
       0},
      {"full, INFORM from a PXE client",
       "full",
       Request(dhcpv4::kInform, "PXEClient", {0, 7}),
       0,
       {"Received INFORM from 255.255.255.255:68 (MAC: 52:54:00:12:34:56)",
        "Ignoring non-PXE request from 52:54:00:12:34:56"},
       0,
       1,
       0,
       1},
      {"full, plain DISCOVER with hlen 0",
       "full",
       hlen0,
       0,
       {"Received DISCOVER from 255.255.255.255:68 (MAC: )",
        "PXE Client detected: BIOS (x86) [] - MAC: ",
        "Sent PXE response to : boot file = undionly.kpxe"},
       1,
       0,
       0,
       0},
      {"full, architecture without boot file",
       "full",
       Request(dhcpv4::kRequest, nullptr, {0, 2}),
       0,
       {"Received REQUEST from 255.255.255.255:68 (MAC: 52:54:00:12:34:56)",
        "PXE Client detected: EFI IA64 [] - MAC: 52:54:00:12:34:56",
        "Sent PXE response to 52:54:00:12:34:56: boot file = "},
       1,
       0,
       0,
       0},
      {"send failure",
       "proxy",
       Request(dhcpv4::kDiscover, "PXEClient", {0, 7}),
       ENETUNREACH,
       {"Received DISCOVER from 255.255.255.255:68 (MAC: 52:54:00:12:34:56)",
        "PXE Client detected: UEFI x86-64 [PXEClient] - MAC: 52:54:00:12:34:56",
        "Error sending response: failed to write response: sendmsg: network is unreachable"},
       0,
       0,
       1,
       1},
  };
  for (const auto& c : cases) {
    const DHCPConfig config = Config(c.mode);
    auto server = DHCPServer::NewDHCPServer(config);
    FakeConn conn(c.failErrno);
    LogCapture log;
    server->handleDHCP(conn, {{255, 255, 255, 255}, 68}, 2, c.req);
    EXPECT_EQ(log.Lines(), c.log) << c.name;
    EXPECT_EQ(conn.sent.size(), c.sent) << c.name;
    const ServerStatsSnapshot s = server->GetStats();
    EXPECT_EQ(s.TotalRequests, 1u) << c.name;
    EXPECT_EQ(s.PXERequests, c.pxe) << c.name;
    EXPECT_EQ(s.DroppedPackets, c.dropped) << c.name;
    EXPECT_EQ(s.Errors, c.errors) << c.name;
  }
}

TEST(HandleDHCPConcurrency, ParallelRequestsAllCountedAndAnswered) {
  const DHCPConfig config = Config("proxy");
  auto server = DHCPServer::NewDHCPServer(config);
  FakeConn conn;
  LogCapture log;
  const dhcpv4::Message pxe = Request(dhcpv4::kDiscover, kBIOSVendor);
  const dhcpv4::Message plain = Request(dhcpv4::kDiscover);
  constexpr int kThreads = 4, kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        server->handleDHCP(conn, {{255, 255, 255, 255}, 68}, 1, i % 2 ? plain : pxe);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  const ServerStatsSnapshot s = server->GetStats();
  EXPECT_EQ(s.TotalRequests, uint64_t{kThreads * kRounds});
  EXPECT_EQ(s.PXERequests, uint64_t{kThreads * kRounds / 2});
  EXPECT_EQ(s.BIOSRequests, uint64_t{kThreads * kRounds / 2});
  EXPECT_EQ(s.DroppedPackets, uint64_t{kThreads * kRounds / 2});
  EXPECT_EQ(conn.sent.size(), size_t{kThreads * kRounds / 2});
  EXPECT_EQ(log.Lines().size(), size_t{kThreads * kRounds / 2 * 5});
}

}  // namespace
}  // namespace bootwarden
