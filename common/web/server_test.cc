// The server over real loopback sockets: keep-alive, limits, time limits,
// fault recovery, connection slots under a slow-header flood and listener errors.
#include "common/web/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace web {
namespace {

using namespace std::chrono_literals;

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view s) {
    ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
  // Sends what it can; the connection may be gone.
  void TrySend(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  // Reads one response (headers + Content-Length body unless `noBody`); "" on EOF.
  std::string Read(bool noBody = false) {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::exchange(buf_, "");
    }
    size_t end = buf_.find("\r\n\r\n") + 4;
    size_t want = end;
    size_t cl = buf_.find("Content-Length: ");
    if (!noBody && cl != std::string::npos && cl < end) want += std::stoul(buf_.substr(cl + 16));
    while (buf_.size() < want) {
      if (!fill()) break;
    }
    std::string out = buf_.substr(0, want);
    buf_.erase(0, want);
    return out;
  }

  // Closes at once with a reset (no orderly close).
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);  // keeps the destructor's close valid
  }

  // True when the server closed the connection (EOF) within the receive timeout.
  bool ClosedByPeer() {
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  // True when the server has already closed (or reset) the connection; does not wait.
  bool Closed() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool connected_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions o = {}) {
    router_.Use(Recovery());
    router_.GET("/hello", [](const Request& req, Response& resp) {
      resp.Text(200, "hello " + req.clientIP);
    });
    router_.POST("/echo", [](const Request& req, Response& resp) { resp.Text(200, req.body); });
    router_.POST("/fields", [](const Request& req, Response& resp) {
      std::string names;
      for (const auto& h : req.headers)
        names += h.name + ";";
      resp.Text(200, names);
    });
    router_.GET("/throw", [](const Request&, Response&) { throw std::logic_error("boom"); });
    router_.GET(
        "/throw-quick", [](const Request&, Response&) { throw std::logic_error("boom"); },
        Runs::kQuick);
    router_.GET(
        "/quick", [](const Request&, Response& resp) { resp.Text(200, "quick"); }, Runs::kQuick);
    // Blocks its worker until release() (or 10 s).
    router_.GET("/wait", [this](const Request&, Response& resp) {
      std::unique_lock lock(gateMu_);
      ++waiting_;
      gateCv_.notify_all();
      gateCv_.wait_for(lock, 10s, [&] { return released_; });
      resp.Text(200, "waited");
      ++finished_;
    });
    router_.GET("/file", [](const Request&, Response& resp) {
      FILE* f = std::tmpfile();
      std::string chunk(1 << 20, 'f');
      for (int i = 0; i < 16; ++i)
        std::fwrite(chunk.data(), 1, chunk.size(), f);
      std::fflush(f);
      resp.status = 200;
      resp.file = Response::FileBody{UniqueFd(::dup(::fileno(f))), 0, 16u << 20};
      std::fclose(f);
    });
    router_.GET("/big/:n", [](const Request& req, Response& resp) {
      std::string body(std::stoul(std::string(req.Param("n"))), 'x');
      for (size_t i = 0; i < body.size(); i += 4096)
        body[i] = static_cast<char>('a' + (i / 4096) % 26);
      resp.Text(200, std::move(body));
    });
    router_.GET("/p/:name", [](const Request& req, Response& resp) {
      resp.Text(200, std::string(req.Param("name")));
    });
    server_ = std::make_unique<Server>(router_, o);
    auto st = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    serving_ = std::thread([this] { result_ = server_->Serve(); });
  }
  // Waits until `n` handlers are inside /wait.
  bool waitForWaiting(int n) {
    std::unique_lock lock(gateMu_);
    return gateCv_.wait_for(lock, 5s, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard lock(gateMu_);
    released_ = true;
    gateCv_.notify_all();
  }
  void TearDown() override {
    release();
    if (server_) {
      server_->Shutdown();
      serving_.join();
      EXPECT_FALSE(result_.has_value());
    }
  }
  int port() const { return server_->Port(); }

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int waiting_ = 0;        // guarded by gateMu_
  bool released_ = false;  // guarded by gateMu_
  int finished_ = 0;       // guarded by gateMu_: /wait handlers that have returned
  Router router_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  velto::Status result_;
};

