#include "common/layers/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace layers {
namespace {

using std::chrono::milliseconds;
using Clock = Client::Clock;

TEST(LayerRequestTest, EachOperationIsOneCompactLine) {
  const std::string mac = "52:54:00:12:34:56";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {PrepareRequest(mac, "win11"), R"({"op":"prepare","mac":"52:54:00:12:34:56","image":"win11"})"
                                     "\n"},
      {InfoRequest(mac), R"({"op":"info","mac":"52:54:00:12:34:56"})"
                         "\n"},
      {PolicyRequest(mac, "reset"), R"({"op":"policy","mac":"52:54:00:12:34:56","policy":"reset"})"
                                    "\n"},
      {ResetRequest(mac), R"({"op":"reset","mac":"52:54:00:12:34:56"})"
                          "\n"},
      // Whatever an operator typed stays inside its JSON text.
      {PublishRequest(mac, "win11", "a\"b\n<c>"),
       R"({"op":"publish","mac":"52:54:00:12:34:56","image":"win11","name":"a\"b\n\u003cc\u003e"})"
       "\n"},
      {ForgetRequest(mac), R"({"op":"forget","mac":"52:54:00:12:34:56"})"
                           "\n"},
  };
  for (const auto& [got, want] : cases) {
    EXPECT_EQ(got, want);
  }
}

TEST(LayerAnswerTest, ReadsTargetsFailuresAndTheDiskObject) {
  Answer ready = ParseAnswer(R"({"ok":true,"target":"iqn.2025-01.io.velto:w.client.x"})"
                             "\n");
  EXPECT_TRUE(ready.ok);
  EXPECT_EQ(ready.target, "iqn.2025-01.io.velto:w.client.x");
  EXPECT_FALSE(ready.hasDisk);

  Answer full =
      ParseAnswer(R"({"error":"The layer file system is full.","kind":"space","ok":false})");
  EXPECT_FALSE(full.ok);
  EXPECT_EQ(full.kind, "space");
  EXPECT_EQ(full.error, "The layer file system is full.");

  // Members come out in key order, re-encoded as panel writes JSON, whatever
  // order and escaping the service used.
  Answer info = ParseAnswer(
      R"({"ok":true,"disk":{"target":null,"online":false,"image":"<w&>",)"
      R"("allocated_bytes":1048576,"publish":{"state":"running","progress":5,"name":"n"},)"
      R"("set_aside":[{"at":1,"reason":"image changed"}],"created_at":1.5e9}})");
  ASSERT_TRUE(info.ok);
  ASSERT_TRUE(info.hasDisk);
  EXPECT_EQ(JoinObject(info.disk),
            R"({"allocated_bytes":1048576,"created_at":1500000000,"image":"\u003cw\u0026\u003e",)"
            R"("online":false,"publish":{"name":"n","progress":5,"state":"running"},)"
            R"("set_aside":[{"at":1,"reason":"image changed"}],"target":null})");
}

TEST(LayerAnswerTest, AnythingElseIsAnInternalFailure) {
  std::string deep =
      R"({"ok":true,"disk":{"x":)" + std::string(40, '[') + std::string(40, ']') + "}}";
  for (std::string_view line : std::vector<std::string_view>{
           "", "not json", "[1]", R"({"ok":"yes"})", R"({"kind":"space"})",
           R"({"ok":false,"error":"no kind"})", R"({"ok":true,"disk":[]})", deep,
           "{\"ok\":true,\"disk\":{\"image\":\"\xff\"}}", R"({"ok":true} trailing)"}) {
    SCOPED_TRACE(line);
    Answer a = ParseAnswer(line);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.kind, "internal");
    EXPECT_NE(a.error.find("unusable answer"), std::string::npos) << a.error;
  }
}

// The "disk" member `x` holding `value`, as the service would send it.
std::string diskWith(std::string_view value) {
  return R"({"ok":true,"disk":{"x":)" + std::string(value) + "}}";
}

TEST(LayerAnswerTest, DiskValuesAreWrittenBackThePanelWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"b":1,"a":[true,false,null],"c":{}} )", R"({"a":[true,false,null],"b":1,"c":{}})"},
      // Repeated keys: the last one written wins, at every depth.
      {R"({"k":1,"j":0,"k":{"z":1,"z":2}})", R"({"j":0,"k":{"z":2}})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00\u0000<&>")",
       "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\\u0000\\u003c\\u0026\\u003e\""},
      {"\"\xc3\xa9\xe2\x82\xac\"", "\"\xc3\xa9\xe2\x82\xac\""},
      // Integers exactly; past 64 bits a double; "-0" is the integer 0.
      {"[0,-0,-7,9223372036854775807,18446744073709551615,-9223372036854775809,"
       "18446744073709551616]",
       "[0,0,-7,9223372036854775807,18446744073709551615,-9223372036854775808,"
       "18446744073709551616]"},
      {"[1.5e9,2.50,1E-7,-0.0,1.0,1e21]", "[1500000000,2.5,1e-7,-0,1,1e+21]"},
      // Doubles read exactly, so their shortest form comes back unchanged
      // (Boost's own reading is one unit in the last place off for these).
      {"[934.5146729745181,203.37631919293878,5.409760742964738e+124]",
       "[934.5146729745181,203.37631919293878,5.409760742964738e+124]"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    Answer a = ParseAnswer(diskWith(in));
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(JoinObject(a.disk), R"({"x":)" + want + "}");
  }

  // The answer's own members follow the same rule for repeated keys.
  Answer twice = ParseAnswer(R"({"ok":true,"kind":"x","ok":false,"kind":"busy"})");
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.kind, "busy");
}

