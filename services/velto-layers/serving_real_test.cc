// One client's disk through the real tools: tgtd inside a network namespace
// of the test's own, a real qemu-storage-daemon, and qemu-io as the client
// (the iSCSI driver under the client's initiator name). Writes in flight
// together are read back, a reset shows the image again, and unserving
// leaves no target, LUN, export or mount. Skipped without root, the tools
// or FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "common/registry/naming.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/real_stack.h"
#include "services/velto-layers/serving.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

namespace json = boost::json;
using testing::ReadFile;
using testing::TempDir;
using testing::TestImage;

constexpr const char* kMac = "52:54:00:5e:77:01";
constexpr int64_t kImageSize = testing::kRealImageSize;
constexpr int kChunk = 64 << 10;

class RealServing : public testing::RealStack {
 protected:
  RealServing() : RealStack("serving") {}

  void SetUp() override {
    RealStack::SetUp();
    if (!Ready()) return;
    ServingOptions options;
    options.layersPath = work_ / "layers";
    options.defaultPolicy = registry::LayerPolicy::kReset;  // exported through a front
    serving_ = std::make_unique<Serving>(
        options, *clients_, *pool_, bases_, *tgt_,
        [this](const std::string&) -> velto::Result<ImageVersion> { return image_; },
        testing::QemuImgTemplates(spawner_, work_ / "templates"));
  }

  std::unique_ptr<Serving> serving_;
};

TEST_F(RealServing, WritesThroughTheTargetReadBackAResetShowsTheImageAndNothingIsLeft) {
  auto c = clients_->Get(kMac);
  ClientHold hold(*c);
  std::optional<TgtTarget> none;
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 1000, none));
  auto target = serving_->Serve(*c, image_);
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(*target, "iqn.2025-01.io.velto:base.client.52-54-00-5e-77-01");
  EXPECT_TRUE(serving_->lunChecked());

  // Eight writes in flight at once, each its own pattern, over a disk whose
  // other blocks are the image's.
  std::vector<std::string> writes, reads;
  for (int i = 0; i < 8; ++i) {
    int64_t at = static_cast<int64_t>(i) * 3 * kChunk;
    writes.push_back(fmt::format("aio_write -P 0x{:02x} {} {}", 0x10 + i, at, kChunk));
    reads.push_back(fmt::format("read -P 0x{:02x} {} {}", 0x10 + i, at, kChunk));
    reads.push_back(fmt::format("read -P 0x5a {} {}", at + kChunk, 2 * kChunk));
  }
  writes.push_back("aio_flush");
  auto wrote = lab_.Io(kMac, *target, writes);
  ASSERT_TRUE(wrote) << wrote.error().message();
  reads.push_back(fmt::format("read -P 0x5a {} {}", 24 * kChunk, kImageSize - 24 * kChunk));
  auto read = lab_.Io(kMac, *target, reads);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(serving_->Written(*c));

  // A reset: an empty layer under the live export, the image's bytes again.
  Served& s = serving_->served(*c);
  std::string mountPoint = s.mountPoint;
  ASSERT_TRUE(serving_->CanSwap(*c));
  auto t = clients_->FindTarget(*c);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(serving_->ReplaceLayer(*c, image_, 2000, *t));
  EXPECT_EQ(s.mountPoint, mountPoint);
  target = serving_->Serve(*c, image_);
  ASSERT_TRUE(target) << target.error().message();
  auto again = lab_.Io(kMac, *target, {fmt::format("read -P 0x5a 0 {}", kImageSize)});
  ASSERT_TRUE(again) << again.error().message();

  Daemon& d = pool_->daemon(0);
  std::string exportsDir = d.exportsDir();
  ASSERT_TRUE(serving_->Unserve(*c));
  auto picture = tgt_->Targets();
  ASSERT_TRUE(picture);
  EXPECT_TRUE((*picture)->empty());
  auto exports = d.Execute("query-block-exports");
  ASSERT_TRUE(exports) << exports.error().message();
  EXPECT_TRUE(exports->as_array().empty());
  EXPECT_EQ(FuseMountsBelow(ReadFile("/proc/self/mountinfo"), exportsDir),
            std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_empty(exportsDir));
  EXPECT_EQ(pool_->Clients(d), 0);
}

}  // namespace
}  // namespace layers