TEST_F(ServerTest, KeepAliveAndPipelining) {
  start();
  Client c(port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string r1 = c.Read();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_TRUE(r1.ends_with("\r\n\r\nhello 127.0.0.1")) << r1;
  EXPECT_NE(r1.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  // Two requests in one segment, the second with a body, then a decoded parameter.
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"
      "GET /p/a%20b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nabcde"));
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\na b"));
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string last = c.Read();
  EXPECT_NE(last.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, HeadHasLengthButNoBody) {
  router_.HEAD("/hello", [](const Request&, Response& resp) { resp.Text(200, "twelve bytes"); });
  start();
  Client c(port());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = c.Read(/*noBody=*/true);
  EXPECT_NE(head.find("Content-Length: 12\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 200 OK"));  // the next reply is not garbled
}

TEST_F(ServerTest, FaultIsAnswered500AndServingContinues) {
  start();
  // A fault on a worker thread and one on the network loop.
  for (std::string path : {"/throw", "/throw-quick", "/throw", "/throw-quick"}) {
    Client c(port());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string r = c.Read();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << r;
    EXPECT_NE(r.find("Content-Length: 0\r\n"), std::string::npos) << r;
    EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 200 OK"));
  }
}

TEST_F(ServerTest, LimitsAndMalformedRequests) {
  ServerOptions o;
  o.bodyLimit = 1 << 20;
  start(o);
  struct Case {
    std::string request, statusLine;
  };
  std::vector<Case> cases = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" +
           std::string(0x100001, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /p/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  // A body framed any other way than by Content-Length or by chunked alone:
  // its end is unknown, so what follows must not be read as a request.
  const std::string smuggled = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  for (const char* framing :
       {"Transfer-Encoding: gzip", "Transfer-Encoding: xchunked",
        "Transfer-Encoding: chunked, gzip", "Transfer-Encoding: gzip, chunked",
        "Transfer-Encoding: identity", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
        "Transfer-Encoding: chunked\r\nContent-Length: 5",
        "Content-Length: 5\r\nTransfer-Encoding: chunked",
        "Content-Length: 5\r\nContent-Length: 6"}) {
    cases.push_back({std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + framing +
                         "\r\n\r\n0\r\n\r\n" + smuggled,
                     "HTTP/1.1 400 Bad Request"});
  }
  cases.push_back({"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
                   "HTTP/1.1 400 Bad Request"});
  for (const auto& c : cases) {
    Client cl(port());
    cl.Send(c.request.substr(0, std::min<size_t>(c.request.size(), 200000)));
    std::string r = cl.Read();
    EXPECT_TRUE(r.starts_with(c.statusLine + "\r\n"))
        << c.request.substr(0, 120) << "\ngot " << r.substr(0, 80);
    EXPECT_TRUE(cl.ClosedByPeer()) << c.request.substr(0, 120);  // and nothing more was read
  }
  // Chunked alone (the coding's name in any case) is read, and the connection
  // goes on. Trailer fields never pass for header fields (a second Host here).
  Client chunked(port());
  chunked.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\nz\r\n0\r\nHost: y\r\nX-Trailer: t\r\n\r\n" +
      smuggled);
  EXPECT_TRUE(chunked.Read().ends_with("\r\n\r\nabcde"));
  std::string fields = chunked.Read();
  EXPECT_TRUE(fields.ends_with("\r\n\r\nHost;Transfer-Encoding;")) << fields;
  EXPECT_TRUE(chunked.Read().starts_with("HTTP/1.1 200 OK\r\n"));
  // Exactly the limit is accepted, and an expecting client is told to go on.
  Client ok(port());
  ok.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n");
  EXPECT_EQ(ok.Read(), "HTTP/1.1 100 Continue\r\n\r\n");
  ok.Send(std::string(1 << 20, 'z'));
  std::string r = ok.Read();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK")) << r.substr(0, 80);
  EXPECT_EQ(r.size() - r.find("\r\n\r\n") - 4, size_t{1} << 20);
}

TEST_F(ServerTest, SlowAndIdleClientsAreDisconnected) {
  ServerOptions o;
  o.readTimeout = 300ms;
  o.idleTimeout = 300ms;
  start(o);
  Client idle(port());
  Client slow(port());
  slow.Send("GET /hello HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(slow.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
}

TEST_F(ServerTest, FullServerMakesRoomByClosingTheLongestIdleConnection) {
  ServerOptions o;
  o.maxConnections = 2;
  start(o);
  Client a(port()), b(port());
  for (Client* c : {&a, &b}) {
    c->Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c->Read().starts_with("HTTP/1.1 200"));
  }
  // Both slots hold idle keep-alive connections: a newcomer is still served.
  Client fresh(port());
  fresh.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(fresh.Read().starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(a.ClosedByPeer());
  b.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(b.Read().starts_with("HTTP/1.1 200"));
}

TEST_F(ServerTest, ConnectionCapAnswers503OnlyWhenEveryRequestHasArrived) {
  ServerOptions o;
  o.maxConnections = 2;
  start(o);
  // Both slots hold a request that has arrived in full (its handler runs):
  // neither gives way.
  Client a(port()), b(port());
  for (Client* c : {&a, &b})
    c->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitForWaiting(2));
  Client over(port());
  EXPECT_TRUE(over.Read().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(over.ClosedByPeer());
  release();
  for (Client* c : {&a, &b})
    EXPECT_TRUE(c->Read().ends_with("\r\n\r\nwaited"));
}

// A request still arriving (nothing sent yet, half a header, or a whole
// header and a trickle of its body) holds a slot only until someone needs it:
// such connections give way, oldest first, before an idle keep-alive
// connection. None of them takes a worker: a handler runs only once its
// request is complete, so the only worker is free for a fresh request.
TEST_F(ServerTest, RequestsStillArrivingGiveWayFirstWhenSlotsRunOut) {
  ServerOptions o;
  o.maxConnections = 64;
  o.maxWorkers = 1;  // /hello runs on the pool
  // No time limit frees a slot while the test runs, however slow the
  // machine: every slot a fresh request gets was given up to it.
  o.headerTimeout = o.bodyTimeout = o.readTimeout = o.idleTimeout = 1h;
  o.eventLoops = 2;  // the oldest is found among the connections of every loop
  start(o);
  Client keeper(port());
  keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keeper.Read().starts_with("HTTP/1.1 200"));

  const std::string header = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
  struct Flood {
    const char* what;
    std::string even, odd;  // what every other connection sends
  } floods[] = {
      {"half headers and silence", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: ", ""},
      {"whole headers and 2 of 100000 body bytes", header + "ab", header + "ab"},
  };
  constexpr int kFlood = 300;
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.what);
    std::vector<std::unique_ptr<Client>> flood;
    for (int i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<Client>(port()));
      ASSERT_TRUE(flood.back()->connected()) << i;
      const std::string& send = i % 2 == 0 ? f.even : f.odd;
      if (!send.empty()) flood.back()->Send(send);
    }
    for (int i = 0; i < 5; ++i) {
      Client fresh(port());
      fresh.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
      std::string r = fresh.Read();
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << r.substr(0, 40);
    }

    keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(keeper.Read().starts_with("HTTP/1.1 200 OK\r\n"));
    int closed = 0;
    for (auto& c : flood)
      closed += c->Closed();
    EXPECT_GE(closed, kFlood - o.maxConnections);
    EXPECT_TRUE(flood.front()->Closed());
    EXPECT_FALSE(flood.back()->Closed());  // the newest are the last to go
    if (!f.odd.empty()) {                  // and the body still arriving is answered once complete
      flood.back()->Send(std::string(100000 - 2, 'c'));
      std::string r = flood.back()->Read();
      EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r.substr(0, 40);
      EXPECT_TRUE(r.ends_with("\r\n\r\nab" + std::string(100000 - 2, 'c')));
    }
  }
}

