// The storage pool's bookkeeping (which daemon takes a layer, 32 to a
// daemon), the base nodes' sharing (16 layers to a node, epochs, idle
// bases), a start with layers open, all against a fake daemon; and one real
// qemu-storage-daemon exporting a qcow2 layer through FUSE, killed and
// started again, where the machine has it.
#include "services/velto-layers/storage_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "common/lib/log.h"
#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/test_util.h"

namespace layers {
namespace {

namespace json = boost::json;
using velto::Result;

// Collects the service's log lines for a test.
class LogCapture {
 public:
  LogCapture() : path_(dir_ / "log") {
    fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    velto::SetLogFd(fd_.get());
  }
  ~LogCapture() { velto::SetLogFd(-1); }
  std::string text() const { return testing::ReadFile(path_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  testing::TempDir dir_;
  std::string path_;
  Fd fd_;
};

// A daemon that answers every command and remembers it.
class FakeDaemon final : public Daemon {
 public:
  using Reply = std::function<Result<json::value>(std::string_view, const json::object&)>;

  FakeDaemon(int index, std::shared_ptr<Epochs> epochs, std::string exportsDir = "/run/x/exports")
      : index_(index), epochs_(std::move(epochs)), exportsDir_(std::move(exportsDir)) {}

  int index() const override { return index_; }
  const std::string& exportsDir() const override { return exportsDir_; }
  bool Started() const override {
    std::lock_guard l(mu_);
    return started_;
  }
  bool Alive() override {
    std::lock_guard l(mu_);
    return alive_;
  }
  uint64_t epoch() const override { return epoch_.load(); }
  std::string EndedStatus() const override { return "-9"; }
  velto::Status Start(const std::vector<json::object>& nodes,
                      const std::vector<json::object>& exports) override {
    std::lock_guard l(mu_);
    ++starts;
    startNodes = nodes;
    startExports = exports;
    if (onStart) onStart();
    if (!startError.empty()) return velto::Fail(startError);
    started_ = alive_ = true;
    epoch_.store(epochs_->Next());
    return {};
  }
  Result<json::value> Execute(std::string_view command, const json::object& arguments) override {
    Reply reply;
    {
      std::lock_guard l(mu_);
      commands.emplace_back(std::string(command), arguments);
      reply = this->reply;
    }
    if (reply) return reply(command, arguments);
    if (command == "query-block-exports") return json::array();
    return json::object();
  }
  void Stop() override {
    std::lock_guard l(mu_);
    alive_ = false;
  }
  void ClearLeftovers() override {}

  void Die() {
    std::lock_guard l(mu_);
    alive_ = false;
  }
  // The commands named `name`, with their arguments.
  std::vector<json::object> Sent(std::string_view name) const {
    std::lock_guard l(mu_);
    std::vector<json::object> out;
    for (const auto& [c, a] : commands) {
      if (c == name) out.push_back(a);
    }
    return out;
  }

  // Set before the test's threads start.
  Reply reply;
  std::string startError;
  std::function<void()> onStart;
  // Guarded by mu_.
  int starts = 0;
  std::vector<json::object> startNodes, startExports;
  std::vector<std::pair<std::string, json::object>> commands;

 private:
  const int index_;
  const std::shared_ptr<Epochs> epochs_;
  const std::string exportsDir_;
  mutable std::mutex mu_;
  bool started_ = false;  // guarded by mu_
  bool alive_ = false;    // guarded by mu_
  std::atomic<uint64_t> epoch_{0};
};

struct FakePool {
  explicit FakePool(int count) {
    auto epochs = std::make_shared<Epochs>();
    std::vector<std::unique_ptr<Daemon>> daemons;
    for (int i = 0; i < count; ++i) {
      auto d = std::make_unique<FakeDaemon>(i, epochs);
      fakes.push_back(d.get());
      daemons.push_back(std::move(d));
    }
    pool = std::make_unique<StoragePool>(std::move(daemons));
  }
  std::vector<FakeDaemon*> fakes;
  std::unique_ptr<StoragePool> pool;
};

TEST(StoragePool, LayersFillADaemonBeforeTheNextStarts) {
  FakePool p(3);
  StoragePool& pool = *p.pool;
  ASSERT_EQ(pool.perDaemon(), 32);
  // Each step: how many layers are taken, and the daemon each of them went
  // to. The caller starts a daemon that does not run, as the service does.
  struct Step {
    int takes;
    int daemon;
  };
  const Step steps[] = {
      {1, 0},                    // nothing runs: the first
      {31, 0},                   // up to 32 on it
      {1, 1},                    // full: the next, not started yet
      {31, 1},                   // the least busy of those that run
      {1, 2},  {31, 2}, {1, 0},  // every one full and no spare: the least busy, the first of equals
      {1, 1},  {1, 2},  {1, 0},
  };
  int taken = 0;
  for (const auto& s : steps) {
    for (int i = 0; i < s.takes; ++i) {
      auto d = pool.Take();
      ASSERT_TRUE(d);
      EXPECT_EQ((*d)->index(), s.daemon) << "layer " << taken + i;
      if (!(*d)->Started()) {
        ASSERT_TRUE((*d)->Start({}, {}));
      }
    }
    taken += s.takes;
  }
  EXPECT_EQ(pool.Clients(pool.daemon(0)), 34);
  EXPECT_EQ(pool.Clients(pool.daemon(1)), 33);
  EXPECT_EQ(pool.Clients(pool.daemon(2)), 33);
  // A layer given back makes its daemon the least busy.
  pool.GiveBack(pool.daemon(1));
  pool.GiveBack(pool.daemon(1));
  EXPECT_EQ((*pool.Take())->index(), 1);
}

TEST(StoragePool, ReservedDaemonsAreKeptFromTakeUntilReleased) {
  FakePool p(3);
  StoragePool& pool = *p.pool;
  Daemon* first = *pool.Take();
  ASSERT_TRUE(first->Start({}, {}));
  auto reserved = pool.Reserve(5);
  ASSERT_EQ(reserved.size(), 2u);  // only those not running
  EXPECT_EQ(reserved[0]->index(), 1);
  EXPECT_EQ(reserved[1]->index(), 2);
  EXPECT_TRUE(pool.Reserved(*reserved[0]));
  EXPECT_TRUE(pool.Reserve(1).empty());
  // Daemon 0 is full, but the others are being started: it takes more.
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ((*pool.Take())->index(), 0);
  // Daemon 1 started with 20 layers; daemon 2 did not start.
  ASSERT_TRUE(reserved[0]->Start({}, {}));
  pool.Release(*reserved[0], 20);
  pool.Release(*reserved[1], 0);
  EXPECT_FALSE(pool.Reserved(*reserved[0]));
  EXPECT_EQ(pool.Clients(*reserved[0]), 20);
  EXPECT_EQ((*pool.Take())->index(), 1);
  EXPECT_EQ(pool.Clients(*reserved[0]), 21);

  // None runs and every one is reserved: no daemon to give.
  FakePool q(2);
  ASSERT_EQ(q.pool->Reserve(2).size(), 2u);
  auto none = q.pool->Take();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "every storage daemon is being started; try again");
}

TEST(StoragePool, StartOrRestartSaysWhetherTheDaemonRanBefore) {
  LogCapture log;
  FakePool p(2);
  StoragePool& pool = *p.pool;
  FakeDaemon& d = *p.fakes[0];
  int reopened = 0;
  auto reopen = [&] { ++reopened; };

  auto first = pool.StartOrRestart(d, reopen);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // started the first time
  EXPECT_EQ(reopened, 0);
  uint64_t epoch = d.epoch();
  EXPECT_GT(epoch, 0u);

  ASSERT_TRUE(pool.StartOrRestart(d, reopen));  // alive: nothing to do
  EXPECT_EQ(d.epoch(), epoch);

  d.Die();
  auto again = pool.StartOrRestart(d, reopen);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
  EXPECT_EQ(reopened, 1);
  EXPECT_GT(d.epoch(), epoch);
  EXPECT_TRUE(log.has("qemu-storage-daemon 0 ended (status -9): starting it again"));

  // Epochs are unique across the pool's daemons.
  ASSERT_TRUE(pool.StartOrRestart(*p.fakes[1]));
  EXPECT_NE(p.fakes[1]->epoch(), d.epoch());

  // A reopen that started it with its layers: not started twice.
  d.Die();
  int starts = d.starts;
  ASSERT_TRUE(pool.StartOrRestart(d, [&] { ASSERT_TRUE(d.Start({}, {})); }));
  EXPECT_EQ(d.starts, starts + 1);

  d.Die();
  d.startError = "qemu-storage-daemon exited at start-up (status 1; see x.log)";
  auto failed = pool.StartOrRestart(d);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the storage daemon cannot be started");
  EXPECT_TRUE(log.has("qemu-storage-daemon exited at start-up (status 1; see x.log)"));
}

// An image file of the test's own, and its version.
struct TestImage {
  explicit TestImage(const testing::TempDir& dir, const std::string& name, size_t size = 4096) {
    path = dir / (name + ".img");
    testing::WriteFile(path, std::string(size, 'i'));
    version = Version(name, path);
  }
  static ImageVersion Version(const std::string& name, const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return ImageVersion{name,
                        path,
                        static_cast<uint64_t>(st.st_dev),
                        static_cast<uint64_t>(st.st_ino),
                        st.st_size,
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  std::string path;
  ImageVersion version;
};

TEST(BaseNodes, SixteenLayersShareABaseNodeThenAnotherOpens) {
  testing::TempDir dir;
  TestImage image(dir, "base");
  auto epochs = std::make_shared<Epochs>();
  FakeDaemon d(0, epochs);
  ASSERT_TRUE(d.Start({}, {}));
  BaseNodes bases(4242);
  std::string prefix = fmt::format("{}:{}#", d.epoch(), IdentityKey(image.version));

  std::vector<SharedBase> got;
  for (int i = 0; i < 17; ++i) {
    auto b = bases.Acquire(d, image.version);
    ASSERT_TRUE(b) << b.error().message();
    got.push_back(*b);
  }
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(got[i], (SharedBase{prefix + "0", "base1"})) << i;
  EXPECT_EQ(got[16], (SharedBase{prefix + "1", "base2"}));
  // Each node opened once, read-only through this process's descriptor, with io_uring.
  auto adds = d.Sent("blockdev-add");
  ASSERT_EQ(adds.size(), 2u);
  std::string filename(adds[0].at("file").at("filename").get_string());
  EXPECT_TRUE(filename.starts_with("/proc/4242/fd/")) << filename;
  EXPECT_EQ(adds[0].at("read-only"), json::value(true));
  EXPECT_EQ(adds[0].at("file").at("aio"), json::value("io_uring"));

  // A layer over the first base goes: the next one takes its place.
  bases.Release(prefix + "0");
  EXPECT_EQ(*bases.Acquire(d, image.version), (SharedBase{prefix + "0", "base1"}));
  EXPECT_EQ(d.Sent("blockdev-add").size(), 2u);

  // Another version of the image (rewritten) has bases of its own.
  TestImage other(dir, "base", 8192);
  auto b = bases.Acquire(d, other.version);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->node, "base3");
  EXPECT_EQ(b->key, fmt::format("{}:{}#0", d.epoch(), IdentityKey(other.version)));
  // The old version's base with room is shared without opening the file,
  // which is no longer that version; with none, the change is refused.
  bases.Release(prefix + "1");
  for (int i = 0; i < kBaseShare; ++i)
    EXPECT_EQ(bases.Acquire(d, image.version)->key, prefix + "1");
  auto refused = bases.Acquire(d, image.version);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "image 'base' changed while it was opened; try again");
  EXPECT_EQ(d.Sent("blockdev-add").size(), 3u);
}

TEST(BaseNodes, IdleBasesCloseAfterAWhileAndThoseOfAnEndedDaemonAtOnce) {
  testing::TempDir dir;
  TestImage image(dir, "base");
  auto epochs = std::make_shared<Epochs>();
  FakeDaemon d(0, epochs);
  ASSERT_TRUE(d.Start({}, {}));
  BaseNodes bases;
  auto one = *bases.Acquire(d, image.version);
  bases.Release(one.key);
  // Unused, it stays open for the next layer over it.
  ASSERT_EQ(bases.Bases().size(), 1u);
  EXPECT_EQ(bases.Bases()[0].users, 0);
  auto now = std::chrono::steady_clock::now();
  bases.Sweep(kBaseIdle, now + std::chrono::seconds(1));
  EXPECT_EQ(bases.Bases().size(), 1u);
  EXPECT_TRUE(d.Sent("blockdev-del").empty());
  bases.Sweep(kBaseIdle, now + kBaseIdle + std::chrono::seconds(1));
  EXPECT_TRUE(bases.Bases().empty());
  auto dels = d.Sent("blockdev-del");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].at("node-name"), json::value(one.node));

