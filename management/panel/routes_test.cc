// The service's own chain steps: cross-origin headers and the health check.
#include <gtest/gtest.h>

#include <cstdlib>

#include "management/panel/cors.h"
#include "management/panel/globals.h"
#include "management/panel/health.h"

namespace panel {
namespace {

web::Router corsRouter(int* handlerRuns) {
  web::Router r;
  r.Use(corsMiddleware);
  r.GET("/health", healthHandler);
  r.POST("/api/clients", [handlerRuns](const web::Request&, web::Response& resp) {
    ++*handlerRuns;
    resp.SetHeader("Access-Control-Allow-Origin", "https://elsewhere.example");
    resp.Error(400, "EOF");
  });
  return r;
}

web::Response serve(const web::Router& r, const char* method, const char* path) {
  web::Request req;
  req.method = method;
  req.rawPath = req.path = path;
  web::Response resp;
  r.Serve(req, resp);
  return resp;
}

void expectCorsHeaders(const web::Response& resp) {
  ASSERT_GE(resp.headers.size(), 4u);
  EXPECT_EQ(resp.headers[0].name, "Access-Control-Allow-Origin");
  EXPECT_EQ(resp.headers[0].value, "*");
  EXPECT_EQ(resp.headers[1].name, "Access-Control-Allow-Credentials");
  EXPECT_EQ(resp.headers[1].value, "true");
  EXPECT_EQ(resp.headers[2].name, "Access-Control-Allow-Headers");
  EXPECT_EQ(resp.headers[2].value,
            "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, "
            "origin, Cache-Control, X-Requested-With");
  EXPECT_EQ(resp.headers[3].name, "Access-Control-Allow-Methods");
  EXPECT_EQ(resp.headers[3].value, "POST, OPTIONS, GET, PUT, DELETE");
}

TEST(Cors, OptionsAnsweredBeforeRoutingForAnyPath) {
  int runs = 0;
  web::Router r = corsRouter(&runs);
  for (const char* path : {"/api/clients", "/health", "/no/such/path"}) {
    web::Response resp = serve(r, "OPTIONS", path);
    EXPECT_EQ(resp.status, 204) << path;
    EXPECT_EQ(resp.body, "") << path;
    expectCorsHeaders(resp);
  }
  EXPECT_EQ(runs, 0);
  // Only the exact method name short-circuits.
  EXPECT_EQ(serve(r, "options", "/health").status, 404);
}

TEST(Cors, HeadersOnEveryPassingReply) {
  int runs = 0;
  web::Router r = corsRouter(&runs);
  web::Response health = serve(r, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"healthy"})");
  EXPECT_EQ(health.Header("Content-Type"), "application/json; charset=utf-8");
  expectCorsHeaders(health);

  web::Response missing = serve(r, "GET", "/no/such/path");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found");
  EXPECT_EQ(missing.Header("Content-Type"), "text/plain; charset=utf-8");
  expectCorsHeaders(missing);

  // A handler may change a header afterwards; it is not duplicated.
  web::Response post = serve(r, "POST", "/api/clients");
  EXPECT_EQ(post.body, R"({"error":"EOF"})");
  EXPECT_EQ(post.Header("Access-Control-Allow-Origin"), "https://elsewhere.example");
  EXPECT_EQ(post.headers.size(), 5u);
}

TEST(Environment, EmptyValueCountsAsUnset) {
  ::setenv("PANEL_TEST_VAR", "", 1);
  EXPECT_EQ(envOr("PANEL_TEST_VAR", "8080"), "8080");
  ::unsetenv("PANEL_TEST_VAR");
  EXPECT_EQ(envOr("PANEL_TEST_VAR", "8080"), "8080");
  ::setenv("PANEL_TEST_VAR", " 9000", 1);
  EXPECT_EQ(envOr("PANEL_TEST_VAR", "8080"), " 9000");  // not trimmed
  ::unsetenv("PANEL_TEST_VAR");
}

}  // namespace
}  // namespace panel
