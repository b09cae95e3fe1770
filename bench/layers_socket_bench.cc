// The layer service's socket edge without any layer work: reading one
// request line into a typed request, writing a disk answer, and a whole
// exchange (one request and its answer) over the request socket with a
// handler that answers at once, on one connection and on 16 at a time.
// Set against the same exchange with the earlier program's server
// (bench/README.md), the difference is what the socket edge costs a prepare.
// With LAYERS_SOCKET the exchanges go to that socket instead, whose server
// must answer {"ok":true,"target":"<mac>"} to this prepare line.
//
//   layers_socket_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "services/velto-layers/protocol.h"
#include "services/velto-layers/socket_server.h"

namespace {

using namespace veltolayers;

const std::string kPrepare =
    "{\"image\":\"win10-22h2\",\"mac\":\"52:54:00:c0:ff:0a\",\"op\":\"prepare\"}\n";

void BM_ParsePrepare(benchmark::State& state) {
  for (auto _ : state) {
    auto r = ParseRequest(kPrepare);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParsePrepare);

void BM_EncodeDiskAnswer(benchmark::State& state) {
  Disk d;
  d.allocatedBytes = 1 << 30;
  d.createdAt = 1700000000;
  d.image = "win10-22h2";
  d.policy = "keep";
  d.policySource = "default";
  d.setAside = {{1700000300, "aside-20231114T221320-win10-22h2.qcow2", "win10-22h2", "reset"}};
  d.target = "iqn.2025-01.io.velto:win10-22h2.client.52-54-00-c0-ff-0a";
  for (auto _ : state) {
    std::string s = EncodeAnswer(DiskAnswer{d});
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_EncodeDiskAnswer);

// A server on a socket in a private temporary directory for the whole run.
struct Served {
  std::string dir;
  std::unique_ptr<SocketServer> server;
  std::thread serving;

  Served() {
    std::string tmpl = std::filesystem::temp_directory_path() / "layers-socket-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    ServerOptions o;
    o.path = dir + "/layers.sock";
    o.group = "";
    auto s = SocketServer::Open(
        o, [](const AnyRequest& r) { return Answer{PrepareAnswer{std::get<Request>(r).mac}}; });
    if (!s) std::abort();
    server = std::move(*s);
    serving = std::thread([this] { server->Serve(); });
  }
  ~Served() {
    server->Stop();
    serving.join();
    std::filesystem::remove_all(dir);
  }
};

Served& TheServer() {
  static Served s;
  return s;
}

int Connect() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const char* other = std::getenv("LAYERS_SOCKET");
  std::string path = other != nullptr ? other : TheServer().dir + "/layers.sock";
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Each iteration: one prepare line out, its whole answer line back (checked).
void BM_Exchange(benchmark::State& state) {
  int fd = Connect();
  const std::string want = "{\"ok\":true,\"target\":\"52:54:00:c0:ff:0a\"}\n";
  std::string got;
  char buf[256];
  for (auto _ : state) {
    if (::send(fd, kPrepare.data(), kPrepare.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kPrepare.size())) {
      state.SkipWithError("send failed");
      break;
    }
    got.clear();
    while (got.empty() || got.back() != '\n') {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got != want) {
      state.SkipWithError("wrong answer");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_Exchange)->UseRealTime();
BENCHMARK(BM_Exchange)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
