// The base nodes' sharing (16 layers to a node, epochs, idle bases, racing
// layers), the choice of io_uring or threads, and a daemon's start with its
// layers open, against a fake daemon.
#include "services/velto-layers/base_nodes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "services/velto-layers/storage_fakes.h"

namespace layers {
namespace {

using namespace layers::testing;

TEST(BaseNodes, SixteenLayersShareABaseNodeThenAnotherOpens) {
  TempDir dir;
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
  EXPECT_EQ(refused.error().code(), kImageUnusable);
  EXPECT_EQ(d.Sent("blockdev-add").size(), 3u);
}

TEST(BaseNodes, IdleBasesCloseAfterAWhileAndThoseOfAnEndedDaemonAtOnce) {
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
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
  TempDir dir;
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
      WriteFile(dir / "new", "another");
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

}  // namespace
}  // namespace layers
