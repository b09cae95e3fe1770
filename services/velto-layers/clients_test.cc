// The table of clients and the operations over it, on a layers directory of
// its own and a stand-in tgtadm (a runner that answers as tgtadm does and
// records what it was asked).
#include "services/velto-layers/clients.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "common/lib/log.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;
using registry::LayerPolicy;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using veltolayers::EncodeAnswer;

constexpr const char* kMac = "52:54:00:c0:ff:0a";
constexpr const char* kDir = "52-54-00-c0-ff-0a";
constexpr const char* kTarget = "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a";

const std::string kEmptyDisk =
    R"({"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":null})";

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(VELTO_LAYERS_TESTDATA) + "/" + name);
}

// The log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() : fd_(::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) {
    velto::SetLogFd(fd_.get());
  }
  ~CapturedLog() { velto::SetLogFd(-1); }
  std::string text() const { return ReadFile(dir_ / "log"); }

 private:
  TempDir dir_;
  Fd fd_;
};

// tgtadm as the table sees it: `show` prints `show`, `conn show` prints
// `conn` (or fails as tgtadm does for a target it lacks); every call is
// recorded.
struct StandInTgtadm {
  std::mutex mu;
  std::string show;                          // guarded by mu
  std::optional<std::string> conn;           // guarded by mu; none: "can't find the target"
  std::vector<std::string> calls;            // guarded by mu
  std::function<void()> duringShow = [] {};  // runs while `show` is under way

  TgtAdmin::Runner runner() {
    return [this](const std::vector<std::string>& args) -> velto::Result<std::string> {
      std::string line;
      for (const auto& a : args)
        line += (line.empty() ? "" : " ") + a;
      std::unique_lock<std::mutex> hold(mu);
      calls.push_back(line);
      if (line == "--mode target --op show") {
        std::string text = show;
        auto during = duringShow;
        hold.unlock();
        during();
        return text;
      }
      if (line.starts_with("--mode conn --op show")) {
        if (conn) return *conn;
        return velto::Fail("tgtadm --mode conn --op show: tgtadm: can't find the target");
      }
      return velto::Fail("tgtadm: not in this test");
    };
  }
};

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
    auto fd = OpenDir(layers_.path());
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", tgt_);
  }
  std::string clientDir(const std::string& dir = kDir) const { return layers_ / dir; }
  void writeState(const std::string& text, const std::string& dir = kDir) {
    ::mkdir(clientDir(dir).c_str(), 0700);
    WriteFile(clientDir(dir) + "/client.json", text);
  }
  std::vector<std::string> entries(const std::string& path) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir layers_;
  Fd layersFd_;
  StandInTgtadm tgtadm_;
  TgtAdmin tgt_{tgtadm_.runner(), ""};
  std::unique_ptr<Clients> clients_;
};

// Suites whose name ends in "Concurrency" run threads against each other.
class ClientsConcurrency : public ClientsTest {};

TEST(ClientDirTest, ExactlySixLowerCaseHexPairsJoinedByHyphens) {
  for (const char* name : {"52-54-00-c0-ff-0a", "00-00-00-00-00-00", "ff-ff-ff-ff-ff-ff"}) {
    EXPECT_TRUE(IsClientDir(name)) << name;
  }
  for (const char* name : {"52-54-00-c0-ff-0a\n", "52-54-00-C0-FF-0A", "52:54:00:c0:ff:0a",
                           "52-54-00-c0-ff-0", "52-54-00-c0-ff-0a0", " 52-54-00-c0-ff-0a",
                           "52-54-00-c0-ff-0g", "5254-00-c0-ff-0a-", ".templates", ""}) {
    EXPECT_FALSE(IsClientDir(name)) << name;
  }
}

