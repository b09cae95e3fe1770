#include "common/web/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/lib/log.h"
#include "common/web/listener.h"

namespace web {

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerDrain = 4u << 20;
constexpr size_t kOutHighWater = 64u << 10;  // stop parsing pipelined requests above this
constexpr int kAcceptBatch = 8;

}  // namespace

bool Server::State::admit() {
  std::lock_guard admission(admitMu);
  const int max = options.maxConnections;
  if (active.load() - evicting.load() >= max) {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(loops.size());
    for (auto& l : loops)
      locks.emplace_back(l->listMu);
    for (Conn::List which : {Conn::List::kReading, Conn::List::kIdle}) {
      Conn* oldest = nullptr;
      Loop* owner = nullptr;
      for (auto& l : loops) {
        Conn* head = l->listOf(which).head;
        if (head != nullptr && (oldest == nullptr || head->listedSince < oldest->listedSince)) {
          oldest = head;
          owner = l.get();
        }
      }
      if (oldest == nullptr) continue;
      // Unlink it here; its loop sees the shutdown and closes it.
      owner->listOf(which).Remove(oldest);
      oldest->evicted = true;
      ::shutdown(oldest->fd, SHUT_RDWR);
      evicting.fetch_add(1);
      break;
    }
  }
  if (active.load() - evicting.load() >= max) return false;
  active.fetch_add(1);
  return true;
}

Loop::Loop(Server::State& s, int listenFd) : s_(s), listenFd_(listenFd) {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag_;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  // Every loop waits on the one listener; EPOLLEXCLUSIVE wakes only one of
  // them per new connection.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &listenTag_;
  listening_ = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
}

Loop::~Loop() {
  for (auto& [id, c] : conns_) {
    if (!c->closed) ::close(c->fd);
  }
  if (epfd_ >= 0) ::close(epfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Loop::Wake() {
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter already means "wake up"
}

void Loop::Complete(std::unique_ptr<Job> job) {
  bool first;
  {
    std::lock_guard lock(doneMu_);
    first = done_.empty();
    done_.push_back(std::move(job));
  }
  if (first) Wake();
}

int Loop::waitMillis() const {
  auto until = Clock::time_point::max();
  if (!conns_.empty()) until = nextSweep_;
  if (!listening_ && relistenAt_ != Clock::time_point{}) until = std::min(until, relistenAt_);
  if (until == Clock::time_point::max()) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 60000));
}

void Loop::Run() {
  // sendfile() to a socket the peer has reset can raise SIGPIPE (it takes no
  // MSG_NOSIGNAL), which would end the process. Blocked here, the signal
  // stays pending on this thread and the call fails with EPIPE, which closes
  // only that connection.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  epoll_event events[256];
  while (!s_.stopping.load(std::memory_order_relaxed)) {
    int n = ::epoll_wait(epfd_, events, 256, waitMillis());
    now_ = Clock::now();
    if (s_.stopping.load(std::memory_order_relaxed)) break;
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &listenTag_) {
        acceptSome();
      } else if (tag == &wakeTag_) {
        uint64_t count;
        ssize_t r = ::read(wakeFd_, &count, sizeof count);
        (void)r;
        drainCompletions();
      } else {
        Conn& c = *static_cast<Conn*>(tag);
        if (!c.closed) handle(c, events[i].events);
      }
    }
    if (!listening_ && relistenAt_ != Clock::time_point{} && now_ >= relistenAt_) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.ptr = &listenTag_;
      listening_ = ::epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
      relistenAt_ = {};
    }
    if (now_ >= nextSweep_) sweep();
    graveyard_.clear();
  }
  std::vector<Conn*> all;
  for (auto& [id, c] : conns_)
    all.push_back(c.get());
  for (Conn* c : all)
    close(*c);
  graveyard_.clear();
}

