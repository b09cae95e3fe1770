// Routes by method and path, plus the middleware chain every routed (or
// unrouted) request passes. Pure request → response; no sockets.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "management/panel/web/http.h"

namespace web {

// A step of the chain: does its work and calls next() to run the rest
// (or does not, to answer at once).
using Next = std::function<void()>;
using Middleware = std::function<void(const Request&, Response&, const Next&)>;

class Router {
 public:
  // Appends a step to the chain; steps run in the order they were added.
  void Use(Middleware m);

  // `pattern` segments are literal, ":name" (exactly one non-empty segment)
  // or, last only, "*name" (the rest of the path including its leading "/").
  void Handle(std::string_view method, std::string_view pattern, Handler h);
  void GET(std::string_view pattern, Handler h) { Handle("GET", pattern, std::move(h)); }
  void HEAD(std::string_view pattern, Handler h) { Handle("HEAD", pattern, std::move(h)); }
  void POST(std::string_view pattern, Handler h) { Handle("POST", pattern, std::move(h)); }
  void PUT(std::string_view pattern, Handler h) { Handle("PUT", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, Handler h) { Handle("DELETE", pattern, std::move(h)); }

  // Answers one request. A path that misses a route of its method only by a
  // trailing slash is redirected (301 for GET, 307 otherwise) without the
  // chain; everything else runs the chain, ending in the route's handler or
  // in 404 "404 page not found" (also when only another method has a route).
  // Fills req.params for the matched route.
  void Serve(Request& req, Response& resp) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
  };
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void runChain(size_t i, const Request& req, Response& resp, const Handler& last) const;

  std::vector<Middleware> chain_;
  std::vector<Route> routes_;
};

// Built-in steps.
// Writes one line per request to standard output after the rest of the chain:
// "[panel] 2026/01/02 15:04:05 | 200 |    1.234ms | 127.0.0.1 | GET \"/health\"".
Middleware AccessLog();
// Catches any exception from the rest of the chain: the reply becomes 500
// with an empty body, the exception and a stack trace go to standard error.
Middleware Recovery();

// Percent-decodes a path; false for a malformed escape.
bool DecodePath(std::string_view raw, std::string* out);

}  // namespace web