TEST(SpaceOrTest, AFullFileSystemIsSaidSoAndEveryOtherErrorInTheSystemsWords) {
  using velto::Error;
  struct Case {
    Error error;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {Error::FromErrno("create client.json.tmp", ENOSPC), "space",
       "the file system of the layers is full"},
      {Error::Wrap("save", Error::FromErrno("write", EDQUOT)), "space",
       "the file system of the layers is full"},
      {Error::FromErrno("rename to aside-x.qcow2", ENOENT), "internal",
       "the layers: No such file or directory"},
      {Error("not root's own directory", EPERM), "internal",
       "the layers: not root's own directory"},
      {Error("no free name to set a layer aside"), "internal",
       "the layers: no free name to set a layer aside"},
  };
  for (const Case& c : cases) {
    Refusal r = SpaceOr("internal", c.error, "the layers");
    EXPECT_EQ(r.kind, c.kind) << c.message;
    EXPECT_EQ(r.message, c.message);
  }
}

TEST_F(ClientsTest, AnUnknownMACAskedWithoutCreateLeavesNoRecord) {
  auto passing = clients_->Get(kMac, false);
  EXPECT_NE(passing, clients_->Get(kMac, false));  // kept nowhere
  EXPECT_EQ(EncodeAnswer(OpInfo(*clients_, kMac, LayerPolicy::kKeep)),
            R"({"disk":)" + kEmptyDisk + R"(,"ok":true})" + "\n");
  EXPECT_TRUE(entries(layers_.path()).empty());
  EXPECT_EQ(EncodeAnswer(OpDisks(*clients_, LayerPolicy::kKeep)),
            R"({"disks":{},"ok":true,"unknown":)" + kEmptyDisk + "}\n");
  // With create, one record for every caller.
  auto kept = clients_->Get(kMac);
  EXPECT_EQ(kept, clients_->Get(kMac));
  EXPECT_EQ(kept, clients_->Get(kMac, false));
  // A directory entry of the client's makes the record, even without create.
  writeState(R"({"policy": "reset"})", "52-54-00-c0-ff-0b");
  auto found = clients_->Get("52:54:00:c0:ff:0b", false);
  EXPECT_EQ(found, clients_->Get("52:54:00:c0:ff:0b", false));
  EXPECT_EQ(found->state.record.policy, "reset");
}

TEST_F(ClientsTest, KnownClientsAreTheDirectoriesThatNameOne) {
  for (const char* d : {"52-54-00-00-00-02", "52-54-00-00-00-01", "52-54-00-00-00-03\n",
                        "52-54-00-00-00-0A", "52:54:00:00:00:04", ".templates"}) {
    ASSERT_EQ(::mkdir(clientDir(d).c_str(), 0700), 0) << d;
  }
  WriteFile(clientDir("52-54-00-00-00-05"), "a file");
  ASSERT_EQ(
      ::symlink(clientDir("52-54-00-00-00-01").c_str(), clientDir("52-54-00-00-00-06").c_str()), 0);
  std::vector<std::string> macs;
  for (const auto& c : clients_->KnownClients())
    macs.push_back(c->mac);
  EXPECT_EQ(macs, (std::vector<std::string>{"52:54:00:00:00:01", "52:54:00:00:00:02"}));
  // They are the table's own records.
  EXPECT_EQ(clients_->KnownClients()[0], clients_->Get("52:54:00:00:00:01", false));
}