void Loop::acceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &plen,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || s_.stopping.load()) return;
      if (!TransientAcceptError(err)) {
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
        listening_ = false;
        std::lock_guard lock(s_.mu);
        if (!s_.fatal) s_.fatal = velto::Error::FromErrno("accept tcp " + s_.address, err);
        s_.changed.notify_all();
        return;
      }
      if (err == EINTR || err == ECONNABORTED) continue;
      // Out of descriptors or memory: stop accepting on this loop for a while
      // (the listener is level-triggered and would report at once again).
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      velto::Log("http: accept error: {}; retrying in {}ms", velto::SystemErrorText(err),
                 backoff_.count());
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listenFd_, nullptr);
      listening_ = false;
      relistenAt_ = now_ + backoff_;
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    if (!s_.admit()) {
      std::string reply = PlainReply(503, "Service Unavailable");
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(fd);
      continue;
    }
    addConnection(fd, peer);
  }
}

void Loop::addConnection(int fd, const sockaddr_storage& peer) {
  auto owned = std::make_unique<Conn>();
  Conn& c = *owned;
  c.fd = fd;
  c.id = nextId_++;
  FormatPeer(peer, &c.remote, &c.ip);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &c;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    s_.active.fetch_sub(1);
    return;
  }
  c.interest = EPOLLIN;
  // A new connection is in its header phase from the start: one that sends
  // nothing is closed after the header limit and is the first to make room.
  c.phase = Conn::Phase::kWaiting;
  c.deadline = now_ + s_.options.idleTimeout;
  c.stageDeadline = now_ + s_.options.headerTimeout;
  conns_.emplace(c.id, std::move(owned));
  place(c, Conn::List::kReading);
}

void Loop::setInterest(Conn& c, uint32_t events) {
  if (c.interest == events) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &c;
  ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
  c.interest = events;
}

bool Loop::place(Conn& c, Conn::List to) {
  std::lock_guard lock(listMu);
  if (c.evicted) return false;
  if (c.listed == to) return true;
  if (c.listed != Conn::List::kNone) listOf(c.listed).Remove(&c);
  if (to != Conn::List::kNone) {
    listOf(to).PushBack(&c);
    // The clock now, not the time this loop woke: the lists of all loops are
    // compared by it, and a loop kept from running for a while would make
    // the connections it takes then look older than those others took meanwhile.
    c.listedSince = Clock::now();
  }
  c.listed = to;
  return true;
}

void Loop::close(Conn& c) {
  if (c.closed) return;
  bool evicted = !place(c, Conn::List::kNone);
  c.closed = true;
  ::close(c.fd);
  if (evicted) {
    // admit() reads the two as one under this lock: apart, a reader between
    // them would count this slot as still taken and refuse a connection.
    std::lock_guard admission(s_.admitMu);
    s_.evicting.fetch_sub(1);
    s_.active.fetch_sub(1);
  } else {
    s_.active.fetch_sub(1);
  }
  auto it = conns_.find(c.id);
  if (it != conns_.end()) {
    graveyard_.push_back(std::move(it->second));
    conns_.erase(it);
  }
}

void Loop::handle(Conn& c, uint32_t events) {
  if ((events & EPOLLOUT) && c.writing()) {
    if (!flushOut(c)) return;
    if (c.phase == Conn::Phase::kReading && !c.in.empty() && !c.writing()) {
      if (!serve(c)) return;
    }
  }
  if (events & EPOLLIN) {
    onReadable(c);
  } else if ((events & (EPOLLHUP | EPOLLERR)) && !(events & EPOLLOUT)) {
    close(c);  // reported even without interest (e.g. while a handler runs)
  }
}

