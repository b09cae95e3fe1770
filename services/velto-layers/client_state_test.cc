#include "services/velto-layers/client_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "common/lib/log.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr const char* kMac = "52:54:00:00:00:01";
constexpr const char* kDir = "52-54-00-00-00-01";

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(VELTO_LAYERS_TESTDATA) + "/" + name);
}

// A layers directory with one client directory, as the service keeps them.
class ClientStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
    auto fd = OpenDir(layers_.path());
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
  }
  std::string clientDir() const { return layers_ / kDir; }
  void writeState(const std::string& text) {
    ::mkdir(clientDir().c_str(), 0700);
    WriteFile(clientDir() + "/client.json", text);
  }
  LoadedState load() { return LoadState(layersFd_.get(), kDir, kMac); }

  TempDir layers_;
  Fd layersFd_;
};

TEST_F(ClientStateTest, FilesOfEveryVersionLoadAndSaveBackUnchanged) {
  for (const char* name : {"client_full.json", "client_empty.json"}) {
    SCOPED_TRACE(name);
    std::string text = Fixture(name);
    writeState(text);
    LoadedState loaded = load();
    ASSERT_FALSE(loaded.unreadable) << *loaded.unreadable;
    EXPECT_EQ(EncodeState(loaded.record), text);
  }
  // What the full one says.
  writeState(Fixture("client_full.json"));
  const ClientRecord r = load().record;
  EXPECT_EQ(r.policy, "reset");
  ASSERT_TRUE(r.layer);
  EXPECT_EQ(r.layer->image, "win11-22h2");
  EXPECT_EQ(json::serialize(r.layer->identity), "[2049,1311042,2147483648,1799000000123456789]");
  EXPECT_EQ(r.layer->createdAt, 1799050500);
  EXPECT_EQ(r.layer->resetAt, 1799054100);
  EXPECT_EQ(r.layer->freshSize, 196624);
  EXPECT_TRUE(r.served);
  ASSERT_EQ(r.setAside.size(), 2u);
  EXPECT_EQ(r.setAside[0].at("file"), "aside-20270104T081320-1-win11-22h2.qcow2");
  EXPECT_EQ(r.setAside[1].at("reason"),
            "listed again: the client's state was lost \xf0\x9f\x98\x80\ttab");
  ASSERT_TRUE(r.publish);
  EXPECT_EQ(r.publish->at("error"),
            "the copy ended unexpectedly: no space \xe2\x80\x94 \xc3\xbc"
            "ber <full> & \"done\"");
}

TEST_F(ClientStateTest, OlderAndOddStatesLoadWithTheirDefaults) {
  struct Case {
    const char* what;
    std::string file;
    std::string saved;  // what a save writes back
  };
  const Case cases[] = {
      {"a layer of the first version: no times, no size",
       R"({"layer": {"image": "base", "identity": [1, 2, 3, 4]}, "served": true})",
       "{\n \"layer\": {\n  \"fresh_size\": -1,\n  \"identity\": [\n   1,\n   2,\n   3,\n   4\n  "
       "],\n"
       "  \"image\": \"base\",\n  \"reset_at\": null\n },\n \"policy\": null,\n \"publish\": "
       "null,\n"
       " \"served\": true,\n \"set_aside\": []\n}"},
      {"members this version does not know: the layer's kept, the file's dropped",
       R"({"future": 1, "layer": {"image": "b", "identity": [], "created_at": 5, "tier": {"x": [1.5, 100.0]}}})",
       "{\n \"layer\": {\n  \"created_at\": 5,\n  \"fresh_size\": -1,\n  \"identity\": [],\n"
       "  \"image\": \"b\",\n  \"reset_at\": null,\n  \"tier\": {\n   \"x\": [\n    1.5,\n    "
       "100.0\n"
       "   ]\n  }\n },\n \"policy\": null,\n \"publish\": null,\n \"served\": false,\n"
       " \"set_aside\": []\n}"},
      {"only set-aside files of the directory's own are listed; a publish must be an object",
       R"({"set_aside": [5, {"file": "layer.qcow2"}, {"file": "../aside-20270104T081500-x.qcow2"},
           {"file": "aside-20270104T081500-x.qcow2", "image": "x"}, {"at": 1}], "publish": "done"})",
       "{\n \"layer\": null,\n \"policy\": null,\n \"publish\": null,\n \"served\": false,\n"
       " \"set_aside\": [\n  {\n   \"file\": \"aside-20270104T081500-x.qcow2\",\n   \"image\": "
       "\"x\"\n"
       "  }\n ]\n}"},
      {"an empty object", "{}", Fixture("client_empty.json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeState(c.file);
    LoadedState loaded = load();
    ASSERT_FALSE(loaded.unreadable) << *loaded.unreadable;
    std::string saved = EncodeState(loaded.record);
    EXPECT_EQ(saved, c.saved);
    // What is saved is a client's state again.
    EXPECT_EQ(StateProblem(json::parse(saved)), std::nullopt);
  }
}

