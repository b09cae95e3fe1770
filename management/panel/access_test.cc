// Who may reach the API besides the token: the listen address and the one
// origin whose pages may read the replies.
#include <gtest/gtest.h>

#include "common/web/address.h"
#include "management/panel/cors.h"
#include "management/panel/globals.h"

namespace panel {
namespace {

TEST(ListenAddress, JoinedAndURLHost) {
  struct Case {
    const char* addr;
    const char* listen;
    const char* host;
  };
  const Case cases[] = {
      {"", ":8080", "localhost"},
      {"127.0.0.1", "127.0.0.1:8080", "127.0.0.1"},
      {"0.0.0.0", "0.0.0.0:8080", "localhost"},
      {"::1", "[::1]:8080", "[::1]"},
      {"[::1]", "[::1]:8080", "[::1]"},
      {"::", "[::]:8080", "localhost"},
      {"fe80::1%eth0", "[fe80::1%eth0]:8080", "[fe80::1%eth0]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web::JoinHostPort(c.addr, "8080"), c.listen) << c.addr;
    EXPECT_EQ(URLHost(c.addr), c.host) << c.addr;
  }
}

TEST(CorsOrigin, ParseTable) {
  const std::pair<const char*, const char*> accepted[] = {
      {"", "*"},
      {"*", "*"},
      {"https://admin.example.com", "https://admin.example.com"},
      {"HTTPS://Admin.Example.COM/", "https://admin.example.com"},
      {"http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"http://[fe80::1]:3000", "http://[fe80::1]:3000"},
  };
  for (const auto& [text, origin] : accepted) {
    auto parsed = ParseCorsOrigin(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, origin) << text;
  }
  for (const char* text :
       {"null", "admin.example.com", "https://", "://host", "https://a.b/path", "https://a.b//",
        "https://a.b?x", "https://user@a.b", "https://a b", "1http://a.b", "https://a.b\n", "**"}) {
    auto parsed = ParseCorsOrigin(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message().find("VELTO_CORS_ORIGIN \""), 0u);
  }
}

web::Response serve(const web::Middleware& cors, const char* method,
                    std::optional<const char*> origin, std::optional<const char*> host = {}) {
  web::Router r;
  r.Use(cors);
  r.GET("/api/clients", [](const web::Request&, web::Response& resp) { resp.JSON(200, "{}"); });
  web::Request req;
  req.method = method;
  req.rawPath = req.path = "/api/clients";
  if (host) req.headers.push_back({"Host", *host});
  if (origin) req.headers.push_back({"Origin", *origin});
  web::Response resp;
  r.Serve(req, resp);
  return resp;
}

std::vector<std::string> names(const web::Response& resp) {
  std::vector<std::string> out;
  for (const auto& h : resp.headers)
    out.push_back(h.name);
  return out;
}

std::vector<std::string> corsNames(const web::Response& resp) {
  std::vector<std::string> out;
  for (const auto& n : names(resp)) {
    if (n.starts_with("Access-Control") || n == "Vary") out.push_back(n);
  }
  return out;
}

TEST(CorsOrigin, NamedOriginIsEchoedOnlyToItself) {
  const std::string allowed = "https://admin.example.com";
  web::Middleware cors = Cors(allowed);
  for (const char* method : {"GET", "OPTIONS"}) {
    const int passed = std::string(method) == "GET" ? 200 : 204;
    web::Response mine = serve(cors, method, allowed.c_str());
    EXPECT_EQ(mine.status, passed);
    EXPECT_EQ(mine.Header("Access-Control-Allow-Origin"), allowed);
    EXPECT_EQ(mine.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(mine.Header("Access-Control-Allow-Methods"), "POST, OPTIONS, GET, PUT, DELETE");
    EXPECT_TRUE(mine.Header("Access-Control-Allow-Headers"));
    EXPECT_EQ(mine.Header("Vary"), "Origin");

    // Every other request passes or is refused, and none of them may be read
    // by another page.
    struct Case {
      std::optional<const char*> origin;
      std::optional<const char*> host;
      int status;
    };
    const Case cases[] = {
        {{}, {}, passed},  // curl, scripts
        {{}, "panel.lan:8080", passed},
        // panel's own dashboard writing to its own API
        {"http://panel.lan:8080", "panel.lan:8080", passed},
        {"https://panel.lan", "Panel.LAN", passed},
        {"http://[::1]:8080", "[::1]:8080", passed},
        {"https://evil.example.com", "panel.lan:8080", 403},
        {"https://admin.example.com.evil.example", {}, 403},
        {"http://admin.example.com", {}, 403},   // another scheme is another origin
        {"https://ADMIN.example.com", {}, 403},  // browsers send origins in lower case
        {"null", {}, 403},
        {"", {}, 403},
        {"http://panel.lan:8081", "panel.lan:8080", 403},
        {"http://panel.lan", "panel.lan:8080", 403},
        {"ftp://panel.lan:8080", "panel.lan:8080", 403},
        {"http://", "", 403},
    };
    for (const Case& c : cases) {
      const std::string what = std::string(method) + " " + c.origin.value_or("(none)") + " host " +
                               c.host.value_or("(none)");
      web::Response resp = serve(cors, method, c.origin, c.host);
      EXPECT_EQ(resp.status, c.status) << what;
      EXPECT_EQ(corsNames(resp), std::vector<std::string>{"Vary"}) << what;
      if (c.status == 403) {
        EXPECT_EQ(resp.body, R"({"error":"forbidden origin"})") << what;
        EXPECT_EQ(resp.Header("Content-Type"), "application/json; charset=utf-8") << what;
      }
    }
  }
}

TEST(CorsOrigin, StarKeepsTheDefaultHeadersWhateverTheOrigin) {
  web::Response resp = serve(Cors("*"), "GET", "https://anywhere.example");
  EXPECT_EQ(names(resp),
            (std::vector<std::string>{
                "Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                "Access-Control-Allow-Headers", "Access-Control-Allow-Methods", "Content-Type"}));
  EXPECT_EQ(resp.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(resp.Header("Access-Control-Allow-Credentials"), "true");
}

}  // namespace
}  // namespace panel
