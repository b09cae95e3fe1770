// The layer service's storage side against a real qemu-storage-daemon: N
// qcow2 layers over one raw image, each exported through FUSE, opened two
// ways: one at a time on a running daemon (a shared base node, blockdev-add
// of the layer, block-export-add), and all at once on the command line of a
// daemon that starts with them (what a restart of the service does). Prints
// the median wall time per layer of each way over R runs, and checks that
// every export shows its layer (its size) before it counts.
//
//     storage_pool_bench [--layers N] [--runs R]
//
// Needs root (FUSE exports), qemu-img and qemu-storage-daemon; exits 77
// without them. Everything lives in a temporary directory and goes at the
// end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "services/velto-layers/base_nodes.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/storage_fakes.h"
#include "services/velto-layers/storage_pool.h"

namespace {

using namespace layers;
using Clock = std::chrono::steady_clock;

constexpr int64_t kImageSize = 64 << 20;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool showsLayer(const std::string& mountPoint) {
  struct stat st {};
  return ::stat(mountPoint.c_str(), &st) == 0 && st.st_size == kImageSize;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "storage_pool_bench: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int layerCount = 64, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--layers") {
      layerCount = std::atoi(argv[i + 1]);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      fail("usage: storage_pool_bench [--layers N] [--runs R]");
    }
  }
  if (layerCount < 1 || runs < 1) fail("--layers and --runs take a positive number");
  if (::geteuid() != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 ||
      !FindProgram("qemu-storage-daemon") || !FindProgram("qemu-img")) {
    std::fprintf(stderr,
                 "storage_pool_bench: needs root, /dev/fuse, qemu-img and "
                 "qemu-storage-daemon\n");
    return 77;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string work =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/storage-pool-bench-XXXXXX";
  if (::mkdtemp(work.data()) == nullptr) fail("mkdtemp");

  Spawner spawner;
  std::string image = work + "/base.img";
  {
    Fd f(::open(image.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600));
    if (!f || ::ftruncate(f.get(), kImageSize) != 0) fail("cannot make the image");
  }
  ImageVersion version = layers::testing::TestImage::Version("base", image);
  std::string templ = work + "/template.qcow2";
  auto made = spawner.Run(
      {"qemu-img", "create", "-q", "-f", "qcow2", "-u", "-b", image, "-F", "raw", "-o",
       "cluster_size=65536,extended_l2=on,lazy_refcounts=on", templ, std::to_string(kImageSize)},
      std::chrono::seconds(60));
  if (!made || !made->status.ok()) fail("qemu-img create failed");
  std::vector<std::string> layerPaths;
  for (int i = 0; i < layerCount; ++i) {
    layerPaths.push_back(fmt::format("{}/layer{}.qcow2", work, i));
    std::filesystem::copy_file(templ, layerPaths.back());
  }

  std::vector<double> oneAtATime, atStart;
  for (int run = 0; run < runs; ++run) {
    std::string runDir = fmt::format("{}/run{}", work, run);
    ::mkdir(runDir.c_str(), 0700);
    auto pool = StoragePool::Make(spawner, "qemu-storage-daemon", runDir, 2);
    BaseNodes bases;

    // One at a time, on a daemon that runs.
    Daemon& d = pool->daemon(0);
    if (auto s = pool->StartOrRestart(d); !s) fail(s.error().message());
    auto t0 = Clock::now();
    for (int i = 0; i < layerCount; ++i) {
      auto base = bases.Acquire(d, version);
      if (!base) fail(base.error().message());
      std::string node = fmt::format("layer{}", bases.NextId());
      if (auto r = bases.AddNode(d, LayerOptions(node, base->node, layerPaths[i], false)); !r) {
        fail(r.error().message());
      }
      std::string exportId = fmt::format("export{}", bases.NextId());
      std::string mount = MountPoint(
          d.exportsDir(), fmt::format("52-54-00-00-{:02x}-{:02x}", i / 256, i % 256), exportId);
      { Fd f(::open(mount.c_str(), O_CREAT | O_WRONLY | O_EXCL | O_CLOEXEC, 0600)); }
      if (auto r = d.Execute("block-export-add", ExportOptions(exportId, node, mount)); !r) {
        fail(r.error().message());
      }
      if (!showsLayer(mount)) fail("an export does not show its layer");
    }
    oneAtATime.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count() /
                         layerCount);
    d.Stop();  // lets go of the layers' locks

    // All at once, on the command line of a daemon that starts with them.
    Daemon& e = pool->daemon(1);
    std::vector<BatchLayer> batch;
    for (int i = 0; i < layerCount; ++i) {
      batch.push_back({fmt::format("52-54-00-00-{:02x}-{:02x}", i / 256, i % 256), layerPaths[i],
                       false, version});
    }
    auto t1 = Clock::now();
    Batch started = bases.StartWith(e, batch);
    if (started.opened.size() != static_cast<size_t>(layerCount)) fail("the batch start failed");
    for (const auto& o : started.opened) {
      if (!showsLayer(o.mountPoint)) fail("an export does not show its layer");
    }
    atStart.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count() /
                      layerCount);
    pool->Stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  fmt::print("layers={} runs={} one_at_a_time_ms_per_layer={:.2f} at_start_ms_per_layer={:.2f}\n",
             layerCount, runs, median(oneAtATime), median(atStart));
  return 0;
}
