#include "services/velto-layers/socket_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/lib/log.h"

namespace veltolayers {
namespace {

// Far beyond any wait a test expects; reached only when a test fails.
constexpr int kPatienceMillis = 20000;

class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void CloseWriting() { ::shutdown(fd_, SHUT_WR); }
  // The next line with its "\n"; "EOF" when the server closed first,
  // "TIMEOUT" when nothing came for kPatienceMillis.
  std::string ReadLine() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kPatienceMillis) != 1) return "TIMEOUT";
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return buf_.empty() ? "EOF" : std::exchange(buf_, "") + "|EOF";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string Info(const std::string& mac) {
  return fmt::format("{{\"op\":\"info\",\"mac\":\"{}\"}}\n", mac);
}
std::string InfoAnswer(const std::string& mac) {
  return fmt::format("{{\"ok\":true,\"target\":\"{}\"}}\n", mac);
}

class LayersServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "velto-layers-sock-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/run/layers.sock";
  }
  void TearDown() override {
    StopServer();
    std::filesystem::remove_all(dir_);
  }

  // info answers with the MAC as its target; reset waits at the gate;
  // forget throws.
  Answer Handle(const Request& r) {
    if (r.op == Op::kReset) {
      std::unique_lock lock(mu_);
      ++inside_;
      changed_.notify_all();
      if (!changed_.wait_for(lock, std::chrono::milliseconds(kPatienceMillis),
                             [&] { return inside_ >= gate_; })) {
        return ErrorAnswer{"internal", "the gate never opened"};
      }
      return EmptyAnswer{};
    }
    if (r.op == Op::kForget) throw std::runtime_error("the handler broke");
    return PrepareAnswer{r.mac};
  }

  void StartServer(ServerOptions o) {
    o.path = path_;
    auto s = SocketServer::Open(
        std::move(o), [this](const AnyRequest& r) { return Handle(std::get<Request>(r)); });
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void StartServer() { StartServer(Options()); }
  ServerOptions Options() {
    ServerOptions o;
    o.path = path_;
    o.group = "";
    return o;
  }
  void StopServer() {
    if (!server_) return;
    server_->Stop();
    serving_.join();
    server_.reset();
  }

  std::string dir_, path_;
  std::unique_ptr<SocketServer> server_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;  // reset requests in the handler
  int gate_ = 1;    // how many must be inside before they all return
};

TEST_F(LayersServer, LinesOfOneConnectionAreAnsweredInOrder) {
  StartServer();
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(st.st_gid, ::getegid());  // "" keeps the owner's group

  Client c(path_);
  ASSERT_TRUE(c.connected());
  // Two requests in one write, a blank line (no answer), a line in pieces.
  ASSERT_TRUE(c.Send(Info("52:54:00:00:00:01") + " \t\r\n" + Info("52-54-00-00-00-0A")));
  EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:01"));
  EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:0a"));
  std::string line = Info("52:54:00:00:00:02");
  ASSERT_TRUE(c.Send(line.substr(0, 10)));
  ASSERT_TRUE(c.Send(line.substr(10)));
  EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:02"));
  ASSERT_TRUE(c.Send("{\"op\":\"nope\"}\n"));
  EXPECT_EQ(c.ReadLine(),
            "{\"error\":\"unknown op 'nope'\",\"kind\":\"bad-request\",\"ok\":false}\n");
  // A fault of the handler is an answer, and the connection goes on.
  ASSERT_TRUE(c.Send("{\"op\":\"forget\",\"mac\":\"52:54:00:00:00:03\"}\n"));
  EXPECT_EQ(c.ReadLine(),
            "{\"error\":\"the layer service failed (see its log)\",\"kind\":\"internal\","
            "\"ok\":false}\n");
  ASSERT_TRUE(c.Send(Info("52:54:00:00:00:04")));
  EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:04"));
  c.CloseWriting();
  EXPECT_EQ(c.ReadLine(), "EOF");
}

TEST_F(LayersServer, ALineHasAtMost4096Bytes) {
  StartServer();
  const std::string tooLong =
      "{\"error\":\"a request is one line of at most 4096 bytes\",\"kind\":\"bad-request\","
      "\"ok\":false}\n";
  // Exactly 4096 bytes with the "\n": served.
  std::string head = "{\"op\":\"info\",\"mac\":\"52:54:00:00:00:01\",\"x\":\"";
  std::string fits = head + std::string(kMaxRequest - head.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), kMaxRequest);
  {
    Client c(path_);
    ASSERT_TRUE(c.Send(fits));
    EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:01"));
    // One byte more: refused, and the connection ends.
    std::string over = fits;
    over.insert(head.size(), "x");
    ASSERT_TRUE(c.Send(over));
    EXPECT_EQ(c.ReadLine(), tooLong);
    EXPECT_EQ(c.ReadLine(), "EOF");
  }
  {
    // A line that never ends is refused once it passes the limit.
    Client c(path_);
    ASSERT_TRUE(c.Send(std::string(kMaxRequest + 1, ' ')));
    EXPECT_EQ(c.ReadLine(), tooLong);
    EXPECT_EQ(c.ReadLine(), "EOF");
  }
  {
    // A last line without its "\n".
    Client c(path_);
    ASSERT_TRUE(c.Send(Info("52:54:00:00:00:01") + "{\"op\":\"info\""));
    c.CloseWriting();
    EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:01"));
    EXPECT_EQ(c.ReadLine(), tooLong);
    EXPECT_EQ(c.ReadLine(), "EOF");
  }
}

