// The service's upkeep against stand-in storage daemons and a stand-in tgtd
// that outlives the service's runs (as the real one does): the start, which
// removes targets no client wants and serves the clients logged in first, a
// client served again whatever the store's checker says, a daemon that
// ended started again with the layers it held open, and the reconcile that
// makes again a target tgtd lost.
#include "services/velto-layers/reconcile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/velto-layers/client_state.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

namespace json = boost::json;
using testing::FakeDaemon;
using testing::FakeTgtd;
using testing::LogCapture;
using testing::TempDir;
using testing::TestImage;

constexpr const char* kAuthority = "io.velto";

std::string TargetOf(const std::string& mac, const std::string& image = "win10") {
  std::string hyphens = mac;
  std::replace(hyphens.begin(), hyphens.end(), ':', '-');
  return "iqn.2025-01.io.velto:" + image + ".client." + hyphens;
}

// What the store's checker answers.
enum class Checker { kServes, kCannotAnswer, kRefuses };

// Every case has threads: the background pass that serves the clients
// again, its workers, the daemons started side by side.
class ReconcileConcurrency : public ::testing::Test {
 protected:
  // One run of the service: what a restart makes anew. tgtd, layers_path
  // and the image store outlive it.
  struct Run {
    Run(ReconcileConcurrency& t, int workers)
        : tgt(t.tgtadm(), ""), clients(t.layersFd_.get(), kAuthority, tgt) {
      auto epochs = std::make_shared<Epochs>();
      std::vector<std::unique_ptr<Daemon>> daemons;
      for (int i = 0; i < 2; ++i) {
        auto d = std::make_unique<FakeDaemon>(i, epochs, t.root_ / "exports");
        d->exportSize = 1 << 20;  // the FUSE file shows the layer's size
        fakes.push_back(d.get());
        daemons.push_back(std::move(d));
      }
      pool = std::make_unique<StoragePool>(std::move(daemons));
      ServingOptions options;
      options.layersPath = t.root_ / "layers";
      serving =
          std::make_unique<Serving>(options, clients, *pool, bases, tgt, t.checker(),
                                    testing::QemuImgTemplates(t.spawner_, t.root_ / "templates"),
                                    [this](Daemon& d) { return upkeep->RestartDaemon(d); });
      ReconcileOptions upkeepOptions;
      upkeepOptions.workers = workers;
      upkeep = std::make_unique<Reconciler>(upkeepOptions, clients, *serving, *pool, bases, tgt,
                                            nullptr, [] { return std::time_t{1700000000}; });
    }

