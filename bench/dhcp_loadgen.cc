// DHCPv4 load generator for PXE responders. It speaks to one server from one
// UDP socket bound to port 68 and prints one line of key=value results.
//
//   load   PXE DISCOVERs, open loop at --rate per second (0: as fast as the
//          socket takes them, optionally capped to --window outstanding), each
//          with its own xid and chaddr; replies are matched by xid.
//   storm  --clients clients, all starting within --spread-ms, each doing
//          DISCOVER -> OFFER -> REQUEST -> ACK; reports per-client times.
//   flood  --count datagrams at full speed, mixing garbage, truncated DHCP,
//          non-PXE and PXE requests; counts what was sent of each kind.
//
// Unicast mode (default) sets ciaddr and clears the broadcast flag so replies
// come back to ciaddr:68; --broadcast clears ciaddr, sets the flag and sends
// to 255.255.255.255 out of --iface. Run it only inside a private network
// namespace: it floods whatever it is pointed at.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kDiscover = 1;
constexpr uint8_t kOffer = 2;
constexpr uint8_t kRequest = 3;
constexpr uint8_t kAck = 5;
constexpr uint8_t kInform = 8;
constexpr std::string_view kVendorClass = "PXEClient:Arch:00000:UNDI:002001";
constexpr size_t kHeaderLen = 236;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "dhcp_loadgen: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

struct Options {
  std::string mode = "load";
  in_addr server{};
  uint16_t port = 67;
  uint16_t requestPort = 67;  // storm: where REQUESTs go (4011 for a proxy that wants it there)
  in_addr ciaddr{};
  std::string iface;
  bool broadcast = false;
  double rate = 0;       // requests per second; 0: unpaced
  double duration = 5;   // seconds of sending (load mode, when --count is 0)
  uint64_t count = 0;    // requests to send (load/flood); 0: rate * duration
  uint64_t window = 0;   // load: most requests outstanding at once; 0: no cap
  int timeoutMs = 1000;  // how long to wait for stragglers after the last send
  int clients = 500;     // storm
  int spreadMs = 1000;   // storm
  uint32_t xidBase = 0;
};

// A DHCP request: BOOTP header, magic cookie, options, end, padded to 300 bytes.
struct Packet {
  uint8_t bytes[1024];
  size_t len = 0;
};

class PacketBuilder {
 public:
  PacketBuilder(uint8_t type, uint32_t xid, uint64_t id, const Options& o) {
    std::memset(p_.bytes, 0, sizeof p_.bytes);
    uint8_t* b = p_.bytes;
    b[0] = 1;  // BOOTREQUEST
    b[1] = 1;  // Ethernet
    b[2] = 6;
    put32(b + 4, xid);
    if (o.broadcast) {
      b[10] = 0x80;
    } else {
      std::memcpy(b + 12, &o.ciaddr, 4);
    }
    b[28] = 0x02;  // locally administered, unique per request
    b[29] = 0x00;
    put32(b + 30, static_cast<uint32_t>(id));
    b[236] = 99;
    b[237] = 130;
    b[238] = 83;
    b[239] = 99;
    p_.len = 240;
    option(53, {&type, 1});
  }
  PacketBuilder& option(uint8_t code, std::span<const uint8_t> value) {
    p_.bytes[p_.len++] = code;
    p_.bytes[p_.len++] = static_cast<uint8_t>(value.size());
    std::memcpy(p_.bytes + p_.len, value.data(), value.size());
    p_.len += value.size();
    return *this;
  }
  PacketBuilder& pxe() {
    option(60, {reinterpret_cast<const uint8_t*>(kVendorClass.data()), kVendorClass.size()});
    static constexpr uint8_t kArch[2] = {0, 0};
    return option(93, {kArch, 2});
  }
  Packet finish() {
    p_.bytes[p_.len++] = 255;
    p_.len = std::max<size_t>(p_.len, 300);
    return p_;
  }

 private:
  static void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
  }
  Packet p_;
};

