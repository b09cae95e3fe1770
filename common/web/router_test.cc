#include "common/web/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace web {
namespace {

Response serve(const Router& r, std::string method, std::string rawPath, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.rawPath = std::move(rawPath);
  req.query = std::move(query);
  EXPECT_TRUE(DecodePath(req.rawPath, &req.path));
  Response resp;
  r.Serve(req, resp);
  return resp;
}

// Echoes the route's name and parameters.
Handler named(std::string name) {
  return [name](const Request& req, Response& resp) {
    std::string body = name;
    for (const auto& [k, v] : req.params)
      body += " " + k + "=" + v;
    resp.Text(200, body);
  };
}

Router apiRouter() {
  Router r;
  r.GET("/api/clients", named("list"));
  r.GET("/api/clients/:mac", named("get"));
  r.POST("/api/clients", named("create"));
  r.PUT("/api/clients/:mac", named("update"));
  r.GET("/static/*filepath", named("static"));
  r.GET("/", named("index"));
  return r;
}

TEST(Router, Matching) {
  Router r = apiRouter();
  struct Case {
    std::string method, path;
    int status;
    std::string body, location;
  } cases[] = {
      {"GET", "/api/clients", 200, "list", ""},
      {"POST", "/api/clients", 200, "create", ""},
      {"GET", "/api/clients/aa:bb", 200, "get mac=aa:bb", ""},
      {"GET", "/api/clients/a%20b", 200, "get mac=a b", ""},         // decoded
      {"GET", "/api/clients/a%2Fb", 404, "404 page not found", ""},  // "/" splits segments
      {"PUT", "/api/clients/x", 200, "update mac=x", ""},
      {"DELETE", "/api/clients/x", 404, "404 page not found", ""},  // never 405
      {"get", "/api/clients", 404, "404 page not found", ""},       // methods are exact
      {"GET", "/api/clients/x/y", 404, "404 page not found", ""},
      {"GET", "/static/css/a.css", 200, "static filepath=/css/a.css", ""},
      {"GET", "/static/", 200, "static filepath=/", ""},
      {"GET", "/", 200, "index", ""},
      {"GET", "/no/such/path", 404, "404 page not found", ""},
      // A path that misses a route only by a trailing slash is redirected.
      {"GET", "/api/clients/", 301, "<a href=\"/api/clients\">Moved Permanently</a>.\n\n",
       "/api/clients"},
      {"POST", "/api/clients/", 307, "", "/api/clients"},
      {"PUT", "/api/clients/x/", 307, "", "/api/clients/x"},
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/"},
      {"DELETE", "/api/clients/", 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    Response resp = serve(r, c.method, c.path);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(resp.Header("Location").value_or(""), c.location) << c.method << " " << c.path;
  }
}

TEST(Router, RedirectKeepsQueryAndNeverLeavesTheSite) {
  Router r;
  r.GET("/a b", named("x"));
  r.GET("//evil.example", named("x"));
  EXPECT_EQ(serve(r, "GET", "/a%20b/", "q=1").Header("Location"), "/a%20b?q=1");
  EXPECT_EQ(serve(r, "GET", "//evil.example/").Header("Location"), "/evil.example");
}

TEST(Router, ChainOrderAndShortCircuit) {
  Router r;
  std::string trace;
  r.Use([&](const Request&, Response&, const Next& next) {
    trace += "a(";
    next();
    trace += ")a";
  });
  r.Use([&](const Request& req, Response& resp, const Next& next) {
    trace += "b";
    resp.SetHeader("X-Step", "b");
    if (req.method == "OPTIONS") {
      resp.status = 204;
      return;
    }
    if (req.query == "refuse") {
      resp.status = 401;
      return;
    }
    next();
  });
  r.GET("/x", [&](const Request&, Response& resp) {
    trace += "h";
    resp.Text(200, "ok");
  });
  serve(r, "GET", "/x");
  EXPECT_EQ(trace, "a(bh)a");
  trace.clear();
  EXPECT_EQ(serve(r, "OPTIONS", "/unregistered").status, 204);
  EXPECT_EQ(trace, "a(b)a");
  trace.clear();
  // A redirect passes every step like any request, so a step can refuse it,
  // but carries only its own headers.
  Response moved = serve(r, "GET", "/x/");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.Header("Location"), "/x");
  EXPECT_FALSE(moved.Header("X-Step"));
  EXPECT_EQ(trace, "a(b)a");
  trace.clear();
  Response refused = serve(r, "GET", "/x/", "refuse");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.Header("Location"));
  EXPECT_EQ(trace, "a(b)a");
  trace.clear();
  EXPECT_EQ(serve(r, "GET", "/nothing").status, 404);
  EXPECT_EQ(trace, "a(b)a");
}

TEST(Router, RecoveryTurnsFaultsInto500) {
  Router r;
  r.Use(Recovery());
  r.Use([](const Request&, Response& resp, const Next& next) {
    resp.SetHeader("X-Step", "ran");
    next();
  });
  r.GET("/throw", [](const Request&, Response& resp) {
    resp.JSON(200, "{\"partial\":true}");
    throw std::runtime_error("handler broke");
  });
  r.GET("/throw-int", [](const Request&, Response&) { throw 42; });
  for (const char* path : {"/throw", "/throw-int"}) {
    Response resp = serve(r, "GET", path);
    EXPECT_EQ(resp.status, 500) << path;
    EXPECT_EQ(resp.body, "") << path;
    EXPECT_FALSE(resp.Header("Content-Type")) << path;
    EXPECT_EQ(resp.Header("X-Step"), "ran") << path;  // headers of earlier steps stay
  }
}

TEST(DecodePath, RejectsMalformedEscapes) {
  std::string out;
  EXPECT_TRUE(DecodePath("/a%2e%2E/%00", &out));
  EXPECT_EQ(out, std::string("/a../\0", 6));
  for (const char* bad : {"/%", "/%2", "/%zz", "/%g0"})
    EXPECT_FALSE(DecodePath(bad, &out)) << bad;
}

}  // namespace
}  // namespace web