TEST_F(ClientsTest, AnUnreadableStateIsRescuedWithItsLayerSetAside) {
  writeState("{\"policy\": ");
  const std::string layer = "layer data that must survive";
  WriteFile(clientDir() + "/layer.qcow2", layer);
  WriteFile(clientDir() + "/aside-20200101T000000-old.qcow2", "older");
  struct timespec times[2] = {{1577836800, 0}, {1577836800, 0}};
  ASSERT_EQ(
      ::utimensat(AT_FDCWD, (clientDir() + "/aside-20200101T000000-old.qcow2").c_str(), times, 0),
      0);
  CapturedLog log;
  auto c = clients_->Get(kMac);
  std::string logged = log.text();

  // The layer is kept under a set-aside name, byte for byte; so is the state.
  std::vector<std::string> files = entries(clientDir());
  ASSERT_EQ(files.size(), 4u) << logged;
  const std::string& aside = files[1];
  const std::string& kept = files[3];
  EXPECT_EQ(files[0], "aside-20200101T000000-old.qcow2");
  ASSERT_TRUE(MatchAside(aside)) << aside;
  EXPECT_EQ(MatchAside(aside)->image, "unknown");
  EXPECT_EQ(ReadFile(clientDir() + "/" + aside), layer);
  EXPECT_EQ(files[2], "client.json");
  EXPECT_TRUE(kept.starts_with("client.json.unreadable-")) << kept;
  EXPECT_EQ(ReadFile(clientDir() + "/" + kept), "{\"policy\": ");

  // The loud line says what became of each.
  EXPECT_NE(logged.find("set aside the layer of 52:54:00:c0:ff:0a over image unknown as " + aside +
                        ": its state could not be read"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("WARNING: the state of 52:54:00:c0:ff:0a cannot be read: client.json "
                        "cannot be read ("),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("). Its layer is kept, set aside as " + aside +
                        "; the unreadable state is kept as " + kept + "\n"),
            std::string::npos)
      << logged;

  // The saved state lists both, the new one first; it reads back as the record.
  EXPECT_FALSE(c->unreadable);
  LoadedState again = LoadState(layersFd_.get(), kDir, kMac);
  ASSERT_FALSE(again.unreadable) << *again.unreadable;
  EXPECT_EQ(again.record, c->state.record);
  EXPECT_FALSE(again.record.layer);
  ASSERT_EQ(again.record.setAside.size(), 2u);
  EXPECT_EQ(again.record.setAside[0].at("file").as_string(), aside);
  EXPECT_EQ(again.record.setAside[0].at("reason").as_string(), "its state could not be read");
  EXPECT_EQ(again.record.setAside[1],
            AsideEntry(1577836800, "aside-20200101T000000-old.qcow2", "old",
                       "listed again: the client's state was lost"));
  // And the disk shows them.
  std::string answer = EncodeAnswer(OpInfo(*clients_, kMac, LayerPolicy::kKeep));
  EXPECT_NE(answer.find("\"set_aside\":[{\"at\":"), std::string::npos) << answer;
  EXPECT_NE(answer.find(aside), std::string::npos) << answer;
}

TEST_F(ClientsTest, ALayerWithoutAStateIsRescuedToo) {
  ASSERT_EQ(::mkdir(clientDir().c_str(), 0700), 0);
  WriteFile(clientDir() + "/layer.qcow2", "x");
  CapturedLog log;
  auto c = clients_->Get(kMac, false);
  std::vector<std::string> files = entries(clientDir());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(MatchAside(files[0])) << files[0];
  EXPECT_EQ(files[1], "client.json");
  std::string logged = log.text();
  EXPECT_NE(logged.find("WARNING: the state of 52:54:00:c0:ff:0a cannot be read: client.json is "
                        "missing. Its layer is kept, set aside as " +
                        files[0] + "\n"),
            std::string::npos)
      << logged;
  // A state without a layer has nothing to rescue: loaded as it is.
  writeState(R"({"policy": "keep"})", "52-54-00-c0-ff-0b");
  auto plain = clients_->Get("52:54:00:c0:ff:0b");
  EXPECT_EQ(plain->state.record.policy, "keep");
  EXPECT_EQ(entries(clientDir("52-54-00-c0-ff-0b")), std::vector<std::string>{"client.json"});
}

TEST_F(ClientsTest, PolicyIsSavedDurablyAndDefaultPutsTheClientBackOnTheServers) {
  CapturedLog log;
  EXPECT_EQ(
      EncodeAnswer(OpPolicy(*clients_, kMac, veltolayers::Policy::kKeep, LayerPolicy::kReset)),
      R"({"disk":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"keep","policy_source":"client","publish":null,"reset_at":null,"set_aside":[],"target":null},"ok":true})"
      "\n");
  json::value saved = json::parse(ReadFile(clientDir() + "/client.json"));
  EXPECT_EQ(saved.at("policy"), "keep");
  EXPECT_EQ(LoadState(layersFd_.get(), kDir, kMac).record.policy, "keep");

  std::string answer =
      EncodeAnswer(OpPolicy(*clients_, kMac, veltolayers::Policy::kDefault, LayerPolicy::kReset));
  EXPECT_NE(answer.find(R"("policy":"reset","policy_source":"default")"), std::string::npos)
      << answer;
  EXPECT_TRUE(json::parse(ReadFile(clientDir() + "/client.json")).at("policy").is_null());
  std::string logged = log.text();
  EXPECT_NE(logged.find("policy of 52:54:00:c0:ff:0a: keep\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("policy of 52:54:00:c0:ff:0a: the default (reset)\n"), std::string::npos)
      << logged;

  // A directory that is not root's own is refused, and the client told.
  ASSERT_EQ(::chown(clientDir().c_str(), 1000, 1000), 0);
  EXPECT_EQ(
      EncodeAnswer(OpPolicy(*clients_, kMac, veltolayers::Policy::kReset, LayerPolicy::kKeep)),
      R"({"error":"the layer directory: not root's own directory","kind":"internal","ok":false})"
      "\n");
}

TEST_F(ClientsTest, InfoReadsTheSessionsAndATargetTgtdLostIsForgotten) {
  auto c = clients_->Get(kMac);
  {
    ClientHold hold(*c);
    c->state.target = MadeTarget{1, kTarget, "/run/velto-layers/exports/x", {"iqn.a"}};
  }
  {
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    tgtadm_.conn = Fixture("tgtadm_conn_show.txt");
  }
  std::string answer = EncodeAnswer(OpInfo(*clients_, kMac, LayerPolicy::kKeep));
  EXPECT_NE(answer.find(std::string(R"("online":true,)")), std::string::npos) << answer;
  EXPECT_NE(answer.find(std::string(R"("target":")") + kTarget + "\""), std::string::npos)
      << answer;

  // tgtd was restarted: the target is gone, the table learns so from a
  // picture, and the disk has no target.
  {
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    tgtadm_.conn.reset();
    tgtadm_.show = Fixture("tgtadm_show_empty.txt");
    tgtadm_.calls.clear();
  }
  EXPECT_EQ(EncodeAnswer(OpInfo(*clients_, kMac, LayerPolicy::kKeep)),
            R"({"disk":)" + kEmptyDisk + R"(,"ok":true})" + "\n");
  EXPECT_EQ(c->state.target, MadeTarget{});
  std::lock_guard<std::mutex> hold(tgtadm_.mu);
  EXPECT_EQ(tgtadm_.calls,
            (std::vector<std::string>{"--mode conn --op show --tid 1", "--mode target --op show"}));
}

TEST_F(ClientsTest, DisksShowsEveryKnownClientFromOnePicture) {
  ASSERT_EQ(::mkdir(clientDir("52-54-00-00-00-01").c_str(), 0700), 0);
  writeState(R"({"policy": "reset"})", "52-54-00-00-00-02");
  {
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    tgtadm_.show = Fixture("tgtadm_show_session.txt");
  }
  auto found = clients_->SyncTargets();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(clients_->Get("52:54:00:00:00:01")->state.target,
            (MadeTarget{1,
                        "iqn.2025-01.io.velto:base.client.52-54-00-00-00-01",
                        "/run/velto-layers/exports/52-54-00-00-00-01.export3",
                        {"iqn.2025-01.io.velto:client.52-54-00-00-00-01"}}));
  {
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    tgtadm_.calls.clear();
  }
  EXPECT_EQ(
      EncodeAnswer(OpDisks(*clients_, LayerPolicy::kKeep)),
      R"({"disks":{"52:54:00:00:00:01":{"allocated_bytes":0,"created_at":null,"image":null,"online":true,"policy":"keep","policy_source":"default","publish":null,"reset_at":null,"set_aside":[],"target":"iqn.2025-01.io.velto:base.client.52-54-00-00-00-01"},"52:54:00:00:00:02":{"allocated_bytes":0,"created_at":null,"image":null,"online":false,"policy":"reset","policy_source":"client","publish":null,"reset_at":null,"set_aside":[],"target":"iqn.2025-01.io.velto:other.client.52-54-00-00-00-02"}},"ok":true,"unknown":)" +
          kEmptyDisk + "}\n");
  {
    // One show at most (the picture is fresh enough), no session query.
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    EXPECT_LE(tgtadm_.calls.size(), 1u);
    for (const auto& call : tgtadm_.calls)
      EXPECT_EQ(call, "--mode target --op show");
  }
  // Without tgtd, the disks are shown without targets.
  TgtAdmin gone(
      [](const std::vector<std::string>&) -> velto::Result<std::string> {
        return velto::Fail("tgtadm: cannot run tgtadm: no such file or directory");
      },
      "");
  Clients alone(layersFd_.get(), "io.velto", gone);
  CapturedLog log;
  std::string answer = EncodeAnswer(OpDisks(alone, LayerPolicy::kKeep));
  EXPECT_EQ(answer.find("\"target\":\"iqn"), std::string::npos) << answer;
  EXPECT_NE(log.text().find("disks: cannot reach tgtd: tgtadm: cannot run tgtadm"),
            std::string::npos)
      << log.text();
}

// A request that holds its client while disks looks: the answer does not
// wait for it and shows the client as of its last release.
TEST_F(ClientsConcurrency, DisksDoesNotWaitForABusyClient) {
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
      OpPolicy(*clients_, kMac, veltolayers::Policy::kKeep, LayerPolicy::kKeep)));
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
      OpPolicy(*clients_, "52:54:00:00:00:01", veltolayers::Policy::kKeep, LayerPolicy::kKeep)));
  auto c = clients_->Get(kMac);
  auto other = clients_->Get("52:54:00:00:00:01");
  const uint64_t otherReleased = other->lock.released();
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, done = false;
  std::thread request([&] {
    ClientHold hold(*c);
    c->state.record.policy = "reset";  // under way, not yet released
    std::unique_lock<std::mutex> lk(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return done; });
  });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return holding; });
  }
  std::string during = EncodeAnswer(OpDisks(*clients_, LayerPolicy::kKeep));
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  }
  request.join();
  EXPECT_NE(during.find(R"("policy":"keep","policy_source":"client")"), std::string::npos)
      << during;
  // A look at the idle client is no release: a picture of tgtd taken
  // meanwhile still counts for it.
  EXPECT_EQ(other->lock.released(), otherReleased);
  std::string after = EncodeAnswer(OpDisks(*clients_, LayerPolicy::kKeep));
  EXPECT_NE(after.find(R"("policy":"reset","policy_source":"client")"), std::string::npos) << after;
}