// The header has its own, shorter limit; neither a keep-alive connection
// between requests nor a request whose body is arriving is bound by it.
TEST_F(ServerTest, HeaderPhaseHasItsOwnTimeLimit) {
  ServerOptions o;
  o.headerTimeout = 300ms;  // the read (30 s) and idle (60 s) limits stay
  start(o);
  Client keeper(port());
  keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keeper.Read().starts_with("HTTP/1.1 200"));
  Client upload(port());
  upload.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  ASSERT_EQ(upload.Read(), "HTTP/1.1 100 Continue\r\n\r\n");

  Client silent(port());   // sends nothing
  Client partial(port());  // half a first header
  partial.Send("GET /hello HTTP/1.1\r\nHo");
  Client stalled(port());  // a keep-alive connection whose next header stalls
  stalled.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(stalled.Read().starts_with("HTTP/1.1 200"));
  stalled.Send("GET /hello HTTP/1.1\r\nHo");
  auto t0 = std::chrono::steady_clock::now();
  for (Client* c : {&silent, &partial, &stalled})
    EXPECT_TRUE(c->ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  upload.Send("abcde");
  EXPECT_TRUE(upload.Read().ends_with("\r\n\r\nabcde"));
  keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(keeper.Read().starts_with("HTTP/1.1 200"));
}

