#include "services/velto-layers/qmp.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "services/velto-layers/process.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kGreeting =
    R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})";

// One connection of the fake daemon, as its script sees it.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // The next line the client sent, "" when it hung up.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fd_.get(), &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  void Send(const std::string& text) {
    std::string data = text + "\r\n";
    (void)!::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
  }
  void Close() { fd_.reset(); }

 private:
  Fd fd_;
};

// A qemu-storage-daemon stand-in: a unix socket in a temporary directory
// whose one connection is served by `script` on a thread of its own.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(Conn&)> script) : path_(dir_ / "qmp.sock") {
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    thread_ = std::thread([this, script] {
      int fd = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Conn conn(fd);
      script(conn);
    });
  }
  ~FakeDaemon() {
    ::shutdown(listen_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& path() const { return path_; }

 private:
  testing::TempDir dir_;
  std::string path_;
  Fd listen_;
  std::thread thread_;
};

// Greets, takes qmp_capabilities, then answers each command with what
// `reply` makes of it ("" hangs up).
std::function<void(Conn&)> Serving(std::function<std::string(const json::object&)> reply,
                                   std::vector<std::string>* received = nullptr) {
  return [reply, received](Conn& conn) {
    conn.Send(kGreeting);
    while (true) {
      std::string line = conn.ReadLine();
      if (line.empty()) return;
      if (received) received->push_back(line);
      json::object request = json::parse(line).as_object();
      if (request["execute"] == "qmp_capabilities") {
        conn.Send(R"({"return": {}})");
        continue;
      }
      std::string answer = reply(request);
      if (answer.empty()) return conn.Close();
      conn.Send(answer);
    }
  };
}

TEST(QMPTest, CommandsGetTheirReturnValuesAndEventsAreSkipped) {
  std::vector<std::string> received;
  FakeDaemon daemon(Serving(
      [](const json::object& request) -> std::string {
        std::string_view command = request.at("execute").as_string();
        if (command == "query-block-exports") {
          // An event arrives first, as they do at any time.
          return R"({"event": "BLOCK_EXPORT_DELETED", "data": {"id": "export2"}})"
                 "\r\n"
                 R"({"return": [{"id": "export1", "type": "fuse", "node-name": "layer1"}]})";
        }
        if (command == "blockdev-add") {
          return R"({"error": {"class": "GenericError", "desc": "Duplicate nodes with node-name='layer1'"}})";
        }
        if (command == "job-dismiss") return R"({"error": {"class": "GenericError"}})";
        return R"({"return": {}})";
      },
      &received));
  auto qmp = QMPClient::Connect(daemon.path(), 10s);
  ASSERT_TRUE(qmp) << qmp.error().message();

  auto exports = (*qmp)->Execute("query-block-exports");
  ASSERT_TRUE(exports) << exports.error().message();
  EXPECT_EQ(json::serialize(*exports), R"([{"id":"export1","type":"fuse","node-name":"layer1"}])");

  auto dup = (*qmp)->Execute("blockdev-add", {{"driver", "qcow2"}, {"node-name", "layer1"}});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "blockdev-add: Duplicate nodes with node-name='layer1'");
  auto bare = (*qmp)->Execute("job-dismiss", {{"id", "job1"}});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), R"(job-dismiss: {"class":"GenericError"})");
  // A refusal leaves the connection in step.
  EXPECT_FALSE((*qmp)->broken());
  auto del = (*qmp)->Execute("blockdev-del", {{"node-name", "base1"}});
  ASSERT_TRUE(del) << del.error().message();
  EXPECT_TRUE(del->is_object() && del->as_object().empty());

  // Compact, one line each; "arguments" always present.
  EXPECT_EQ(received,
            (std::vector<std::string>{
                R"({"execute":"qmp_capabilities","arguments":{}})",
                R"({"execute":"query-block-exports","arguments":{}})",
                R"({"execute":"blockdev-add","arguments":{"driver":"qcow2","node-name":"layer1"}})",
                R"({"execute":"job-dismiss","arguments":{"id":"job1"}})",
                R"({"execute":"blockdev-del","arguments":{"node-name":"base1"}})",
            }));
}

