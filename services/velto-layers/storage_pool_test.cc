// The storage pool's bookkeeping (which daemon takes a layer, 32 to a
// daemon, reservations, restarts) against fake daemons; and real
// qemu-storage-daemons, where the machine has them: one exporting a qcow2
// layer through FUSE, killed and started again with its layer open, and
// one that cannot open its layer.
#include "services/velto-layers/storage_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

using namespace layers::testing;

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
      {1, 0},   // nothing runs: the first
      {31, 0},  // up to 32 on it
      {1, 1},   // full: the next, not started yet
      {31, 1},  // the least busy of those that run
      {1, 2},   // both full: the third
      {31, 2},  // up to 32 on it
      {1, 0},   // every one full and no spare: the least busy, the first of equals
      {1, 1},   // then the next of equals
      {1, 2},   // and the next
      {1, 0},   // and round again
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
  // The one that did not start is free to be reserved again.
  EXPECT_EQ(pool.Reserve(2), std::vector<Daemon*>{reserved[1]});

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
  return !FuseMountsBelow(ReadFile("/proc/self/mountinfo"), dir).empty();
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
  TempDir dir;
  constexpr size_t kSize = 4 << 20;
  TestImage image(dir, "base", 0);
  WriteFile(image.path, pattern(kSize, 'a'));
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
  EXPECT_EQ(ReadFile(image.path), pattern(kSize, 'a'));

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
  TempDir dir;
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
  EXPECT_NE(ReadFile(d.logPath()).find("missing.qcow2"), std::string::npos);
  EXPECT_FALSE(d.Started());
  EXPECT_FALSE(d.Alive());
  EXPECT_EQ((*pool->Take())->index(), 0);
  auto refused = d.Execute("query-block-exports");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the storage daemon is not running");
}

TEST(StorageDaemon, RealDaemonThatStopsAnsweringIsEndedAndStartedAgain) {
  if (auto why = realDaemonMissing()) GTEST_SKIP() << *why;
  LogCapture log;
  TempDir dir;
  std::string runDir = dir / "run";
  ASSERT_EQ(::mkdir(runDir.c_str(), 0700), 0);
  Spawner spawner;
  std::vector<std::unique_ptr<Daemon>> daemons;
  daemons.push_back(std::make_unique<StorageDaemon>(spawner, "qemu-storage-daemon", runDir, 0,
                                                    std::make_shared<Epochs>(),
                                                    std::chrono::seconds(2)));
  // Replies may take 2 s (a loaded machine answers well within it).
  StoragePool pool(std::move(daemons));
  StopAtEnd stop{pool};
  auto& d = static_cast<StorageDaemon&>(pool.daemon(0));
  ASSERT_TRUE(pool.StartOrRestart(d)) << log.text();
  uint64_t epoch = d.epoch();
  pid_t pid = d.pid();
  ASSERT_TRUE(d.Execute("query-version"));

  // A daemon that hangs (stopped here: it cannot answer) breaks its control
  // connection at the first command past the timeout.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto hung = d.Execute("query-version");
  ASSERT_FALSE(hung);
  EXPECT_FALSE(d.Alive());
  EXPECT_TRUE(log.has("qemu-storage-daemon 0 stopped answering its control socket: ending it"));
  EXPECT_EQ(d.EndedStatus(), "-9");

  auto again = pool.StartOrRestart(d);
  ASSERT_TRUE(again) << log.text();
  EXPECT_TRUE(*again);
  EXPECT_TRUE(log.has("qemu-storage-daemon 0 ended (status -9): starting it again"));
  EXPECT_NE(d.pid(), pid);
  EXPECT_GT(d.epoch(), epoch);
  EXPECT_TRUE(d.Execute("query-version"));
}

}  // namespace
}  // namespace layers
