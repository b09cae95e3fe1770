// Stand-ins for the storage tests: a daemon that answers every command and
// remembers it, a pool of them, the service's log captured, and image files
// of the test's own.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/lib/log.h"
#include "services/velto-layers/block_nodes.h"
#include "services/velto-layers/storage_pool.h"
#include "services/velto-layers/test_util.h"

namespace layers::testing {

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
  std::string text() const { return ReadFile(path_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }

 private:
  TempDir dir_;
  std::string path_;
  Fd fd_;
};

// What a daemon's block-export-add does that the service checks: the
// export's FUSE file (its mount point) shows `size` bytes, the node's size.
inline Result<json::value> ShowExport(const json::object& args, int64_t size) {
  std::string mp(args.at("mountpoint").as_string());
  if (::truncate(mp.c_str(), size) != 0) return velto::Fail("no mount point");
  return json::object();
}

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
    if (command == "block-export-add" && exportSize > 0) return ShowExport(arguments, exportSize);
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
  int64_t exportSize = 0;  // without a reply: the size each export shows (0: none)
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

// An image file of the test's own, and its version.
struct TestImage {
  explicit TestImage(const TempDir& dir, const std::string& name, size_t size = 4096) {
    path = dir / (name + ".img");
    WriteFile(path, std::string(size, 'i'));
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

}  // namespace layers::testing
