// prepare, reset and forget against stand-in storage daemons and a stand-in
// tgtd, with real layer files, templates (qemu-img) and saved records: what
// a second prepare does to a layer, the refusals and what they leave, a
// daemon started again, the "online" refusal, forget, and requests racing.
#include "services/velto-layers/operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/image_check.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/templates.h"

namespace layers {
namespace {

namespace json = boost::json;
using testing::FakeDaemon;
using testing::FakeTgtd;
using testing::LogCapture;
using testing::TempDir;
using testing::TestImage;
using veltolayers::Answer;
using veltolayers::ErrorAnswer;

constexpr const char* kMac = "52:54:00:c0:ff:0a";

ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Show(const Answer& a) {
  return veltolayers::EncodeAnswer(a);
}

class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "client directories must be root's";
    if (!FindProgram("qemu-img")) GTEST_SKIP() << "no qemu-img";
    for (const char* d : {"layers", "exports"}) {
      ASSERT_EQ(::mkdir((root_ / d).c_str(), 0700), 0);
    }
    images_["win10"] = TestImage(imagesDir_, "win10", 1 << 20).version;
    images_["linux"] = TestImage(imagesDir_, "linux", 1 << 20).version;
    auto fd = OpenDir(root_ / "layers");
    ASSERT_TRUE(fd) << fd.error().message();
    layersFd_ = std::move(*fd);
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", tgt_);
    templates_ =
        std::make_unique<Templates>(spawner_, layersFd_.get(), TemplateOptions{root_ / "layers"});

    auto epochs = std::make_shared<Epochs>();
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (int i = 0; i < 2; ++i) {
      auto d = std::make_unique<FakeDaemon>(i, epochs, root_ / "exports");
      d->exportSize = 1 << 20;  // the FUSE file shows the layer's size
      fakes_.push_back(d.get());
      daemons.push_back(std::move(d));
    }
    pool_ = std::make_unique<StoragePool>(std::move(daemons), 32);
    makeOperations(registry::LayerPolicy::kKeep);
  }

  void makeOperations(registry::LayerPolicy policy) {
    ImageChecker check = [this](const std::string& name) -> velto::Result<ImageVersion> {
      if (checkerDown_) return velto::Fail(velto::Error::WithCode("down", kRefusedInternal));
      auto found = images_.find(name);
      if (found == images_.end()) {
        return velto::Fail(velto::Error::WithCode(
            fmt::format("image '{}' cannot be served: the image file does not exist", name),
            kImageUnusable));
      }
      return found->second;
    };
    TemplateMaker make = [this](const ImageVersion& image) -> velto::Result<LayerTemplate> {
      if (fullDisk_) {
        return velto::Fail(
            velto::Error::WithCode("the file system of the layers is full", kRefusedSpace));
      }
      return templates_->Template(image);
    };
    ServingOptions options;
    options.layersPath = root_ / "layers";
    options.defaultPolicy = policy;
    serving_ = std::make_unique<Serving>(options, *clients_, *pool_, bases_, tgt_, check, make);
    ops_ = std::make_unique<Operations>(*clients_, *serving_, check, policy,
                                        [this] { return now_.load(); });
  }

