#include "services/boot-warden/dhcpv4/udp_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace dhcpv4 {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr IPv4 kLoopback = {127, 0, 0, 1};

// A plain UDP socket on 127.0.0.1 playing the client.
class Client {
 public:
  Client() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Addr(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Client() { ::close(fd_); }
  uint16_t port() const { return port_; }

  void SendTo(uint16_t port, const Bytes& data) {
    sockaddr_in a = Addr(port);
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(data.size()));
  }

  // One datagram and its source port; empty on timeout.
  Bytes Receive(uint16_t* from = nullptr, int timeoutMs = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return {};
    Bytes buf(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from != nullptr) *from = ntohs(a.sin_port);
    return buf;
  }

 private:
  static sockaddr_in Addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_;
  uint16_t port_;
};

Bytes Request(uint32_t xid, uint8_t type = kDiscover) {
  Message m;
  m.op = kBootRequest;
  m.htype = 1;
  m.hlen = 6;
  m.xid = xid;
  m.chaddr = {0x52, 0x54, 0, 0, 0, 1};
  m.SetOption(kOptMessageType, {type});
  return Encode(m);
}

ServerOptions Loopback(int receivers, int batch = 8) {
  ServerOptions o;
  o.address = kLoopback;
  o.port = 0;
  o.receivers = receivers;
  o.batch = batch;
  return o;
}

// Collects what the handler saw.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> xids;
  UDPAddr peer;
  int ifindex = -1;

  void Add(const UDPAddr& p, int i, const Message& m) {
    std::lock_guard lock(mu);
    xids.push_back(m.xid);
    peer = p;
    ifindex = i;
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return xids.size() >= n; });
  }
};

TEST(UDPServerTest, BindConflictNamesThePort) {
  // A socket without SO_REUSEPORT holds the port.
  int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  ServerOptions o = Loopback(1);
  o.port = ntohs(a.sin_port);
  auto s = Server::Create(o, [](Conn&, const UDPAddr&, int, const Message&) {});
  ::close(holder);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "cannot bind to port " + std::to_string(o.port) + ": address already in use");
  EXPECT_EQ(s.error().sysErrno(), EADDRINUSE);
}

TEST(UDPServerTest, UnknownInterfaceIsRefused) {
  ServerOptions o = Loopback(1);
  o.interfaceName = "nosuchif0";
  auto s = Server::Create(o, [](Conn&, const UDPAddr&, int, const Message&) {});
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "cannot bind to device nosuchif0: no such device");
}

class UDPServerServeTest : public ::testing::TestWithParam<std::pair<int, int>> {};

// One or several receive loops, one datagram or batches per receive call:
// the handler sees the same.
TEST_P(UDPServerServeTest, HandsOverDecodedDatagramsDropsTheRestAndReplies) {
  Seen seen;
  auto s = Server::Create(Loopback(GetParam().first, GetParam().second),
                          [&](Conn& conn, const UDPAddr& peer, int ifindex, const Message& m) {
                            Bytes reply = Encode(m);
                            (void)conn.WriteTo(reply, peer, ifindex);
                            seen.Add(peer, ifindex, m);
                          });
  ASSERT_TRUE(s.has_value()) << s.error().message();
  Server& server = **s;
  std::thread serving([&] { (void)server.Serve(); });

  Client client;
  client.SendTo(server.LocalPort(), Bytes{'n', 'o', 't', ' ', 'd', 'h', 'c', 'p'});
  Bytes cut = Request(1);  // an option that crosses the 4096-byte read limit
  cut.resize(243);         // header, cookie and option 53; no end option
  cut.resize(4094, 0);     // pad options
  cut.insert(cut.end(), {43, 10});
  cut.resize(4200, 0);
  ASSERT_TRUE(Decode(cut).has_value());  // whole, it would decode
  client.SendTo(server.LocalPort(), cut);
  client.SendTo(server.LocalPort(), Request(42));

  ASSERT_TRUE(seen.WaitFor(1));
  uint16_t from = 0;
  Bytes reply = client.Receive(&from);
  EXPECT_EQ(from, server.LocalPort());  // replies leave from the server port
  auto decoded = Decode(reply);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->xid, 42u);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.xids, std::vector<uint32_t>{42});
    EXPECT_EQ(seen.peer.ip, kLoopback);
    EXPECT_EQ(seen.peer.port, client.port());
    EXPECT_GT(seen.ifindex, 0);  // the loopback interface
  }
  ASSERT_TRUE(server.Close().has_value());
  serving.join();
}

