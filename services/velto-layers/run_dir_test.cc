#include "services/velto-layers/run_dir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/lib/log.h"

namespace veltolayers {
namespace {

class LayersRunDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::temp_directory_path() / "velto-layers-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    velto::SetLogFd(-1);
    ::unsetenv("NOTIFY_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::string LockText() {
    std::ifstream f(dir_ + "/velto-layers.lock");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string dir_;
};

TEST_F(LayersRunDir, OneInstancePerDirectory) {
  auto first = LockRunDir(dir_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(LockText(), fmt::format("{} running\n", ::getpid()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/velto-layers.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open of the file is a second holder, as another process is.
  auto second = LockRunDir(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(
      second.error().message(),
      fmt::format("another velto-layers (pid {}) uses the run directory {}", ::getpid(), dir_));

  // One that is stopping is waited for, up to the limit.
  ASSERT_TRUE(MarkLock(first->get(), "stopping"));
  EXPECT_EQ(LockText(), fmt::format("{} stopping\n", ::getpid()));
  auto late = LockRunDir(dir_, std::chrono::seconds(0));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            fmt::format("the velto-layers that used {} (pid {}) did not stop within 0 s", dir_,
                        ::getpid()));

  // Once it has gone, the lock is ours.
  *first = web::UniqueFd();
  auto again = LockRunDir(dir_);
  ASSERT_TRUE(again) << again.error().message();
}

TEST_F(LayersRunDir, WaitsForAnInstanceThatIsStopping) {
  auto first = LockRunDir(dir_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(MarkLock(first->get(), "stopping"));
  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  velto::SetLogFd(log[1]);
  std::optional<velto::Result<web::UniqueFd>> got;
  std::thread waiter([&] { got = LockRunDir(dir_, std::chrono::seconds(120)); });
  // It says it waits; then the stopping instance ends.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && ::read(log[0], &c, 1) == 1)
    line.push_back(c);
  EXPECT_NE(line.find(fmt::format("waiting for the velto-layers that used {} (pid {}) to stop",
                                  dir_, ::getpid())),
            std::string::npos)
      << line;
  *first = web::UniqueFd();
  waiter.join();
  velto::SetLogFd(-1);
  ::close(log[0]);
  ::close(log[1]);
  ASSERT_TRUE(got && *got) << (*got).error().message();
  EXPECT_EQ(LockText(), fmt::format("{} running\n", ::getpid()));
}

TEST_F(LayersRunDir, HolderIsShownPrintable) {
  // What another program left in the file is shown safely.
  auto first = LockRunDir(dir_);
  ASSERT_TRUE(first);
  std::string text = "12\x01\xff running\n";
  ASSERT_EQ(::pwrite(first->get(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  auto second = LockRunDir(dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "another velto-layers (pid 12?\xef\xbf\xbd) uses the run directory " + dir_);
}

TEST_F(LayersRunDir, LockFileIsNeverReachedThroughALink) {
  ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/velto-layers.lock").c_str()), 0);
  auto lock = LockRunDir(dir_);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

// A datagram socket standing in for systemd's: what Notify sent.
std::string Received(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10000) != 1) return "(nothing)";
  char buf[256];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
}

TEST_F(LayersRunDir, NotifyReachesThePathOrAbstractSocket) {
  for (bool abstract : {false, true}) {
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string name =
        abstract ? fmt::format("@velto-layers-test-{}", ::getpid()) : dir_ + "/notify.sock";
    std::string raw = name;
    if (abstract) raw[0] = '\0';
    std::memcpy(addr.sun_path, raw.data(), raw.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    Notify("READY=1");
    EXPECT_EQ(Received(s), "READY=1") << name;
    Notify("STATUS=layers_path is not set");
    EXPECT_EQ(Received(s), "STATUS=layers_path is not set");
    ::close(s);
  }
}

TEST_F(LayersRunDir, NotifyFailureIsLogged) {
  int log[2];
  ASSERT_EQ(::pipe(log), 0);
  velto::SetLogFd(log[1]);
  ::setenv("NOTIFY_SOCKET", (dir_ + "/none.sock").c_str(), 1);
  Notify("READY=1");
  ::unsetenv("NOTIFY_SOCKET");
  Notify("READY=1");  // unset: nothing to say
  velto::SetLogFd(-1);
  ::close(log[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(log[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  ::close(log[0]);
  EXPECT_TRUE(text.ends_with(" cannot notify systemd: no such file or directory\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace veltolayers