bool Loop::onReadable(Conn& c) {
  if (c.phase == Conn::Phase::kLingering) {
    ssize_t n = ::recv(c.fd, buf_, sizeof buf_, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0 || (c.lingerDrained += static_cast<size_t>(n)) >= kLingerDrain) {
      close(c);
      return false;
    }
    return true;
  }
  ssize_t n = ::recv(c.fd, buf_, sizeof buf_, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    close(c);  // the peer left, or the connection was evicted
    return false;
  }
  if (c.phase == Conn::Phase::kWaiting) {
    // A new connection stays on the header list, where it has been since it
    // connected; a keep-alive one goes there only if its header stalls.
    if (c.listed == Conn::List::kIdle && !place(c, Conn::List::kNone)) {
      close(c);
      return false;
    }
    c.phase = Conn::Phase::kReading;
    c.deadline = now_ + s_.options.readTimeout;
  }
  c.in.append(buf_, static_cast<size_t>(n));
  return serve(c);
}

void Loop::fail(Conn& c, int status, std::string_view text) {
  (void)place(c, Conn::List::kNone);  // closing anyway, evicted or not
  c.out += PlainReply(status, text);
  c.phase = Conn::Phase::kClosing;
  c.in.clear();
  c.parser.Reset();
}

// Answers every complete request in the input (until a handler goes to the
// pool or enough output waits), then writes. False when the connection closed.
bool Loop::serve(Conn& c) {
  const ServerOptions& o = s_.options;
  while (true) {
    bool needInput = false;
    while (!needInput && c.phase == Conn::Phase::kReading && !c.in.empty() && !c.file &&
           c.out.size() - c.outOff < kOutHighWater) {
      if (!c.parser.Started()) {
        c.parser.Start(o.headerLimit, o.bodyLimit);
        c.headerSeen = false;
      }
      int status = 0;
      size_t used = c.parser.Put(c.in, &status);
      c.in.erase(0, used);
      if (status == 413) {
        fail(c, 413, "Request Entity Too Large");
      } else if (status == 431) {
        fail(c, 431, "Request Header Fields Too Large");
      } else if (status != 0) {
        fail(c, 400, "Bad Request");
      } else if (c.parser.Done()) {
        // Complete: from now on it holds its slot until the reply is out. (An
        // unlisted connection cannot have been evicted.)
        if (c.listed != Conn::List::kNone && !place(c, Conn::List::kNone)) {
          close(c);  // evicted while its request arrived
          return false;
        }
        dispatch(c);
      } else {
        if (c.parser.HeaderDone() && !c.headerSeen) {
          c.headerSeen = true;
          c.stageDeadline = now_ + o.bodyTimeout;
          if (c.parser.ExpectsContinue()) c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        }
        needInput = used == 0 || c.in.empty();  // the rest has not arrived
      }
    }
    if (!flushOut(c)) return false;
    // Output drained while pipelined requests wait: answer them too.
    if (needInput || !(c.phase == Conn::Phase::kReading && !c.in.empty() && !c.writing())) {
      return true;
    }
  }
}

void Loop::dispatch(Conn& c) {
  auto job = std::make_unique<Job>();
  Request& req = job->req;
  c.parser.Take(req, &job->keepAlive, &job->http10);
  SplitTarget(req.target, &req.rawPath, &req.query);
  if (!DecodePath(req.rawPath, &req.path)) {
    fail(c, 400, "Bad Request");
    return;
  }
  req.remoteAddr = c.remote;
  req.clientIP = c.ip;

  job->dispatch = s_.router.Resolve(req);
  if (job->dispatch.MayBlock()) {
    c.phase = Conn::Phase::kHandling;
    job->sink = this;
    job->connId = c.id;
    s_.pool.Submit(std::move(job));
    return;
  }
  try {
    s_.router.Run(job->dispatch, req, job->resp);
  } catch (...) {
    job->resp = Response();
    job->resp.status = 500;
  }
  appendResponse(c, req.method == "HEAD", job->resp, job->keepAlive, job->http10);
}

void Loop::appendResponse(Conn& c, bool head, Response& resp, bool keepAlive, bool http10) {
  const bool sendBody = AppendResponseHead(c.out, resp, head, keepAlive, http10);
  if (sendBody && resp.file) {
    c.file = std::move(resp.file);
  } else if (sendBody) {
    c.out += resp.body;
  }
  if (!keepAlive) {
    c.phase = Conn::Phase::kClosing;
    c.in.clear();
  } else if (c.in.empty()) {
    c.phase = Conn::Phase::kWaiting;  // joins the idle list once the reply is out
  } else {
    c.phase = Conn::Phase::kReading;  // a pipelined request is already here
    c.deadline = now_ + s_.options.readTimeout;
  }
}

