// The only file that includes the HTTP wire library (its headers are slow to
// compile): it is used as the request parser; sockets, readiness, timeouts and
// response writing are plain Linux calls.
//
// Each event loop owns the connections it accepted. Level-triggered epoll: a
// readable connection gets one recv(), every complete request in the buffer
// is answered, and all replies go out in one send(). Handlers of routes that
// may block run on the worker pool; their replies come back to the owning
// loop through its eventfd, and the connection reads nothing more meanwhile,
// so pipelined replies keep their order.
//
// Slots: a new connection takes one; when none is free, another connection
// is closed to make room. Each loop keeps two lists, oldest first: connections
// in their header phase (new, or a header only partly here) and keep-alive
// connections between requests. The oldest of the first list goes before any
// of the second, so peers that connect and send half a header, or nothing,
// cannot lock anyone out; a request whose header is in is never closed for room.
#include "common/web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/lib/log.h"
#include "common/web/static_files.h"

namespace web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Parser = http::request_parser<http::string_body>;

namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(100);
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerDrain = 4u << 20;
constexpr size_t kOutHighWater = 64u << 10;  // stop parsing pipelined requests above this
constexpr int kAcceptBatch = 8;
constexpr auto kWorkerIdle = std::chrono::seconds(10);
constexpr auto kGrowAfter = std::chrono::milliseconds(5);

void appendReason(std::string& out, int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (r.empty() || r == "<unknown-status>") {
    out += "status code ";
    out += fmt::format_int(status).str();
  } else {
    out.append(r.data(), r.size());
  }
}

// A minimal reply written by the server itself (malformed requests, limits).
std::string plainReply(int status, std::string_view text) {
  std::string reason;
  appendReason(reason, status);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, reason, text.size(), text);
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] + ('a' - 'A')) : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// "Date: ..." changes once a second; each thread formats it once per second.
const std::string& dateHeader() {
  thread_local std::time_t second = -1;
  thread_local std::string line;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    line = "Date: " + FormatHTTPDate(now) + "\r\n";
    second = now;
  }
  return line;
}

void formatPeer(const sockaddr_storage& ss, std::string* remote, std::string* ip) {
  char text[INET6_ADDRSTRLEN] = "";
  int port = 0;
  bool v6 = false;
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      v6 = true;
    }
  } else if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = ntohs(a->sin_port);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  }
  *ip = text;
  *remote = v6 ? fmt::format("[{}]:{}", text, port) : fmt::format("{}:{}", text, port);
}

// Splits a request target into its undecoded path and query.
void splitTarget(std::string_view target, std::string* rawPath, std::string* query) {
  if (startsWithFold(target, "http://") || startsWithFold(target, "https://")) {
    size_t authority = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with('?')) {
      *rawPath = "/";
      *query = std::string(target.substr(1));
      return;
    }
  }
  size_t q = target.find('?');
  *rawPath = std::string(target.substr(0, q));
  *query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
}

bool transientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

class Loop;

// One request handed to the worker pool and, answered, back to its loop.
struct Job {
  Loop* loop = nullptr;
  uint64_t connId = 0;
  Request req;
  Router::Dispatch dispatch;
  Response resp;
  bool keepAlive = true;
  bool http10 = false;
};

// Runs handlers that may block, in arrival order. Up to `core` workers start
// as soon as jobs wait for them. Beyond that, a worker is added only while
// jobs wait and no job has finished for kGrowAfter, i.e. when every worker is
// stuck (behind a database lock, say), one every kGrowAfter up to the cap.
// So requests stuck behind a lock soon get threads of their own, while a
// burst of short handlers is worked off by a few busy threads instead of
// dozens taking turns on the cores, which costs wake-ups and stretches every
// reply. Workers idle for kWorkerIdle stop.
class WorkerPool {
 public:
  WorkerPool(const Router& router, int cap)
      : router_(router),
        cap_(std::max(1, cap)),
        core_(std::min(cap_, std::max(2, static_cast<int>(std::thread::hardware_concurrency())))) {}

