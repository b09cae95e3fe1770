#include "common/lib/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace velto {
namespace {

// Captures the logger's output through a pipe drained by a reader thread.
class LogCapture {
 public:
  LogCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    SetLogFd(fds_[1]);
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds_[0], buf, sizeof buf)) > 0)
        text_.append(buf, static_cast<size_t>(n));
    });
  }
  std::string Finish() {
    FlushLog();
    SetLogFd(-1);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
    return text_;
  }

 private:
  int fds_[2];
  std::thread reader_;
  std::string text_;
};

TEST(Log, WritesOnePrefixedLinePerMessage) {
  LogCapture cap;
  Log("Mode: {}", "proxy");
  Log("TFTP Server: {}:{}", "10.0.0.1", 69);
  std::string out = cap.Finish();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Mode: proxy\n)"
                  R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} TFTP Server: 10\.0\.0\.1:69\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Log, PrefixIsLocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogPrefix(0), "1970/01/01 00:00:00 ");
  EXPECT_EQ(LogPrefix(1700000000), "2023/11/14 22:13:20 ");
}

// Concurrent writers, buffered or not, never split or mix lines.
TEST(Log, ConcurrentLinesStayWhole) {
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered);
    LogCapture cap;
    SetLogBuffered(buffered, 5);
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        std::string payload(100 + t * 37, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i)
          Log("t{} {} {}", t, i, payload);
      });
    }
    for (auto& th : threads)
      th.join();
    SetLogBuffered(false);
    std::istringstream in(cap.Finish());
    std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} t(\d) (\d+) ([a-z]+))");
    std::vector<int> next(kThreads, 0);
    std::string l;
    int count = 0;
    while (std::getline(in, l)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 80);
      int t = std::stoi(m[1]);
      EXPECT_EQ(std::stoi(m[2]), next[t]++);  // per-thread order kept
      EXPECT_EQ(m[3].length(), 100 + t * 37);
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
  }
}

}  // namespace
}  // namespace velto