TEST(LayerAnswerTest, OnlyStrictJSONWithinTheDepthIsAnAnswer) {
  // 32 objects and arrays nested inside the answer ("disk" is one), no more.
  const std::string deepest = std::string(31, '[') + std::string(31, ']');
  EXPECT_TRUE(ParseAnswer(diskWith(deepest)).ok);
  EXPECT_FALSE(ParseAnswer(diskWith("[" + deepest + "]")).ok);

  for (std::string_view bad : std::vector<std::string_view>{
           "[1,]", "{\"a\":1,}", "{a:1}", "'x'", "01", "1.", ".5", "+1", "1e", "-", "tru", "nul",
           "NaN", "Infinity", "/*c*/1", "\"open", "\"tab\there\"", "\"\\x\"", "\"\\u12\"",
           // Lone surrogates, escaped or encoded, and bytes that are no UTF-8.
           "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\xed\xa0\x80\"", "\"\xff\"",
           "\"\xc0\xaf\"",
           // JSON allows them, but no double holds them.
           "1e400", "-1e400", "1e-400"}) {
    SCOPED_TRACE(bad);
    Answer a = ParseAnswer(diskWith(bad));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.kind, "internal");
    EXPECT_NE(a.error.find("unusable answer"), std::string::npos) << a.error;
  }
  EXPECT_EQ(ParseAnswer(diskWith("1e400")).error,
            "the layer service gave an unusable answer (a number out of range)");
  // A number out of range outside "disk" is never written back.
  EXPECT_TRUE(ParseAnswer(R"({"ok":true,"n":1e400})").ok);
  EXPECT_TRUE(ParseAnswer(" \t{\"ok\":true}\r \n").ok);
  EXPECT_FALSE(ParseAnswer(R"({"ok":true}{})").ok);
}

// A unix socket in a directory of its own; `serve` gets each accepted
// connection (and closes it by returning), on a thread of its own.
class FakeService {
 public:
  FakeService(int backlog, std::function<void(int)> serve) {
    static int made = 0;  // kept short: a socket path has at most 107 bytes
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-layers-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "s").string();
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    if (serve) {
      thread_ = std::thread([this, serve] {
        while (true) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c < 0) return;
          serve(c);
          ::close(c);
        }
      });
    }
  }
  ~FakeService() {
    ::shutdown(fd_, SHUT_RDWR);  // ends accept()
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n')
    line += c;
  return line;
}

void writeAll(int fd, std::string_view s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(LayerClientTest, SendsOneLineAndReadsTheFirstAnswerLine) {
  std::string got;
  FakeService svc(8, [&](int c) {
    got = readLine(c);
    // In pieces, with a second line the client must not wait for.
    writeAll(c, R"({"ok":true,)");
    std::this_thread::sleep_for(milliseconds(20));
    writeAll(c, R"("target":"t"})"
                "\n{\"ok\":false}");
  });
  auto a =
      Client(svc.path())
          .Call(PrepareRequest("52:54:00:12:34:56", "w"), Clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->target, "t");
  EXPECT_EQ(got, R"({"op":"prepare","mac":"52:54:00:12:34:56","image":"w"})");
}

TEST(LayerClientTest, TransportFailuresAreErrorsThatSayWhy) {
  const auto soon = [] { return Clock::now() + milliseconds(200); };
  {
    auto a = Client("/nonexistent/velto/layers.sock").Call(InfoRequest("x"), soon());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(),
              "connect /nonexistent/velto/layers.sock: no such file or directory");
  }
  {
    FakeService svc(8, [](int c) { (void)readLine(c); });
    auto a = Client(svc.path()).Call(InfoRequest("x"), soon());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().message(), svc.path() + " closed the connection without an answer");
  }
}

// Holds whoever waits on it until opened.
class Gate {
 public:
  // Waits until Open() or `limit`.
  void Wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// The deadline holds at each step: a service that reads but never answers,
// and one whose backlog is full (connect itself would wait). Neither service
// does anything before the test ends, so only the deadline can end a call.
TEST(LayerClientTest, NothingWaitsPastTheDeadline) {
  Gate gate;
  FakeService silent(8, [&](int c) {
    (void)readLine(c);
    // A client that waited for the service would see it close after this.
    gate.Wait(std::chrono::seconds(30));
  });
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{gate};
  FakeService full(0, nullptr);  // never accepts
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {  // fill the backlog
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    full.path().copy(addr.sun_path, sizeof addr.sun_path - 1);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    queued.push_back(fd);
  }
  for (const std::string* path : {&silent.path(), &full.path()}) {
    SCOPED_TRACE(*path);
    Clock::time_point start = Clock::now();
    auto a = Client(*path).Call(InfoRequest("x"), start + milliseconds(300));
    EXPECT_GE(Clock::now() - start, milliseconds(300));
    ASSERT_FALSE(a);
    // The time the call had, less what passed before it began.
    const std::string& message = a.error().message();
    const std::string prefix = "no answer from " + *path + " within ";
    ASSERT_TRUE(message.starts_with(prefix) && message.ends_with(" ms")) << message;
    EXPECT_LE(std::stoi(message.substr(prefix.size())), 300) << message;
  }
  for (int fd : queued)
    ::close(fd);
}

TEST(LayerClientTest, AnOversizeRequestIsRefusedWithoutConnecting) {
  auto a = Client("/nonexistent/layers.sock")
               .Call(PublishRequest("52:54:00:12:34:56", "w", std::string(5000, 'n')),
                     Clock::now() + milliseconds(100));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->kind, "bad-request");
}

}  // namespace
}  // namespace layers
