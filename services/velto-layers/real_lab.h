// The lab of the layer service's tests that run the real tools: a network
// namespace of the test's own with a tgtd in it, and qemu-io as a client
// logged in under a client's initiator name. The storage daemon and tgtd
// share the mount namespace, so tgtd sees the daemon's FUSE files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/registry/naming.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/test_util.h"
#include "services/velto-layers/tgt_admin.h"

namespace layers::testing {

// Why the real tools cannot run here (not root, a tool or FUSE missing), or "".
inline std::string RealToolsMissing() {
  if (::geteuid() != 0) return "needs root";
  for (const char* tool :
       {"tgtd", "tgtadm", "qemu-storage-daemon", "qemu-img", "qemu-io", "nsenter", "ip"}) {
    if (!FindProgram(tool)) return std::string("no ") + tool;
  }
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no FUSE";
  return "";
}

class RealLab {
 public:
  // `name` tells the namespace apart ("velto-<name>-<pid>"); tgtd's log
  // goes to `work`/tgtd.log.
  RealLab(Spawner& spawner, std::string work, const std::string& name)
      : spawner_(spawner),
        work_(std::move(work)),
        ns_(fmt::format("velto-{}-{}", name, ::getpid())) {}
  RealLab(const RealLab&) = delete;
  RealLab& operator=(const RealLab&) = delete;
  ~RealLab() {
    StopTgtd();
    if (nsMade_) (void)Run({"ip", "netns", "del", ns_});
  }

  // The namespace, and a tgtd in it that answers on a control port of its own.
  velto::Status Start() {
    if (auto made = Run({"ip", "netns", "add", ns_}); !made) return velto::Fail(made.error());
    nsMade_ = true;
    if (auto up = Run({"ip", "-n", ns_, "link", "set", "lo", "up"}); !up) {
      return velto::Fail(up.error());
    }
    // tgtd takes at most 32767; a port free of another tgtd's socket.
    std::mt19937 random(std::random_device{}());
    for (int i = 0; i < 100; ++i) {
      port_ = std::uniform_int_distribution<int>(20001, 32000)(random);
      std::string socket = fmt::format("/var/run/tgtd/socket.{}", port_);
      if (::access(socket.c_str(), F_OK) != 0 && ::access((socket + ".lock").c_str(), F_OK) != 0) {
        break;
      }
    }
    const std::string log = work_ + "/tgtd.log";
    Fd logFd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // nsenter enters the network namespace only.
    SpawnOptions options;
    options.argv = {"nsenter", "--net=/run/netns/" + ns_, "tgtd", "-f",
                    "-C",      std::to_string(port_)};
    options.outputFd = logFd.get();
    auto child = spawner_.Spawn(options);
    if (!child) return velto::Fail(child.error());
    tgtd_.emplace(std::move(*child));
    // Ready once it answers on its control port (or it ended: then the log says why).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Run({"tgtadm", "-C", std::to_string(port_), "--op", "show", "--mode", "sys"})) {
      auto ended = tgtd_->WaitFor(std::chrono::milliseconds(20));
      if (!ended || *ended) return velto::Fail("tgtd ended: " + ReadFile(log));
      if (std::chrono::steady_clock::now() >= deadline) return velto::Fail("tgtd did not answer");
    }
    return {};
  }

  // tgtd ignores SIGTERM while it has targets: they go first, then the system.
  void StopTgtd() {
    if (!tgtd_) return;
    const std::string port = std::to_string(port_);
    if (auto out =
            Run({"tgtadm", "-C", port, "--lld", "iscsi", "--mode", "target", "--op", "show"})) {
      for (const auto& [name, t] : ParseTargets(*out)) {
        (void)Run({"tgtadm", "-C", port, "--lld", "iscsi", "--mode", "target", "--op", "delete",
                   "--force", "--tid", std::to_string(t.tid)});
      }
    }
    (void)Run({"tgtadm", "-C", port, "--op", "delete", "--mode", "system"});
    if (auto ended = tgtd_->WaitFor(std::chrono::seconds(10)); !ended || !*ended) {
      (void)tgtd_->Stop(std::chrono::seconds(2));
    }
    tgtd_.reset();
    // tgtd leaves its control socket and its lock behind.
    const std::string socket = fmt::format("/var/run/tgtd/socket.{}", port_);
    ::unlink(socket.c_str());
    ::unlink((socket + ".lock").c_str());
  }

  // The output of a tool that must succeed.
  velto::Result<std::string> Run(const std::vector<std::string>& argv) {
    auto r = spawner_.Run(argv, std::chrono::seconds(120));
    if (!r) return velto::Fail(r.error());
    if (!r->status.ok()) {
      return velto::Fail(fmt::format("{}: {} {}", argv[0], r->status.Describe(), r->err + r->out));
    }
    return r->out;
  }

  // qemu-io's command line on `target` as the client `mac` (its initiator name).
  std::vector<std::string> IoArgv(const std::string& mac, const std::string& target,
                                  const std::vector<std::string>& cmds) const {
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

  // qemu-io's commands on `target` as the client `mac`; a failed command or
  // a pattern that did not verify is an error.
  velto::Result<std::string> Io(const std::string& mac, const std::string& target,
                                const std::vector<std::string>& cmds) {
    auto out = Run(IoArgv(mac, target, cmds));
    if (out && (out->find("failed") != std::string::npos ||
                out->find("Pattern verification") != std::string::npos)) {
      return velto::Fail("qemu-io: " + *out);
    }
    return out;
  }

  int port() const { return port_; }

 private:
  Spawner& spawner_;
  std::string work_;
  std::string ns_;
  bool nsMade_ = false;
  int port_ = 0;
  std::optional<Child> tgtd_;
};

}  // namespace layers::testing