// The body has its own limit from the end of its header, for the whole body:
// one that stalls and one that trickles in a byte at a time are both cut off,
// while neither a header still arriving nor a keep-alive connection between
// requests is bound by it.
TEST_F(ServerTest, BodyHasItsOwnTimeLimit) {
  ServerOptions o;
  o.bodyTimeout = 300ms;  // the header (10 s), read (30 s) and idle (60 s) limits stay
  start(o);
  Client keeper(port());
  keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keeper.Read().starts_with("HTTP/1.1 200"));
  Client partial(port());
  partial.Send("GET /hello HTTP/1.1\r\nHo");
  Client stalled(port());
  stalled.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab");
  Client trickle(port());
  trickle.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  auto t0 = std::chrono::steady_clock::now();
  while (!trickle.Closed() && std::chrono::steady_clock::now() - t0 < 4s) {
    trickle.TrySend("x");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(trickle.Closed());
  EXPECT_TRUE(stalled.ClosedByPeer());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);

  EXPECT_FALSE(partial.Closed());
  partial.Send("st: x\r\n\r\n");
  EXPECT_TRUE(partial.Read().starts_with("HTTP/1.1 200"));
  keeper.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(keeper.Read().starts_with("HTTP/1.1 200"));
}

TEST_F(ServerTest, ShutdownClosesOpenConnections) {
  start();
  Client c(port());
  c.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(c.Read().starts_with("HTTP/1.1 200"));
  server_->Shutdown();
  EXPECT_TRUE(c.ClosedByPeer());
}

