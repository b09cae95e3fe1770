// prepare, reset and forget through the real tools: tgtd inside a network
// namespace of the test's own, a real qemu-storage-daemon, the store's own
// image check and qemu-img's templates, and qemu-io as the client (the
// iSCSI driver under the client's initiator name). Skipped without root,
// the tools or FUSE.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "common/registry/naming.h"
#include "services/velto-layers/disk_view.h"
#include "services/velto-layers/image_check.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/operations.h"
#include "services/velto-layers/real_stack.h"
#include "services/velto-layers/serving_fakes.h"
#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/templates.h"

namespace layers {
namespace {

using testing::ReadFile;
using testing::TempDir;
using veltolayers::Answer;
using veltolayers::ErrorAnswer;

constexpr const char* kKeepMac = "52:54:00:5e:77:11";
constexpr const char* kResetMac = "52:54:00:5e:77:12";
constexpr int64_t kImageSize = testing::kRealImageSize;
constexpr int kChunk = 64 << 10;

class RealOperations : public testing::RealStack {
 protected:
  RealOperations() : RealStack("ops") {}

  void SetUp() override {
    RealStack::SetUp();
    if (!Ready()) return;
    templates_ =
        std::make_unique<Templates>(spawner_, layersFd_.get(), TemplateOptions{work_ / "layers"});
    ServingOptions options;
    options.layersPath = work_ / "layers";
    ImageChecker check = StoreChecker(work_ / "images");
    serving_ = std::make_unique<Serving>(options, *clients_, *pool_, bases_, *tgt_, check,
                                         templates_->Maker());
    ops_ = std::make_unique<Operations>(*clients_, *serving_, check, registry::LayerPolicy::kKeep);
  }

  std::string prepare(const std::string& mac) {
    Answer a = ops_->OpPrepare(mac, "base");
    auto p = std::get_if<veltolayers::PrepareAnswer>(&a);
    EXPECT_TRUE(p) << veltolayers::EncodeAnswer(a);
    return p ? p->target : std::string();
  }

  // Eight writes in flight at once, each its own pattern, over a disk whose
  // other blocks are the image's; and the reads that find them.
  static std::vector<std::string> writes() {
    std::vector<std::string> w;
    for (int i = 0; i < 8; ++i) {
      w.push_back(fmt::format("aio_write -P 0x{:02x} {} {}", 0x10 + i, i * 3 * kChunk, kChunk));
    }
    w.push_back("aio_flush");
    return w;
  }
  static std::vector<std::string> readsOfWrites() {
    std::vector<std::string> r;
    for (int i = 0; i < 8; ++i) {
      int64_t at = static_cast<int64_t>(i) * 3 * kChunk;
      r.push_back(fmt::format("read -P 0x{:02x} {} {}", 0x10 + i, at, kChunk));
      r.push_back(fmt::format("read -P 0x5a {} {}", at + kChunk, 2 * kChunk));
    }
    r.push_back(fmt::format("read -P 0x5a {} {}", 24 * kChunk, kImageSize - 24 * kChunk));
    return r;
  }

  std::unique_ptr<Templates> templates_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Operations> ops_;
};

TEST_F(RealOperations, AKeepClientsWritesOutliveItsNextBootAndForgetLeavesNoTarget) {
  std::string target = prepare(kKeepMac);
  ASSERT_EQ(target, "iqn.2025-01.io.velto:base.client.52-54-00-5e-77-11");
  auto wrote = lab_.Io(kKeepMac, target, writes());
  ASSERT_TRUE(wrote) << wrote.error().message();

  // The client boots again: the same disk, its writes there.
  ASSERT_EQ(prepare(kKeepMac), target);
  auto read = lab_.Io(kKeepMac, target, readsOfWrites());
  ASSERT_TRUE(read) << read.error().message();

  // Logged in (a client that stays until it is ended): reset is refused.
  Fd log(::open((work_ / "qemu-io.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  SpawnOptions stay;
  stay.argv = lab_.IoArgv(kKeepMac, target, {"sleep 600000"});
  stay.outputFd = log.get();
  auto client = spawner_.Spawn(stay);
  ASSERT_TRUE(client) << client.error().message();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto c = clients_->Get(kKeepMac);
    ClientHold hold(*c);
    auto t = clients_->FindTarget(*c);
    ASSERT_TRUE(t) << t.error().message();
    if (IsOnline(*t)) break;
    auto ended = client->WaitFor(std::chrono::milliseconds(20));
    ASSERT_TRUE(ended && !*ended) << "qemu-io ended: " << ReadFile(work_ / "qemu-io.log");
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client never logged in";
  }
  Answer refused = ops_->OpReset(kKeepMac);
  EXPECT_EQ(veltolayers::EncodeAnswer(refused),
            "{\"error\":\"the client is logged in to its disk now; reset it when it is "
            "off\",\"kind\":\"online\",\"ok\":false}\n");
  ASSERT_TRUE(client->Stop(std::chrono::seconds(5)));

  // Forget: no target left, the layer set aside with the writes in it.
  Daemon& d = pool_->daemon(0);
  std::string exportsDir = d.exportsDir();
  EXPECT_EQ(veltolayers::EncodeAnswer(ops_->OpForget(kKeepMac)), "{\"ok\":true}\n");
  auto picture = tgt_->Targets();
  ASSERT_TRUE(picture);
  EXPECT_TRUE((*picture)->empty());
  EXPECT_EQ(FuseMountsBelow(ReadFile("/proc/self/mountinfo"), exportsDir),
            std::vector<std::string>{});
  auto c = clients_->Get(kKeepMac);
  ClientHold hold(*c);
  ASSERT_FALSE(c->state.record.layer);
  ASSERT_EQ(c->state.record.setAside.size(), 1u);
  EXPECT_EQ(c->state.record.setAside[0].at("reason").as_string(), "client deleted");
  std::string aside = work_ / ("layers/52-54-00-5e-77-11/" +
                               std::string(c->state.record.setAside[0].at("file").as_string()));
  auto kept = spawner_.Run(
      {"qemu-io", "-r", "-f", "qcow2", "-c", fmt::format("read -P 0x10 0 {}", kChunk), aside},
      std::chrono::seconds(60));
  ASSERT_TRUE(kept && kept->status.ok());
  EXPECT_EQ(kept->out.find("Pattern verification"), std::string::npos) << kept->out;
}

TEST_F(RealOperations, AResetClientsNextBootReadsTheImageAgain) {
  ASSERT_TRUE(std::holds_alternative<veltolayers::DiskAnswer>(
      OpPolicy(*clients_, kResetMac, veltolayers::Policy::kReset, registry::LayerPolicy::kKeep)));
  std::string target = prepare(kResetMac);
  ASSERT_EQ(target, "iqn.2025-01.io.velto:base.client.52-54-00-5e-77-12");
  auto wrote = lab_.Io(kResetMac, target, writes());
  ASSERT_TRUE(wrote) << wrote.error().message();
  auto read = lab_.Io(kResetMac, target, readsOfWrites());
  ASSERT_TRUE(read) << read.error().message();

  ASSERT_EQ(prepare(kResetMac), target);
  auto again = lab_.Io(kResetMac, target, {fmt::format("read -P 0x5a 0 {}", kImageSize)});
  ASSERT_TRUE(again) << again.error().message();
  auto c = clients_->Get(kResetMac);
  ClientHold hold(*c);
  EXPECT_TRUE(c->state.record.setAside.empty());
  EXPECT_TRUE(c->state.record.layer->resetAt);
}

}  // namespace
}  // namespace layers
