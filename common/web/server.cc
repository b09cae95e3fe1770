// The server's public face: it opens the listener, starts one event loop per
// CPU (event_loop.h) and stops them. The pieces: listener.h (the socket),
// event_loop.h (connections, slots, time limits), worker_pool.h (handlers
// that may block), wire.h (the HTTP/1.1 wire format).
#include "common/web/server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/web/event_loop.h"
#include "common/web/listener.h"

namespace web {

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_shared<State>(router, options)) {}

Server::~Server() {
  Shutdown();
  if (state_->listenFd >= 0) ::close(state_->listenFd);
}

velto::Status Server::Listen(const std::string& address) {
  State& s = *state_;
  auto opened = OpenListener(address);
  if (!opened) return velto::Fail(opened.error());
  s.listenFd = opened->fd;
  s.port = opened->port;
  s.address = address;
  return {};
}

int Server::Port() const {
  return state_->port;
}

velto::Status Server::Serve() {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.listenFd < 0) return velto::Fail("serve: not listening");
  if (s.stopping.load()) return velto::Fail("server closed");
  if (s.loops.empty()) {
    int n = s.options.eventLoops > 0 ? s.options.eventLoops
                                     : static_cast<int>(std::thread::hardware_concurrency());
    n = std::clamp(n, 1, 64);
    for (int i = 0; i < n; ++i)
      s.loops.push_back(std::make_unique<Loop>(s, s.listenFd));
    for (auto& l : s.loops) {
      try {
        s.threads.emplace_back([loop = l.get()] { loop->Run(); });
      } catch (const std::system_error& e) {
        if (s.threads.empty()) {
          return velto::Fail(fmt::format("serve: cannot start an event loop: {}", e.what()));
        }
        break;  // fewer loops still serve
      }
    }
  }
  s.changed.wait(lock, [&] { return s.stopping.load() || s.fatal.has_value(); });
  if (s.fatal && !s.stopping.load()) return velto::Fail(*s.fatal);
  return velto::Fail("server closed");
}

void Server::Shutdown() {
  State& s = *state_;
  std::lock_guard once(s.shutdownMu);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    if (!s.stopping.exchange(true) && s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
    threads.swap(s.threads);
    s.changed.notify_all();
  }
  for (auto& l : s.loops)
    l->Wake();
  for (auto& t : threads)
    t.join();
  s.pool.Stop();
}

}  // namespace web
