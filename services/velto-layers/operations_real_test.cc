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
constexpr int64_t kImageSize = 4 << 20;
constexpr int kChunk = 64 << 10;

class RealOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    for (const char* tool :
         {"tgtd", "tgtadm", "qemu-storage-daemon", "qemu-img", "qemu-io", "nsenter", "ip"}) {
      if (!FindProgram(tool)) GTEST_SKIP() << "no " << tool;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no FUSE";

    ns_ = fmt::format("velto-ops-{}", ::getpid());
    ASSERT_TRUE(run({"ip", "netns", "add", ns_}));
    nsMade_ = true;
    ASSERT_TRUE(run({"ip", "-n", ns_, "link", "set", "lo", "up"}));
    startTgtd();

    for (const char* d : {"layers", "run", "images"}) {
      ASSERT_EQ(::mkdir((work_ / d).c_str(), 0700), 0);
    }
    // The image: one byte throughout, so that every read of it can be checked.
    testing::WriteFile(work_ / "images/base.img", std::string(kImageSize, '\x5a'));

    auto fd = OpenDir(work_ / "layers");
    ASSERT_TRUE(fd);
    layersFd_ = std::move(*fd);
    tgt_ = std::make_unique<TgtAdmin>(TgtAdmin::Command(spawner_, "tgtadm", port_),
                                      TgtAdmin::Where(port_));
    clients_ = std::make_unique<Clients>(layersFd_.get(), "io.velto", *tgt_);
    pool_ = StoragePool::Make(spawner_, "qemu-storage-daemon", work_ / "run", 1);
    templates_ =
        std::make_unique<Templates>(spawner_, layersFd_.get(), TemplateOptions{work_ / "layers"});
    ServingOptions options;
    options.layersPath = work_ / "layers";
    ImageChecker check = StoreChecker(work_ / "images");
    serving_ = std::make_unique<Serving>(options, *clients_, *pool_, bases_, *tgt_, check,
                                         templates_->Maker());
    ops_ = std::make_unique<Operations>(*clients_, *serving_, check, registry::LayerPolicy::kKeep);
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

  std::vector<std::string> ioArgv(const std::string& mac, const std::string& target,
                                  const std::vector<std::string>& cmds) {
    std::vector<std::string> argv{
        "nsenter", "--net=/run/netns/" + ns_, "qemu-io", "--image-opts",
        fmt::format("driver=iscsi,transport=tcp,portal=127.0.0.1:3260,target={},lun=1,"
                    "initiator-name={}",
                    target, registry::InitiatorIQN("io.velto", mac))};
    for (const auto& c : cmds) {
      argv.push_back("-c");
      argv.push_back(c);
    }
    return argv;
  }
  // qemu-io on the client's target under its initiator name.
  velto::Result<std::string> io(const std::string& mac, const std::string& target,
                                const std::vector<std::string>& cmds) {
    auto out = run(ioArgv(mac, target, cmds));
    if (out && (out->find("failed") != std::string::npos ||
                out->find("Pattern verification") != std::string::npos)) {
      return velto::Fail("qemu-io: " + *out);
    }
    return out;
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

  TempDir work_;
  Spawner spawner_;
  std::string ns_;
  bool nsMade_ = false;
  int port_ = 0;
  std::optional<Child> tgtd_;
  Fd layersFd_;
  std::unique_ptr<TgtAdmin> tgt_;
  std::unique_ptr<Clients> clients_;
  std::unique_ptr<StoragePool> pool_;
  std::unique_ptr<Templates> templates_;
  BaseNodes bases_;
  std::unique_ptr<Serving> serving_;
  std::unique_ptr<Operations> ops_;
};

TEST_F(RealOperations, AKeepClientsWritesOutliveItsNextBootAndForgetLeavesNoTarget) {
  std::string target = prepare(kKeepMac);
  ASSERT_EQ(target, "iqn.2025-01.io.velto:base.client.52-54-00-5e-77-11");
  auto wrote = io(kKeepMac, target, writes());
  ASSERT_TRUE(wrote) << wrote.error().message();

  // The client boots again: the same disk, its writes there.
  ASSERT_EQ(prepare(kKeepMac), target);
  auto read = io(kKeepMac, target, readsOfWrites());
  ASSERT_TRUE(read) << read.error().message();

  // Logged in (a client that stays until it is ended): reset is refused.
  Fd log(::open((work_ / "qemu-io.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  SpawnOptions stay;
  stay.argv = ioArgv(kKeepMac, target, {"sleep 600000"});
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
  auto wrote = io(kResetMac, target, writes());
  ASSERT_TRUE(wrote) << wrote.error().message();
  auto read = io(kResetMac, target, readsOfWrites());
  ASSERT_TRUE(read) << read.error().message();

  ASSERT_EQ(prepare(kResetMac), target);
  auto again = io(kResetMac, target, {fmt::format("read -P 0x5a 0 {}", kImageSize)});
  ASSERT_TRUE(again) << again.error().message();
  auto c = clients_->Get(kResetMac);
  ClientHold hold(*c);
  EXPECT_TRUE(c->state.record.setAside.empty());
  EXPECT_TRUE(c->state.record.layer->resetAt);
}

}  // namespace
}  // namespace layers