TEST_F(LayersServer, SilentConnectionsAreClosed) {
  ServerOptions o = Options();
  o.idleTimeout = std::chrono::milliseconds(200);
  StartServer(o);
  Client silent(path_);
  Client talking(path_);
  ASSERT_TRUE(talking.Send(Info("52:54:00:00:00:01")));
  EXPECT_EQ(talking.ReadLine(), InfoAnswer("52:54:00:00:00:01"));
  // Both are closed by the server: one never spoke, one went quiet.
  EXPECT_EQ(silent.ReadLine(), "EOF");
  EXPECT_EQ(talking.ReadLine(), "EOF");
}

TEST_F(LayersServer, ConnectionsBeyondTheCapAreBusy) {
  ServerOptions o = Options();
  o.maxConnections = 3;
  StartServer(o);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(path_));
    // An answer shows the connection has its own thread.
    ASSERT_TRUE(open.back()->Send(Info("52:54:00:00:00:01")));
    ASSERT_EQ(open.back()->ReadLine(), InfoAnswer("52:54:00:00:00:01"));
  }
  Client extra(path_);
  EXPECT_EQ(extra.ReadLine(),
            "{\"error\":\"the layer service has 3 connections open; try again\",\"kind\":"
            "\"busy\",\"ok\":false}\n");
  EXPECT_EQ(extra.ReadLine(), "EOF");
  // A connection that ends makes room.
  open.back()->CloseWriting();
  ASSERT_EQ(open.back()->ReadLine(), "EOF");
  open.pop_back();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMillis);
  while (server_->Connections() > 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  Client next(path_);
  ASSERT_TRUE(next.Send(Info("52:54:00:00:00:02")));
  EXPECT_EQ(next.ReadLine(), InfoAnswer("52:54:00:00:00:02"));
}

TEST_F(LayersServer, StopEndsIdleConnections) {
  StartServer();
  Client c(path_);
  ASSERT_TRUE(c.Send(Info("52:54:00:00:00:01")));
  EXPECT_EQ(c.ReadLine(), InfoAnswer("52:54:00:00:00:01"));
  StopServer();  // returns only once the connection's thread has ended
  EXPECT_EQ(c.ReadLine(), "EOF");
}

TEST_F(LayersServer, SocketFileRules) {
  std::filesystem::create_directories(dir_ + "/run");
  // Anything but a socket is left alone.
  std::ofstream(path_) << "keep me";
  auto refused = SocketServer::Open(Options(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), path_ + " exists and is not a socket");
  std::filesystem::remove(path_);

  // A live socket is another instance; once it is gone its file is replaced.
  StartServer();
  auto twice = SocketServer::Open(Options(), nullptr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "another process serves " + path_);
  StopServer();
  ASSERT_TRUE(std::filesystem::is_socket(path_));  // left behind, as after a crash

  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  velto::SetLogFd(log[1]);
  ServerOptions o = Options();
  o.group = "no-such-group-velto-test";
  auto again = SocketServer::Open(o, [](const AnyRequest&) { return Answer{EmptyAnswer{}}; });
  velto::SetLogFd(-1);
  ::close(log[1]);
  ASSERT_TRUE(again) << again.error().message();
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(log[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(log[0]);
  EXPECT_TRUE(
      text.ends_with(" group no-such-group-velto-test does not exist: the socket stays "
                     "root's\n"))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, ::getegid());
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

class LayersServerConcurrency : public LayersServer {};

TEST_F(LayersServerConcurrency, ClientsAreServedAtTheSameTime) {
  // Every request of eight connections must be inside the handler at once
  // before any returns: a server that handled them one at a time would
  // never open the gate.
  gate_ = 8;
  StartServer();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      Client c(path_);
      c.Send(fmt::format("{{\"op\":\"reset\",\"mac\":\"52:54:00:00:01:{:02x}\"}}\n", i));
      if (c.ReadLine() == "{\"ok\":true}\n") ++ok;
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(LayersServerConcurrency, ManyClientsEachGetTheirOwnAnswers) {
  StartServer();
  constexpr int kClients = 48, kRequests = 40;
  std::vector<std::thread> clients;
  std::atomic<int> wrong{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      Client c(path_);
      for (int j = 0; j < kRequests; ++j) {
        std::string mac = fmt::format("52:54:00:00:{:02x}:{:02x}", i, j);
        // Every other request goes in two writes.
        std::string line = Info(mac);
        bool sent = j % 2 == 0 ? c.Send(line) : c.Send(line.substr(0, 7)) && c.Send(line.substr(7));
        if (!sent || c.ReadLine() != InfoAnswer(mac)) ++wrong;
      }
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace veltolayers
