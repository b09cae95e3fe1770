// The optional API token: reading it, comparing it, and the chain step that
// guards /api with it.
#include "management/panel/auth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "management/panel/cors.h"
#include "management/panel/health.h"

namespace panel {
namespace {

constexpr std::string_view kToken = "s3cr3t-T0ken_~+/=";

TEST(Bearer, HeaderTable) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool accepted;
  };
  const std::string token(kToken);
  const Case cases[] = {
      {"exact", "Bearer " + token, true},
      {"scheme in lower case", "bearer " + token, true},
      {"scheme in mixed case", "bEaReR " + token, true},
      {"several spaces", "Bearer    " + token, true},
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"scheme only", "Bearer", false},
      {"scheme and spaces only", "Bearer   ", false},
      {"no space", "Bearer" + token, false},
      {"tab instead of space", "Bearer\t" + token, false},
      {"token alone", token, false},
      {"basic scheme", "Basic " + token, false},
      {"basic with user:token", "Basic dXNlcjpzM2NyM3Q=", false},
      {"scheme with a suffix", "Bearerx " + token, false},
      {"token as a prefix", "Bearer " + token.substr(0, token.size() - 1), false},
      {"token with trailing bytes", "Bearer " + token + "x", false},
      {"token with a trailing space", "Bearer " + token + " ", false},
      {"token twice", "Bearer " + token + " " + token, false},
      {"case of the token differs", "Bearer S3CR3T-t0KEN_~+/=", false},
      {"one byte differs", "Bearer s3cr3t-T0ken_~+/-", false},
      {"8 KiB of token bytes", "Bearer " + std::string(8192, 's'), false},
      {"8 KiB starting with the token", "Bearer " + token + std::string(8192, 'x'), false},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> h;
    if (c.header) h = *c.header;
    EXPECT_EQ(BearerMatches(h, kToken), c.accepted) << c.name;
  }
  // An empty expected token never matches, even an empty credential.
  EXPECT_FALSE(BearerMatches(std::string_view("Bearer "), ""));
}

TEST(Bearer, ConstantTimeEqualsIsPlainEquality) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a", ""},
      {"", "a"},
      {"abc", "abc"},
      {"abc", "abd"},
      {"abc", "ab"},
      {"ab", "abc"},
      {"abc", "xbc"},
      {std::string("a\0b", 3), "a"},
      {std::string(5000, 'z'), std::string(5000, 'z')},
      {std::string(5000, 'z'), std::string(4999, 'z')},
  };
  for (const auto& [a, b] : cases) {
    EXPECT_EQ(ConstantTimeEquals(a, b), a == b) << a.size() << " vs " << b.size();
  }
}

class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/panel-token-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::remove((dir_ + "/token").c_str());
    ::rmdir((dir_ + "/sub").c_str());
    ::rmdir(dir_.c_str());
  }
  std::string write(const std::string& content) {
    std::string path = dir_ + "/token";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(TokenFile, OneTrailingLineEndIsRemoved) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"abc\n", "abc"},
      {"abc\r\n", "abc"},
  };
  for (const auto& [content, token] : cases) {
    auto read = ReadTokenFile(write(content));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, token);
  }
  std::string longest(kMaxTokenLength, 't');
  auto read = ReadTokenFile(write(longest + "\n"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, longest);
}

TEST_F(TokenFile, BadContentIsRefusedWithTheReason) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "is empty"},
      {"\n", "is empty"},
      {"\r\n", "is empty"},
      {"abc\n\n", "visible ASCII"},
      {"abc\r", "visible ASCII"},
      {" abc", "visible ASCII"},
      {"ab c", "visible ASCII"},
      {"abc\t", "visible ASCII"},
      {"t\xc3\xa9st", "visible ASCII"},
      {std::string(kMaxTokenLength + 1, 't'), "more than 4096 bytes"},
      {std::string(1 << 20, 't'), "more than 4096 bytes"},
  };
  for (const auto& [content, reason] : cases) {
    std::string path = write(content);
    auto read = ReadTokenFile(path);
    ASSERT_FALSE(read) << content.size();
    EXPECT_EQ(read.error().message().find(path), 0u) << read.error().message();
    EXPECT_NE(read.error().message().find(reason), std::string::npos) << read.error().message();
    // The message never repeats the file's content.
    if (content.size() > 2) {
      EXPECT_EQ(read.error().message().substr(path.size()).find("abc"), std::string::npos);
    }
  }
}