INSTANTIATE_TEST_SUITE_P(Receivers, UDPServerServeTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{1, 8}, std::pair{2, 8}));

TEST(UDPServerTest, WriteErrorsCarryTheSystemText) {
  auto s = Server::Create(Loopback(1), [](Conn&, const UDPAddr&, int, const Message&) {});
  ASSERT_TRUE(s.has_value());
  auto* conn = dynamic_cast<Conn*>(s->get());
  ASSERT_NE(conn, nullptr);
  Bytes big(70000, 0);  // larger than any UDP datagram
  auto w = conn->WriteTo(big, UDPAddr{kLoopback, 9}, 0);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "sendmsg: message too long");
  ASSERT_TRUE((*s)->Close().has_value());
  auto after = conn->WriteTo(Bytes(10), UDPAddr{kLoopback, 9}, 0);
  EXPECT_FALSE(after.has_value());
}

TEST(UDPServerConcurrency, CloseFromAnotherThreadEndsServe) {
  auto s = Server::Create(Loopback(2), [](Conn&, const UDPAddr&, int, const Message&) {});
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  std::atomic<bool> ended{false};
  std::string error;
  std::thread serving([&] {
    error = server.Serve().message();
    ended = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ended.load());
  ASSERT_TRUE(server.Close().has_value());
  serving.join();
  EXPECT_NE(error.find("use of closed network connection"), std::string::npos) << error;
  EXPECT_TRUE(server.Close().has_value());  // a second close is harmless
  EXPECT_FALSE(server.Serve().message().empty());
}

// A handler that is slow on one receive loop does not hold up datagrams the
// other loops can take, and every datagram reaches the handler once.
TEST(UDPServerConcurrency, ReceiveLoopsShareTheSocket) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<uint32_t> handled;
  auto s = Server::Create(Loopback(3, 1), [&](Conn&, const UDPAddr&, int, const Message& m) {
    std::unique_lock lock(mu);
    handled.push_back(m.xid);
    cv.notify_all();
    if (m.xid == 0) cv.wait(lock, [&] { return release; });  // blocks its loop
  });
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  std::thread serving([&] { (void)server.Serve(); });

  Client client;
  client.SendTo(server.LocalPort(), Request(0));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return handled.size() == 1; }));
  }
  for (uint32_t i = 1; i <= 20; ++i)
    client.SendTo(server.LocalPort(), Request(i));
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return handled.size() == 21; }));
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server.Close().has_value());
  serving.join();
  std::sort(handled.begin(), handled.end());
  std::vector<uint32_t> want(21);
  std::iota(want.begin(), want.end(), 0u);
  EXPECT_EQ(handled, want);
}

// Closing while handlers are sending: their sends may fail but nothing
// crashes, and Serve() returns only once no handler runs any more.
TEST(UDPServerConcurrency, CloseWhileHandlersSend) {
  std::atomic<int> handled{0}, running{0};
  auto s = Server::Create(
      Loopback(4, 4), [&](Conn& conn, const UDPAddr& peer, int ifindex, const Message& m) {
        ++running;
        (void)conn.WriteTo(Encode(m), peer, ifindex);  // may fail once closed
        std::this_thread::sleep_for(1ms);              // still inside when Close() comes
        ++handled;
        --running;
      });
  ASSERT_TRUE(s.has_value());
  Server& server = **s;
  int runningAtReturn = -1, handledAtReturn = -1;
  std::thread serving([&] {
    (void)server.Serve();
    runningAtReturn = running.load();
    handledAtReturn = handled.load();
  });
  Client client;
  int handledBeforeClose = 0;
  for (uint32_t i = 0; i < 200; ++i) {
    client.SendTo(server.LocalPort(), Request(i));
    if (i == 100) {
      for (auto t0 = std::chrono::steady_clock::now();
           handled.load() == 0 && std::chrono::steady_clock::now() - t0 < 5s;)
        std::this_thread::sleep_for(1ms);
      handledBeforeClose = handled.load();
      std::thread([&] { (void)server.Close(); }).join();
    }
  }
  serving.join();
  EXPECT_GE(handledBeforeClose, 1);  // handlers were at work when the socket closed
  EXPECT_EQ(runningAtReturn, 0);
  EXPECT_EQ(handled.load(), handledAtReturn);  // and none ran after Serve() returned
  EXPECT_LE(handled.load(), 200);
  s->reset();
}

}  // namespace
}  // namespace dhcpv4