  void Submit(std::unique_ptr<Job> job);
  // Drops queued jobs and waits until no worker runs.
  void Stop();

 private:
  void work();
  void grow();
  bool startWorker();  // with mu_ held

  const Router& router_;
  const int cap_;
  const int core_;
  std::mutex mu_;  // guards everything below
  std::condition_variable wake_;
  std::condition_variable gone_;
  std::condition_variable growWake_;
  std::deque<std::unique_ptr<Job>> queue_;
  uint64_t finished_ = 0;  // jobs done so far
  int threads_ = 0;        // workers and the growing thread
  int waiting_ = 0;
  bool growing_ = false;  // the growing thread runs
  bool stopping_ = false;
};

// A connection, owned and only touched by its loop, except the eviction-list
// fields, which its loop's listMu guards (another loop may evict it).
struct Conn {
  enum class Phase {
    kWaiting,    // between requests (keep-alive), or new
    kReading,    // part of a request has arrived
    kHandling,   // its request is on the worker pool
    kClosing,    // a last reply is being written, then lingering close
    kLingering,  // write side shut; reading what the peer still sends
  };

  int fd = -1;
  uint64_t id = 0;
  bool closed = false;
  std::string remote, ip;
  Phase phase = Phase::kWaiting;
  Clock::time_point deadline;       // of the idle, reading or lingering phase
  Clock::time_point writeDeadline;  // of the next write progress while output waits
  uint32_t interest = 0;

  std::string in;  // received bytes not yet parsed
  std::optional<Parser> parser;
  bool continueSent = false;
  std::string out;  // reply bytes not yet sent, from outOff
  size_t outOff = 0;
  std::optional<Response::FileBody> file;  // sent after `out`
  size_t lingerDrained = 0;

  // The eviction lists a connection can be on, each oldest first. kHeader:
  // new, or receiving a request header (the first to go when slots run out);
  // kIdle: keep-alive, waiting for its next request. Not listed: a body
  // arriving, a handler running or a reply going out.
  enum class List { kNone, kHeader, kIdle };
  Clock::time_point headerDeadline;  // while listed kHeader
  List listed = List::kNone;         // written under listMu by the owner only
  // Guarded by the loop's listMu.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool evicted = false;  // taken off its list and shut down to make room; the owner closes it
  Clock::time_point listedSince;

  bool writing() const { return outOff < out.size() || file.has_value(); }
  // Connected or between requests, its next request header not yet complete.
  bool inHeader() const {
    return phase == Phase::kReading && !(parser && parser->is_header_done());
  }
};

// An intrusive list of connections, oldest first.
struct ConnList {
  Conn* head = nullptr;
  Conn* tail = nullptr;

  void PushBack(Conn* c) {
    c->prev = tail;
    c->next = nullptr;
    if (tail)
      tail->next = c;
    else
      head = c;
    tail = c;
  }
  void Remove(Conn* c) {
    if (c->prev)
      c->prev->next = c->next;
    else
      head = c->next;
    if (c->next)
      c->next->prev = c->prev;
    else
      tail = c->prev;
    c->prev = c->next = nullptr;
  }
};

class Loop {
 public:
  Loop(Server::State& s, int listenFd);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves until the server stops; closes its connections on the way out.
  void Run();
  void Wake();
  // Hands an answered job back (any thread).
  void Complete(std::unique_ptr<Job> job);

  std::mutex listMu;  // guards both lists and every Conn's list links
  ConnList headerList;
  ConnList idleList;
  ConnList& listOf(Conn::List which) {
    return which == Conn::List::kHeader ? headerList : idleList;
  }

