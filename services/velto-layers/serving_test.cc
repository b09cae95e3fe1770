// A client's disk served and taken away, against stand-in storage daemons
// (the pool's own bookkeeping, the real base nodes) and a stand-in tgtd:
// names, drift repair, the reset swap and the long way, set-aside layers,
// failures that leave nothing behind, and clients served side by side.
#include "services/velto-layers/serving.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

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

constexpr const char* kMac = "52:54:00:c0:ff:0a";

std::string Str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class ServingTest : public ::testing::Test {
 protected:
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
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", tgt_);

    auto epochs = std::make_shared<Epochs>();
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (int i = 0; i < 2; ++i) {
      auto d = std::make_unique<FakeDaemon>(i, epochs, root_ / "exports");
      d->reply = [this](std::string_view command,
                        const json::object& args) -> velto::Result<json::value> {
        if (refuse_ == command) return velto::Fail(fmt::format("{} refused", command));
        if (command == "query-block-exports") return json::array();
        if (command == "block-export-add") return testing::ShowExport(args, exportSize_);
        return json::object();
      };
      fakes_.push_back(d.get());
      daemons.push_back(std::move(d));
    }
    pool_ = std::make_unique<StoragePool>(std::move(daemons), 2);
    makeServing("direct");
  }

  void makeServing(const std::string& bsoflags,
                   registry::LayerPolicy policy = registry::LayerPolicy::kKeep) {
    ServingOptions options;
    options.layersPath = root_ / "layers";
    options.bsoflags = bsoflags;
    options.defaultPolicy = policy;
    serving_ = std::make_unique<Serving>(
        options, *clients_, *pool_, bases_, tgt_,
        [this](const std::string& name) -> velto::Result<ImageVersion> {
          if (checkerDown_) return velto::Fail(velto::Error::WithCode("down", kRefusedInternal));
          if (name != image_.name) return velto::Fail(velto::Error::WithCode("no", kImageUnusable));
          return image_;
        },
        testing::QemuImgTemplates(spawner_, root_ / "templates"));
  }

  std::string layerDir() const { return root_ / "layers/52-54-00-c0-ff-0a"; }

  // A client with a new layer over the image, served.
  std::shared_ptr<Client> served() {
    auto c = clients_->Get(kMac);
    ClientHold hold(*c);
    std::optional<TgtTarget> none;
    auto replaced = serving_->ReplaceLayer(*c, image_, 1000, none);
    EXPECT_TRUE(replaced) << replaced.error().message();
    auto target = serving_->Serve(*c, image_);
    EXPECT_TRUE(target) << target.error().message();
    return c;
  }

  FakeTgtd::Target tgtdTarget() {
    std::lock_guard<std::mutex> hold(tgtd_.mu);
    EXPECT_EQ(tgtd_.targets.size(), 1u);
    return tgtd_.targets.empty() ? FakeTgtd::Target{} : tgtd_.targets.begin()->second;
  }
  std::vector<std::string> changes() {
    std::lock_guard<std::mutex> hold(tgtd_.mu);
    return std::exchange(tgtd_.changes, {});
  }

  TempDir root_;
  TempDir imagesDir_;
  ImageVersion image_;
  Fd layersFd_;
  Spawner spawner_;
  FakeTgtd tgtd_;
  TgtAdmin tgt_{tgtd_.Runner(), ""};
  std::unique_ptr<Clients> clients_;
  std::vector<FakeDaemon*> fakes_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
  std::unique_ptr<Serving> serving_;
  std::string refuse_;  // a daemon command refused; set before threads start
  int64_t exportSize_ = 1 << 20;
  bool checkerDown_ = false;
};

// Suites whose name ends in "Concurrency" run threads against each other.
class ServingConcurrency : public ServingTest {};