    TgtAdmin tgt;
    Clients clients;
    std::vector<FakeDaemon*> fakes;
    std::unique_ptr<StoragePool> pool;
    BaseNodes bases;
    std::unique_ptr<Serving> serving;
    std::unique_ptr<Reconciler> upkeep;  // destroyed first: its passes end
  };

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
    if (!FindProgram("qemu-img")) GTEST_SKIP() << "no qemu-img";
    for (const char* d : {"layers", "exports", "templates"}) {
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0700), 0);
    }
    image_ = TestImage(imagesDir_, "win10", 1 << 20).version;
    auto fd = OpenDir(root_ / "layers");
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
  }
  void TearDown() override { run_.reset(); }

  // A new run of the service (the one before is gone first, and the FUSE
  // files of its daemons with it).
  Run& newRun(int workers = kServeAllWorkers) {
    run_.reset();
    for (const auto& e : std::filesystem::directory_iterator(root_ / "exports"))
      std::filesystem::remove(e.path());
    run_ = std::make_unique<Run>(*this, workers);
    return *run_;
  }

  // tgtd as tgtadm reaches it; every call wakes waitFor.
  TgtAdmin::Runner tgtadm() {
    return [this](const std::vector<std::string>& args) -> velto::Result<std::string> {
      if (tgtdDown_.load()) return velto::Fail("tgtadm: cannot reach tgtd");
      auto r = tgtd_.Runner()(args);
      std::lock_guard hold(eventsMu_);
      eventsCv_.notify_all();
      return r;
    };
  }
  // Waits until `done` holds of tgtd (read under its lock) after a call.
  bool waitFor(const std::function<bool(const FakeTgtd&)>& done) {
    std::unique_lock lock(eventsMu_);
    return eventsCv_.wait_for(lock, std::chrono::seconds(60), [&] {
      std::lock_guard hold(tgtd_.mu);
      return done(tgtd_);
    });
  }

  ImageChecker checker() {
    return [this](const std::string& name) -> velto::Result<ImageVersion> {
      switch (checker_.load()) {
        case Checker::kCannotAnswer:
          return velto::Fail(
              velto::Error::WithCode("the image store cannot be read: EIO", kRefusedInternal));
        case Checker::kRefuses:
          return velto::Fail(
              velto::Error::WithCode("image '" + name + "' is gone", kImageUnusable));
        case Checker::kServes:
          break;
      }
      return image_;
    };
  }

  // A client with a new layer over the image, served and saved.
  std::shared_ptr<Client> serveNew(Run& run, const std::string& mac) {
    auto c = run.clients.Get(mac);
    ClientHold hold(*c);
    std::optional<TgtTarget> none;
    auto replaced = run.serving->ReplaceLayer(*c, image_, 1000, none);
    EXPECT_TRUE(replaced) << replaced.error().message();
    auto target = run.serving->Serve(*c, image_);
    EXPECT_TRUE(target) << target.error().message();
    EXPECT_FALSE(run.clients.Save(*c));
    return c;
  }

  // tgtd's target of that name (the test holds tgtd_.mu).
  static const FakeTgtd::Target* targetNamed(const FakeTgtd& tgtd, const std::string& name) {
    for (const auto& [tid, t] : tgtd.targets) {
      if (t.name == name) return &t;
    }
    return nullptr;
  }
  std::optional<int> tidOf(const std::string& name) {
    std::lock_guard hold(tgtd_.mu);
    for (const auto& [tid, t] : tgtd_.targets) {
      if (t.name == name) return tid;
    }
    return std::nullopt;
  }
  std::vector<std::string> changes() {
    std::lock_guard hold(tgtd_.mu);
    return std::exchange(tgtd_.changes, {});
  }
  // The client's FUSE file as its Served layer has it now.
  std::string mountPointOf(Run& run, const std::shared_ptr<Client>& c) {
    ClientHold hold(*c);
    return run.serving->served(*c).mountPoint;
  }

  LogCapture log_;
  TempDir root_;
  TempDir imagesDir_;
  ImageVersion image_;
  Fd layersFd_;
  Spawner spawner_;
  FakeTgtd tgtd_;
  std::atomic<Checker> checker_{Checker::kServes};
  std::atomic<bool> tgtdDown_{false};
  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::unique_ptr<Run> run_;
};