  std::string dirOf(const std::string& mac) const {
    std::string hyphens = mac;
    std::replace(hyphens.begin(), hyphens.end(), ':', '-');
    return root_ / ("layers/" + hyphens);
  }
  std::string layerOf(const std::string& mac) const { return dirOf(mac) + "/layer.qcow2"; }
  ClientRecord saved(const std::string& mac) {
    std::string dir = dirOf(mac).substr(dirOf(mac).rfind('/') + 1);
    return LoadState(layersFd_.get(), dir, mac).record;
  }
  std::string prepare(const std::string& mac, const std::string& image = "win10") {
    auto a = ops_->OpPrepare(mac, image);
    auto p = std::get_if<veltolayers::PrepareAnswer>(&a);
    EXPECT_TRUE(p) << Show(a);
    return p ? p->target : std::string();
  }
  // Sessions on the client's target, as tgtd would show them.
  void logIn(int sid) {
    std::lock_guard<std::mutex> hold(tgtd_.mu);
    ASSERT_EQ(tgtd_.targets.size(), 1u);
    tgtd_.targets.begin()->second.sessions[sid] = {1};
  }
  void logOut() {
    std::lock_guard<std::mutex> hold(tgtd_.mu);
    for (auto& [tid, t] : tgtd_.targets)
      t.sessions.clear();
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
  static void write(const std::string& layer) {
    std::ofstream(layer, std::ios::binary | std::ios::app) << std::string(4096, 'w');
  }

  TempDir root_;
  TempDir imagesDir_;
  std::map<std::string, ImageVersion> images_;  // changed only between requests
  Fd layersFd_;
  Spawner spawner_;
  FakeTgtd tgtd_;
  TgtAdmin tgt_{tgtd_.Runner(), ""};
  std::unique_ptr<Clients> clients_;
  std::unique_ptr<Templates> templates_;
  std::vector<FakeDaemon*> fakes_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Operations> ops_;
  std::atomic<std::time_t> now_{1000};
  bool checkerDown_ = false;
  bool fullDisk_ = false;
};

// Suites whose name ends in "Concurrency" run threads against each other.
class OperationsConcurrency : public OperationsTest {};

TEST_F(OperationsTest, PrepareServesANewLayerToTheClientAloneAndSavesIt) {
  LogCapture log;
  EXPECT_EQ(prepare(kMac), "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  auto t = tgtdTarget();
  EXPECT_EQ(t.name, "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  EXPECT_EQ(t.acls, std::vector<std::string>{"iqn.2025-01.io.velto:client.52-54-00-c0-ff-0a"});
  ASSERT_TRUE(t.lun);
  ClientRecord r = saved(kMac);
  ASSERT_TRUE(r.layer);
  EXPECT_EQ(r.layer->image, "win10");
  EXPECT_EQ(r.layer->identity, IdentityOf(images_["win10"]));
  EXPECT_EQ(r.layer->createdAt, 1000);
  EXPECT_EQ(r.layer->resetAt, std::nullopt);
  EXPECT_TRUE(r.served);
  struct stat st {};
  ASSERT_EQ(::lstat(layerOf(kMac).c_str(), &st), 0);
  EXPECT_EQ(r.layer->freshSize, st.st_size);
  EXPECT_TRUE(log.has("new layer for 52:54:00:c0:ff:0a over image win10")) << log.text();
}

TEST_F(OperationsTest, WhatASecondPrepareDoesToTheLayer) {
  struct Case {
    std::string what;
    registry::LayerPolicy policy;
    std::function<void(const std::string& mac)> before;
    std::string image;                    // of the second prepare
    std::optional<std::string> asideFor;  // the reason it was set aside for
    bool sameFile;                        // the layer file is the first one still
    bool reset;                           // emptied in place (reset_at set)
    int64_t createdAt;
    std::string logged;
  };
  auto written = [this](const std::string& mac) { write(layerOf(mac)); };
  auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"keep, written", registry::LayerPolicy::kKeep, written, "win10", {}, true, false, 1000, ""},
      {"reset, untouched",
       registry::LayerPolicy::kReset,
       nothing,
       "win10",
       {},
       true,
       false,
       1000,
       ""},
      {"reset, written",
       registry::LayerPolicy::kReset,
       written,
       "win10",
       {},
       false,
       true,
       1000,
       "reset the layer of {} over image win10"},
      {"another image", registry::LayerPolicy::kKeep, written, "linux",
       "image replaced by another image", false, false, 2000, ""},
      {"image changed", registry::LayerPolicy::kKeep,
       [this](const std::string&) {
         // Another version: the file's time moves on.
         std::string path = imagesDir_ / "win10.img";
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 6789}};
         ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         images_["win10"] = TestImage::Version("win10", path);
       },
       "win10", "image changed", false, false, 2000, ""},
      {"unusable", registry::LayerPolicy::kKeep,
       [this](const std::string& mac) { testing::WriteFile(layerOf(mac), "not a layer"); }, "win10",
       "the layer file is unusable: ", false, false, 2000, ""},
      {"missing",
       registry::LayerPolicy::kKeep,
       [this](const std::string& mac) { ::unlink(layerOf(mac).c_str()); },
       "win10",
       {},
       false,
       false,
       2000,
       "the layer file of {} is missing: a new one is made"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mac = fmt::format("52:54:00:00:01:{:02x}", n++);
    images_["win10"] = TestImage::Version("win10", imagesDir_ / "win10.img");
    makeOperations(c.policy);
    now_ = 1000;
    prepare(mac);
    c.before(mac);
    ino_t first = InodeOf(layerOf(mac));
    std::string firstText = testing::ReadFile(layerOf(mac));
    LogCapture log;
    now_ = 2000;
    std::string target = prepare(mac, c.image);
    EXPECT_EQ(target, serving_->TargetName(c.image, Client(mac)));
    ClientRecord r = saved(mac);
    ASSERT_TRUE(r.layer);
    EXPECT_EQ(r.layer->image, c.image);
    EXPECT_EQ(r.layer->identity, IdentityOf(images_[c.image]));
    if (c.sameFile) {
      EXPECT_EQ(InodeOf(layerOf(mac)), first);
      EXPECT_EQ(testing::ReadFile(layerOf(mac)), firstText);
    } else {
      struct stat st {};
      ASSERT_EQ(::lstat(layerOf(mac).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, r.layer->freshSize);  // an empty layer
    }
    EXPECT_EQ(r.layer->resetAt, c.reset ? std::optional<int64_t>(2000) : std::nullopt);
    EXPECT_EQ(r.layer->createdAt, c.createdAt);
    if (c.asideFor) {
      ASSERT_EQ(r.setAside.size(), 1u);
      std::string reason(r.setAside[0].at("reason").as_string());
      EXPECT_EQ(reason.rfind(*c.asideFor, 0), 0u) << reason;
      std::string file(r.setAside[0].at("file").as_string());
      EXPECT_EQ(InodeOf(dirOf(mac) + "/" + file), first);  // the old layer, kept
    } else {
      EXPECT_TRUE(r.setAside.empty());
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.has(fmt::format(fmt::runtime(c.logged), mac))) << log.text();
    }
    // The client's target serves the layer on disk now.
    EXPECT_TRUE(r.served);
  }
}