TEST_F(ServingTest, ServesTheLayerToTheClientsInitiatorOnlyAndTakesItAllAway) {
  auto c = served();
  ClientHold hold(*c);
  Served& s = serving_->served(*c);
  FakeTgtd::Target t = tgtdTarget();
  EXPECT_EQ(t.name, "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  EXPECT_EQ(t.acls, std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-c0-ff-0a"});
  EXPECT_EQ(t.lun, s.mountPoint);
  EXPECT_TRUE(s.mountPoint.starts_with(root_ / "exports/52-54-00-c0-ff-0a.export"));
  EXPECT_TRUE(c->state.record.served);
  EXPECT_EQ(c->state.target.lun, s.mountPoint);
  EXPECT_TRUE(serving_->lunChecked());
  // The layer stands on a base of the image, opened through this process.
  auto adds = fakes_[0]->Sent("blockdev-add");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0].at("driver"), "raw");
  EXPECT_EQ(adds[1].at("driver"), "qcow2");
  EXPECT_EQ(adds[1].at("backing"), adds[0].at("node-name"));
  EXPECT_EQ(Str(adds[1].at("file").at("filename")), serving_->LayerPath(*c));
  EXPECT_EQ(pool_->Clients(*fakes_[0]), 1);

  // Served again as it stands: nothing changes in tgtd.
  changes();
  auto again = serving_->Serve(*c, image_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(changes(), std::vector<std::string>{});

  std::string mountPoint = s.mountPoint, node = s.node;
  ASSERT_TRUE(serving_->Unserve(*c));
  EXPECT_TRUE(tgtd_.targets.empty());
  EXPECT_FALSE(Exists(mountPoint));
  EXPECT_FALSE(c->state.record.served);
  EXPECT_EQ(c->state.target, MadeTarget{});
  EXPECT_EQ(fakes_[0]->Sent("block-export-del").size(), 1u);
  auto dels = fakes_[0]->Sent("blockdev-del");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(Str(dels[0].at("node-name")), node);
  EXPECT_EQ(pool_->Clients(*fakes_[0]), 0);
  EXPECT_EQ(s.daemon, nullptr);
  EXPECT_TRUE(s.node.empty() && s.exportId.empty() && s.mountPoint.empty());
}

TEST_F(ServingTest, ATargetThatDriftedIsRepaired) {
  auto c = served();
  ClientHold hold(*c);
  std::string mountPoint = serving_->served(*c).mountPoint;
  // Someone bound another initiator and put another file at LUN 1.
  {
    std::lock_guard<std::mutex> l(tgtd_.mu);
    auto& t = tgtd_.targets.begin()->second;
    t.acls.insert(t.acls.begin(), "iqn.2025-01.io.velto:client.52-54-00-00-00-99");
    t.lun = "/srv/other.img";
  }
  ASSERT_TRUE(clients_->SyncTargets());
  ASSERT_TRUE(serving_->Serve(*c, image_));
  FakeTgtd::Target t = tgtdTarget();
  EXPECT_EQ(t.acls, std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-c0-ff-0a"});
  EXPECT_EQ(t.lun, mountPoint);

  // A target under another image's name makes way for the right one.
  std::optional<TgtTarget> as = TgtTarget{};
  as->tid = *c->state.target.tid;
  as->name = "iqn.2025-01.io.velto:linux.client.52-54-00-c0-ff-0a";
  {
    std::lock_guard<std::mutex> l(tgtd_.mu);
    tgtd_.targets.begin()->second.name = as->name;
  }
  c->state.target.name = as->name;
  ASSERT_TRUE(serving_->Serve(*c, image_, as));
  t = tgtdTarget();
  EXPECT_EQ(t.name, "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  EXPECT_EQ(t.lun, mountPoint);
}

TEST_F(ServingTest, AResetSwapsAnEmptyLayerUnderTheLiveExport) {
  makeServing("direct", registry::LayerPolicy::kReset);
  auto c = served();
  ClientHold hold(*c);
  Served& s = serving_->served(*c);
  ASSERT_FALSE(s.front.empty());
  EXPECT_TRUE(s.noFlush);
  EXPECT_TRUE(serving_->CanSwap(*c));
  std::string oldNode = s.node, mountPoint = s.mountPoint;
  EXPECT_FALSE(serving_->Written(*c));
  ASSERT_EQ(::truncate(serving_->LayerPath(*c).c_str(), 1 << 20), 0);  // it was written to
  EXPECT_TRUE(serving_->Written(*c));

  changes();
  auto t = clients_->FindTarget(*c);
  ASSERT_TRUE(t);
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 2000, *t));
  // No LUN or export changed; the front now stands on a new node.
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_EQ(s.mountPoint, mountPoint);
  auto reopen = fakes_[0]->Sent("blockdev-reopen");
  ASSERT_EQ(reopen.size(), 1u);
  const auto& front = reopen[0].at("options").as_array().at(0).as_object();
  EXPECT_EQ(Str(front.at("node-name")), s.front);
  EXPECT_EQ(Str(front.at("file")), s.node);
  EXPECT_NE(s.node, oldNode);
  auto dels = fakes_[0]->Sent("blockdev-del");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(Str(dels[0].at("node-name")), oldNode);
  EXPECT_FALSE(serving_->Written(*c));
  ASSERT_TRUE(c->state.record.layer);
  EXPECT_EQ(c->state.record.layer->createdAt, 1000);
  EXPECT_EQ(c->state.record.layer->resetAt, 2000);
}