TEST(QMPTest, ConnectFailures) {
  struct Case {
    const char* what;
    std::function<void(Conn&)> script;
    std::string error;
  };
  const Case cases[] = {
      {"no greeting", [](Conn& c) { c.Send(R"({"hello": 1})"); },
       "the storage daemon sent no QMP greeting"},
      {"hangs up at once", [](Conn& c) { c.Close(); },
       "the storage daemon closed its control socket"},
      {"refuses the capabilities",
       [](Conn& c) {
         c.Send(kGreeting);
         c.ReadLine();
         c.Send(R"({"error": {"desc": "not now"}})");
       },
       "qmp_capabilities: not now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDaemon daemon(c.script);
    auto qmp = QMPClient::Connect(daemon.path(), 10s);
    ASSERT_FALSE(qmp);
    EXPECT_EQ(qmp.error().message(), c.error);
  }
  testing::TempDir dir;
  auto none = QMPClient::Connect(dir / "absent.sock", 1s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "connect " + (dir / "absent.sock") + ": no such file or directory");
}

TEST(QMPTest, AReplyThatNeverComesBreaksTheConnection) {
  struct Case {
    const char* what;
    std::string reply;  // to query-jobs; "" hangs up
    std::string error;
  };
  const Case cases[] = {
      {"hangs up", "", "query-jobs: the storage daemon closed its control socket"},
      {"garbled", "{\"return\": [", "query-jobs: the storage daemon sent a line that is not JSON"},
      {"not an object", "[1, 2]",
       "query-jobs: the storage daemon sent a line that is not a JSON object"},
      {"silent past the read timeout", "wait", "query-jobs: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    FakeDaemon daemon(Serving([&](const json::object&) -> std::string {
      if (c.reply != "wait") return c.reply;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      return R"({"return": []})";
    }));
    auto qmp = QMPClient::Connect(daemon.path(), 30s);
    ASSERT_TRUE(qmp) << qmp.error().message();
    // Short only where the silence is the case: a loaded machine may be slow to answer.
    if (c.reply == "wait") (*qmp)->SetReadTimeout(200ms);
    auto jobs = (*qmp)->Execute("query-jobs");
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().message().substr(0, c.error.size()), c.error);
    EXPECT_TRUE((*qmp)->broken());
    // Whatever comes later would answer the wrong command: none is sent.
    auto next = (*qmp)->Execute("query-block-exports");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), "query-block-exports: the control connection is broken");
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
}

TEST(QMPTest, ConcurrentCommandsEachGetTheirOwnReply) {
  FakeDaemon daemon(Serving([](const json::object& request) {
    // Each reply carries what its command asked for, and an event comes
    // between some of them.
    json::object ret{{"id", request.at("arguments").as_object().at("id")}};
    std::string reply = json::serialize(json::object{{"return", ret}});
    if (request.at("arguments").as_object().at("id").as_string().ends_with("0")) {
      return std::string(R"({"event": "JOB_STATUS_CHANGE"})") + "\r\n" + reply;
    }
    return reply;
  }));
  auto qmp = QMPClient::Connect(daemon.path(), 30s);
  ASSERT_TRUE(qmp) << qmp.error().message();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = "job" + std::to_string(t) + "-" + std::to_string(i);
        auto r = (*qmp)->Execute("query-jobs", {{"id", id}});
        if (!r || r->as_object().at("id").as_string() != id) ++wrong;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_FALSE((*qmp)->broken());
}

// The real qemu-storage-daemon, started as the service starts it, when the
// machine has one.
TEST(QMPTest, ARealStorageDaemon) {
  auto binary = FindProgram("qemu-storage-daemon");
  if (!binary) GTEST_SKIP() << "qemu-storage-daemon is not installed";
  testing::TempDir dir;
  std::string socket = dir / "qmp.sock";
  Fd log(::open((dir / "qsd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(log);
  Spawner spawner;
  SpawnOptions options;
  options.argv = {*binary, "--chardev", "socket,id=qmp,path=" + socket + ",server=on,wait=off",
                  "--monitor", "chardev=qmp"};
  options.outputFd = log.get();
  options.newSession = true;
  auto child = spawner.Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  // Its socket opens once it has started: tried until it answers, or ends.
  std::unique_ptr<QMPClient> qmp;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!qmp && std::chrono::steady_clock::now() < deadline) {
    auto ended = child->WaitFor(10ms);
    ASSERT_TRUE(ended && !*ended) << testing::ReadFile(dir / "qsd.log");
    if (auto c = QMPClient::Connect(socket, 30s)) qmp = std::move(*c);
  }
  ASSERT_TRUE(qmp) << "no control socket: " << testing::ReadFile(dir / "qsd.log");

  auto exports = qmp->Execute("query-block-exports");
  ASSERT_TRUE(exports) << exports.error().message();
  EXPECT_EQ(json::serialize(*exports), "[]");
  json::object node{{"driver", "null-co"}, {"node-name", "base1"}, {"size", 1 << 20}};
  ASSERT_TRUE(qmp->Execute("blockdev-add", node));
  auto dup = qmp->Execute("blockdev-add", node);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message().substr(0, 14), "blockdev-add: ");
  EXPECT_NE(dup.error().message().find("base1"), std::string::npos) << dup.error().message();
  auto nodes = qmp->Execute("query-named-block-nodes", {{"flat", true}});
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_NE(json::serialize(*nodes).find(R"("node-name":"base1")"), std::string::npos);
  ASSERT_TRUE(qmp->Execute("blockdev-del", {{"node-name", "base1"}}));
  EXPECT_FALSE(qmp->broken());
  (void)qmp->Execute("quit");
  auto ended = child->WaitFor(60s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE((*ended)->ok()) << (*ended)->Describe();
}

}  // namespace
}  // namespace layers
