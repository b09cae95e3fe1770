#include "common/web/metrics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/web/router.h"

namespace web {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view in, label, help;
  };
  const Case cases[] = {
      {"plain /api/clients/:mac", "plain /api/clients/:mac", "plain /api/clients/:mac"},
      {R"(a\b)", R"(a\\b)", R"(a\\b)"},
      {"say \"hi\"", R"(say \"hi\")", "say \"hi\""},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, FormatsValuesAsTheFormatReadsThem) {
  const std::pair<double, std::string_view> cases[] = {
      {0, "0"},
      {42, "42"},
      {0.0001, "0.0001"},
      {2.5, "2.5"},
      {1e21, "1e+21"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (auto [v, text] : cases)
    EXPECT_EQ(FormatMetricValue(v), text);
}

TEST(MetricsText, FamiliesAndSamples) {
  Exposition e;
  e.Family("x_total", "counter", "Things\\seen\nso far.");
  e.Sample("x_total", {}, uint64_t{7});
  e.Sample("x_total", {{"kind", "a\"b"}, {"path", "c\\d\ne"}}, uint64_t{18446744073709551615u});
  e.Family("y", "gauge", "A level.");
  e.Sample("y", {{"k", ""}}, 0.25);
  EXPECT_EQ(e.Text(),
            "# HELP x_total Things\\\\seen\\nso far.\n"
            "# TYPE x_total counter\n"
            "x_total 7\n"
            "x_total{kind=\"a\\\"b\",path=\"c\\\\d\\ne\"} 18446744073709551615\n"
            "# HELP y A level.\n"
            "# TYPE y gauge\n"
            "y{k=\"\"} 0.25\n");
}

// A router with the metrics step first, as the services use it.
struct Served {
  HTTPMetrics metrics{"svc"};
  Router router;
  Served() {
    router.Use(metrics.Step());
    router.Use(Recovery());
    router.GET("/items/:id", [](const Request&, Response& resp) { resp.Text(200, "ok"); });
    router.DELETE("/items/:id", [](const Request&, Response& resp) { resp.status = 204; });
    router.GET("/boom", [](const Request&, Response&) { throw std::runtime_error("boom"); });
  }
  int serve(std::string method, std::string path) {
    Request req;
    req.method = std::move(method);
    req.path = path;
    req.rawPath = std::move(path);
    Response resp;
    router.Serve(req, resp);
    return resp.status;
  }
  std::string text() const {
    Exposition e;
    metrics.Write(e);
    return e.Take();
  }
};

bool hasLine(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

TEST(HTTPMetrics, CountsByRoutePatternMethodAndStatus) {
  Served s;
  for (const char* id : {"1", "2", "a%2Fb", "zzz"})
    EXPECT_EQ(s.serve("GET", std::string("/items/") + id), 200);
  EXPECT_EQ(s.serve("DELETE", "/items/1"), 204);
  EXPECT_EQ(s.serve("GET", "/boom"), 500);  // the recovered fault counts as its answer
  EXPECT_EQ(s.serve("GET", "/nowhere/1"), 404);
  EXPECT_EQ(s.serve("GET", "/nowhere/2"), 404);
  EXPECT_EQ(s.serve("BREW", "/pot"), 404);
  EXPECT_EQ(s.serve("PUT", "/items/1"), 404);  // only another method has the route

  const std::string t = s.text();
  const char* expected[] = {
      R"m(svc_http_requests_total{method="GET",route="/items/:id",status="200"} 4)m",
      R"m(svc_http_requests_total{method="DELETE",route="/items/:id",status="204"} 1)m",
      R"m(svc_http_requests_total{method="GET",route="/boom",status="500"} 1)m",
      R"m(svc_http_requests_total{method="GET",route="(unmatched)",status="404"} 2)m",
      R"m(svc_http_requests_total{method="other",route="(unmatched)",status="404"} 1)m",
      R"m(svc_http_requests_total{method="PUT",route="(unmatched)",status="404"} 1)m",
      R"m(svc_http_request_duration_seconds_bucket{method="GET",route="/items/:id",le="+Inf"} 4)m",
      R"m(svc_http_request_duration_seconds_count{method="GET",route="/items/:id"} 4)m",
  };
  for (const char* line : expected)
    EXPECT_TRUE(hasLine(t, line)) << "missing: " << line << "\nin:\n" << t;
  // No raw path and no invented method becomes a label value.
  EXPECT_EQ(t.find("/items/1"), std::string::npos);
  EXPECT_EQ(t.find("BREW"), std::string::npos);
  EXPECT_EQ(t.find("/nowhere"), std::string::npos);
}

TEST(HTTPMetrics, HistogramBucketsAreCumulative) {
  HTTPMetrics m("h");
  Request req;
  req.method = "GET";
  req.route = "/r";
  req.routeIndex = 0;
  // One observation in each of: the first bucket, exactly on a bound, between bounds, past the
  // last.
  for (double s : {0.00005, 0.001, 0.3, 60.0})
    m.Observe(req, 200, s);
  Exposition e;
  m.Write(e);
  const std::string t = e.Text();
  const std::pair<const char*, int> expected[] = {
      {"0.0001", 1}, {"0.0005", 1}, {"0.001", 2}, {"0.25", 2}, {"0.5", 3}, {"2.5", 3}, {"+Inf", 4},
  };
  for (auto [le, n] : expected) {
    std::string line =
        std::string(R"(h_http_request_duration_seconds_bucket{method="GET",route="/r",le=")") + le +
        "\"} " + std::to_string(n);
    EXPECT_TRUE(hasLine(t, line)) << line << "\nin:\n" << t;
  }
  EXPECT_TRUE(
      hasLine(t, R"(h_http_request_duration_seconds_sum{method="GET",route="/r"} 60.30105)"))
      << t;
}

TEST(HTTPMetrics, RoutesPastTheSlotLimitShareOneSeries) {
  HTTPMetrics m("h");
  Request req;
  req.method = "GET";
  for (int i :
       {static_cast<int>(HTTPMetrics::kMaxRoutes), static_cast<int>(HTTPMetrics::kMaxRoutes) + 5}) {
    std::string route = "/r" + std::to_string(i);
    req.route = route;
    req.routeIndex = i;
    m.Observe(req, 200, 0.001);
  }
  Exposition e;
  m.Write(e);
  EXPECT_TRUE(hasLine(e.Text(),
                      R"m(h_http_requests_total{method="(any)",route="(other)",status="200"} 2)m"))
      << e.Text();
}

TEST(HTTPMetricsConcurrency, NoCountIsLost) {
  HTTPMetrics m("c");
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, t] {
      Request req;
      req.method = "GET";
      req.route = t % 2 == 0 ? "/even" : "/odd";
      req.routeIndex = t % 2;
      for (int i = 0; i < kEach; ++i)
        m.Observe(req, i % 4 == 0 ? 500 : 200, 0.0002);
    });
  }
  // Scrapes while the counting goes on must not disturb it.
  for (int i = 0; i < 20; ++i) {
    Exposition e;
    m.Write(e);
  }
  for (auto& th : threads)
    th.join();
  Exposition e;
  m.Write(e);
  for (const char* route : {"/even", "/odd"}) {
    std::string r = route;
    EXPECT_TRUE(hasLine(
        e.Text(), R"(c_http_requests_total{method="GET",route=")" + r + R"(",status="200"} 30000)"))
        << e.Text();
    EXPECT_TRUE(hasLine(e.Text(), R"(c_http_requests_total{method="GET",route=")" + r +
                                      R"(",status="500"} 10000)"));
    EXPECT_TRUE(hasLine(e.Text(), R"(c_http_request_duration_seconds_count{method="GET",route=")" +
                                      r + R"("} 40000)"));
  }
}

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/metrics_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir_.c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
          out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(AtomicFile, ReplacesTheContentAndLeavesNoTemporaryFile) {
  const std::string path = dir_ + "/warden.prom";
  ASSERT_TRUE(WriteFileAtomically(path, "a 1\n"));
  ASSERT_TRUE(WriteFileAtomically(path, "b 2\n"));
  EXPECT_EQ(read(path), "b 2\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"warden.prom"});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // another user (the exporter) can read it
}

TEST_F(AtomicFile, FailuresAreValuesAndLeaveTheOldFile) {
  auto missing = WriteFileAtomically(dir_ + "/no/such/dir/x.prom", "x 1\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/no/such/dir/"), std::string::npos)
      << missing.error().message();

  // The target is a directory: the rename fails, the temporary file is removed.
  ASSERT_EQ(::mkdir((dir_ + "/taken.prom").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/taken.prom/inside").c_str(), 0755), 0);
  EXPECT_FALSE(WriteFileAtomically(dir_ + "/taken.prom", "x 1\n"));
  EXPECT_EQ(entries(), std::vector<std::string>{"taken.prom"});
}

TEST_F(AtomicFile, AReaderNeverSeesAPartialFile) {
  const std::string path = dir_ + "/m.prom";
  const std::string a(200000, 'a'), b(100000, 'b');
  ASSERT_TRUE(WriteFileAtomically(path, a));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      (void)WriteFileAtomically(path, i % 2 == 0 ? b : a);
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done || reads == 0) {
    std::string got = read(path);
    ++reads;
    if (got != a && got != b) ++bad;
  }
  writer.join();
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

}  // namespace
}  // namespace web