  // The daemon starts again: its old nodes are gone with it, so a base of
  // the old epoch is dropped at its last release, and never deleted there.
  auto held = *bases.Acquire(d, image.version);
  auto idle = *bases.Acquire(d, image.version);
  bases.Release(idle.key);  // same base: one user left
  d.Die();
  ASSERT_TRUE(d.Start({}, {}));
  auto fresh = *bases.Acquire(d, image.version);
  EXPECT_NE(fresh.key, held.key);
  EXPECT_NE(fresh.node, held.node);
  bases.Release(held.key);
  auto left = bases.Bases();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, fresh.key);
  bases.Release(fresh.key);
  bases.Sweep(std::chrono::seconds(0));
  EXPECT_TRUE(bases.Bases().empty());
  EXPECT_EQ(d.Sent("blockdev-del").size(), 2u);  // the first and the fresh one only
}

TEST(BaseNodes, ThreadsTakeOverWhenIoUringIsRefused) {
  LogCapture log;
  testing::TempDir dir;
  TestImage image(dir, "base");
  FakeDaemon d(0, std::make_shared<Epochs>());
  ASSERT_TRUE(d.Start({}, {}));
  d.reply = [](std::string_view command, const json::object& a) -> Result<json::value> {
    if (command != "blockdev-add") return json::object();
    const auto* file =
        a.at("file").is_object() ? a.at("file").get_object().if_contains("aio") : nullptr;
    if (file != nullptr)
      return velto::Fail("blockdev-add: Unable to use io_uring: Function not implemented");
    if (a.at("node-name") == json::value("bad"))
      return velto::Fail("blockdev-add: Could not open 'x'");
    return json::object();
  };
  BaseNodes bases;
  ASSERT_TRUE(bases.Acquire(d, image.version));
  EXPECT_FALSE(bases.ioUring());
  EXPECT_TRUE(
      log.has("io_uring is not available (blockdev-add: Unable to use io_uring: Function "
              "not implemented): using threads for file I/O"));
  // From now on no node asks for io_uring.
  EXPECT_FALSE(
      bases.WithAio(LayerOptions("l", "b", "/p", false)).at("file").as_object().contains("aio"));
  ASSERT_TRUE(bases.AddNode(d, LayerOptions("l", "b", "/p", false)));
  EXPECT_EQ(d.Sent("blockdev-add").size(), 3u);  // refused, again without, the layer

  // Any other refusal is the caller's, and io_uring stays where it works.
  FakeDaemon e(1, std::make_shared<Epochs>());
  e.reply = [](std::string_view, const json::object&) -> Result<json::value> {
    return velto::Fail("blockdev-add: Could not open '/p': Permission denied");
  };
  BaseNodes other;
  auto refused = other.AddNode(e, LayerOptions("l", "b", "/p", false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "blockdev-add: Could not open '/p': Permission denied");
  EXPECT_TRUE(other.ioUring());
}

TEST(BaseNodes, RacingLayersNeverCrowdABaseNorLeaveANodeBehind) {
  testing::TempDir dir;
  TestImage image(dir, "base");
  FakeDaemon d(0, std::make_shared<Epochs>());
  ASSERT_TRUE(d.Start({}, {}));
  BaseNodes bases;
  constexpr int kThreads = 8, kEach = 25;  // 200 layers
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(bases.Acquire(d, image.version));
    });
  }
  for (auto& t : threads)
    t.join();
  auto held = bases.Bases();
  int users = 0;
  for (const auto& b : held) {
    EXPECT_LE(b.users, kBaseShare);
    users += b.users;
  }
  EXPECT_EQ(users, kThreads * kEach);
  // Only the last base has room: no more bases than 200 layers need.
  EXPECT_EQ(held.size(), static_cast<size_t>((kThreads * kEach + kBaseShare - 1) / kBaseShare));
  // Every node a racing thread opened and lost was closed again.
  EXPECT_EQ(d.Sent("blockdev-add").size() - d.Sent("blockdev-del").size(), held.size());
}