 private:
  void acceptSome();
  void addConnection(int fd, const sockaddr_storage& peer);
  void handle(Conn& c, uint32_t events);
  bool onReadable(Conn& c);
  bool serve(Conn& c);
  void dispatch(Conn& c);
  void fail(Conn& c, int status, std::string_view text);
  void appendResponse(Conn& c, bool head, Response& resp, bool keepAlive, bool http10);
  bool flushOut(Conn& c);
  // The socket is full: waits for EPOLLOUT; the write time limit restarts
  // when the last attempt made progress (or the wait is new). Always true.
  bool awaitWritable(Conn& c, bool progressed);
  void setInterest(Conn& c, uint32_t events);
  // Moves the connection to the tail of list `to` (or off its list); false,
  // and nothing moved, when it was evicted.
  bool place(Conn& c, Conn::List to);
  void close(Conn& c);
  void drainCompletions();
  void sweep();
  int waitMillis() const;

  Server::State& s_;
  const int listenFd_;
  int epfd_ = -1;
  int wakeFd_ = -1;
  char listenTag_ = 0, wakeTag_ = 0;  // their addresses mark the two non-connection events
  bool listening_ = false;
  Clock::time_point relistenAt_{};
  std::chrono::milliseconds backoff_{0};
  Clock::time_point now_ = Clock::now();
  Clock::time_point nextSweep_ = Clock::now();
  uint64_t nextId_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<Conn>> graveyard_;  // closed this round, freed after it
  char buf_[65536];

  std::mutex doneMu_;  // guards done_
  std::vector<std::unique_ptr<Job>> done_;
};

struct Server::State {
  State(const Router& r, ServerOptions o) : router(r), options(o), pool(r, o.maxWorkers) {}
  const Router& router;
  const ServerOptions options;
  int listenFd = -1;
  int port = 0;
  std::string address;
  WorkerPool pool;

  std::atomic<bool> stopping{false};
  // Connection slots: `active` open connections, `evicting` of them already
  // shut down to make room and not yet closed by their loop.
  std::atomic<int> active{0};
  std::atomic<int> evicting{0};
  std::mutex admitMu;  // one admission (and eviction) at a time

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::optional<velto::Error> fatal;
  std::mutex shutdownMu;  // one Shutdown() at a time

  // Takes a slot for a new connection. When all are taken, closes the
  // connection (of any loop) longest in its header phase, else the
  // longest-idle keep-alive one; false when there is neither.
  bool admit();
};

void WorkerPool::Submit(std::unique_ptr<Job> job) {
  std::unique_lock lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (static_cast<int>(queue_.size()) > waiting_) {
    if (threads_ - (growing_ ? 1 : 0) < core_) {
      (void)startWorker();
    } else if (!growing_ && threads_ < cap_ + 1) {
      try {
        std::thread([this] { grow(); }).detach();
        growing_ = true;
        ++threads_;
      } catch (const std::system_error& e) {
        velto::Log("http: cannot start a worker thread: {}", e.what());
      }
    } else if (growing_ && queue_.size() == 1) {
      growWake_.notify_one();  // it waits for a queued job to watch
    }
  }
  lock.unlock();
  wake_.notify_one();
}

bool WorkerPool::startWorker() {
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
    return true;
  } catch (const std::system_error& e) {
    // The queued job waits for a worker that is already running.
    velto::Log("http: cannot start a worker thread: {}", e.what());
    return false;
  }
}

// Adds a worker whenever jobs wait and none finished during the last
// kGrowAfter; stops after kWorkerIdle without queued jobs.
void WorkerPool::grow() {
  std::unique_lock lock(mu_);
  uint64_t seen = finished_;
  while (!stopping_) {
    if (queue_.empty()) {
      if (!growWake_.wait_for(lock, kWorkerIdle, [&] { return !queue_.empty() || stopping_; }))
        break;
      seen = finished_;
      continue;
    }
    growWake_.wait_for(lock, kGrowAfter, [&] { return stopping_; });
    if (stopping_) break;
    if (finished_ == seen && static_cast<int>(queue_.size()) > waiting_ && threads_ - 1 < cap_) {
      if (startWorker()) wake_.notify_one();
    }
    seen = finished_;
  }
  growing_ = false;
  --threads_;
  gone_.notify_all();
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  queue_.clear();
  wake_.notify_all();
  growWake_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++waiting_;
      bool woke = wake_.wait_for(lock, kWorkerIdle, [&] { return !queue_.empty() || stopping_; });
      --waiting_;
      if (!woke) break;  // idle long enough
    }
    if (stopping_) break;
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      router_.Run(job->dispatch, job->req, job->resp);
    } catch (...) {
      job->resp = Response();
      job->resp.status = 500;
    }
    Loop* loop = job->loop;
    loop->Complete(std::move(job));
    lock.lock();
    ++finished_;
  }
  --threads_;
  gone_.notify_all();
}