TEST_F(OperationsTest, APrepareOfAClientWhoseStateCannotBeReadKeepsItsLayerAside) {
  // A layer whose saved state is no JSON: set aside, never taken for new.
  ASSERT_EQ(::mkdir(dirOf(kMac).c_str(), 0700), 0);
  testing::WriteFile(dirOf(kMac) + "/client.json", "{not json");
  testing::WriteFile(layerOf(kMac), "the client's writes");
  ino_t old = InodeOf(layerOf(kMac));
  EXPECT_EQ(prepare(kMac), "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  ClientRecord r = saved(kMac);
  ASSERT_TRUE(r.layer);
  ASSERT_EQ(r.setAside.size(), 1u);
  EXPECT_EQ(r.setAside[0].at("reason").as_string(), "its state could not be read");
  std::string aside = dirOf(kMac) + "/" + std::string(r.setAside[0].at("file").as_string());
  EXPECT_EQ(InodeOf(aside), old);
  EXPECT_EQ(testing::ReadFile(aside), "the client's writes");
  EXPECT_NE(InodeOf(layerOf(kMac)), old);
}

TEST_F(OperationsTest, RefusedPreparesSayWhyAndSaveNothing) {
  struct Case {
    std::string what;
    std::string image;
    bool checkerDown, fullDisk;
    ErrorAnswer answer;
  } cases[] = {
      {"no such image",
       "gone",
       false,
       false,
       {"image", "image 'gone' cannot be served: the image file does not exist"}},
      {"checker down", "win10", true, false, {"internal", "down"}},
      {"full file system",
       "win10",
       false,
       true,
       {"space", "the file system of the layers is full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checkerDown_ = c.checkerDown;
    fullDisk_ = c.fullDisk;
    Answer a = ops_->OpPrepare(kMac, c.image);
    ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(a)) << Show(a);
    EXPECT_EQ(std::get<ErrorAnswer>(a), c.answer);
    EXPECT_NE(::access((dirOf(kMac) + "/client.json").c_str(), F_OK), 0);
    EXPECT_NE(::access(layerOf(kMac).c_str(), F_OK), 0);
    EXPECT_TRUE(changes().empty());
  }
  // A refusal of tgtd: logged, answered in general terms; the layer made is
  // saved, to be served at the next try.
  checkerDown_ = fullDisk_ = false;
  tgtd_.refuse.insert("target new");
  LogCapture log;
  Answer a = ops_->OpPrepare(kMac, "win10");
  ASSERT_TRUE(std::holds_alternative<ErrorAnswer>(a)) << Show(a);
  EXPECT_EQ(
      std::get<ErrorAnswer>(a),
      (ErrorAnswer{"internal", "the disk could not be served (see the layer service's log)"}));
  EXPECT_TRUE(log.has("refused by the test")) << log.text();
  EXPECT_TRUE(saved(kMac).layer);
  EXPECT_EQ(prepare(kMac), "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
}

TEST_F(OperationsTest, APrepareEndsSessionsLeftBehindAndStartsADeadDaemonAgain) {
  prepare(kMac);
  logIn(7);
  changes();
  fakes_[0]->Die();
  EXPECT_EQ(prepare(kMac), "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  EXPECT_TRUE(tgtdTarget().sessions.empty());
  bool ended = false;
  for (const auto& line : changes())
    ended |= line.find("--mode conn --op delete") != std::string::npos;
  EXPECT_TRUE(ended);
  EXPECT_EQ(fakes_[0]->starts, 2);
  ClientHold hold(*clients_->Get(kMac));
  Served& s = serving_->served(*clients_->Get(kMac));
  EXPECT_EQ(s.nodeEpoch, fakes_[0]->epoch());
  EXPECT_EQ(tgtdTarget().lun, s.mountPoint);
}

TEST_F(OperationsTest, ResetIsRefusedOnlineAndOtherwiseEmptiesTheLayer) {
  // A client without a layer: its disk, nothing made.
  Answer none = ops_->OpReset(kMac);
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(none)) << Show(none);
  EXPECT_EQ(std::get<veltolayers::DiskAnswer>(none).disk.image, std::nullopt);
  EXPECT_NE(::access(dirOf(kMac).c_str(), F_OK), 0);

  prepare(kMac);
  write(layerOf(kMac));
  std::string written = testing::ReadFile(layerOf(kMac));
  logIn(3);
  Answer online = ops_->OpReset(kMac);
  EXPECT_EQ(Show(online),
            "{\"error\":\"the client is logged in to its disk now; reset it when it is "
            "off\",\"kind\":\"online\",\"ok\":false}\n");
  EXPECT_EQ(testing::ReadFile(layerOf(kMac)), written);

  logOut();
  LogCapture log;
  now_ = 3000;
  Answer a = ops_->OpReset(kMac);
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(a)) << Show(a);
  const auto& disk = std::get<veltolayers::DiskAnswer>(a).disk;
  EXPECT_FALSE(disk.online);
  EXPECT_EQ(disk.resetAt, 3000);
  EXPECT_EQ(disk.createdAt, 1000);
  EXPECT_EQ(disk.target, "iqn.2025-01.io.velto:win10.client.52-54-00-c0-ff-0a");
  EXPECT_TRUE(disk.setAside.empty());
  ClientRecord r = saved(kMac);
  struct stat st {};
  ASSERT_EQ(::lstat(layerOf(kMac).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, r.layer->freshSize);
  EXPECT_EQ(r.layer->resetAt, 3000);
  EXPECT_TRUE(tgtdTarget().lun);  // served again
  EXPECT_TRUE(log.has("reset the layer of 52:54:00:c0:ff:0a on request"));

  // Its image gone: the layer is thrown away, nothing serves it.
  images_.erase("win10");
  Answer gone = ops_->OpReset(kMac);
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(gone)) << Show(gone);
  EXPECT_EQ(std::get<veltolayers::DiskAnswer>(gone).disk.image, std::nullopt);
  EXPECT_NE(::access(layerOf(kMac).c_str(), F_OK), 0);
  EXPECT_FALSE(saved(kMac).layer);
  EXPECT_FALSE(tgtdTarget().lun);
}

TEST_F(OperationsTest, ForgetLeavesNoTargetAndSetsTheLayerAside) {
  // An unknown client: nothing to do, nothing left.
  EXPECT_EQ(Show(ops_->OpForget(kMac)), "{\"ok\":true}\n");
  EXPECT_NE(::access(dirOf(kMac).c_str(), F_OK), 0);

  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
      OpPolicy(*clients_, kMac, veltolayers::Policy::kReset, registry::LayerPolicy::kKeep)));
  prepare(kMac);
  ino_t layer = InodeOf(layerOf(kMac));
  LogCapture log;
  EXPECT_EQ(Show(ops_->OpForget(kMac)), "{\"ok\":true}\n");
  EXPECT_TRUE(tgtd_.targets.empty());
  ClientRecord r = saved(kMac);
  EXPECT_FALSE(r.layer);
  EXPECT_FALSE(r.served);
  EXPECT_EQ(r.policy, std::nullopt);
  ASSERT_EQ(r.setAside.size(), 1u);
  EXPECT_EQ(r.setAside[0].at("reason").as_string(), "client deleted");
  EXPECT_EQ(InodeOf(dirOf(kMac) + "/" + std::string(r.setAside[0].at("file").as_string())), layer);
  EXPECT_NE(::access(layerOf(kMac).c_str(), F_OK), 0);
  EXPECT_TRUE(log.has("forgot client 52:54:00:c0:ff:0a"));
  EXPECT_EQ(pool_->Clients(*fakes_[0]) + pool_->Clients(*fakes_[1]), 0);
}

