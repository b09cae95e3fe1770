// The HTTP/1.1 server: one event loop per CPU reads, parses and writes every
// connection; handlers of routes that may block run on a worker pool that
// grows on demand. Keep-alive, pipelining, bounded connections, read/write
// time limits and a request body limit.
//
// A connection costs a worker thread only while its handler runs, which is
// once its request has arrived in full: one that sends nothing, or a request
// header or body a byte at a time, is seen by its event loop alone, and gives
// way first when the connection slots run out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/lib/error.h"
#include "common/web/router.h"

namespace web {

// Default time a request header has to arrive in full: from the connection's
// start for its first request, from the first byte for the later ones on a
// keep-alive connection. Short, because a peer that holds a connection open
// with half a header (or nothing) takes a slot that operators need.
inline constexpr std::chrono::milliseconds kHeaderTimeout{10000};
// Default time a request body has to arrive in full, from the end of its
// header. Short for the same reason; the bodies the services take are small.
inline constexpr std::chrono::milliseconds kBodyTimeout{10000};

struct ServerOptions {
  // Connections served at once. When all are taken, one is closed to make
  // room: the one that has been reading a request longest (connected, or
  // its request header or body not yet complete), else the keep-alive
  // connection that has waited longest for its next request. Only when every
  // slot holds a request that has arrived in full (handler running, reply
  // being written) is a new connection answered 503 and closed.
  int maxConnections = 512;
  // The request header must be complete within this time (see kHeaderTimeout).
  std::chrono::milliseconds headerTimeout{kHeaderTimeout};
  // The request body must be complete within this time of the end of its
  // header (see kBodyTimeout).
  std::chrono::milliseconds bodyTimeout{kBodyTimeout};
  // Whole request (header and body) must arrive within this time of its first byte.
  std::chrono::milliseconds readTimeout{30000};
  // An idle keep-alive connection is closed after this time without a request.
  std::chrono::milliseconds idleTimeout{60000};
  // Each write must make progress within this time.
  std::chrono::milliseconds writeTimeout{30000};
  size_t bodyLimit = 1 << 20;     // larger bodies are answered 413
  size_t headerLimit = 64 << 10;  // larger headers are answered 431
  // Event loops (threads that own the sockets); 0 means one per CPU.
  int eventLoops = 0;
  // Cap of the worker pool that runs handlers which may block. Workers start
  // when every one is busy (a handler waiting on a database lock holds one)
  // and stop after some idle seconds.
  int maxWorkers = 256;
};

// Raises this process's soft limit of open files to its hard limit (a
// server holding thousands of connections needs a descriptor for each).
// Returns the soft limit now in force, or the error of getrlimit/setrlimit.
velto::Result<uint64_t> RaiseOpenFileLimit();

class Server {
 public:
  Server(const Router& router, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on `address`, "host:port" as JoinHostPort (address.h)
  // writes it: an IPv4 address ("127.0.0.1:8080"), an IPv6 address in
  // brackets ("[::1]:8080"), or no host for every interface (":8080", IPv6
  // and IPv4). Port 0 takes any free port. Host names are not looked up.
  // Errors read like "listen tcp :8080: bind: address already in use",
  // "listen tcp: address 99999: invalid port" or
  // "listen tcp example.org:80: unknown host example.org".
  velto::Status Listen(const std::string& address);
  // The bound port (useful after port 0).
  int Port() const;
  // Accepts and serves until Shutdown() or a fatal accept error; returns that error.
  velto::Status Serve();
  // Stops accepting, closes every open connection and waits for the loops and
  // for handlers still running on the worker pool.
  void Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace web
