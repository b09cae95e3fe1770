// velto-layers: a write layer and an iSCSI target of its own for every
// client, over the images of the image store (runs as root). This file is
// the process: its command line and settings, the checks of the directories
// root works in, the lock of the run directory, the request socket, the
// signals that stop it, and systemd's notifications. The service itself is
// LayerService (service.h).
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "common/registry/policy.h"
#include "services/velto-layers/layer_files.h"
#include "services/velto-layers/process.h"
#include "services/velto-layers/run_dir.h"
#include "services/velto-layers/service.h"
#include "services/velto-layers/settings.h"
#include "services/velto-layers/socket_server.h"
#include "services/velto-layers/storage_pool.h"
#include "services/velto-layers/text.h"

namespace {

using veltolayers::Printable;

// `path` and the directories above it made (mode 0700) where missing.
bool makeDirs(const std::string& path, int& err) {
  std::string at;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    at = path.substr(0, end);
    start = end + 1;
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      err = errno;
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
    return false;
  }
  return true;
}

// A tool given by name (found on PATH) or by path (which must be executable).
velto::Result<std::string> findTool(const std::string& given) {
  auto path = layers::FindProgram(given);
  if (!path || ::access(path->c_str(), X_OK) != 0) {
    return velto::Fail(fmt::format("{} is missing", given));
  }
  return path;
}

int run(const std::vector<std::string>& args) {
  auto parsed = veltolayers::ParseArgs(args, veltolayers::ProcessEnvironment);
  if (parsed.outcome == veltolayers::ParsedArgs::Outcome::kHelp) {
    std::fputs(std::string(veltolayers::HelpText()).c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == veltolayers::ParsedArgs::Outcome::kUsageError) {
    std::fputs(parsed.usageError.c_str(), stderr);
    return 2;
  }
  veltolayers::Options o = std::move(parsed.options);

  auto settings = veltolayers::LoadSettings(o.config);
  if (!settings) {
    velto::Log("Failed to load configuration: {}", settings.error().message());
    return 1;
  }
  if (settings->layersPath.empty()) {
    // Layers are off: the shared targets of velto-targets serve the images.
    velto::Log("[storage] layers_path is not set: no write layers to serve");
    veltolayers::Notify("READY=1\nSTATUS=layers_path is not set");
    return 0;
  }
  if (::geteuid() != 0) {
    velto::Log("velto-layers needs root (tgtadm and FUSE mounts)");
    return 1;
  }
  layers::ServiceOptions service;
  for (auto [given, into] :
       {std::pair{&o.qemuStorageDaemon, &service.qemuStorageDaemon},
        std::pair{&o.qemuImg, &service.qemuImg}, std::pair{&o.tgtadm, &service.tgtadm}}) {
    auto found = findTool(*given);
    if (!found) {
      velto::Log("Failed to start: {}", found.error().message());
      return 1;
    }
    *into = *found;
  }
  const std::string& authority = registry::iqnAuthority();
  if (auto bad = registry::CheckIQNAuthority(authority); !bad) {
    const char* env = std::getenv("VELTO_IQN_AUTHORITY");
    velto::Log("VELTO_IQN_AUTHORITY '{}' cannot name iSCSI targets: {}",
               Printable(env != nullptr ? env : ""), bad.error().message());
    return 1;
  }
  struct stat st {};
  if (::stat(settings->imagesPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    velto::Log("Failed to start: the image store {} is not a directory", settings->imagesPath);
    return 1;
  }
  std::string runDir = std::filesystem::absolute(o.runDir).lexically_normal().string();
  if (runDir.size() > 1 && runDir.back() == '/') runDir.pop_back();
  // Root writes, mounts and removes files in these: no one else may change
  // what their names lead to.
  for (auto [what, path] : {std::pair{"[storage] layers_path", settings->layersPath},
                            std::pair{"the run directory", runDir}}) {
    int err = 0;
    if (!makeDirs(path, err)) {
      velto::Log("Failed to start: cannot make {} {}: {}", what, path, layers::StrError(err));
      return 1;
    }
  }
  if (auto problem = layers::UntrustedDir(runDir)) {
    velto::Log(
        "Failed to start: the run directory {} is not safe for root: {}. It and every directory "
        "above it must belong to root and be writable by root alone",
        runDir, *problem);
    return 1;
  }
  auto layersFd = layers::OpenLayers(settings->layersPath);
  if (!layersFd) {
    velto::Log(
        "Failed to start: [storage] layers_path {} is not safe for root: {}. It must be a "
        "directory of root's, writable by root alone",
        settings->layersPath, layersFd.error().message());
    return 1;
  }
  ::chmod(runDir.c_str(), 0700);  // (systemd makes runtime directories 0755 here)
  auto lock = veltolayers::LockRunDir(runDir);
  if (!lock) {
    velto::Log("Failed to start: {}", lock.error().message());
    return 1;
  }
  layers::EndLeftoverDaemons(runDir);

  auto policy = registry::ParseLayerPolicy(settings->policy);
  service.imagesPath = settings->imagesPath;
  // From here on every file below layers_path is reached through this
  // descriptor.
  service.layersPath = fmt::format("/proc/{}/fd/{}", ::getpid(), layersFd->get());
  service.layersFd = layersFd->get();
  service.defaultPolicy = policy ? *policy : registry::LayerPolicy::kKeep;
  service.authority = authority;
  service.runDir = runDir;
  service.controlPort = o.controlPort;
  service.clusterSize = o.clusterSize;
  service.bsoflags = o.bsoflags;
  service.nopInterval = o.nopInterval;
  service.storageDaemons = o.storageDaemons;
  layers::LayerService layers(std::move(service));

  veltolayers::ServerOptions socket;
  socket.path = o.socket;
  socket.group = o.socketGroup;
  auto server = veltolayers::SocketServer::Open(
      socket, [&](const veltolayers::AnyRequest& r) { return layers.Handle(r); });
  if (!server) {
    velto::Log("Failed to open the socket {}: {}", o.socket, server.error().message());
    return 1;
  }
  velto::Log("velto-layers starting: layers in {} over the images in {}, default policy {}",
             settings->layersPath, settings->imagesPath, settings->policy);
  if (auto started = layers.Start(); !started) {
    velto::Log("Failed to start: {}", started.error().message());
    layers.Stop();
    server->reset();
    ::unlink(o.socket.c_str());
    return 1;
  }

  // SIGTERM and SIGINT are blocked in every thread (main blocked them
  // before the first one started) and taken here.
  std::thread signals([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int signum = 0;
    if (sigwait(&set, &signum) != 0) return;
    velto::Log("signal {}: stopping", signum);
    (void)veltolayers::MarkLock(lock->get(), "stopping");
    (*server)->Stop();
  });
  std::thread watch([&] { layers.Watch(); });
  velto::Log("serving requests on {}", o.socket);
  veltolayers::Notify("READY=1");
  (*server)->Serve();
  signals.join();
  veltolayers::Notify("STOPPING=1");
  (void)veltolayers::MarkLock(lock->get(), "stopping");
  server->reset();
  ::unlink(o.socket.c_str());
  layers.Halt();
  watch.join();
  layers.Stop();
  velto::Log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return run(args);
}