TEST_F(ServingTest, AResetGoesTheLongWayWhenItCannotSwap) {
  struct Case {
    const char* why;
    std::string bsoflags;
    std::string refuse;
    const char* logged;
  };
  for (const Case& k :
       {Case{"tgtd may cache the old blocks", "", "", nullptr},
        Case{"the daemon refuses the swap", "direct", "blockdev-reopen",
             "reset of 52:54:00:c0:ff:0a in place failed (blockdev-reopen refused): its export is "
             "made again"}}) {
    SCOPED_TRACE(k.why);
    LogCapture log;
    makeServing(k.bsoflags, registry::LayerPolicy::kReset);
    auto c = served();
    ClientHold hold(*c);
    refuse_ = k.refuse;
    std::string mountPoint = serving_->served(*c).mountPoint;
    EXPECT_EQ(serving_->CanSwap(*c), k.refuse == "blockdev-reopen");
    auto t = clients_->FindTarget(*c);
    ASSERT_TRUE(t);
    ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 2000, *t));
    refuse_.clear();
    // The LUN and the export went; serving again makes them anew.
    EXPECT_EQ(tgtdTarget().lun, std::nullopt);
    EXPECT_FALSE(Exists(mountPoint));
    if (k.logged != nullptr) {
      EXPECT_TRUE(log.has(k.logged)) << log.text();
    }
    ASSERT_TRUE(serving_->Serve(*c, image_));
    EXPECT_EQ(tgtdTarget().lun, serving_->served(*c).mountPoint);
    ASSERT_TRUE(serving_->Unserve(*c));
  }
}

// tgt's thread pool serves every LUN, with the open flags it is given,
// whatever the policy; only a LUN that reads the FUSE file with O_DIRECT
// lets a reset swap the layer under it (tgtd's page cache would keep the
// old layer's blocks).
TEST_F(ServingTest, EveryLUNOpensTheExportWithTheGivenFlags) {
  using registry::LayerPolicy;
  struct Case {
    LayerPolicy policy;
    std::string bsoflags;
    bool direct;
  };
  const Case cases[] = {
      {LayerPolicy::kReset, "direct", true},      {LayerPolicy::kKeep, "direct", true},
      {LayerPolicy::kReset, "sync:direct", true}, {LayerPolicy::kReset, "", false},
      {LayerPolicy::kKeep, "sync", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bsoflags + (k.policy == LayerPolicy::kReset ? " reset" : " keep"));
    makeServing(k.bsoflags, k.policy);
    changes();
    auto c = served();
    ClientHold hold(*c);
    const Served& s = serving_->served(*c);
    std::vector<std::string> luns;
    for (const auto& line : changes()) {
      if (line.starts_with("--mode logicalunit --op new")) luns.push_back(line);
    }
    EXPECT_EQ(luns, std::vector<std::string>{fmt::format(
                        "--mode logicalunit --op new --tid {} --lun 1 --backing-store {}{}",
                        *c->state.target.tid, s.mountPoint,
                        k.bsoflags.empty() ? "" : " --bsoflags " + k.bsoflags)});
    EXPECT_EQ(s.lunDirect, k.direct);
    EXPECT_EQ(serving_->CanSwap(*c), k.direct && k.policy == LayerPolicy::kReset);
    ASSERT_TRUE(serving_->Unserve(*c));
  }
}

