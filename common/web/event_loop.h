// Connections and the event loops that own them, and the state every loop of
// one server shares (options, worker pool, connection slots).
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
// whose request has not arrived in full (new, a header only partly here, or a
// body still arriving) and keep-alive connections between requests. The
// oldest of the first list goes before any of the second, so peers that
// connect and then send nothing, half a header or a body a byte at a time
// cannot lock anyone out. A request that has arrived in full (its handler
// running, its reply going out) is never closed for room.
//
// Bodies are read by the loop like headers: a handler runs, on the loop or
// on a worker, only once its request is complete.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/lib/error.h"
#include "common/web/router.h"
#include "common/web/server.h"
#include "common/web/wire.h"
#include "common/web/worker_pool.h"

namespace web {

using Clock = std::chrono::steady_clock;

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
  RequestParser parser;
  bool headerSeen = false;  // the header of the request being read is complete
  std::string out;          // reply bytes not yet sent, from outOff
  size_t outOff = 0;
  std::optional<Response::FileBody> file;  // sent after `out`
  size_t lingerDrained = 0;

  // The eviction lists a connection can be on, each oldest first. kReading:
  // new, or receiving a request header or body (the first to go when slots
  // run out); kIdle: keep-alive, waiting for its next request. Not listed: a
  // handler running or a reply going out.
  enum class List { kNone, kReading, kIdle };
  // While listed kReading: when the header (or, once the header is in, the
  // body) must be complete.
  Clock::time_point stageDeadline;
  List listed = List::kNone;  // written under listMu by the owner only
  // Guarded by the loop's listMu.
  Conn* prev = nullptr;
  Conn* next = nullptr;
  bool evicted = false;  // taken off its list and shut down to make room; the owner closes it
  Clock::time_point listedSince;

  bool writing() const { return outOff < out.size() || file.has_value(); }
  // Connected or between requests, its next request header not yet complete.
  bool inHeader() const {
    return phase == Phase::kReading && !(parser.Started() && parser.HeaderDone());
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

class Loop final : public JobSink {
 public:
  Loop(Server::State& s, int listenFd);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Serves until the server stops; closes its connections on the way out.
  void Run();
  void Wake();
  // Hands an answered job back (any thread).
  void Complete(std::unique_ptr<Job> job) override;

  std::mutex listMu;  // guards both lists and every Conn's list links
  ConnList readingList;
  ConnList idleList;
  ConnList& listOf(Conn::List which) {
    return which == Conn::List::kReading ? readingList : idleList;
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
  // One admission (and eviction) at a time; also held while an evicted
  // connection's close takes it off both counts, which admit() reads together.
  std::mutex admitMu;

  std::mutex mu;  // guards the fields below
  std::condition_variable changed;
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::thread> threads;
  std::optional<velto::Error> fatal;
  std::mutex shutdownMu;  // one Shutdown() at a time

  // Takes a slot for a new connection. When all are taken, closes the
  // connection (of any loop) that has been reading a request the longest,
  // else the longest-idle keep-alive one; false when there is neither.
  bool admit();
};

}  // namespace web