TEST_F(TokenFile, UnreadableFileIsRefused) {
  auto missing = ReadTokenFile(dir_ + "/absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir_ + "/absent: no such file or directory");
  ASSERT_EQ(::mkdir((dir_ + "/sub").c_str(), 0700), 0);
  auto directory = ReadTokenFile(dir_ + "/sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + dir_ + "/sub: is a directory");
}

TEST_F(TokenFile, FileWinsOverInlineToken) {
  std::string path = write("from-file\n");
  auto both = LoadApiToken(path, "inline");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->value, "from-file");
  EXPECT_EQ(both->source, "file " + path);
  EXPECT_TRUE(both->inlineIgnored);

  auto inlineOnly = LoadApiToken("", "inline");
  ASSERT_TRUE(inlineOnly);
  EXPECT_EQ(inlineOnly->value, "inline");
  EXPECT_EQ(inlineOnly->source, "VELTO_API_TOKEN");
  EXPECT_FALSE(inlineOnly->inlineIgnored);

  auto none = LoadApiToken("", "");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->value, "");

  // A broken file is an error even with a good inline token beside it.
  EXPECT_FALSE(LoadApiToken(dir_ + "/absent", "inline"));
  // The inline token passes the same checks, without the line-end rule.
  auto spaced = LoadApiToken("", "in line\n");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message().find("VELTO_API_TOKEN holds"), 0u);
}

struct Served {
  int status;
  std::string body;
  std::optional<std::string> challenge;
  bool handled;
};

class Guard : public ::testing::Test {
 protected:
  Guard() {
    router_.Use(Cors("*"));
    router_.Use(RequireToken(std::string(kToken)));
    auto handler = [this](const web::Request&, web::Response& resp) {
      handled_ = true;
      resp.JSON(200, "{}");
    };
    router_.GET("/api/clients", handler);
    router_.GET("/api", handler);
    router_.GET("/health", healthHandler);
    router_.GET("/static/*filepath", handler);
    router_.GET("/", handler);
    router_.GET("/apiary", handler);
  }
  Served serve(const char* method, const char* path, std::vector<web::HeaderField> headers = {}) {
    handled_ = false;
    web::Request req;
    req.method = method;
    req.rawPath = req.path = path;
    req.headers = std::move(headers);
    web::Response resp;
    router_.Serve(req, resp);
    std::optional<std::string> challenge;
    if (auto h = resp.Header("WWW-Authenticate")) challenge = std::string(*h);
    return {resp.status, resp.body, challenge, handled_};
  }
  web::Router router_;
  bool handled_ = false;
};

TEST_F(Guard, APIPathsNeedTheToken) {
  const std::string good = "Bearer " + std::string(kToken);
  for (const char* path : {"/api/clients", "/api", "/api/no/such/route"}) {
    Served none = serve("GET", path);
    EXPECT_EQ(none.status, 401) << path;
    EXPECT_EQ(none.body, R"({"error":"unauthorized"})") << path;
    EXPECT_EQ(none.challenge, "Bearer") << path;
    EXPECT_FALSE(none.handled) << path;

    Served wrong = serve("GET", path, {{"Authorization", "Bearer nope"}});
    EXPECT_EQ(wrong.status, 401) << path;
    EXPECT_FALSE(wrong.handled) << path;
  }
  Served ok = serve("GET", "/api/clients", {{"authorization", good}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.handled);
  EXPECT_EQ(ok.challenge, std::nullopt);
  // A route that does not exist is only revealed to a caller with the token.
  EXPECT_EQ(serve("GET", "/api/no/such/route", {{"Authorization", good}}).status, 404);
  // Two Authorization headers are ambiguous: refused even when one is right.
  EXPECT_EQ(serve("GET", "/api/clients", {{"Authorization", good}, {"Authorization", good}}).status,
            401);
  EXPECT_EQ(
      serve("GET", "/api/clients", {{"Authorization", "Basic x"}, {"Authorization", good}}).status,
      401);
}

TEST_F(Guard, PreflightsAndOpenPathsPassWithoutToken) {
  Served preflight = serve("OPTIONS", "/api/clients");
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.challenge, std::nullopt);
  for (const char* path : {"/health", "/", "/static/app.js", "/apiary"}) {
    Served open = serve("GET", path);
    EXPECT_EQ(open.status, 200) << path;
    EXPECT_EQ(open.challenge, std::nullopt) << path;
  }
  EXPECT_EQ(serve("GET", "/no/such/page").status, 404);
}

}  // namespace
}  // namespace panel