TEST(BaseNodes, ADaemonStartsWithItsLayersOpen) {
  LogCapture log;
  testing::TempDir dir;
  TestImage a(dir, "a"), b(dir, "b");
  ImageVersion gone = a.version;
  gone.name = "gone";
  gone.path = dir / "gone.img";
  FakeDaemon d(2, std::make_shared<Epochs>(), "/run/vl/storage2/exports");
  BaseNodes bases(77);
  std::vector<BatchLayer> batch;
  for (int i = 0; i < 20; ++i) {
    batch.push_back({fmt::format("52-54-00-00-00-{:02x}", i), dir / fmt::format("l{}", i),
                     i % 2 == 0, a.version});
  }
  batch.push_back({"52-54-00-00-01-00", dir / "gone", false, gone});  // cannot be opened
  batch.push_back({"52-54-00-00-01-01", dir / "lb", true, b.version});

  Batch started = bases.StartWith(d, batch);
  ASSERT_EQ(d.starts, 1);
  EXPECT_EQ(started.epoch, d.epoch());
  ASSERT_EQ(started.opened.size(), 21u);
  EXPECT_TRUE(log.has("storage daemon 2 started with 21 layers open"));

  // The command line: a base, then its layers (a reset one with its front),
  // a second base after 16 layers of image a.
  std::vector<std::string> names;
  for (const auto& n : d.startNodes)
    names.emplace_back(n.at("node-name").get_string());
  ASSERT_EQ(names.size(), 3u + 21u + 11u);
  EXPECT_EQ(names[0], "base1");
  EXPECT_EQ(names[1], "layer2");
  EXPECT_EQ(names[2], "front2");
  EXPECT_EQ(names[3], "layer3");
  std::string filename(d.startNodes[0].at("file").at("filename").get_string());
  EXPECT_TRUE(filename.starts_with("/proc/77/fd/")) << filename;
  EXPECT_EQ(EncodeOptions(d.startNodes[0]),
            EncodeOptions(WithAio(BaseOptions("base1", filename), true)));
  EXPECT_EQ(EncodeOptions(d.startNodes[1]),
            EncodeOptions(WithAio(LayerOptions("layer2", "base1", dir / "l0", true), true)));
  ASSERT_EQ(d.startExports.size(), 21u);
  EXPECT_EQ(EncodeOptions(d.startExports[0]),
            EncodeOptions(ExportOptions("export2", "front2",
                                        "/run/vl/storage2/exports/52-54-00-00-00-00.export2")));
  EXPECT_EQ(d.startExports[1].at("node-name"), json::value("layer3"));

  const auto& first = started.opened[0];
  EXPECT_EQ(first.node, "layer2");
  EXPECT_EQ(first.front, "front2");
  EXPECT_EQ(first.mountPoint, "/run/vl/storage2/exports/52-54-00-00-00-00.export2");
  std::string keyA = fmt::format("{}:{}#", d.epoch(), IdentityKey(a.version));
  EXPECT_EQ(first.base, keyA + "0");
  EXPECT_EQ(started.opened[16].base, keyA + "1");
  EXPECT_EQ(started.opened[20].entry, 21u);
  EXPECT_TRUE(started.opened[20].noFlush);

  auto held = bases.Bases();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].users, 16);
  EXPECT_EQ(held[1].users, 4);
  EXPECT_EQ(held[2].users, 1);
  // A layer opened later shares the second base of a.
  EXPECT_EQ(bases.Acquire(d, a.version)->key, keyA + "1");
}

