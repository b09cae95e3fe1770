#include "services/boot-warden/dhcpv4/udp_server.h"

#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace dhcpv4 {

std::string UDPAddr::String() const {
  return fmt::format("{}:{}", FormatIPv4(ip), port);
}

namespace {

constexpr size_t kReadBufferSize = 4096;

// One receive call's worth of datagrams: buffers, sender addresses and
// control data for up to `batch` datagrams, owned by one receive loop.
struct Batch {
  explicit Batch(size_t n) : data(n * kReadBufferSize), from(n), iov(n), control(n), headers(n) {
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {data.data() + i * kReadBufferSize, kReadBufferSize};
    }
  }
  // Re-arms every slot before a receive call (the kernel rewrites the lengths).
  void Prepare() {
    for (size_t i = 0; i < headers.size(); ++i) {
      msghdr& mh = headers[i].msg_hdr;
      mh = msghdr{};
      mh.msg_name = &from[i];
      mh.msg_namelen = sizeof from[i];
      mh.msg_iov = &iov[i];
      mh.msg_iovlen = 1;
      mh.msg_control = control[i].bytes;
      mh.msg_controllen = sizeof control[i].bytes;
      headers[i].msg_len = 0;
    }
  }
  std::span<const uint8_t> Datagram(size_t i) const {
    return {data.data() + i * kReadBufferSize,
            std::min<size_t>(headers[i].msg_len, kReadBufferSize)};
  }

  struct Control {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
  };
  std::vector<uint8_t> data;
  std::vector<sockaddr_in> from;
  std::vector<iovec> iov;
  std::vector<Control> control;
  std::vector<mmsghdr> headers;
};

class UDPServer final : public Server, public Conn {
 public:
  UDPServer(int fd, uint16_t port, const ServerOptions& options, Handler handler)
      : fd_(fd),
        port_(port),
        local_(fmt::format("{}:{}", FormatIPv4(options.address), port)),
        handler_(std::move(handler)),
        receivers_(options.receivers),
        batch_(static_cast<size_t>(options.batch)) {}

  ~UDPServer() override { (void)Close(); }

  velto::Error Serve() override {
    std::vector<std::thread> others;
    std::vector<velto::Error> errors(static_cast<size_t>(receivers_), velto::Error(""));
    for (int i = 1; i < receivers_; ++i) {
      others.emplace_back([this, &errors, i] { errors[static_cast<size_t>(i)] = receiveLoop(); });
    }
    errors[0] = receiveLoop();
    for (auto& t : others)
      t.join();
    // The first loop to fail closed the socket, which ended the others.
    auto first = std::find_if(errors.begin(), errors.end(),
                              [](const velto::Error& e) { return e.sysErrno() != EBADF; });
    return first != errors.end() ? *first : errors[0];
  }

