// Routes by method and path, plus the middleware chain every routed (or
// unrouted) request passes. Pure request → response; no sockets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/web/http.h"

namespace web {

// A step of the chain: does its work and calls next() to run the rest
// (or does not, to answer at once).
using Next = std::function<void()>;
using Middleware = std::function<void(const Request&, Response&, const Next&)>;

// Where the server runs a route's handler. kMayBlock handlers (the database,
// the file system, /proc) run on a worker pool; kQuick handlers run on the
// network loop itself and must never wait on anything.
enum class Runs { kMayBlock, kQuick };

class Router {
 public:
  // Appends a step to the chain; steps run in the order they were added.
  // Middleware also runs on the network loop for quick routes, unrouted
  // requests and preflights: it must not block.
  void Use(Middleware m);

  // `pattern` segments are literal, ":name" (exactly one non-empty segment)
  // or, last only, "*name" (the rest of the path including its leading "/").
  void Handle(std::string_view method, std::string_view pattern, Handler h,
              Runs runs = Runs::kMayBlock);
  void GET(std::string_view pattern, Handler h, Runs runs = Runs::kMayBlock) {
    Handle("GET", pattern, std::move(h), runs);
  }
  void HEAD(std::string_view pattern, Handler h, Runs runs = Runs::kMayBlock) {
    Handle("HEAD", pattern, std::move(h), runs);
  }
  void POST(std::string_view pattern, Handler h, Runs runs = Runs::kMayBlock) {
    Handle("POST", pattern, std::move(h), runs);
  }
  void PUT(std::string_view pattern, Handler h, Runs runs = Runs::kMayBlock) {
    Handle("PUT", pattern, std::move(h), runs);
  }
  void DELETE(std::string_view pattern, Handler h, Runs runs = Runs::kMayBlock) {
    Handle("DELETE", pattern, std::move(h), runs);
  }

  // What a request resolves to: a route, a trailing-slash redirect or the
  // not-found answer. Cheap to copy; valid while the router lives.
  class Dispatch {
   public:
    // True when answering may block (only a route registered kMayBlock).
    bool MayBlock() const { return mayBlock_; }

   private:
    friend class Router;
    enum class Kind { kRoute, kRedirect, kNotFound };
    Kind kind_ = Kind::kNotFound;
    const void* route_ = nullptr;  // the matched Route for kRoute
    bool mayBlock_ = false;
  };

  // Matches the request once and fills req.params for the matched route.
  Dispatch Resolve(Request& req) const;
  // Answers a resolved request: runs the chain, ending in the route's handler,
  // in a redirect when the path misses a route of its method only by a
  // trailing slash (301 for GET, 307 otherwise; it carries only its own
  // headers), or in 404 "404 page not found" (also when only another method
  // has a route). A step that answers by itself (a refusal, a preflight)
  // answers a request bound for a redirect too.
  void Run(const Dispatch& d, const Request& req, Response& resp) const;
  // Resolve and Run in one.
  void Serve(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
    Runs runs = Runs::kMayBlock;
  };
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void runChain(size_t i, const Request& req, Response& resp, const Handler& last) const;

  std::vector<Middleware> chain_;
  std::vector<Route> routes_;
};

// Built-in steps.
// Writes one line per request to standard output after the rest of the chain,
// tagged with the service's `name`: for "panel",
// "[panel] 2026/01/02 15:04:05 | 200 |    1.234ms | 127.0.0.1 | GET \"/health\"".
// Lines are collected whole, in the order requests finish, and written in
// batches: within 100 ms, at once when many are waiting, and at FlushAccessLog().
Middleware AccessLog(std::string name);
// Writes out every access log line collected so far (before the process ends).
void FlushAccessLog();
// Catches any exception from the rest of the chain: the reply becomes 500
// with an empty body, the exception and a stack trace go to standard error.
Middleware Recovery();

// Percent-decodes a path; false for a malformed escape.
bool DecodePath(std::string_view raw, std::string* out);

}  // namespace web