TEST_F(ServingTest, TakingTheLUNEndsItsSessionsAndServingPutsItBack) {
  auto c = served();
  ClientHold hold(*c);
  {
    std::lock_guard<std::mutex> l(tgtd_.mu);
    tgtd_.targets.begin()->second.sessions = {{7, {0}}};  // the client is logged in
  }
  auto t = clients_->FindTarget(*c);
  ASSERT_TRUE(t && *t);
  ASSERT_EQ((*t)->sessions.size(), 1u);
  ASSERT_TRUE(serving_->TakeLUN(*c, *t));
  // Gone from tgtd, from the target as the caller holds it, and from the record.
  FakeTgtd::Target now = tgtdTarget();
  EXPECT_EQ(now.lun, std::nullopt);
  EXPECT_TRUE(now.sessions.empty());
  EXPECT_FALSE((*t)->luns.contains(1));
  EXPECT_TRUE((*t)->sessions.empty());
  EXPECT_EQ(c->state.target.lun, std::nullopt);
  // Served again over the same export, the LUN comes back.
  const std::string mountPoint = serving_->served(*c).mountPoint;
  ASSERT_TRUE(serving_->Serve(*c, image_, *t));
  EXPECT_EQ(tgtdTarget().lun, mountPoint);
  EXPECT_EQ(c->state.target.lun, mountPoint);
}

TEST_F(ServingTest, AReplacedLayerIsSetAsideAndListed) {
  auto c = served();
  ClientHold hold(*c);
  ASSERT_EQ(::truncate(serving_->LayerPath(*c).c_str(), 123456), 0);
  auto t = clients_->FindTarget(*c);
  ASSERT_TRUE(t);
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 3000, *t, "image changed"));
  const auto& record = c->state.record;
  ASSERT_EQ(record.setAside.size(), 1u);
  std::string file(record.setAside[0].at("file").as_string());
  EXPECT_EQ(file, AsideName(AsideStamp(3000), 0, "win10"));
  EXPECT_EQ(record.setAside[0].at("reason"), "image changed");
  struct stat st {};
  ASSERT_EQ(::stat((layerDir() + "/" + file).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 123456);  // the old layer, whole
  ASSERT_TRUE(record.layer);
  EXPECT_EQ(record.layer->createdAt, 3000);
  EXPECT_EQ(record.layer->resetAt, std::nullopt);
  EXPECT_EQ(record.layer->identity, IdentityOf(image_));
  EXPECT_FALSE(serving_->Written(*c));
  EXPECT_FALSE(Exists(layerDir() + "/layer.qcow2.new"));
}

TEST_F(ServingTest, AFailedExportLeavesNothingBehind) {
  makeServing("direct", registry::LayerPolicy::kReset);
  refuse_ = "block-export-add";
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  auto target = serving_->Serve(*c, image_);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), "block-export-add refused");
  EXPECT_EQ(RefusalOf(target.error()), std::nullopt);  // a tool's failure
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "exports"));
  auto dels = fakes_[0]->Sent("blockdev-del");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_TRUE(std::string(dels[0].at("node-name").as_string()).starts_with("front"));
  EXPECT_TRUE(tgtd_.targets.empty());
  // The daemon's size of the export must be the layer's.
  refuse_.clear();
  exportSize_ = 4096;
  target = serving_->Serve(*c, image_);
  ASSERT_FALSE(target);
  EXPECT_TRUE(target.error().message().ends_with("does not show the layer"))
      << target.error().message();
}

TEST_F(ServingTest, ATargetTgtdRefusesToFillIsDeletedAgain) {
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  tgtd_.refuse.insert("logicalunit new");
  ASSERT_FALSE(serving_->Serve(*c, image_));
  EXPECT_TRUE(tgtd_.targets.empty());
  EXPECT_EQ(c->state.target, MadeTarget{});
  EXPECT_FALSE(c->state.record.served);
}