bool Server::State::admit() {
  std::lock_guard admission(admitMu);
  const int max = options.maxConnections;
  if (active.load() - evicting.load() >= max) {
    std::vector<std::unique_lock<std::mutex>> locks;
    locks.reserve(loops.size());
    for (auto& l : loops)
      locks.emplace_back(l->listMu);
    for (Conn::List which : {Conn::List::kHeader, Conn::List::kIdle}) {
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
      if (!transientAcceptError(err)) {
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
      std::string reply = plainReply(503, "Service Unavailable");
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
  formatPeer(peer, &c.remote, &c.ip);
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
  c.headerDeadline = now_ + s_.options.headerTimeout;
  conns_.emplace(c.id, std::move(owned));
  place(c, Conn::List::kHeader);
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
    c.listedSince = now_;
  }
  c.listed = to;
  return true;
}

void Loop::close(Conn& c) {
  if (c.closed) return;
  bool evicted = !place(c, Conn::List::kNone);
  c.closed = true;
  ::close(c.fd);
  if (evicted) s_.evicting.fetch_sub(1);
  s_.active.fetch_sub(1);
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
  c.out += plainReply(status, text);
  c.phase = Conn::Phase::kClosing;
  c.in.clear();
  c.parser.reset();
}

// Answers every complete request in the input (until a handler goes to the
// pool or enough output waits), then writes. False when the connection closed.
bool Loop::serve(Conn& c) {
  const ServerOptions& o = s_.options;
  while (true) {
    bool needInput = false;
    while (!needInput && c.phase == Conn::Phase::kReading && !c.in.empty() && !c.file &&
           c.out.size() - c.outOff < kOutHighWater) {
      if (!c.parser) {
        c.parser.emplace();
        c.parser->header_limit(static_cast<std::uint32_t>(o.headerLimit));
        c.parser->body_limit(o.bodyLimit);
        c.parser->eager(true);
        c.continueSent = false;
      }
      boost::beast::error_code ec;
      size_t used = c.parser->put(boost::asio::buffer(c.in.data(), c.in.size()), ec);
      c.in.erase(0, used);
      if (ec == http::error::need_more) ec = {};
      if (ec == http::error::body_limit) {
        fail(c, 413, "Request Entity Too Large");
      } else if (ec == http::error::header_limit) {
        fail(c, 431, "Request Header Fields Too Large");
      } else if (ec) {
        fail(c, 400, "Bad Request");
      } else if (c.listed == Conn::List::kHeader && c.parser->is_header_done() &&
                 !place(c, Conn::List::kNone)) {
        close(c);  // evicted while its header arrived
        return false;
      } else if (c.parser->is_done()) {
        dispatch(c);
      } else {
        if (c.parser->is_header_done() && !c.continueSent) {
          c.continueSent = true;
          if (startsWithFold(c.parser->get()[http::field::expect], "100-continue")) {
            c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          }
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
  auto& msg = c.parser->get();
  auto job = std::make_unique<Job>();
  Request& req = job->req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  splitTarget(req.target, &req.rawPath, &req.query);
  if (!DecodePath(req.rawPath, &req.path)) {
    fail(c, 400, "Bad Request");
    return;
  }
  for (const auto& f : msg) {
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  }
  req.body = std::move(msg.body());
  req.remoteAddr = c.remote;
  req.clientIP = c.ip;
  job->keepAlive = msg.keep_alive();
  job->http10 = msg.version() < 11;
  c.parser.reset();

  job->dispatch = s_.router.Resolve(req);
  if (job->dispatch.MayBlock()) {
    c.phase = Conn::Phase::kHandling;
    job->loop = this;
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
  const int status = resp.status;
  const bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  std::string& out = c.out;
  out += "HTTP/1.1 ";
  fmt::format_int code(status);
  out.append(code.data(), code.size());
  out += ' ';
  appendReason(out, status);
  out += "\r\n";
  for (const auto& h : resp.headers) {
    if (h.name.size() == 14 && startsWithFold(h.name, "content-length")) continue;
    if (h.name.size() == 10 && startsWithFold(h.name, "connection")) continue;
    // Header values never carry line breaks onto the wire.
    if (std::ranges::any_of(h.value, [](char ch) { return ch == '\r' || ch == '\n'; }) ||
        std::ranges::any_of(
            h.name, [](char ch) { return ch == '\r' || ch == '\n' || ch == ':' || ch == ' '; })) {
      continue;
    }
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += dateHeader();
  if (!bodyless) {
    out += "Content-Length: ";
    fmt::format_int length(resp.BodyLength());
    out.append(length.data(), length.size());
    out += "\r\n";
  }
  if (!keepAlive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  const bool sendBody = !bodyless && !head;
  if (sendBody && resp.file) {
    c.file = std::move(resp.file);
  } else if (sendBody) {
    out += resp.body;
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
      // Waiting for more of a header: it gets the header limit and gives way
      // first (a new connection has been on that list since it connected).
      if (c.inHeader() && c.listed != Conn::List::kHeader) {
        c.headerDeadline = now_ + s_.options.headerTimeout;
        if (!place(c, Conn::List::kHeader)) {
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
                (c.listed == Conn::List::kHeader && now_ >= c.headerDeadline))) {
      expired.push_back(&c);  // idle, cut off, too slow, or done lingering
    }
  }
  for (Conn* c : expired)
    close(*c);
}

velto::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return velto::Fail(velto::Error::FromErrno("raise open-file limit: getrlimit", errno));
  }
  // An unlimited hard limit still stops at the kernel's fs.nr_open (1 << 20 by default).
  const rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      return velto::Fail(velto::Error::FromErrno("raise open-file limit: setrlimit", errno));
    }
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

Server::Server(const Router& router, ServerOptions options)
    : state_(std::make_shared<State>(router, options)) {}

Server::~Server() {
  Shutdown();
  if (state_->listenFd >= 0) ::close(state_->listenFd);
}

velto::Status Server::Listen(const std::string& address) {
  State& s = *state_;
  size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  std::string portText = colon == std::string::npos ? address : address.substr(colon + 1);
  uint64_t port = 0;
  bool valid =
      !portText.empty() && portText.size() <= 6 &&
      std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (valid) port = std::stoull(portText);
  if (!valid || port > 65535) {
    return velto::Fail(fmt::format("listen tcp: address {}: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string where = "listen tcp " + address;

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  in_addr v4{};
  if (!host.empty() && ::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    family = AF_INET;
  } else if (!host.empty()) {
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      return velto::Fail(fmt::format("{}: unknown host {}", where, host));
    }
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && family == AF_INET6 && host.empty() && errno == EAFNOSUPPORT) {
    family = AF_INET;  // no IPv6 on this host: IPv4 only
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return velto::Fail(velto::Error::FromErrno(where + ": socket", errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (!host.empty())
      ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    else
      a->sin6_addr = in6addr_any;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr = host.empty() ? in_addr{htonl(INADDR_ANY)} : v4;
    len = sizeof(sockaddr_in);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int err = errno;
    ::close(fd);
    return velto::Fail(velto::Error::FromErrno(where + ": bind", err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return velto::Fail(velto::Error::FromErrno(where + ": listen", err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  s.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  s.listenFd = fd;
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