  velto::Status Close() override {
    if (closing_.exchange(true)) return {};  // closing twice is harmless
    {
      // Wakes every receive loop blocked on the socket; they see closing_
      // and leave it alone. (Unconnected UDP sockets answer ENOTCONN but
      // are shut down all the same.)
      std::shared_lock lock(fdMu_);
      if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RD);
    }
    // The descriptor is closed only when neither a receive loop nor a
    // sender is using it, so a number reused by the kernel is never touched.
    std::unique_lock lock(fdMu_);
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    if (rc != 0 && err != EINTR) return velto::Fail(velto::Error::FromErrno("close", err));
    return {};
  }

  uint16_t LocalPort() const override { return port_; }

  velto::Status WriteTo(std::span<const uint8_t> datagram, const UDPAddr& dest,
                        int ifindex) override {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dest.port);
    std::memcpy(&to.sin_addr, dest.ip.data(), 4);
    iovec iov{const_cast<uint8_t*>(datagram.data()), datagram.size()};
    msghdr mh{};
    mh.msg_name = &to;
    mh.msg_namelen = sizeof to;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    if (ifindex > 0) {
      // Out of the arriving interface, from its primary address, whatever
      // the routing table says about the destination.
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&mh);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = ifindex;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    std::shared_lock lock(fdMu_);
    if (fd_ < 0) return velto::Fail(velto::Error("use of closed network connection", EBADF));
    ssize_t n;
    do {
      n = ::sendmsg(fd_, &mh, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return velto::Fail(velto::Error::FromErrno("sendmsg", errno));
    return {};
  }

 private:
  velto::Error closedError() const {
    return velto::Error(fmt::format("read udp {}: use of closed network connection", local_),
                        EBADF);
  }

  // Receives batches and hands every decoded datagram to the handler, until
  // the socket is closed or a read fails (which closes it for every loop).
  velto::Error receiveLoop() {
    Batch batch(batch_);
    for (;;) {
      auto n = receive(batch);
      if (!n) {
        (void)Close();
        return n.error();
      }
      for (size_t i = 0; i < *n; ++i) {
        auto msg = Decode(batch.Datagram(i));
        if (!msg) continue;  // not DHCP: dropped without a word
        UDPAddr peer;
        int ifindex = 0;
        senderOf(batch.headers[i].msg_hdr, batch.from[i], peer, ifindex);
        if (peer.ip == IPv4{0, 0, 0, 0}) peer.ip = {255, 255, 255, 255};
        handler_(*this, peer, ifindex, *msg);
      }
    }
  }

  // Blocks until at least one datagram is there and takes what has arrived,
  // up to the batch size; the number taken or the read error.
  velto::Result<size_t> receive(Batch& batch) {
    for (;;) {
      std::shared_lock lock(fdMu_);
      if (closing_.load() || fd_ < 0) return velto::Fail(closedError());
      batch.Prepare();
      int n = ::recvmmsg(fd_, batch.headers.data(), static_cast<unsigned>(batch.headers.size()),
                         MSG_WAITFORONE, nullptr);
      if (closing_.load()) return velto::Fail(closedError());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return velto::Fail(velto::Error::FromErrno(fmt::format("read udp {}", local_), errno));
      }
      if (n > 0) return static_cast<size_t>(n);
    }
  }

  static void senderOf(const msghdr& mh, const sockaddr_in& from, UDPAddr& peer, int& ifindex) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&mh), c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        ifindex = info.ipi_ifindex;
      }
    }
    peer.port = ntohs(from.sin_port);
    if (mh.msg_namelen >= sizeof from && from.sin_family == AF_INET) {
      std::memcpy(peer.ip.data(), &from.sin_addr, 4);
    }  // otherwise: no sender address, left at 0.0.0.0
  }

  // fd_ is written only by Close() under the exclusive side of fdMu_; the
  // receive loops and the senders use it under the shared side.
  std::shared_mutex fdMu_;
  int fd_;
  const uint16_t port_;
  std::atomic<bool> closing_{false};
  const std::string local_;
  const Handler handler_;
  const int receivers_;
  const size_t batch_;
};

velto::Status SetOption(int fd, int level, int name, const char* what) {
  int one = 1;
  if (::setsockopt(fd, level, name, &one, sizeof one) != 0) {
    return velto::Fail(velto::Error::FromErrno(what, errno));
  }
  return {};
}

}  // namespace

velto::Result<std::unique_ptr<Server>> Server::Create(const ServerOptions& options,
                                                      Handler handler) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return velto::Fail(velto::Error::FromErrno("cannot get a UDP socket", errno));
  auto fail = [fd](velto::Error e) {
    ::close(fd);
    return velto::Fail(std::move(e));
  };
  for (auto [name, what] : {std::pair{SO_BROADCAST, "cannot set broadcasting on socket"},
                            std::pair{SO_REUSEADDR, "cannot set reuseaddr on socket"},
                            std::pair{SO_REUSEPORT, "cannot set reuseport on socket"}}) {
    if (auto s = SetOption(fd, SOL_SOCKET, name, what); !s) return fail(s.error());
  }
  if (!options.interfaceName.empty()) {
    const std::string& dev = options.interfaceName;
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(),
                     static_cast<socklen_t>(dev.size())) != 0) {
      return fail(velto::Error::FromErrno("cannot bind to device " + dev, errno));
    }
  }
  if (auto s = SetOption(fd, IPPROTO_IP, IP_PKTINFO, "cannot set packet info on socket"); !s) {
    return fail(s.error());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  std::memcpy(&addr.sin_addr, options.address.data(), 4);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(
        velto::Error::FromErrno(fmt::format("cannot bind to port {}", options.port), errno));
  }
  socklen_t addrLen = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen);
  ServerOptions effective = options;
  effective.receivers = std::max(effective.receivers, 1);
  effective.batch = std::clamp(effective.batch, 1, 64);
  return std::unique_ptr<Server>(
      new UDPServer(fd, ntohs(addr.sin_port), effective, std::move(handler)));
}

}  // namespace dhcpv4
