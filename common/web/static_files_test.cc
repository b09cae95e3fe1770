#include "common/web/static_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace web {
namespace {

namespace fs = std::filesystem;

TEST(CleanStaticPath, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"/css/site.css", "css/site.css"},
      {"/./a//b/", "a/b"},
      {"/..", std::nullopt},
      {"/a/../b", std::nullopt},
      {"/../../etc/passwd", std::nullopt},
      {"/a/..", std::nullopt},
      {"/..a/b..", "..a/b.."},
      {"/a\\..\\b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CleanStaticPath(c.in), c.want) << c.in;
}

TEST(HasEncodedSeparator, Table) {
  EXPECT_TRUE(HasEncodedSeparator("/static/a%2fb"));
  EXPECT_TRUE(HasEncodedSeparator("/static/a%2Fb"));
  EXPECT_TRUE(HasEncodedSeparator("/static/a%5Cb"));
  EXPECT_TRUE(HasEncodedSeparator("/static/a%00"));
  EXPECT_FALSE(HasEncodedSeparator("/static/%2e%2e/x"));  // caught after decoding
  EXPECT_FALSE(HasEncodedSeparator("/static/a%20b%2"));
}

TEST(ContentType, ByExtensionThenSniffed) {
  EXPECT_EQ(ContentTypeByExtension("a/b/app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("x.woff2"), "font/woff2");
  EXPECT_EQ(ContentTypeByExtension("x.css"), "text/css; charset=utf-8");
  EXPECT_EQ(ContentTypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(ContentTypeByExtension("x.unknownext"), "");
  struct Case {
    std::string head;
    std::string_view want;
  } cases[] = {
      {"  <!doctype html><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<abc>", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"GIF89a..", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"%PDF-1.7", "application/pdf"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("ab\0cd", 5), "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SniffContentType(c.head), c.want) << c.head;
}

TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    uint64_t size;
    RangeResult want;
    ByteRange range;
  } cases[] = {
      {"bytes=0-4", 10, RangeResult::kSatisfiable, {0, 5}},
      {"bytes=5-", 10, RangeResult::kSatisfiable, {5, 5}},
      {"bytes=-3", 10, RangeResult::kSatisfiable, {7, 3}},
      {"bytes=-30", 10, RangeResult::kSatisfiable, {0, 10}},
      {"bytes=8-100", 10, RangeResult::kSatisfiable, {8, 2}},
      {"bytes=10-", 10, RangeResult::kUnsatisfiable, {}},
      {"bytes=5-4", 10, RangeResult::kUnsatisfiable, {}},
      {"bytes=-0", 10, RangeResult::kUnsatisfiable, {}},
      {"bytes=x-1", 10, RangeResult::kUnsatisfiable, {}},
      {"bytes=99999999999999999999-", 10, RangeResult::kUnsatisfiable, {}},
      {"bytes=0-", 0, RangeResult::kUnsatisfiable, {}},
      {"bytes=0-1,3-4", 10, RangeResult::kNone, {}},
      {"items=0-1", 10, RangeResult::kNone, {}},
  };
  for (const auto& c : cases) {
    ByteRange got{};
    EXPECT_EQ(ParseRange(c.header, c.size, &got), c.want) << c.header;
    if (c.want == RangeResult::kSatisfiable) {
      EXPECT_EQ(got.offset, c.range.offset) << c.header;
      EXPECT_EQ(got.length, c.range.length) << c.header;
    }
  }
}

TEST(HTTPDate, RoundTripAndOldForms) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), 784111777);
  EXPECT_EQ(ParseHTTPDate("yesterday"), std::nullopt);
}

class StaticTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/web-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "sub");
    write(root_ / "index.html", "<html>home</html>");
    write(root_ / "css" / "site.css", "body{}");
    write(root_ / "notes", "just text");
    write(base_ / "secret.txt", "outside");
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_symlink("../..", root_ / "sub" / "up");
    fs::create_symlink("css/site.css", root_ / "alias.css");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  Response get(const std::string& filepath, std::vector<HeaderField> headers = {},
               const std::string& method = "GET") {
    Request req;
    req.method = method;
    req.rawPath = "/static" + filepath;
    req.path = req.rawPath;
    req.params = {{"filepath", filepath}};
    req.headers = std::move(headers);
    Response resp;
    ServeFileBelow(root_.string(), req, resp);
    return resp;
  }

  static std::string bodyOf(const Response& r) {
    if (!r.file) return r.body;
    std::string out(r.file->length, '\0');
    EXPECT_EQ(::pread(r.file->fd.get(), out.data(), out.size(), static_cast<off_t>(r.file->offset)),
              static_cast<ssize_t>(out.size()));
    return out;
  }

  fs::path base_, root_;
};

TEST_F(StaticTree, ServesFilesWithTypes) {
  Response css = get("/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(bodyOf(css), "body{}");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_TRUE(css.Header("Last-Modified"));
  EXPECT_EQ(get("/notes").Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(bodyOf(get("/alias.css")), "body{}");  // links that stay inside are fine
  EXPECT_EQ(bodyOf(get("/sub/up/root/index.html")), "<html>home</html>");
}

TEST_F(StaticTree, RefusesEscapesDirectoriesAndMissingFiles) {
  for (const char* p : {"/", "/sub", "/sub/", "/css", "/missing.js", "/../secret.txt", "/leak.txt",
                        "/sub/up/secret.txt"}) {
    Response r = get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "404 page not found") << p;
    EXPECT_FALSE(r.file) << p;
  }
  Request req;
  req.method = "GET";
  req.rawPath = "/static/css%2Fsite.css";
  req.params = {{"filepath", "/css/site.css"}};
  Response r;
  ServeFileBelow(root_.string(), req, r);
  EXPECT_EQ(r.status, 404);
}

TEST_F(StaticTree, ConditionalAndRangeRequests) {
  Response full = get("/index.html");
  std::string lm(*full.Header("Last-Modified"));
  EXPECT_EQ(get("/index.html", {{"If-Modified-Since", lm}}).status, 304);
  EXPECT_EQ(get("/index.html", {{"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}).status,
            200);

  Response part = get("/index.html", {{"Range", "bytes=6-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(bodyOf(part), "home");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 6-9/17");

  Response tail = get("/index.html", {{"Range", "bytes=-7"}});
  EXPECT_EQ(bodyOf(tail), "</html>");

  Response bad = get("/index.html", {{"Range", "bytes=17-"}});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.Header("Content-Range"), "bytes */17");
}

TEST_F(StaticTree, FixedFileServedByPlainPath) {
  Request req;
  req.method = "GET";
  Response r;
  ServeFile(root_.string() + "//index.html", req, r);  // a doubled "/" is one
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  Response dir;
  ServeFile(root_.string() + "/sub", req, dir);
  EXPECT_EQ(dir.status, 404);
  Response missing;
  ServeFile(root_.string() + "/favicon.ico", req, missing);
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace web