// A picture taken while a request worked on the client is older than what
// the request made: the table leaves that client's target to it.
TEST_F(ClientsConcurrency, SyncTargetsLeavesABusyClientsTargetAlone) {
  auto c = clients_->Get("52:54:00:00:00:01");
  auto idle = clients_->Get(kMac);
  {
    ClientHold hold(*idle);
    idle->state.target = MadeTarget{9, kTarget, std::nullopt, {}};
  }
  {
    std::lock_guard<std::mutex> hold(tgtadm_.mu);
    tgtadm_.show = Fixture("tgtadm_show_empty.txt");
    // While tgtd is asked, a request makes the client's target.
    tgtadm_.duringShow = [&] {
      std::thread([&] {
        ClientHold hold(*c);
        c->state.target = MadeTarget{5, "made meanwhile", std::nullopt, {}};
      }).join();
    };
  }
  auto found = clients_->SyncTargets();
  ASSERT_TRUE(found) << found.error().message();
  ClientHold hold(*c);
  EXPECT_EQ(c->state.target.tid, 5);
  EXPECT_EQ(idle->Shown().target, MadeTarget{});  // not in the picture: forgotten
}

// A picture of tgtd is the truth for a client's record of its target,
// unless another request held the client while it was taken (what that
// request made is newer). The request that asks for the picture may hold
// its own client: that one is refreshed.
TEST_F(ClientsConcurrency, SyncTargetsTakesThePictureUnlessAnotherRequestHoldsTheClient) {
  const std::string name = "iqn.2025-01.io.velto:base.client.52-54-00-00-00-01";
  const std::string initiator = "iqn.2025-01.io.velto:client.52-54-00-00-00-01";
  const MadeTarget made{1, name, "/run/velto-layers/exports/x", {initiator}};
  // tgtd's target as it was before the request added its LUN.
  const std::string noLUN = "Target 1: " + name +
                            "\n    System information:\n        Driver: iscsi\n"
                            "    I_T nexus information:\n    LUN information:\n        LUN: 0\n"
                            "            Type: controller\n            Backing store path: None\n"
                            "    Account information:\n    ACL information:\n        " +
                            initiator + "\n";
  enum class Holder { kNobody, kAnotherRequest, kTheCaller };
  struct Case {
    const char* what;
    std::string show;
    Holder holder;
    MadeTarget want;
  };
  const Case cases[] = {
      {"the target without its LUN", noLUN, Holder::kNobody, {1, name, std::nullopt, {initiator}}},
      {"the target gone", Fixture("tgtadm_show_empty.txt"), Holder::kNobody, MadeTarget{}},
      {"another request holds the client throughout", Fixture("tgtadm_show_empty.txt"),
       Holder::kAnotherRequest, made},
      {"the caller holds it", Fixture("tgtadm_show_empty.txt"), Holder::kTheCaller, MadeTarget{}},
  };
  auto c = clients_->Get("52:54:00:00:00:01");
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    {
      ClientHold hold(*c);
      c->state.target = made;
    }
    {
      std::lock_guard<std::mutex> hold(tgtadm_.mu);
      tgtadm_.show = k.show;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, done = false;
    std::thread request;
    if (k.holder == Holder::kAnotherRequest) {
      request = std::thread([&] {
        ClientHold hold(*c);
        std::unique_lock<std::mutex> lk(mu);
        holding = true;
        cv.notify_all();
        cv.wait(lk, [&] { return done; });
      });
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return holding; });
    }
    {
      std::optional<ClientHold> own;
      if (k.holder == Holder::kTheCaller) own.emplace(*c);
      ASSERT_TRUE(clients_->SyncTargets());
    }
    if (request.joinable()) {
      {
        std::lock_guard<std::mutex> lk(mu);
        done = true;
        cv.notify_all();
      }
      request.join();
    }
    ClientHold hold(*c);
    EXPECT_EQ(c->state.target, k.want);
  }
}