TEST_F(OperationsConcurrency, RequestsOnOneClientTakeTurnsAndClientsGoSideBySide) {
  constexpr int kClients = 4;
  constexpr int kRounds = 3;
  std::vector<std::string> macs;
  for (int i = 0; i < kClients; ++i)
    macs.push_back(fmt::format("52:54:00:00:02:{:02x}", i));
  std::vector<std::thread> threads;
  std::vector<std::string> errors(2 * kClients);
  for (int i = 0; i < 2 * kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::string& mac = macs[i % kClients];
      for (int round = 0; round < kRounds; ++round) {
        // Two threads per client: one prepares, the other resets (or
        // prepares when it comes first).
        Answer a = i < kClients ? ops_->OpPrepare(mac, "win10") : ops_->OpReset(mac);
        if (std::holds_alternative<ErrorAnswer>(a)) errors[i] = Show(a);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& e : errors)
    EXPECT_EQ(e, "");
  for (const auto& mac : macs) {
    SCOPED_TRACE(mac);
    EXPECT_EQ(prepare(mac), serving_->TargetName("win10", Client(mac)));
    ClientRecord r = saved(mac);
    ASSERT_TRUE(r.layer);
    EXPECT_TRUE(r.setAside.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(layerOf(mac).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, r.layer->freshSize);
  }
  std::lock_guard<std::mutex> hold(tgtd_.mu);
  EXPECT_EQ(tgtd_.targets.size(), static_cast<size_t>(kClients));
  for (const auto& [tid, t] : tgtd_.targets)
    EXPECT_TRUE(t.lun) << t.name;
}

}  // namespace
}  // namespace layers