uint32_t ReadXid(const uint8_t* b) {
  return (uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
}

// The message type (option 53) and server identifier (option 54) of a reply;
// type 0 when the datagram is not a well-formed BOOTREPLY.
struct ReplyInfo {
  uint8_t type = 0;
  uint8_t serverId[4] = {};
  bool hasServerId = false;
};

ReplyInfo ParseReply(const uint8_t* b, size_t len) {
  ReplyInfo r;
  if (len < 240 || b[0] != 2 || b[236] != 99 || b[237] != 130 || b[238] != 83 || b[239] != 99) {
    return r;
  }
  size_t i = 240;
  while (i < len) {
    uint8_t code = b[i++];
    if (code == 0) continue;
    if (code == 255 || i >= len) break;
    size_t n = b[i++];
    if (i + n > len) break;
    if (code == 53 && n == 1) r.type = b[i];
    if (code == 54 && n == 4) {
      std::memcpy(r.serverId, b + i, 4);
      r.hasServerId = true;
    }
    i += n;
  }
  return r;
}

int OpenSocket(const Options& o) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0) Die("SO_BROADCAST");
  int buf = 16 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf);
  if (!o.iface.empty() &&
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, o.iface.c_str(), o.iface.size()) < 0) {
    Die("SO_BINDTODEVICE");
  }
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(68);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) Die("bind 68");
  timeval tv{0, 50'000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

sockaddr_in Dest(const Options& o, uint16_t port) {
  sockaddr_in d{};
  d.sin_family = AF_INET;
  d.sin_port = htons(port);
  d.sin_addr = o.broadcast ? in_addr{htonl(INADDR_BROADCAST)} : o.server;
  return d;
}

void SendOne(int fd, const Packet& p, const sockaddr_in& dest) {
  while (sendto(fd, p.bytes, p.len, 0, reinterpret_cast<const sockaddr*>(&dest), sizeof dest) < 0) {
    if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) Die("sendto");
    std::this_thread::yield();
  }
}

// Receives replies until `keepGoing` returns false; calls onReply for each
// BOOTREPLY with its receive time.
template <class OnReply, class KeepGoing>
void ReceiveLoop(int fd, OnReply onReply, KeepGoing keepGoing) {
  constexpr int kBatch = 64;
  static thread_local uint8_t bufs[kBatch][1500];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  while (keepGoing()) {
    for (int i = 0; i < kBatch; ++i) {
      iovs[i] = {bufs[i], sizeof bufs[i]};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Die("recvmmsg");
    }
    int64_t now = NowNs();
    for (int i = 0; i < n; ++i)
      onReply(bufs[i], msgs[i].msg_len, now);
  }
}

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
};

Percentiles Summarise(std::vector<int64_t>& ns) {
  Percentiles p;
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[std::min(i, ns.size() - 1)]) / 1000.0;
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  p.max = static_cast<double>(ns.back()) / 1000.0;
  return p;
}

// Sleeps until `deadline` (no spinning: the server under test shares the CPU).
void WaitUntil(int64_t deadline) {
  int64_t left = deadline - NowNs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
}

