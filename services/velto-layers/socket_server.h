// The request socket of velto-layers: a Unix stream socket on which each
// connection sends request lines and gets one answer line per request, in
// order. The server knows nothing of layers: it reads lines, turns them into
// typed requests (protocol.h) and hands each to a RequestHandler.
//
// Threads: Serve() runs the accept loop on its caller's thread; every
// connection has a thread of its own, at most maxConnections at once (a
// connection beyond that is answered "busy" and closed at once), so the
// handler threads are bounded by the connection cap. Requests of one
// connection are handled one after another; those of different connections
// at the same time, so the handler must be safe to call concurrently.
// Locks: mu_ guards open_ (the descriptors of the open connections) and
// is what done_ waits on; nothing blocks while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/lib/error.h"
#include "common/web/http.h"
#include "services/velto-layers/protocol.h"

namespace veltolayers {

inline constexpr size_t kMaxConnections = 512;
inline constexpr std::chrono::seconds kIdleTimeout{300};

struct ServerOptions {
  std::string path;             // the socket's path
  std::string group = "velto";  // its group by name; "" keeps root's
  size_t maxConnections = kMaxConnections;
  // How long a connection may stay silent before a request (or stall an
  // answer) before it is closed.
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
};

// The answer to one request. It may block (the connection waits); an
// exception it throws is logged and answered as an internal failure.
using RequestHandler = std::function<Answer(const AnyRequest&)>;

class SocketServer {
 public:
  // Makes the socket's directory (0755) if missing, replaces a socket left by
  // an earlier run (refusing "<path> exists and is not a socket" and
  // "another process serves <path>"), and listens with mode 0660 and the
  // group `options.group` (a group that does not exist is logged and the
  // socket stays root's). Sets the process umask for a moment: call it before
  // other threads make files.
  static velto::Result<std::unique_ptr<SocketServer>> Open(ServerOptions options,
                                                           RequestHandler handler);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Accepts and serves connections until Stop(); then stops reading from the
  // open connections, lets each finish the request it is handling, and
  // returns when every connection thread has ended. Call once.
  void Serve();

  // Makes Serve() return. Safe from any thread and from a signal handler.
  void Stop();

  // Connections open now.
  size_t Connections();

 private:
  SocketServer(ServerOptions options, RequestHandler handler, web::UniqueFd listener,
               web::UniqueFd wake);
  void refuseBusy(web::UniqueFd conn);
  void serveConnection(int fd);
  bool answer(int fd, const std::string& bytes);
  std::string handleLine(std::string_view line);

  const ServerOptions options_;
  const RequestHandler handler_;
  const web::UniqueFd listener_;
  const web::UniqueFd wake_;  // an eventfd: Stop() writes it

  std::mutex mu_;
  std::condition_variable done_;  // an entry of open_ went
  std::set<int> open_;            // guarded by mu_
};

}  // namespace veltolayers
