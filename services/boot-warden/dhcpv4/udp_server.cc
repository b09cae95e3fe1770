#include "services/boot-warden/dhcpv4/udp_server.h"

#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace dhcpv4 {

std::string UDPAddr::String() const {
  return fmt::format("{}:{}", FormatIPv4(ip), port);
}

namespace {

constexpr size_t kReadBufferSize = 4096;

class UDPServer final : public Server, public Conn {
 public:
  UDPServer(int fd, int wakeFd, uint16_t port, const ServerOptions& options, Handler handler)
      : fd_(fd),
        wakeFd_(wakeFd),
        port_(port),
        local_(fmt::format("{}:{}", FormatIPv4(options.address), port)),
        handler_(std::move(handler)),
        queueLimit_(options.queueLimit) {
    for (int i = 0; i < options.workers; ++i)
      workers_.emplace_back([this] { workerLoop(); });
  }

  ~UDPServer() override {
    {
      std::lock_guard lock(queueMu_);
      stopWorkers_ = true;
    }
    queueCv_.notify_all();
    for (auto& t : workers_)
      t.join();
    (void)Close();
    ::close(wakeFd_);
  }

  velto::Error Serve() override {
    std::vector<uint8_t> buf;
    for (;;) {
      buf.assign(kReadBufferSize, 0);  // a fresh buffer for every datagram
      UDPAddr peer;
      int ifindex = 0;
      auto n = receive(buf, peer, ifindex);
      if (!n) {
        // The loop ends with the read error; the socket goes with it.
        (void)Close();
        return n.error();
      }
      auto msg = Decode(std::span<const uint8_t>(buf.data(), *n));
      if (!msg) continue;  // not DHCP: dropped without a word
      if (peer.ip == IPv4{0, 0, 0, 0}) peer.ip = {255, 255, 255, 255};
      dispatch(peer, ifindex, std::move(*msg));
    }
  }

  velto::Status Close() override {
    if (closing_.exchange(true)) return {};  // closing twice is harmless
    uint64_t one = 1;
    // Wakes the receive loop out of poll(); it then leaves the socket alone.
    (void)!::write(wakeFd_, &one, sizeof one);
    // The descriptor is closed only when neither the receive loop nor a
    // sender is using it, so a number reused by the kernel is never touched.
    std::unique_lock lock(fdMu_);
    int rc = ::close(fd_);
    int err = errno;
    fd_ = -1;
    if (rc != 0 && err != EINTR) return velto::Fail(velto::Error::FromErrno("close", err));
    return {};
  }

  uint16_t LocalPort() const override { return port_; }
  uint64_t Dropped() const override { return dropped_.load(std::memory_order_relaxed); }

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
  struct Item {
    UDPAddr peer;
    int ifindex;
    Message msg;
  };

  // Waits for one datagram; its length (cut to the buffer) or the read error.
  velto::Result<size_t> receive(std::vector<uint8_t>& buf, UDPAddr& peer, int& ifindex) {
    for (;;) {
      std::shared_lock lock(fdMu_);
      if (closing_.load() || fd_ < 0) {
        return velto::Fail(velto::Error(
            fmt::format("read udp {}: use of closed network connection", local_), EBADF));
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return velto::Fail(velto::Error::FromErrno(fmt::format("read udp {}", local_), errno));
      }
      if (fds[1].revents != 0) continue;  // Close() is under way: checked above
      if (fds[0].revents == 0) continue;

      sockaddr_in from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
      msghdr mh{};
      mh.msg_name = &from;
      mh.msg_namelen = sizeof from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = control;
      mh.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(fd_, &mh, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        return velto::Fail(velto::Error::FromErrno(fmt::format("read udp {}", local_), errno));
      }
      ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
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
      return std::min(static_cast<size_t>(n), buf.size());
    }
  }

  void dispatch(const UDPAddr& peer, int ifindex, Message msg) {
    if (workers_.empty()) {
      handler_(*this, peer, ifindex, msg);
      return;
    }
    {
      std::lock_guard lock(queueMu_);
      if (queue_.size() >= queueLimit_) {  // overloaded: dropped like a full socket buffer
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      queue_.push_back(Item{peer, ifindex, std::move(msg)});
    }
    queueCv_.notify_one();
  }

  void workerLoop() {
    for (;;) {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stopWorkers_ || !queue_.empty(); });
      if (stopWorkers_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      handler_(*this, item.peer, item.ifindex, item.msg);
    }
  }

  // fd_ is written only by Close() under the exclusive side of fdMu_; the
  // receive loop and the senders use it under the shared side.
  std::shared_mutex fdMu_;
  int fd_;
  const int wakeFd_;
  const uint16_t port_;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> dropped_{0};
  const std::string local_;
  const Handler handler_;

  const size_t queueLimit_;
  std::mutex queueMu_;  // guards queue_ and stopWorkers_
  std::condition_variable queueCv_;
  std::deque<Item> queue_;
  bool stopWorkers_ = false;
  std::vector<std::thread> workers_;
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
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return fail(velto::Error::FromErrno("cannot make a wake-up descriptor", errno));
  ServerOptions effective = options;
  if (effective.workers < 0) effective.workers = 0;
  if (effective.queueLimit == 0) effective.queueLimit = 1;
  return std::unique_ptr<Server>(
      new UDPServer(fd, wakeFd, ntohs(addr.sin_port), effective, std::move(handler)));
}

}  // namespace dhcpv4