TEST_F(ReconcileConcurrency, AfterAStartTheClientsLoggedInAreServedFirst) {
  const std::vector<std::string> macs = {"52:54:00:00:00:01", "52:54:00:00:00:02",
                                         "52:54:00:00:00:03", "52:54:00:00:00:04",
                                         "52:54:00:00:00:05"};
  Run& first = newRun();
  for (const auto& mac : macs)
    serveNew(first, mac);
  first.upkeep->Stop();  // the LUNs go, the targets and their sessions stay
  {
    // The third and the fifth client are logged in (waiting for their LUN),
    // and so is a target that is not ours.
    std::lock_guard hold(tgtd_.mu);
    for (auto& [tid, t] : tgtd_.targets) {
      EXPECT_FALSE(t.lun) << t.name;
      if (t.name == TargetOf(macs[2])) t.sessions = {{7, {0}}};
      if (t.name == TargetOf(macs[4])) t.sessions = {{9, {0, 1}}};
    }
    tgtd_.targets[900] =
        FakeTgtd::Target{"iqn.2025-01.org.example:disk", "/srv/disk.img", {}, {{3, {0}}}};
  }

  // One worker: the order the LUNs come back in is the order served.
  Run& run = newRun(1);
  changes();
  ASSERT_TRUE(run.upkeep->Start());
  ASSERT_TRUE(waitFor([&](const FakeTgtd& tgtd) {
    return std::all_of(macs.begin(), macs.end(), [&](const std::string& mac) {
      const FakeTgtd::Target* t = targetNamed(tgtd, TargetOf(mac));
      return t != nullptr && t->lun;
    });
  }));
  run.upkeep->Halt();
  std::map<int, std::string> macOfTid;
  for (const auto& mac : macs)
    macOfTid[tidOf(TargetOf(mac)).value_or(-1)] = mac;
  std::vector<std::string> order;
  constexpr std::string_view kLUNNew = "--mode logicalunit --op new --tid ";
  for (const auto& line : changes()) {
    if (!line.starts_with(kLUNNew)) continue;
    order.push_back(macOfTid[std::atoi(line.c_str() + kLUNNew.size())]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{macs[2], macs[4], macs[0], macs[1], macs[3]}));

  // Their layers were opened by a daemon that started with them, each LUN
  // over its client's new FUSE file; the target that is not ours is left.
  EXPECT_EQ(run.fakes[1]->starts, 1);
  EXPECT_EQ(run.fakes[1]->startExports.size(), macs.size());
  EXPECT_TRUE(run.fakes[1]->Sent("blockdev-add").empty());
  for (const auto& mac : macs) {
    std::string mountPoint = mountPointOf(run, run.clients.Get(mac));
    std::lock_guard hold(tgtd_.mu);
    const FakeTgtd::Target* t = targetNamed(tgtd_, TargetOf(mac));
    ASSERT_NE(t, nullptr) << mac;
    EXPECT_EQ(t->lun, mountPoint) << mac;
    EXPECT_TRUE(mountPoint.starts_with(root_ / "exports/")) << mountPoint;
  }
  {
    std::lock_guard hold(tgtd_.mu);
    EXPECT_EQ(tgtd_.targets.at(900).lun, "/srv/disk.img");
  }

  // Without a picture of tgtd the order is kept as it came.
  tgtdDown_.store(true);
  std::vector<std::string> kept;
  for (const auto& c : run.upkeep->OnlineFirst(run.clients.KnownClients()))
    kept.push_back(c->mac);
  EXPECT_EQ(kept, macs);
}

TEST_F(ReconcileConcurrency, AStartRemovesTheTargetsNoClientWants) {
  const std::string served = "52:54:00:00:00:01", unserved = "52:54:00:00:00:02";
  Run& first = newRun();
  std::string oldLUN = mountPointOf(first, serveNew(first, served));
  {
    auto c = serveNew(first, unserved);
    ClientHold hold(*c);
    ASSERT_TRUE(first.serving->Unserve(*c));
    ASSERT_FALSE(first.clients.Save(*c));
  }
  std::vector<std::string> unwanted = {
      TargetOf(unserved),             // its client is no longer served
      TargetOf(served, "linux"),      // its client is served another image
      TargetOf("52:54:00:00:00:03"),  // no such client
  };
  {
    std::lock_guard hold(tgtd_.mu);
    int tid = 100;
    for (const auto& name : unwanted)
      tgtd_.targets[tid++] = FakeTgtd::Target{name, std::nullopt, {}, {{tid, {0}}}};
    tgtd_.targets[900] = FakeTgtd::Target{"iqn.2025-01.org.example:disk", "/srv/disk.img", {}, {}};
  }

  Run& run = newRun();
  ASSERT_TRUE(run.upkeep->Start());
  for (const auto& name : unwanted) {
    EXPECT_FALSE(tidOf(name)) << name;
    EXPECT_TRUE(log_.has("removing target " + name + ", which no client wants\n")) << name;
  }
  EXPECT_TRUE(tidOf("iqn.2025-01.org.example:disk"));
  // The wanted one keeps its target and gets a LUN over its new FUSE file
  // (the service ended without a stop: tgtd still had the old one).
  ASSERT_TRUE(waitFor([&](const FakeTgtd& tgtd) {
    const FakeTgtd::Target* t = targetNamed(tgtd, TargetOf(served));
    return t != nullptr && t->lun && *t->lun != oldLUN;
  }));
  run.upkeep->Halt();
  std::string mountPoint = mountPointOf(run, run.clients.Get(served));
  std::lock_guard hold(tgtd_.mu);
  EXPECT_EQ(tgtd_.targets.size(), 2u);
  EXPECT_EQ(targetNamed(tgtd_, TargetOf(served))->lun, mountPoint);
}