TEST_F(ServerTest, BlockedHandlersStallNeitherQuickRoutesNorOtherHandlers) {
  start();
  // More handlers stuck (as behind a database lock) than there are CPUs.
  std::vector<std::unique_ptr<Client>> stuck;
  for (int i = 0; i < 12; ++i) {
    stuck.push_back(std::make_unique<Client>(port()));
    stuck.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(waitForWaiting(12));
  for (const char* path : {"/quick", "/hello"}) {
    Client c(port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 200 OK")) << path;
  }
  release();
  for (auto& c : stuck)
    EXPECT_TRUE(c->Read().ends_with("\r\n\r\nwaited"));
}

TEST_F(ServerTest, PipelinedRepliesKeepOrderAcrossLoopAndWorkers) {
  start();
  Client c(port());
  // Quick, blocking and unrouted requests in one segment; the blocking one is
  // still running when the quick ones behind it could be answered.
  c.Send(
      "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /p/last HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nquick"));
  ASSERT_TRUE(waitForWaiting(1));
  std::this_thread::sleep_for(50ms);
  release();
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nwaited"));
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nquick"));
  EXPECT_TRUE(c.Read().starts_with("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\nlast"));
}

TEST_F(ServerTest, LargeRepliesSurviveASlowReader) {
  start();
  Client c(port());
  // Two replies far larger than the socket buffers, pipelined; read late.
  c.Send("GET /big/3000000 HTTP/1.1\r\nHost: x\r\n\r\nGET /big/5 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(300ms);
  std::string big = c.Read();
  std::string body = big.substr(big.find("\r\n\r\n") + 4);
  ASSERT_EQ(body.size(), 3000000u);
  for (size_t i = 0; i < body.size(); i += 4096)
    ASSERT_EQ(body[i], static_cast<char>('a' + (i / 4096) % 26)) << i;
  EXPECT_TRUE(c.Read().ends_with("\r\n\r\na" + std::string(4, 'x')));
}

TEST_F(ServerTest, PeerResettingDuringAFileBodyEndsOnlyThatConnection) {
  start();
  for (int i = 0; i < 3; ++i) {
    Client c(port());
    c.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.Read(/*noBody=*/true).starts_with("HTTP/1.1 200 OK"));
    c.Reset();  // unread data at close: the kernel answers with a reset
  }
  Client after(port());
  after.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(after.Read().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(ServerTest, ReaderThatStopsReadingIsCutOffAfterTheWriteLimit) {
  ServerOptions o;
  o.writeTimeout = 300ms;
  start(o);
  Client c(port());
  c.Send("GET /big/20000000 HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  // What had been sent still arrives, then the connection ends early.
  size_t got = 0;
  while (true) {
    std::string r = c.Read();
    if (r.empty()) break;
    got += r.size();
    if (got > 20000000) break;
  }
  EXPECT_LT(got, 20000000u);
}

// A handler blocked until another thread releases it has returned by the
// time Shutdown does, however late the release comes.
TEST_F(ServerTest, ShutdownWaitsForRunningHandlers) {
  start();
  Client c(port());
  c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waitForWaiting(1));
  std::thread releaser([this] {
    std::this_thread::sleep_for(200ms);
    release();
  });
  server_->Shutdown();
  {
    std::lock_guard lock(gateMu_);
    EXPECT_TRUE(released_);
    EXPECT_EQ(finished_, 1);
  }
  releaser.join();
  EXPECT_TRUE(c.ClosedByPeer());
}

// Redirects standard output to a pipe for the access log test.
class CapturedStdout {
 public:
  CapturedStdout() {
    EXPECT_EQ(::pipe(fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fds_[1], STDOUT_FILENO);
  }
  ~CapturedStdout() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2];
  int saved_;
};

TEST_F(ServerTest, AccessLogLinesAreWholeAndInRequestOrder) {
  router_.Use(AccessLog("panel"));
  start();
  CapturedStdout out;
  Client c(port());
  c.Send(
      "GET /p/one HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /quick HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /p/three HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 4; ++i)
    ASSERT_FALSE(c.Read().empty());
  // Written within the flush delay without any explicit flush.
  std::string log;
  for (int i = 0; i < 100 && std::count(log.begin(), log.end(), '\n') < 4; ++i) {
    std::this_thread::sleep_for(20ms);
    log += out.Take();
  }
  std::vector<std::string> lines;
  for (size_t start = 0, nl; (nl = log.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(log.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 4u) << log;
  const char* paths[] = {"\"/p/one\"", "\"/quick\"", "\"/p/three\"", "\"/missing\""};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(lines[i].starts_with("[panel] ")) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(std::string("| GET     ") + paths[i])) << lines[i];
    EXPECT_NE(lines[i].find(i == 3 ? "| 404 |" : "| 200 |"), std::string::npos) << lines[i];
  }
}

TEST(ServerListen, Errors) {
  Router r;
  Server taken(r);
  ASSERT_TRUE(taken.Listen(":0").has_value());
  const std::string port = std::to_string(taken.Port());
  Server second(r);
  auto st = second.Listen(":" + port);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "listen tcp :" + port + ": bind: address already in use");
  for (const char* bad : {":99999", ":abc", ":", ":-1", ": 80"}) {
    Server s(r);
    auto e = s.Listen(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message(), std::string("listen tcp: address ") + bad + ": invalid port");
  }
}

}  // namespace
}  // namespace web