bool Loop::awaitWritable(Conn& c, bool progressed) {
  if (progressed || c.interest != EPOLLOUT) c.writeDeadline = now_ + s_.options.writeTimeout;
  setInterest(c, EPOLLOUT);
  return true;
}

// Writes what is pending; on a full socket waits for EPOLLOUT (progress within
// the write time limit). Then sets the interest for the phase.
bool Loop::flushOut(Conn& c) {
  bool progressed = false;
  while (c.outOff < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
    if (n > 0) {
      c.outOff += static_cast<size_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return awaitWritable(c, progressed);
    close(c);
    return false;
  }
  c.out.clear();
  c.outOff = 0;
  while (c.file) {
    Response::FileBody& f = *c.file;
    if (f.length == 0) {
      c.file.reset();
      break;
    }
    off_t off = static_cast<off_t>(f.offset);
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(f.length, 1 << 20));
    ssize_t n = ::sendfile(c.fd, f.fd.get(), &off, chunk);
    if (n > 0) {
      f.offset += static_cast<uint64_t>(n);
      f.length -= static_cast<uint64_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return awaitWritable(c, progressed);
    close(c);  // an error, or the file shrank under us
    return false;
  }
  switch (c.phase) {
    case Conn::Phase::kClosing:
      // Close only after the peer could read the reply: unread input at
      // close() would make the kernel reset the connection and lose it.
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Conn::Phase::kLingering;
      c.deadline = now_ + kLingerTime;
      setInterest(c, EPOLLIN);
      break;
    case Conn::Phase::kWaiting:
      c.deadline = now_ + s_.options.idleTimeout;
      if (!place(c, Conn::List::kIdle)) {
        close(c);
        return false;
      }
      setInterest(c, EPOLLIN);
      break;
    case Conn::Phase::kHandling:
      setInterest(c, 0);
      break;
    case Conn::Phase::kReading:
      // Waiting for more of a request: it gives way first when slots run out
      // (a new connection has been on that list since it connected). A header
      // gets the header limit; a body got the body limit when its header was in.
      if (c.listed != Conn::List::kReading) {
        if (c.inHeader()) c.stageDeadline = now_ + s_.options.headerTimeout;
        if (!place(c, Conn::List::kReading)) {
          close(c);
          return false;
        }
      }
      setInterest(c, EPOLLIN);
      break;
    default:
      setInterest(c, EPOLLIN);
  }
  return true;
}

void Loop::drainCompletions() {
  std::vector<std::unique_ptr<Job>> jobs;
  {
    std::lock_guard lock(doneMu_);
    jobs.swap(done_);
  }
  for (auto& job : jobs) {
    auto it = conns_.find(job->connId);
    if (it == conns_.end()) continue;  // closed meanwhile
    Conn& c = *it->second;
    if (c.closed || c.phase != Conn::Phase::kHandling) continue;
    appendResponse(c, job->req.method == "HEAD", job->resp, job->keepAlive, job->http10);
    serve(c);
  }
}

void Loop::sweep() {
  nextSweep_ = now_ + kSweepEvery;
  std::vector<Conn*> expired;
  for (auto& [id, cp] : conns_) {
    Conn& c = *cp;
    if (c.writing()) {
      if (now_ >= c.writeDeadline) expired.push_back(&c);
    } else if (c.phase != Conn::Phase::kHandling &&
               (now_ >= c.deadline ||
                (c.listed == Conn::List::kReading && now_ >= c.stageDeadline))) {
      expired.push_back(&c);  // idle, cut off, too slow, or done lingering
    }
  }
  for (Conn* c : expired)
    close(*c);
}

}  // namespace web