TEST_F(ClientStateTest, StatesThatCannotBeRead) {
  struct Case {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> unreadable;  // a prefix of the reason
  };
  auto state = [&](std::string text) { return [this, text] { writeState(text); }; };
  const Case cases[] = {
      {"not JSON", state("{\"served\": tru"), "client.json cannot be read ("},
      {"two documents", state("{} {}"), "client.json cannot be read ("},
      {"not UTF-8", state("{\"policy\": \"\xff\"}"), "client.json cannot be read ("},
      {"a list", state("[]"), "client.json is not a client's state (not an object)"},
      {"an unknown policy", state(R"({"policy": "sometimes"})"),
       "client.json is not a client's state (policy)"},
      {"a policy that is no text", state(R"({"policy": 1})"),
       "client.json is not a client's state (policy)"},
      {"a layer that is a text", state(R"({"layer": "base"})"),
       "client.json is not a client's state (layer)"},
      {"a layer without an image", state(R"({"layer": {"identity": []}})"),
       "client.json is not a client's state (layer)"},
      {"an image that is no text", state(R"({"layer": {"image": 5, "identity": []}})"),
       "client.json is not a client's state (layer)"},
      {"an identity that is no list", state(R"({"layer": {"image": "b", "identity": {}}})"),
       "client.json is not a client's state (layer)"},
      {"a null making time",
       state(R"({"layer": {"image": "b", "identity": [], "created_at": null}})"),
       "client.json is not a client's state (layer)"},
      {"a size that is no whole number",
       state(R"({"layer": {"image": "b", "identity": [], "fresh_size": 1.5}})"),
       "client.json is not a client's state (layer)"},
      {"a reset time that is a text",
       state(R"({"layer": {"image": "b", "identity": [], "reset_at": "x"}})"),
       "client.json is not a client's state (layer)"},
      {"served as a text", state(R"({"served": "yes"})"),
       "client.json is not a client's state (served)"},
      {"served as null", state(R"({"served": null})"),
       "client.json is not a client's state (served)"},
      {"a layer file without a state",
       [&] {
         ::mkdir(clientDir().c_str(), 0700);
         WriteFile(clientDir() + "/layer.qcow2", "x");
       },
       "client.json is missing"},
      {"a link in the state's place",
       [&] {
         ::mkdir(clientDir().c_str(), 0700);
         WriteFile(layers_ / "elsewhere.json", "{}");
         ::symlink((layers_ / "elsewhere.json").c_str(), (clientDir() + "/client.json").c_str());
       },
       "client.json cannot be read (Too many levels of symbolic links)"},
      {"a directory in the state's place",
       [&] {
         ::mkdir(clientDir().c_str(), 0700);
         ::mkdir((clientDir() + "/client.json").c_str(), 0700);
       },
       "client.json cannot be read (Is a directory)"},
      {"no directory at all", [] {}, std::nullopt},
      {"a directory without files", [&] { ::mkdir(clientDir().c_str(), 0700); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(clientDir());
    c.make();
    LoadedState loaded = load();
    if (!c.unreadable) {
      EXPECT_FALSE(loaded.unreadable) << *loaded.unreadable;
    } else {
      ASSERT_TRUE(loaded.unreadable);
      EXPECT_EQ(loaded.unreadable->substr(0, c.unreadable->size()), *c.unreadable);
    }
    EXPECT_EQ(loaded.record, ClientRecord{});
  }
}

TEST_F(ClientStateTest, ADirectoryThatIsALinkIsNoState) {
  TempDir other;
  WriteFile(other / "client.json", Fixture("client_full.json"));
  ASSERT_EQ(::symlink(other.path().c_str(), clientDir().c_str()), 0);
  TempDir logs;
  Fd log(::open((logs / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  velto::SetLogFd(log.get());
  LoadedState loaded = load();
  velto::SetLogFd(-1);
  EXPECT_FALSE(loaded.unreadable);
  EXPECT_EQ(loaded.record, ClientRecord{});
  std::string logged = ReadFile(logs / "log");
  EXPECT_NE(
      logged.find("cannot open the directory of 52:54:00:00:00:01: not a directory of its own "
                  "(a link or a file)"),
      std::string::npos)
      << logged;
  // Nor is one saved through it.
  std::string last;
  auto saved = SaveState(layersFd_.get(), kDir, ClientRecord{}, last);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().sysErrno(), ENOTDIR);
  EXPECT_EQ(ReadFile(other / "client.json"), Fixture("client_full.json"));
}

TEST_F(ClientStateTest, SavesAreDurableWholeAndOnlyWhenChanged) {
  ClientRecord r;
  r.policy = "keep";
  r.layer = LayerRecord{"base",     json::array{2049, 12, 8388608, 1799000000000000000},
                        1799050500, std::nullopt,
                        196624,     {}};
  r.served = true;
  r.setAside.push_back(
      AsideEntry(1799050400, "aside-20270104T081320-base.qcow2", "base", "client deleted"));
  std::string last;
  ASSERT_TRUE(SaveState(layersFd_.get(), kDir, r, last));
  struct stat dir {
  }, file{};
  ASSERT_EQ(::lstat(clientDir().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0700u);
  ASSERT_EQ(::lstat((clientDir() + "/client.json").c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(clientDir() + "/client.json"), last);
  LoadedState back = load();
  ASSERT_FALSE(back.unreadable);
  EXPECT_EQ(back.record, r);

  // Unchanged: the same file stays.
  ASSERT_TRUE(SaveState(layersFd_.get(), kDir, r, last));
  struct stat same {};
  ASSERT_EQ(::lstat((clientDir() + "/client.json").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, file.st_ino);
  r.policy.reset();
  ASSERT_TRUE(SaveState(layersFd_.get(), kDir, r, last));
  EXPECT_EQ(load().record, r);

  // A directory others could write is not the client's.
  ASSERT_EQ(::chmod(clientDir().c_str(), 0770), 0);
  r.served = false;
  auto refused = SaveState(layersFd_.get(), kDir, r, last);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not root's own directory");
  EXPECT_EQ(refused.error().sysErrno(), EPERM);
}

TEST(EncodeStateTest, NumbersAndTextsAsEveryVersionWritesThem) {
  ClientRecord r;
  r.layer = LayerRecord{"b", {}, std::nullopt, std::nullopt, -1, {}};
  r.layer->extra["x"] = json::array{1.5,
                                    100.0,
                                    1e20,
                                    1e-7,
                                    0.1,
                                    1e15,
                                    1e16,
                                    123456789012345678.0,
                                    1234567890123456.0,
                                    -0.0,
                                    -2.5e-5,
                                    0.0001,
                                    5e-324,
                                    1.7976931348623157e308,
                                    12.0};
  EXPECT_EQ(EncodeState(r),
            "{\n"
            " \"layer\": {\n"
            "  \"fresh_size\": -1,\n"
            "  \"identity\": [],\n"
            "  \"image\": \"b\",\n"
            "  \"reset_at\": null,\n"
            "  \"x\": [\n"
            "   1.5,\n"
            "   100.0,\n"
            "   1e+20,\n"
            "   1e-07,\n"
            "   0.1,\n"
            "   1000000000000000.0,\n"
            "   1e+16,\n"
            "   1.2345678901234568e+17,\n"
            "   1234567890123456.0,\n"
            "   -0.0,\n"
            "   -2.5e-05,\n"
            "   0.0001,\n"
            "   5e-324,\n"
            "   1.7976931348623157e+308,\n"
            "   12.0\n"
            "  ]\n"
            " },\n"
            " \"policy\": null,\n"
            " \"publish\": null,\n"
            " \"served\": false,\n"
            " \"set_aside\": []\n"
            "}");
  // A number too large for a double (read as infinite) is written as one
  // that every reader takes for the same again.
  r.layer->extra["x"] = json::array{std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity()};
  std::string big = EncodeState(r);
  EXPECT_NE(big.find("   1e999,\n   -1e999\n"), std::string::npos) << big;
  EXPECT_EQ(json::serialize(json::parse(big).at("layer").at("x")),
            json::serialize(r.layer->extra["x"]));
  // Texts: quotes, controls and everything past ASCII escaped, four hex
  // digits each (a pair for a character beyond the first plane).
  r.layer->extra.clear();
  r.policy = "a\"\\\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80</>&";
  std::string text = EncodeState(r);
  EXPECT_NE(text.find(R"("policy": "a\"\\\u0001\u007f\u00e9\u20ac\ud83d\ude00</>&")"),
            std::string::npos)
      << text;
}

TEST(ClientLockTest, ReentrantAndCountsItsReleases) {
  ClientLock lock;
  lock.lock();
  EXPECT_TRUE(lock.try_lock());  // a holder's fresh picture re-enters
  lock.unlock();
  EXPECT_EQ(lock.released(), 1u);
  std::atomic<bool> took{true};
  std::thread([&] { took = lock.try_lock(); }).join();
  EXPECT_FALSE(took.load());
  lock.unlock();
  EXPECT_EQ(lock.released(), 2u);
  std::thread([&] {
    took = lock.try_lock();
    if (took) lock.unlock();
  }).join();
  EXPECT_TRUE(took.load());
  EXPECT_EQ(lock.released(), 3u);
}

TEST(ClientLockTest, APictureOlderThanARequestIsToldApart) {
  // What a pass over tgtd's picture relies on: the count read before the
  // picture differs afterwards exactly when a request held the client
  // meanwhile, and a request that holds it throughout keeps the pass out.
  ClientLock lock;
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  auto at = [&](int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return step >= n; });
  };
  auto go = [&](int n) {
    {
      std::lock_guard l(mu);
      step = n;
    }
    cv.notify_all();
  };

  // A request takes the client before the picture and is done after it began.
  std::thread request([&] {
    std::lock_guard held(lock);
    go(1);
    at(2);
  });
  at(1);
  uint64_t before = lock.released();  // the picture begins
  go(2);
  request.join();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_NE(lock.released(), before);  // the request's work is newer: left alone
  lock.unlock();

  // Nothing happens meanwhile: the picture is the truth.
  before = lock.released();
  ASSERT_TRUE(lock.try_lock());
  EXPECT_EQ(lock.released(), before);
  lock.unlock();

  // A request holds the client throughout: the pass cannot take it.
  step = 0;
  std::thread holder([&] {
    std::lock_guard held(lock);
    go(1);
    at(2);
  });
  at(1);
  std::atomic<bool> took{true};
  std::thread([&] { took = lock.try_lock(); }).join();
  EXPECT_FALSE(took.load());
  go(2);
  holder.join();
}

}  // namespace
}  // namespace layers
