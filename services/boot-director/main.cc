// boot-director: serves the iPXE scripts that take a diskless client from
// its firmware to its assigned disk image, and records each boot in the
// client registry. Settings come from the environment and the shared
// configuration (see settings.h); it serves HTTP until serving fails.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "common/lib/config.h"
#include "common/lib/log.h"
#include "common/lib/naming.h"
#include "common/web/router.h"
#include "common/web/server.h"
#include "services/boot-director/director.h"
#include "services/boot-director/recorder.h"
#include "services/boot-director/registry.h"
#include "services/boot-director/settings.h"

namespace {

// Blocks SIGINT and SIGTERM in this thread and so in every thread started
// after it; the one thread started by waitForTermination takes them.
sigset_t blockTermination() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

// On SIGINT or SIGTERM: writes the queued boot records and the collected
// access log lines, then ends the process by the signal's default action,
// so whoever watches the process sees the same end as without this step.
void waitForTermination(sigset_t set, director::BootRecorder& recorder) {
  std::thread([set, &recorder] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    recorder.Flush();
    web::FlushAccessLog();
    velto::FlushLog();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

int main() {
  using namespace director;
  sigset_t termination = blockTermination();
  if (auto fds = web::RaiseOpenFileLimit(); !fds) velto::Log("{}", fds.error().message());

  auto settings = SettingsFromEnv(env);
  if (!settings) velto::Fatal("Invalid settings: {}", settings.error().message());
  auto config = velto::LoadConfig(settings->configPath);
  if (!config) velto::Fatal("Failed to load config: {}", config.error().message());
  auto params = ScriptParamsFrom(*config, velto::iqnAuthority(), settings->retrySeconds);
  if (!params) velto::Fatal("Invalid settings: {}", params.error().message());

  const std::string listen = ListenSpec(settings->listenAddr, settings->port);
  velto::Log("Starting Velto Boot Director on {}",
             settings->listenAddr.empty() ? fmt::format("port {} (all interfaces)", settings->port)
                                          : listen);
  velto::Log("Database: {}", settings->dbPath);
  velto::Log("Images: {}", config->Storage.ImagesPath);
  velto::Log("iSCSI target: {}:{} (LUN 1), names iqn.2025-01.{}:<image>", params->sanHost,
             params->sanPort, params->iqnAuthority);
  velto::Log("Retry delay: {} s", params->retrySeconds);
  velto::Log("Boot records: {}", settings->commit == CommitMode::kGroup
                                     ? "group commit"
                                     : "one transaction per boot (measurement mode)");
  velto::Log("Boot script: http://{}:{}/boot.ipxe",
             settings->listenAddr.empty() ? config->Server.ListenAddress : settings->listenAddr,
             settings->port);
  if (auto prepared = PrepareRegistry(settings->dbPath); !prepared) {
    velto::Log("Registry not ready ({}): clients get the retry script until it can be read",
               prepared.error().message());
  }

  BootRecorder recorder(settings->dbPath, settings->commit);
  waitForTermination(termination, recorder);
  Director director(DirectorContext{settings->dbPath, config->Storage.ImagesPath, *params},
                    recorder);

  web::Router router;
  web::HTTPMetrics httpMetrics("velto");
  router.Use(web::AccessLog("boot-director"));
  router.Use(httpMetrics.Step());
  router.Use(web::Recovery());
  router.GET("/health", &Director::ServeHealth, web::Runs::kQuick);
  router.GET(
      "/boot.ipxe",
      [&director](const web::Request& req, web::Response& resp) {
        director.ServeGeneric(req, resp);
      },
      web::Runs::kQuick);
  router.GET(
      "/metrics",
      [&](const web::Request&, web::Response& resp) { director.ServeMetrics(httpMetrics, resp); },
      web::Runs::kQuick);
  router.GET("/boot/:file", [&director](const web::Request& req, web::Response& resp) {
    director.ServeClient(req, resp);
  });

  web::Server server(router);
  velto::Status served = server.Listen(listen);
  if (served) served = server.Serve();
  recorder.Flush();
  web::FlushAccessLog();
  velto::Fatal("Failed to start server: {}", served.error().message());
}
