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
constexpr int64_t kImageSize = 4 << 20;
constexpr int kChunk = 64 << 10;

class RealServing : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool :
         {"tgtd", "tgtadm", "qemu-storage-daemon", "qemu-img", "qemu-io", "nsenter", "ip"}) {
      if (!FindProgram(tool)) GTEST_SKIP() << "no " << tool;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE";

    ns_ = fmt::format("velto-serving-{}", ::getpid());
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}));
    nsMade_ = true;
    ASSERT_TRUE(run({"ip", "-n", ns_, "link", "set", "lo", "up"}));
    startTgtd();

    for (const char* d : {"layers", "run", "templates", "images"}) {
      ASSERT_EQ(::mkdir((work_ / d).c_str(), 0700), 0);
    }
    // The image: one byte throughout, so that every read of it can be checked.
    testing::WriteFile(work_ / "images/base.img", std::string(kImageSize, '\x5a'));
    image_ = TestImage::Version("base", work_ / "images/base.img");

    auto fd = OpenDir(work_ / "layers");
    ASSERT_TRUE(fd);
    layersFd_ = std::move(*fd);
    tgt_ = std::make_unique<TgtAdmin>(TgtAdmin::Command(spawner_, "tgtadm", port_),
                                      TgtAdmin::Where(port_));
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", *tgt_);
    pool_ = StoragePool::Make(spawner_, "qemu-storage-daemon", work_ / "run", 1);
    ServingOptions options;
    options.layersPath = work_ / "layers";
    options.defaultPolicy = registry::LayerPolicy::kReset;  // exported through a front
    serving_ = std::make_unique<Serving>(
        options, *clients_, *pool_, bases_, *tgt_,
        [this](const std::string&) -> velto::Result<ImageVersion> { return image_; },
        testing::QemuImgTemplates(spawner_, work_ / "templates"));
  }

  void TearDown() override {
    if (tgtd_) {
      // tgtd ignores SIGTERM while it has targets: delete them, then the system.
      if (auto out = run({"tgtadm", "-C", std::to_string(port_), "--lld", "iscsi", "--mode",
                          "target", "--op", "show"})) {
        for (const auto& [name, t] : ParseTargets(*out)) {
          run({"tgtadm", "-C", std::to_string(port_), "--lld", "iscsi", "--mode", "target", "--op",
               "delete", "--force", "--tid", std::to_string(t.tid)});
        }
      }
      run({"tgtadm", "-C", std::to_string(port_), "--op", "delete", "--mode", "system"});
      if (auto ended = tgtd_->WaitFor(std::chrono::seconds(10)); !ended || !*ended) {
        (void)tgtd_->Stop(std::chrono::seconds(2));
      }
    }
    if (pool_) pool_->Stop();
    if (nsMade_) run({"ip", "netns", "del", ns_});
  }

  // The output of a tool that must succeed.
  velto::Result<std::string> run(const std::vector<std::string>& argv) {
    auto r = spawner_.Run(argv, std::chrono::seconds(120));
    if (!r) return velto::Fail(r.error());
    if (!r->status.ok()) {
      return velto::Fail(fmt::format("{}: {} {}", argv[0], r->status.Describe(), r->err + r->out));
    }
    return r->out;
  }

  void startTgtd() {
    // A control port of its own (tgtd takes at most 32767), free of another's socket.
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 100; ++i) {
      port_ = std::uniform_int_distribution<int>(20001, 32000)(random);
      std::string socket = fmt::format("/var/run/tgtd/socket.{}", port_);
      if (::access(socket.c_str(), F_OK) != 0 && ::access((socket + ".lock").c_str(), F_OK) != 0) {
        break;
      }
    }
    Fd log(::open((work_ / "tgtd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // nsenter enters the network namespace only: tgtd stays in the mount
    // namespace where the storage daemon's FUSE files are mounted.
    SpawnOptions options;
    options.argv = {"nsenter", "--net=/run/netns/" + ns_, "tgtd", "-f",
                    "-C",      std::to_string(port_)};
    options.outputFd = log.get();
    auto child = spawner_.Spawn(options);
    ASSERT_TRUE(child) << child.error().message();
    tgtd_.emplace(std::move(*child));
    // Ready once it answers on its control port (or it ended: then the log says why).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!run({"tgtadm", "-C", std::to_string(port_), "--op", "show", "--mode", "sys"})) {
      auto ended = tgtd_->WaitFor(std::chrono::milliseconds(20));
      ASSERT_TRUE(ended && !*ended) << "tgtd ended: " << ReadFile(work_ / "tgtd.log");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "tgtd did not answer";
    }
  }

  // qemu-io on the client's target under its initiator name.
  velto::Result<std::string> io(const std::string& target, const std::vector<std::string>& cmds) {
    std::vector<std::string> argv{
        "nsenter", "--net=/run/netns/" + ns_, "qemu-io", "--image-opts",
        fmt::format("driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={},lun=1,"
                    "initiator-name={}",
                    target, registry::InitiatorIQN("io.velto", kMac))};
    for (const auto& c : cmds) {
      argv.push_back("-c");
      argv.push_back(c);
    }
    auto out = run(argv);
    if (out && (out->find("failed") != std::string::npos ||
                out->find("Pattern verification") != std::string::npos)) {
      return velto::Fail("qemu-io: " + *out);
    }
    return out;
  }

  TempDir work_;
  Spawner spawner_;
  std::string ns_;
  bool nsMade_ = false;
  int port_ = 0;
  std::optional<Child> tgtd_;
  ImageVersion image_;
  Fd layersFd_;
  std::unique_ptr<TgtAdmin> tgt_;
  std::unique_ptr<Clients> clients_;
  std::unique_ptr<StoragePool> pool_;
  BaseNodes bases_;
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
  auto wrote = io(*target, writes);
  ASSERT_TRUE(wrote) << wrote.error().message();
  reads.push_back(fmt::format("read -P 0x5a {} {}", 24 * kChunk, kImageSize - 24 * kChunk));
  auto read = io(*target, reads);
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
  auto again = io(*target, {fmt::format("read -P 0x5a 0 {}", kImageSize)});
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