// Many requests for clients old and new at once: one record per MAC, every
// policy saved, and what is on disk reads back as the last answer said.
TEST_F(ClientsConcurrency, RequestsShareOneRecordPerClient) {
  CapturedLog log;  // a line per policy
  constexpr int kThreads = 8, kRounds = 40;
  const std::vector<std::string> macs = {"52:54:00:00:00:01", "52:54:00:00:00:02",
                                         "52:54:00:00:00:03"};
  std::vector<std::thread> threads;
  std::vector<std::vector<std::shared_ptr<Client>>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string& mac = macs[static_cast<size_t>(i + t) % macs.size()];
        seen[static_cast<size_t>(t)].push_back(clients_->Get(mac));
        auto policy = (i + t) % 2 ? veltolayers::Policy::kReset : veltolayers::Policy::kKeep;
        EXPECT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
            OpPolicy(*clients_, mac, policy, LayerPolicy::kKeep)));
        EXPECT_TRUE(std::holds_alternative<veltolayers::DisksAnswer>(
            OpDisks(*clients_, LayerPolicy::kKeep)));
        EXPECT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
            OpInfo(*clients_, mac, LayerPolicy::kKeep)));
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& list : seen) {
    for (const auto& c : list)
      EXPECT_EQ(c, clients_->Get(c->mac, false));
  }
  for (const auto& mac : macs) {
    auto c = clients_->Get(mac);
    ClientHold hold(*c);
    EXPECT_EQ(LoadState(layersFd_.get(), c->dir, mac).record, c->state.record);
  }
}

}  // namespace
}  // namespace layers
