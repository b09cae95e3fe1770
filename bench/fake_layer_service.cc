// A stand-in for the layer service for benchmarks: listens on a unix socket
// and answers every request line with {"ok":true,"target":...} after a set
// time. --after-ms N: each answer N ms after its request, all requests at
// once (a thread per connection); --serial-ms N: one request at a time, N ms
// each (a service that prepares disks one after the other). Runs until
// SIGTERM or SIGINT, then prints "requests=<n>".
//
//   fake_layer_service --socket PATH (--after-ms N | --serial-ms N)
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::atomic<uint64_t> served{0};
std::mutex serialMu;

// The "mac" value of a request line, or "" (enough for a target name).
std::string macOf(const std::string& line) {
  size_t at = line.find("\"mac\":\"");
  if (at == std::string::npos) return "";
  at += 7;
  size_t end = line.find('"', at);
  return end == std::string::npos ? "" : line.substr(at, end - at);
}

void serve(int fd, int delayMs, bool serial) {
  std::string buf;
  char chunk[4096];
  while (true) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (serial) {
        std::lock_guard lock(serialMu);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      } else if (delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      }
      std::string mac = macOf(line);
      for (char& c : mac)
        if (c == ':') c = '-';
      std::string answer =
          "{\"ok\":true,\"target\":\"iqn.2025-01.io.velto:bench.client." + mac + "\"}\n";
      // The director may have given up and closed its end: no SIGPIPE.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
      served.fetch_add(1, std::memory_order_relaxed);
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  int delayMs = -1;
  bool serial = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--socket") {
      path = argv[i + 1];
    } else if (k == "--after-ms" || k == "--serial-ms") {
      delayMs = std::atoi(argv[i + 1]);
      serial = k == "--serial-ms";
    }
  }
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path || delayMs < 0) {
    std::fprintf(stderr, "usage: %s --socket PATH (--after-ms N | --serial-ms N)\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 1024) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  std::thread([ls, delayMs, serial] {
    while (true) {
      int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread(serve, fd, delayMs, serial).detach();
    }
  }).detach();
  int sig = 0;
  sigwait(&stop, &sig);
  ::unlink(path.c_str());
  std::printf("requests=%llu\n", static_cast<unsigned long long>(served.load()));
  return 0;
}