TEST_F(ServingTest, ATgtdThatSeesAnEmptyFileServesNothing) {
  // From another mount namespace tgtd sees the empty file under the FUSE mount.
  tgtd_.lunSize = "0 MB";
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  auto target = serving_->Serve(*c, image_);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().message(), "tgtd sees " + serving_->served(*c).mountPoint +
                                          " empty: it runs in another mount namespace");
  EXPECT_TRUE(tgtd_.targets.empty());
  EXPECT_FALSE(serving_->lunChecked());
  // Checked once per run: a tgtd that sees the file passes, and is not asked again.
  tgtd_.lunSize = "1 MB";
  ASSERT_TRUE(serving_->Serve(*c, image_));
  EXPECT_TRUE(serving_->lunChecked());
}

TEST_F(ServingTest, AnUnusableLayerIsNeverOpened) {
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  testing::WriteFile(serving_->LayerPath(*c), "not a layer");
  auto target = serving_->Serve(*c, image_);
  ASSERT_FALSE(target);
  auto refusal = RefusalOf(target.error());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->kind, "internal");
  EXPECT_EQ(refusal->message,
            "the layer of 52:54:00:c0:ff:0a cannot be opened: " + *serving_->Unusable(*c));
  EXPECT_EQ(fakes_[0]->Sent("blockdev-add").size(), 0u);
}

TEST_F(ServingTest, ALayerWhoseDaemonStartedAgainIsOpenedAndExportedAnew) {
  auto c = served();
  ClientHold hold(*c);
  Served& s = serving_->served(*c);
  std::string oldMount = s.mountPoint;
  // The daemon ended and was started again (by the operations, before they
  // serve): the node and export it held are gone with it.
  fakes_[0]->Die();
  auto again = pool_->StartOrRestart(*fakes_[0]);
  ASSERT_TRUE(again && *again);
  ASSERT_TRUE(serving_->Serve(*c, image_));
  EXPECT_EQ(fakes_[0]->starts, 2);
  EXPECT_EQ(s.daemon, fakes_[0]);
  EXPECT_EQ(s.nodeEpoch, fakes_[0]->epoch());
  EXPECT_EQ(s.exportEpoch, fakes_[0]->epoch());
  EXPECT_NE(s.mountPoint, oldMount);
  EXPECT_EQ(tgtdTarget().lun, s.mountPoint);
}

TEST_F(ServingTest, TheImageOfALayer) {
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  EXPECT_EQ(*serving_->ImageOf(*c), std::nullopt);  // no layer
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  EXPECT_EQ(*serving_->ImageOf(*c), image_);
  checkerDown_ = true;
  EXPECT_FALSE(serving_->ImageOf(*c));  // says nothing about the image
  checkerDown_ = false;
  c->state.record.layer->identity.back() = 1;  // another version
  EXPECT_EQ(*serving_->ImageOf(*c), std::nullopt);
  c->state.record.layer->image = "gone";
  EXPECT_EQ(*serving_->ImageOf(*c), std::nullopt);
}

TEST_F(ServingConcurrency, ClientsServedSideBySideEachGetTheirOwnDisk) {
  constexpr int kClients = 6;
  std::vector<std::string> macs;
  for (int i = 0; i < kClients; ++i)
    macs.push_back(fmt::format("52:54:00:00:00:{:02x}", i));
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kClients);
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      auto c = clients_->Get(macs[i]);
      ClientHold hold(*c);
      std::optional<TgtTarget> none;
      if (auto r = serving_->ReplaceLayer(*c, image_, 1000, none); !r) {
        errors[i] = r.error().message();
      } else if (auto t = serving_->Serve(*c, image_); !t) {
        errors[i] = t.error().message();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(errors[i], "") << macs[i];
  // Two daemons of two layers each are full; the rest went where they could.
  EXPECT_EQ(pool_->Clients(*fakes_[0]) + pool_->Clients(*fakes_[1]), kClients);
  std::set<std::string> luns;
  for (const auto& [tid, t] : tgtd_.targets) {
    ASSERT_TRUE(t.lun);
    luns.insert(*t.lun);
    std::string hyphens = t.name.substr(t.name.rfind('.') + 1);
    EXPECT_EQ(t.acls, std::vector<std::string>{"iqn.2025-01.io.velto:client." + hyphens});
    EXPECT_NE(t.lun->find(hyphens), std::string::npos);
  }
  EXPECT_EQ(tgtd_.targets.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(luns.size(), static_cast<size_t>(kClients));
}

}  // namespace
}  // namespace layers
