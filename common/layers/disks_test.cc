#include "common/layers/disks.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

namespace layers {
namespace {

TEST(DisksAnswerTest, ReadsEveryDiskByMACAndTheUnknownDisk) {
  DisksAnswer a =
      ParseDisksAnswer(R"({"disks":{"52:54:00:00:00:02":{"online":true,"image":"w<1>"},)"
                       R"("52:54:00:00:00:01":{"set_aside":[{"at":1}],"allocated_bytes":4096}},)"
                       R"("ok":true,"unknown":{"image":null,"online":false}})"
                       "\n");
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.disks.size(), 2u);
  EXPECT_EQ(a.disks[0].first, "52:54:00:00:00:01");
  const DiskMembers* two = a.Find("52:54:00:00:00:02");
  ASSERT_NE(two, nullptr);
  // Members in key order, values written as panel writes JSON.
  EXPECT_EQ(JoinObject(*two), R"({"image":"w\u003c1\u003e","online":true})");
  EXPECT_EQ(JoinObject(*a.Find("52:54:00:00:00:01")),
            R"({"allocated_bytes":4096,"set_aside":[{"at":1}]})");
  EXPECT_EQ(a.Find("52:54:00:00:00:03"), nullptr);
  EXPECT_EQ(JoinObject(a.unknown), R"({"image":null,"online":false})");

  DisksAnswer empty = ParseDisksAnswer(R"({"disks":{},"ok":true,"unknown":{}})");
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.disks.empty());
}

TEST(DisksAnswerTest, FailuresAndUnusableAnswers) {
  DisksAnswer busy = ParseDisksAnswer(R"({"error":"too many","kind":"busy","ok":false})");
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.kind, "busy");
  EXPECT_EQ(busy.error, "too many");

  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"ok":"yes"})", "no boolean \"ok\""},
      {R"({"ok":false})", "a failure without a \"kind\""},
      // An older service, which answers "disks" with its unknown-op failure, is
      // not this case: that is a failure with a kind.
      {R"({"ok":true})", "no \"disks\" object"},
      {R"({"disks":[],"ok":true,"unknown":{}})", "no \"disks\" object"},
      {R"({"disks":{},"ok":true})", "no \"unknown\" object"},
      {R"({"disks":{"m":5},"ok":true,"unknown":{}})", "a disk is not an object"},
      {R"({"disks":{"m":{"n":1e400}},"ok":true,"unknown":{}})", "a number out of range"},
  };
  for (const auto& [line, why] : cases) {
    DisksAnswer a = ParseDisksAnswer(line);
    EXPECT_FALSE(a.ok) << line;
    EXPECT_EQ(a.kind, "internal") << line;
    EXPECT_EQ(a.error, "the layer service gave an unusable answer (" + std::string(why) + ")")
        << line;
  }
}

// A service that answers one connection with `answer` after reading its line.
class OneAnswer {
 public:
  explicit OneAnswer(std::string answer) {
    dir_ = std::filesystem::temp_directory_path() / ("velto-disks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n')
        request_ += ch;
      for (size_t at = 0; at < answer.size();) {
        ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    });
  }
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }
  // The request line; read it after the exchange.
  const std::string& request() const { return request_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  std::string request_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(DisksCallTest, TakesAnAnswerLongerThanASingleDisksLimit) {
  // 3,000 clients with long set-aside lists: past the 1 MiB of other answers.
  std::string line = R"({"disks":{)";
  const std::string reason(400, 'r');
  for (int i = 0; i < 3000; ++i) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "52:54:00:00:%02x:%02x", i / 256, i % 256);
    if (i > 0) line += ',';
    line += std::string("\"") + mac + R"(":{"online":false,"set_aside":[{"reason":")" + reason +
            "\"}]}";
  }
  line += R"(},"ok":true,"unknown":{"online":false}})";
  line += '\n';
  ASSERT_GT(line.size(), kMaxAnswer);
  OneAnswer svc(line);
  auto a = CallDisks(Client(svc.path()), Client::Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->ok) << a->error;
  EXPECT_EQ(a->disks.size(), 3000u);
  ASSERT_NE(a->Find("52:54:00:00:0b:b7"), nullptr);
  EXPECT_EQ(svc.request(), R"({"op":"disks"})");
}

}  // namespace
}  // namespace layers