int RunLoad(const Options& o) {
  const uint64_t total =
      o.count ? o.count : static_cast<uint64_t>(std::max(1.0, o.rate * o.duration));
  if (o.rate <= 0 && o.count == 0) {
    std::fprintf(stderr, "dhcp_loadgen: load without --rate needs --count\n");
    return 2;
  }
  int fd = OpenSocket(o);
  const sockaddr_in dest = Dest(o, o.port);
  auto sentAt = std::make_unique<std::atomic<int64_t>[]>(total);
  auto answered = std::make_unique<std::atomic<bool>[]>(total);
  for (uint64_t i = 0; i < total; ++i) {
    sentAt[i].store(0, std::memory_order_relaxed);
    answered[i].store(false, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> nAnswered{0};
  std::atomic<bool> sendingDone{false};
  std::atomic<int64_t> lastSendNs{0};
  std::vector<int64_t> latencies;
  latencies.reserve(total);
  uint64_t duplicates = 0, foreign = 0;
  int64_t firstReplyNs = 0, lastReplyNs = 0;

  std::thread receiver([&] {
    ReceiveLoop(
        fd,
        [&](const uint8_t* b, size_t len, int64_t now) {
          if (len < 240 || b[0] != 2) {
            ++foreign;
            return;
          }
          uint64_t idx = ReadXid(b) - o.xidBase;
          if (idx >= total || sentAt[idx].load(std::memory_order_acquire) == 0) {
            ++foreign;
            return;
          }
          if (answered[idx].exchange(true, std::memory_order_relaxed)) {
            ++duplicates;
            return;
          }
          latencies.push_back(now - sentAt[idx].load(std::memory_order_relaxed));
          if (firstReplyNs == 0) firstReplyNs = now;
          lastReplyNs = now;
          nAnswered.fetch_add(1, std::memory_order_release);
        },
        [&] {
          if (!sendingDone.load()) return true;
          if (nAnswered.load() >= total) return false;
          return NowNs() < lastSendNs.load() + int64_t{o.timeoutMs} * 1'000'000;
        });
  });

  const int64_t start = NowNs();
  const double intervalNs = o.rate > 0 ? 1e9 / o.rate : 0;
  for (uint64_t i = 0; i < total; ++i) {
    if (intervalNs > 0)
      WaitUntil(start + static_cast<int64_t>(intervalNs * static_cast<double>(i)));
    if (o.window > 0) {
      // Closed loop: a lost reply must not stall the run, so a full window
      // waits at most the straggler timeout before sending anyway.
      int64_t giveUp = NowNs() + int64_t{o.timeoutMs} * 1'000'000;
      while (i - nAnswered.load(std::memory_order_acquire) >= o.window && NowNs() < giveUp) {
        std::this_thread::sleep_for(std::chrono::microseconds(5));
      }
    }
    Packet p = PacketBuilder(kDiscover, o.xidBase + static_cast<uint32_t>(i), i, o).pxe().finish();
    sentAt[i].store(NowNs(), std::memory_order_release);
    SendOne(fd, p, dest);
  }
  const int64_t end = NowNs();
  lastSendNs.store(end);
  sendingDone.store(true);
  receiver.join();
  close(fd);

  const uint64_t got = nAnswered.load();
  Percentiles p = Summarise(latencies);
  const double sendSecs = static_cast<double>(end - start) / 1e9;
  const double replySecs = got ? static_cast<double>(lastReplyNs - start) / 1e9 : 0;
  std::printf(
      "mode=load sent=%llu answered=%llu duplicates=%llu foreign=%llu send_secs=%.3f "
      "offered_rps=%.0f replies_per_sec=%.0f p50_us=%.1f p99_us=%.1f max_us=%.1f "
      "loss_pct=%.3f\n",
      static_cast<unsigned long long>(total), static_cast<unsigned long long>(got),
      static_cast<unsigned long long>(duplicates), static_cast<unsigned long long>(foreign),
      sendSecs, static_cast<double>(total) / sendSecs,
      replySecs > 0 ? static_cast<double>(got) / replySecs : 0.0, p.p50, p.p99, p.max,
      100.0 * static_cast<double>(total - got) / static_cast<double>(total));
  return 0;
}

int RunStorm(const Options& o) {
  const int n = o.clients;
  int fd = OpenSocket(o);
  const sockaddr_in discoverDest = Dest(o, o.port);
  const sockaddr_in requestDest = Dest(o, o.requestPort);
  struct Client {
    std::atomic<int64_t> discoverAt{0};
    int64_t offerAt = 0, requestAt = 0, ackAt = 0;
  };
  auto clients = std::make_unique<Client[]>(static_cast<size_t>(n));
  std::atomic<int> done{0};
  std::atomic<bool> startsDone{false};
  std::atomic<int64_t> lastStartNs{0};
  uint64_t strays = 0;

  std::thread receiver([&] {
    ReceiveLoop(
        fd,
        [&](const uint8_t* b, size_t len, int64_t now) {
          uint64_t idx = ReadXid(b) - o.xidBase;
          ReplyInfo info = ParseReply(b, len);
          if (idx >= static_cast<uint64_t>(n) || clients[idx].discoverAt.load() == 0) {
            ++strays;
            return;
          }
          Client& c = clients[idx];
          if (info.type == kOffer && c.offerAt == 0) {
            c.offerAt = now;
            PacketBuilder req(kRequest, o.xidBase + static_cast<uint32_t>(idx), idx, o);
            if (info.hasServerId) req.option(54, {info.serverId, 4});
            Packet p = req.pxe().finish();
            c.requestAt = NowNs();
            SendOne(fd, p, requestDest);
          } else if (info.type == kAck && c.requestAt != 0 && c.ackAt == 0) {
            c.ackAt = now;
            done.fetch_add(1);
          } else {
            ++strays;
          }
        },
        [&] {
          if (!startsDone.load()) return true;
          if (done.load() >= n) return false;
          return NowNs() < lastStartNs.load() + int64_t{o.timeoutMs} * 1'000'000;
        });
  });

  const int64_t start = NowNs();
  for (int i = 0; i < n; ++i) {
    WaitUntil(start + int64_t{o.spreadMs} * 1'000'000 * i / n);
    Packet p =
        PacketBuilder(kDiscover, o.xidBase + static_cast<uint32_t>(i), static_cast<uint64_t>(i), o)
            .pxe()
            .finish();
    clients[i].discoverAt.store(NowNs());
    SendOne(fd, p, discoverDest);
  }
  lastStartNs.store(NowNs());
  startsDone.store(true);
  receiver.join();
  close(fd);

  std::vector<int64_t> total, offer, ack;
  int noOffer = 0, noAck = 0;
  for (int i = 0; i < n; ++i) {
    const Client& c = clients[i];
    if (c.offerAt == 0) {
      ++noOffer;
      continue;
    }
    offer.push_back(c.offerAt - c.discoverAt.load());
    if (c.ackAt == 0) {
      ++noAck;
      continue;
    }
    ack.push_back(c.ackAt - c.requestAt);
    total.push_back(c.ackAt - c.discoverAt.load());
  }
  Percentiles t = Summarise(total), po = Summarise(offer), pa = Summarise(ack);
  std::printf(
      "mode=storm clients=%d completed=%zu no_offer=%d no_ack=%d strays=%llu start_spread_ms=%.1f "
      "client_p50_us=%.1f client_p99_us=%.1f client_max_us=%.1f offer_p99_us=%.1f "
      "ack_p99_us=%.1f loss_pct=%.3f\n",
      n, total.size(), noOffer, noAck, static_cast<unsigned long long>(strays),
      static_cast<double>(lastStartNs.load() - start) / 1e6, t.p50, t.p99, t.max, po.p99, pa.p99,
      100.0 * static_cast<double>(n - static_cast<int>(total.size())) / n);
  return 0;
}

// Flood kinds, chosen per datagram from its index.
enum Kind { kGarbage, kTruncated, kNonPxe, kPxeDiscover, kPxeRequest, kPxeInform, kKinds };

int RunFlood(const Options& o) {
  int fd = OpenSocket(o);
  const sockaddr_in dest = Dest(o, o.port);
  std::atomic<bool> sendingDone{false};
  std::atomic<int64_t> lastSendNs{0};
  uint64_t replies = 0;
  std::thread receiver([&] {
    ReceiveLoop(
        fd, [&](const uint8_t* b, size_t len, int64_t) { replies += ParseReply(b, len).type != 0; },
        [&] {
          return !sendingDone.load() ||
                 NowNs() < lastSendNs.load() + int64_t{o.timeoutMs} * 1'000'000;
        });
  });

  std::mt19937_64 rng(12345);
  uint64_t sent[kKinds] = {};
  constexpr int kBatch = 32;
  Packet pkts[kBatch];
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  const int64_t start = NowNs();
  for (uint64_t i = 0; i < o.count;) {
    int batch = static_cast<int>(std::min<uint64_t>(kBatch, o.count - i));
    for (int j = 0; j < batch; ++j, ++i) {
      // Mix per 10 datagrams: 2 garbage, 2 truncated, 2 non-PXE, 2 PXE
      // DISCOVERs, 1 PXE REQUEST, 1 PXE INFORM (decoded, then dropped).
      static constexpr Kind kMix[10] = {kGarbage,    kGarbage,  kTruncated,   kTruncated,
                                        kNonPxe,     kNonPxe,   kPxeDiscover, kPxeDiscover,
                                        kPxeRequest, kPxeInform};
      Kind k = kMix[i % 10];
      uint32_t xid = o.xidBase + static_cast<uint32_t>(i);
      Packet& p = pkts[j];
      switch (k) {
        case kGarbage:
          p.len = 1 + rng() % 600;
          for (size_t b = 0; b < p.len; ++b)
            p.bytes[b] = static_cast<uint8_t>(rng());
          p.bytes[0] = static_cast<uint8_t>(3 + rng() % 250);  // never a valid op
          break;
        case kTruncated:
          p = PacketBuilder(kDiscover, xid, i, o).pxe().finish();
          p.len = 1 + rng() % (kHeaderLen + 3);  // cut before the magic cookie ends
          break;
        case kNonPxe:
          p = PacketBuilder(kDiscover, xid, i, o).finish();
          break;
        case kPxeDiscover:
          p = PacketBuilder(kDiscover, xid, i, o).pxe().finish();
          break;
        case kPxeRequest:
          p = PacketBuilder(kRequest, xid, i, o).pxe().finish();
          break;
        case kPxeInform:
          p = PacketBuilder(kInform, xid, i, o).pxe().finish();
          break;
        case kKinds:
          break;
      }
      ++sent[k];
      iovs[j] = {p.bytes, p.len};
      msgs[j] = {};
      msgs[j].msg_hdr.msg_name = const_cast<sockaddr_in*>(&dest);
      msgs[j].msg_hdr.msg_namelen = sizeof dest;
      msgs[j].msg_hdr.msg_iov = &iovs[j];
      msgs[j].msg_hdr.msg_iovlen = 1;
    }
    for (int off = 0; off < batch;) {
      int n = sendmmsg(fd, msgs + off, static_cast<unsigned>(batch - off), 0);
      if (n < 0) {
        if (errno != ENOBUFS && errno != EAGAIN && errno != EINTR) Die("sendmmsg");
        std::this_thread::yield();
        continue;
      }
      off += n;
    }
  }
  const int64_t end = NowNs();
  lastSendNs.store(end);
  sendingDone.store(true);
  receiver.join();
  close(fd);
  const double secs = static_cast<double>(end - start) / 1e9;
  std::printf(
      "mode=flood sent=%llu garbage=%llu truncated=%llu non_pxe=%llu pxe_discover=%llu "
      "pxe_request=%llu pxe_inform=%llu send_secs=%.3f send_rate=%.0f replies=%llu\n",
      static_cast<unsigned long long>(o.count), static_cast<unsigned long long>(sent[kGarbage]),
      static_cast<unsigned long long>(sent[kTruncated]),
      static_cast<unsigned long long>(sent[kNonPxe]),
      static_cast<unsigned long long>(sent[kPxeDiscover]),
      static_cast<unsigned long long>(sent[kPxeRequest]),
      static_cast<unsigned long long>(sent[kPxeInform]), secs, static_cast<double>(o.count) / secs,
      static_cast<unsigned long long>(replies));
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: dhcp_loadgen [--mode load|storm|flood] --server IP [--port 67]\n"
               "  [--ciaddr IP | --broadcast --iface DEV] [--rate N] [--duration S]\n"
               "  [--count N] [--window N] [--timeout-ms N] [--clients N] [--spread-ms N]\n"
               "  [--request-port N] [--xid-base N]\n");
  std::exit(2);
}

in_addr ParseIP(const char* text) {
  in_addr a{};
  if (inet_pton(AF_INET, text, &a) != 1) Usage();
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_TIMERSLACK, 1UL);  // precise pacing sleeps
  Options o;
  bool haveServer = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--broadcast") {
      o.broadcast = true;
      continue;
    }
    if (i + 1 >= argc) Usage();
    const char* v = argv[++i];
    if (arg == "--mode") {
      o.mode = v;
    } else if (arg == "--server") {
      o.server = ParseIP(v);
      haveServer = true;
    } else if (arg == "--port") {
      o.port = static_cast<uint16_t>(std::atoi(v));
    } else if (arg == "--request-port") {
      o.requestPort = static_cast<uint16_t>(std::atoi(v));
    } else if (arg == "--ciaddr") {
      o.ciaddr = ParseIP(v);
    } else if (arg == "--iface") {
      o.iface = v;
    } else if (arg == "--rate") {
      o.rate = std::atof(v);
    } else if (arg == "--duration") {
      o.duration = std::atof(v);
    } else if (arg == "--count") {
      o.count = std::strtoull(v, nullptr, 10);
    } else if (arg == "--window") {
      o.window = std::strtoull(v, nullptr, 10);
    } else if (arg == "--timeout-ms") {
      o.timeoutMs = std::atoi(v);
    } else if (arg == "--clients") {
      o.clients = std::atoi(v);
    } else if (arg == "--spread-ms") {
      o.spreadMs = std::atoi(v);
    } else if (arg == "--xid-base") {
      o.xidBase = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    } else {
      Usage();
    }
  }
  if (!haveServer || (!o.broadcast && o.ciaddr.s_addr == 0) || o.clients <= 0) Usage();
  if (o.mode == "load") return RunLoad(o);
  if (o.mode == "storm") return RunStorm(o);
  if (o.mode == "flood") {
    if (o.count == 0) Usage();
    return RunFlood(o);
  }
  Usage();
}