TEST(BaseNodes, AStartThatFailsOrMeetsAChangedImageLeavesTheUsualWay) {
  LogCapture log;
  testing::TempDir dir;
  TestImage a(dir, "a");
  std::vector<BatchLayer> batch{{"52-54-00-00-00-01", dir / "l1", false, a.version},
                                {"52-54-00-00-00-02", dir / "l2", true, a.version}};
  {
    FakeDaemon d(1, std::make_shared<Epochs>());
    d.startError = "qemu-storage-daemon exited at start-up (status 1; see l.log)";
    BaseNodes bases;
    Batch none = bases.StartWith(d, batch);
    EXPECT_TRUE(none.opened.empty());
    EXPECT_TRUE(bases.Bases().empty());
    EXPECT_TRUE(
        log.has("storage daemon 1 did not start with 2 layers open (qemu-storage-daemon "
                "exited at start-up (status 1; see l.log)): they are opened one at a time"));
  }
  {
    // The image is replaced while the daemon opens it.
    FakeDaemon d(0, std::make_shared<Epochs>(), dir.path());
    d.onStart = [&] {
      testing::WriteFile(dir / "new", "another");
      ::rename((dir / "new").c_str(), a.path.c_str());
    };
    BaseNodes bases;
    Batch b = bases.StartWith(d, batch);
    EXPECT_TRUE(b.opened.empty());
    EXPECT_TRUE(log.has("storage daemon 0 started with 0 layers open"));
    // Both exports ended, the front and the layers closed, the base unused.
    EXPECT_EQ(d.Sent("block-export-del").size(), 2u);
    auto dels = d.Sent("blockdev-del");
    ASSERT_EQ(dels.size(), 3u);
    EXPECT_EQ(dels[0].at("node-name"), json::value("layer2"));
    EXPECT_EQ(dels[1].at("node-name"), json::value("front3"));
    EXPECT_EQ(dels[2].at("node-name"), json::value("layer3"));
    ASSERT_EQ(bases.Bases().size(), 1u);
    EXPECT_EQ(bases.Bases()[0].users, 0);
  }
  {
    // Nothing to open: no start at all.
    FakeDaemon d(0, std::make_shared<Epochs>());
    BaseNodes bases;
    EXPECT_TRUE(bases.StartWith(d, {}).opened.empty());
    EXPECT_EQ(d.starts, 0);
  }
}

