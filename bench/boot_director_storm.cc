// Boot storm against the boot director: N clients, started evenly within
// --spread-ms, each fetches /boot.ipxe and then its own /boot/<mac>.ipxe on
// the same keep-alive connection, as the firmware does. One epoll thread
// drives every connection; times are taken from sending a request to its
// whole reply. Client i uses the MAC 02:00:00:00:<i/256>:<i%256>.
// Loopback only: --host must be a 127.x address. Prints one key=value line.
// A client counts as served when its script boots (holds "sanboot"), or with
// --any-script 1 when it is any iPXE script (a "disk is being prepared" one, say).
//
//   boot_director_storm --port 8081 [--host 127.0.0.1] [--clients 500]
//                       [--spread-ms 1000] [--timeout-ms 15000] [--any-script 1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Client {
  int fd = -1;
  int stage = 0;  // 0 waiting to start, 1 connecting, 2 generic, 3 own script, 4 done
  Clock::time_point startAt, sentAt;
  std::string out;
  size_t outOff = 0;
  std::string in;
  double genericMs = 0, scriptMs = 0, totalMs = 0;
  bool ok = false;
  std::string path;
};

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A whole reply in `in`: its status and body, or false while more must come.
bool wholeReply(const std::string& in, int* status, std::string* body, size_t* used) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  std::string head = in.substr(0, end);
  for (char& c : head)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
  if (in.size() < end + 4 + length) return false;
  *status = std::atoi(in.c_str() + 9);
  *body = in.substr(end + 4, length);
  *used = end + 4 + length;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 0, clients = 500, spreadMs = 1000, timeoutMs = 15000;
  bool anyScript = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host")
      host = v;
    else if (k == "--port")
      port = std::atoi(v);
    else if (k == "--clients")
      clients = std::atoi(v);
    else if (k == "--spread-ms")
      spreadMs = std::atoi(v);
    else if (k == "--timeout-ms")
      timeoutMs = std::atoi(v);
    else if (k == "--any-script")
      anyScript = std::atoi(v) != 0;
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || clients <= 0 || clients > 65536 ||
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || !host.starts_with("127.")) {
    std::fprintf(stderr, "usage: %s --port N [--host 127.x.y.z] [--clients N] [--spread-ms N]\n",
                 argv[0]);
    return 2;
  }

  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> cs(static_cast<size_t>(clients));
  const Clock::time_point t0 = Clock::now() + std::chrono::milliseconds(20);
  for (int i = 0; i < clients; ++i) {
    Client& c = cs[static_cast<size_t>(i)];
    c.startAt = t0 + std::chrono::microseconds(static_cast<int64_t>(i) * spreadMs * 1000 / clients);
    char mac[32];
    std::snprintf(mac, sizeof mac, "02-00-00-00-%02x-%02x", (i >> 8) & 0xff, i & 0xff);
    c.path = std::string("/boot/") + mac + ".ipxe";
  }
  const Clock::time_point deadline = t0 + std::chrono::milliseconds(spreadMs + timeoutMs);
  auto send = [&](Client& c, const std::string& path) {
    c.out = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nUser-Agent: iPXE/storm\r\n\r\n";
    c.outOff = 0;
    c.sentAt = Clock::now();
  };
  auto flush = [&](Client& c) {
    while (c.outOff < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN;
      c.outOff += static_cast<size_t>(n);
    }
    return true;
  };
  auto finish = [&](Client& c, bool ok) {
    c.ok = ok;
    c.stage = 4;
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
  };

  size_t next = 0, done = 0;
  std::vector<epoll_event> events(256);
  while (done < cs.size() && Clock::now() < deadline) {
    Clock::time_point now = Clock::now();
    while (next < cs.size() && cs[next].startAt <= now) {
      Client& c = cs[next];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c.stage = 1;
      c.startAt = now;
      int rc = ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT;
      ev.data.u64 = next;
      if (rc != 0 && errno != EINPROGRESS) {
        finish(c, false);
        ++done;
      } else {
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
      }
      ++next;
    }
    int wait = 50;
    if (next < cs.size()) {
      wait = std::max(0, static_cast<int>(ms(cs[next].startAt - Clock::now())));
      wait = std::min(wait, 50);
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait);
    for (int e = 0; e < n; ++e) {
      Client& c = cs[events[e].data.u64];
      if (c.stage == 4) continue;
      if (c.stage == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          finish(c, false);
          ++done;
          continue;
        }
        c.stage = 2;
        send(c, "/boot.ipxe");
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = events[e].data.u64;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
      if (!flush(c)) {
        finish(c, false);
        ++done;
        continue;
      }
      char buf[16384];
      while (true) {
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<size_t>(r));
          continue;
        }
        if (r == 0 || errno != EAGAIN) {
          if (c.stage != 4) {
            finish(c, false);
            ++done;
          }
        }
        break;
      }
      if (c.stage == 4) continue;
      int status = 0;
      std::string body;
      size_t used = 0;
      if (!wholeReply(c.in, &status, &body, &used)) continue;
      c.in.erase(0, used);
      Clock::time_point got = Clock::now();
      if (c.stage == 2) {
        c.genericMs = ms(got - c.sentAt);
        if (status != 200 || !body.starts_with("#!ipxe")) {
          finish(c, false);
          ++done;
          continue;
        }
        c.stage = 3;
        send(c, c.path);
        if (!flush(c)) {
          finish(c, false);
          ++done;
        }
      } else if (c.stage == 3) {
        c.scriptMs = ms(got - c.sentAt);
        c.totalMs = ms(got - c.startAt);
        finish(c, status == 200 && body.starts_with("#!ipxe") &&
                      (anyScript || body.find("sanboot") != std::string::npos));
        ++done;
      }
    }
  }

  std::vector<double> all, scripts, generic, totals;
  int ok = 0;
  for (auto& c : cs) {
    if (c.fd >= 0) ::close(c.fd);
    if (!c.ok) continue;
    ++ok;
    all.push_back(c.genericMs);
    all.push_back(c.scriptMs);
    generic.push_back(c.genericMs);
    scripts.push_back(c.scriptMs);
    totals.push_back(c.totalMs);
  }
  std::printf(
      "clients=%d ok=%d failed=%d p50_ms=%.2f p99_ms=%.2f max_ms=%.2f generic_p99_ms=%.2f "
      "script_p50_ms=%.2f script_p99_ms=%.2f client_p99_ms=%.2f\n",
      clients, ok, clients - ok, percentile(all, 50), percentile(all, 99),
      all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()), percentile(generic, 99),
      percentile(scripts, 50), percentile(scripts, 99), percentile(totals, 99));
  ::close(ep);
  return ok == clients ? 0 : 1;
}