// After a start, a checker that cannot answer says nothing about the image:
// the client stays served, its target and LUN as they were, and is tried
// again later. Only an image the store refuses gives the layer up (the
// next boot sets it aside).
TEST_F(ReconcileConcurrency, OnlyAnImageTheStoreRefusesUnservesAClient) {
  const std::string mac = "52:54:00:00:00:01";
  struct Case {
    const char* what;
    Checker checker;
    bool served;         // the record says so, tgtd has its target
    bool newLUN;         // its LUN is over a new FUSE file
    const char* logged;  // "cannot serve <mac> again: <this>"
  };
  const Case cases[] = {
      {"the image is as it was", Checker::kServes, true, true, nullptr},
      {"the checker cannot answer", Checker::kCannotAnswer, true, false,
       "the image store cannot be read: EIO"},
      {"the store refuses the image", Checker::kRefuses, false, false, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The service ended without a stop: tgtd still serves the old FUSE file.
    {
      std::lock_guard hold(tgtd_.mu);
      tgtd_.targets.clear();
    }
    checker_.store(Checker::kServes);
    Run& first = newRun();
    std::string oldLUN = mountPointOf(first, serveNew(first, mac));

    checker_.store(k.checker);
    Run& run = newRun();
    ASSERT_TRUE(run.clients.SyncTargets());
    run.upkeep->ServeAll();

    auto c = run.clients.Get(mac);
    EXPECT_EQ(LoadState(layersFd_.get(), c->dir, mac).record.served, k.served);
    EXPECT_EQ(run.fakes[0]->starts + run.fakes[1]->starts, k.newLUN ? 1 : 0);
    std::string mountPoint = mountPointOf(run, c);
    {
      std::lock_guard hold(tgtd_.mu);
      const FakeTgtd::Target* t = targetNamed(tgtd_, TargetOf(mac));
      ASSERT_EQ(t != nullptr, k.served);
      if (t != nullptr) {
        EXPECT_EQ(t->acls,
                  std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-00-00-01"});
        EXPECT_EQ(t->lun, k.newLUN ? mountPoint : oldLUN);
      }
    }
    if (k.logged != nullptr) {
      EXPECT_TRUE(log_.has("cannot serve " + mac + " again: " + k.logged + "\n")) << log_.text();
    }
    // The layer file is never set aside for it.
    struct stat st {};
    EXPECT_EQ(::stat((root_ / "layers/52-54-00-00-00-01/layer.qcow2").c_str(), &st), 0);
  }
}

TEST_F(ReconcileConcurrency, ADaemonThatEndedStartsAgainWithTheLayersItHeldOpen) {
  const std::vector<std::string> macs = {"52:54:00:00:00:01", "52:54:00:00:00:02"};
  Run& run = newRun();
  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::string> oldLUNs;
  for (const auto& mac : macs) {
    clients.push_back(serveNew(run, mac));
    oldLUNs.push_back(mountPointOf(run, clients.back()));
  }
  FakeDaemon& d = *run.fakes[0];
  ASSERT_EQ(run.pool->Clients(d), 2);
  size_t adds = d.Sent("blockdev-add").size();

  d.Die();
  ASSERT_TRUE(run.upkeep->RestartDaemon(d));
  EXPECT_TRUE(log_.has("qemu-storage-daemon 0 ended (status -9): starting it again"));
  // Started once more, with both layers open and exported.
  EXPECT_EQ(d.starts, 2);
  ASSERT_EQ(d.startExports.size(), macs.size());
  EXPECT_EQ(d.Sent("blockdev-add").size(), adds);
  std::vector<std::string> exported;
  for (const auto& e : d.startExports)
    exported.emplace_back(e.at("mountpoint").as_string());

  // Their clients get their LUN back, over the new FUSE files.
  ASSERT_TRUE(waitFor([&](const FakeTgtd& tgtd) {
    return std::all_of(macs.begin(), macs.end(), [&](const std::string& mac) {
      const FakeTgtd::Target* t = targetNamed(tgtd, TargetOf(mac));
      return t != nullptr && t->lun &&
             std::find(exported.begin(), exported.end(), *t->lun) != exported.end();
    });
  }));
  run.upkeep->Halt();
  for (size_t i = 0; i < macs.size(); ++i) {
    std::string mountPoint = mountPointOf(run, clients[i]);
    EXPECT_NE(mountPoint, oldLUNs[i]);
    std::lock_guard hold(tgtd_.mu);
    EXPECT_EQ(targetNamed(tgtd_, TargetOf(macs[i]))->lun, mountPoint) << macs[i];
  }
  EXPECT_EQ(run.pool->Clients(d), 2);
}

TEST_F(ReconcileConcurrency, TheReconcileMakesATargetTgtdLostAgainAndSaysALastingFailureOnce) {
  const std::string mac = "52:54:00:00:00:01";
  Run& run = newRun();
  auto c = serveNew(run, mac);
  std::string mountPoint = mountPointOf(run, c);
  auto count = [&](const std::string& line) {
    std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++n;
    return n;
  };
  const std::string remade = "serving " + mac + " again: its target was gone or changed\n";
  // (The tool's own words are in the line before, at every pass.)
  const std::string failed = "cannot serve " + mac +
                             " again: the disk could not be served (see the layer service's log)\n";

  // tgtd was restarted and lost every target; making it again fails twice.
  {
    std::lock_guard hold(tgtd_.mu);
    tgtd_.targets.clear();
  }
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard hold(tgtd_.mu);
      tgtd_.refuse.insert("target new");
    }
    run.upkeep->Reconcile();
    EXPECT_FALSE(tidOf(TargetOf(mac)));
  }
  EXPECT_EQ(count(failed), 1u) << log_.text();
  EXPECT_EQ(count(remade), 1u) << log_.text();

  // The next pass makes it over the same FUSE file; the one after that has
  // tgtd ping its initiator, once.
  changes();
  run.upkeep->Reconcile();
  run.upkeep->Reconcile();
  run.upkeep->Reconcile();
  {
    std::lock_guard hold(tgtd_.mu);
    const FakeTgtd::Target* t = targetNamed(tgtd_, TargetOf(mac));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->lun, mountPoint);
    EXPECT_EQ(t->acls, std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-00-00-01"});
  }
  auto made = changes();
  EXPECT_EQ(
      std::count_if(made.begin(), made.end(),
                    [](const std::string& l) { return l.starts_with("--mode target --op new"); }),
      1);
  EXPECT_EQ(std::count_if(made.begin(), made.end(),
                          [](const std::string& l) {
                            return l.find("--name nop_interval --value 10") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(count(remade), 1u) << log_.text();

  // Once it was served again, a new failure is said again.
  {
    std::lock_guard hold(tgtd_.mu);
    tgtd_.targets.clear();
    tgtd_.refuse.insert("target new");
  }
  run.upkeep->Reconcile();
  EXPECT_EQ(count(failed), 2u) << log_.text();
}

}  // namespace
}  // namespace layers
