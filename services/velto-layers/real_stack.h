// The start the cases through the real tools share (RealStack): the lab
// (real_lab.h), the service's directories and image, the table of clients
// and a pool of one real storage daemon.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/clients.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/real_lab.h"
#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/storage_pool.h"

namespace layers::testing {

// The size of the image a RealStack makes.
inline constexpr int64_t kRealImageSize = 4 << 20;

// What every case through the real tools starts with: the lab's tgtd, the
// directories layers, run, templates and images in a work directory, the
// image images/base.img (one byte throughout, so that every read of it can
// be checked), layers_path's descriptor, tgt's administration, the table of
// clients and a pool of one storage daemon. A case adds the serving side it
// tests in its own SetUp, after this one, unless the case was skipped.
class RealStack : public ::testing::Test {
 protected:
  // `name` tells the lab's namespace apart.
  explicit RealStack(const std::string& name) : lab_(spawner_, work_.path(), name) {}

  void SetUp() override {
    if (auto missing = RealToolsMissing(); !missing.empty()) GTEST_SKIP() << missing;
    auto started = lab_.Start();
    ASSERT_TRUE(started) << started.error().message();
    for (const char* d : {"layers", "run", "templates", "images"}) {
      ASSERT_EQ(::mkdir((work_ / d).c_str(), 0700), 0);
    }
    WriteFile(work_ / "images/base.img", std::string(kRealImageSize, '\x5a'));
    image_ = TestImage::Version("base", work_ / "images/base.img");
    auto fd = OpenDir(work_ / "layers");
    ASSERT_TRUE(fd);
    layersFd_ = std::move(*fd);
    tgt_ = std::make_unique<TgtAdmin>(TgtAdmin::Command(spawner_, "tgtadm", lab_.port()),
                                      TgtAdmin::Where(lab_.port()));
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", *tgt_);
    pool_ = StoragePool::Make(spawner_, "qemu-storage-daemon", work_ / "run", 1);
  }

  void TearDown() override {
    lab_.StopTgtd();
    if (pool_) pool_->Stop();
  }

  // Whether SetUp left the case to run.
  bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }

  TempDir work_;
  Spawner spawner_;
  RealLab lab_;
  ImageVersion image_;
  Fd layersFd_;
  std::unique_ptr<TgtAdmin> tgt_;
  std::unique_ptr<Clients> clients_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
};

}  // namespace layers::testing