TEST(StoragePool, FuseMountsBelowTheExportsDirectory) {
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:40 / /run/vl/exports/52-54-00-00-00-01.export2 rw,nosuid,nodev,relatime - "
      "fuse /dev/fuse rw,user_id=0,group_id=0,allow_other\n"
      "41 22 0:41 / /run/vl/exports/with\\040blank rw - fuse.qemu x rw\n"
      "42 22 0:42 / /run/vl/exports rw - fuse x rw\n"
      "43 22 0:43 / /run/vl/exportsX/y rw - fuse x rw\n"
      "44 22 0:44 / /run/vl/exports/tmp rw - tmpfs tmpfs rw\n"
      "45 22 0:45 / /run/vl/exports/a/b rw shared:3 master:2 - fuseblk /dev/sdb rw\n"
      "garbage\n";
  std::vector<std::string> want{"/run/vl/exports/52-54-00-00-00-01.export2",
                                "/run/vl/exports/with blank", "/run/vl/exports/a/b"};
  EXPECT_EQ(FuseMountsBelow(mountinfo, "/run/vl/exports"), want);
  EXPECT_EQ(FuseMountsBelow(mountinfo, "/run/vl/exports/"), want);
  EXPECT_TRUE(FuseMountsBelow(mountinfo, "/srv").empty());
}

// --- a real qemu-storage-daemon ---------------------------------------------------

std::optional<std::string> realDaemonMissing() {
  if (::geteuid() != 0) return "needs root (FUSE exports)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (!FindProgram("qemu-storage-daemon")) return "qemu-storage-daemon is not installed";
  if (!FindProgram("qemu-img")) return "qemu-img is not installed";
  return std::nullopt;
}

std::string pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>(seed + static_cast<char>(i % 251));
  return s;
}

std::string readAt(int fd, size_t size, off_t offset) {
  std::string s(size, '\0');
  ssize_t n = ::pread(fd, s.data(), size, offset);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

bool mountedBelow(const std::string& dir) {
  return !FuseMountsBelow(testing::ReadFile("/proc/self/mountinfo"), dir).empty();
}

// Stops the pool however the test ends, so no FUSE file stays mounted
// below the test's directory.
struct StopAtEnd {
  StoragePool& pool;
  ~StopAtEnd() { pool.Stop(); }
};

TEST(StorageDaemon, RealDaemonServesALayerThroughFuseAndClearsItsLeftovers) {
  if (auto why = realDaemonMissing()) GTEST_SKIP() << *why;
  LogCapture log;
  testing::TempDir dir;
  constexpr size_t kSize = 4 << 20;
  TestImage image(dir, "base", 0);
  testing::WriteFile(image.path, pattern(kSize, 'a'));
  image.version = TestImage::Version("base", image.path);
  std::string layer = dir / "layer.qcow2";
  Spawner spawner;
  auto made = spawner.Run({"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", image.path, "-F",
                           "raw", layer, std::to_string(kSize)},
                          std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.ok()) << (made ? made->err : made.error().message());

  std::string runDir = dir / "run";
  ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
  auto pool = StoragePool::Make(spawner, "qemu-storage-daemon", runDir, 2);
  StopAtEnd stop{*pool};
  BaseNodes bases;
  Daemon& d = **pool->Take();
  ASSERT_EQ(d.index(), 0);
  auto started = pool->StartOrRestart(d);
  ASSERT_TRUE(started) << log.text();
  auto& real = static_cast<StorageDaemon&>(d);
  EXPECT_TRUE(log.has(fmt::format("qemu-storage-daemon 0 started (pid {})", real.pid())));

  // The layer over a shared base, exported as a FUSE file.
  auto base = bases.Acquire(d, image.version);
  ASSERT_TRUE(base) << base.error().message();
  ASSERT_TRUE(bases.AddNode(d, LayerOptions("layer1", base->node, layer, false)));
  std::string mount = MountPoint(d.exportsDir(), "52-54-00-00-00-01", "export1");
  { Fd f(::open(mount.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600)); }
  auto exported = d.Execute("block-export-add", ExportOptions("export1", "layer1", mount));
  ASSERT_TRUE(exported) << exported.error().message();

  // Several writes, some across clusters, then everything read back.
  std::string want = pattern(kSize, 'a');
  {
    Fd f(::open(mount.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(f);
    const std::pair<off_t, size_t> writes[] = {
        {0, 4096}, {65536 - 100, 300}, {1 << 20, 200000}, {kSize - 512, 512}, {3 << 20, 7}};
    char seed = 'A';
    for (auto [at, len] : writes) {
      std::string data = pattern(len, seed++);
      ASSERT_EQ(::pwrite(f.get(), data.data(), len, at), static_cast<ssize_t>(len));
      want.replace(static_cast<size_t>(at), len, data);
    }
    ASSERT_EQ(::fsync(f.get()), 0);
    EXPECT_EQ(readAt(f.get(), kSize, 0), want);
  }
  // The image was never written.
  EXPECT_EQ(testing::ReadFile(image.path), pattern(kSize, 'a'));

  // Killed, the daemon leaves its FUSE file mounted; the restart clears it
  // and opens the layer again from its command line.
  ASSERT_TRUE(mountedBelow(d.exportsDir()));
  {
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, real.pid(), 0)));
    ASSERT_TRUE(pidfd);
    ASSERT_EQ(::kill(real.pid(), SIGKILL), 0);
    pollfd p{pidfd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the daemon did not end";
  }
  EXPECT_FALSE(d.Alive());
  Batch reopened;
  auto again = pool->StartOrRestart(d, [&] {
    reopened = bases.StartWith(d, {{"52-54-00-00-00-01", layer, false, image.version}});
    bases.Release(base->key);  // of the daemon's life before: gone with it
  });
  ASSERT_TRUE(again) << log.text();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(log.has("qemu-storage-daemon 0 ended (status -9): starting it again"));
  EXPECT_TRUE(log.has("unmounted the leftover export " + mount));
  EXPECT_NE(::access(mount.c_str(), F_OK), 0) << "the leftover's mount point file stayed";
  EXPECT_TRUE(log.has("storage daemon 0 started with 1 layers open"));
  ASSERT_EQ(reopened.opened.size(), 1u);
  EXPECT_EQ(reopened.epoch, d.epoch());
  {
    Fd f(::open(reopened.opened[0].mountPoint.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f);
    EXPECT_EQ(readAt(f.get(), kSize, 0), want);
  }

  // Stopped, nothing stays mounted below the run directory.
  pool->Stop();
  EXPECT_FALSE(d.Alive());
  EXPECT_FALSE(mountedBelow(runDir));
}

TEST(StorageDaemon, RealDaemonThatCannotOpenItsLayersDoesNotStart) {
  if (auto why = realDaemonMissing()) GTEST_SKIP() << *why;
  LogCapture log;
  testing::TempDir dir;
  TestImage image(dir, "base");
  std::string runDir = dir / "run";
  ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
  Spawner spawner;
  auto pool = StoragePool::Make(spawner, "qemu-storage-daemon", runDir, 2);
  StopAtEnd stop{*pool};
  // The second daemon's files lie in a directory of its own.
  auto& d = static_cast<StorageDaemon&>(pool->daemon(1));
  EXPECT_EQ(d.runDir(), runDir + "/storage1");
  EXPECT_EQ(d.exportsDir(), runDir + "/storage1/exports");

  BaseNodes bases;
  Batch none =
      bases.StartWith(d, {{"52-54-00-00-00-09", dir / "missing.qcow2", false, image.version}});
  EXPECT_TRUE(none.opened.empty());
  std::string why =
      fmt::format("qemu-storage-daemon exited at start-up (status 1; see {})", d.logPath());
  EXPECT_TRUE(log.has("storage daemon 1 did not start with 1 layers open (" + why +
                      "): they are opened one at a time"))
      << log.text();
  // The daemon said why in its log; it does not count as started.
  EXPECT_NE(testing::ReadFile(d.logPath()).find("missing.qcow2"), std::string::npos);
  EXPECT_FALSE(d.Started());
  EXPECT_FALSE(d.Alive());
  EXPECT_EQ((*pool->Take())->index(), 0);
  auto refused = d.Execute("query-block-exports");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the storage daemon is not running");
}

}  // namespace
}  // namespace layers
