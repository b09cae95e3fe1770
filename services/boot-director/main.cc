// boot-director: serves the iPXE scripts that take a diskless client from
// its firmware to its assigned disk image, and records each boot in the
// client registry. Settings come from the environment and the shared
// configuration (see settings.h); it serves HTTP until serving fails.

#include <cstdlib>
#include <string>

#include "common/lib/config.h"
#include "common/lib/log.h"
#include "common/registry/naming.h"
#include "common/web/address.h"
#include "common/web/router.h"
#include "common/web/server.h"
#include "common/web/termination.h"
#include "services/boot-director/director.h"
#include "services/boot-director/recorder.h"
#include "services/boot-director/registry.h"
#include "services/boot-director/settings.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

int main() {
  using namespace director;
  sigset_t termination = web::BlockTermination();
  if (auto fds = web::RaiseOpenFileLimit(); !fds) velto::Log("{}", fds.error().message());

  auto settings = SettingsFromEnv(env);
  if (!settings) velto::Fatal("Invalid settings: {}", settings.error().message());
  auto config = velto::LoadConfig(settings->configPath);
  if (!config) velto::Fatal("Failed to load config: {}", config.error().message());
  auto params = ScriptParamsFrom(*config, registry::iqnAuthority(), settings->retrySeconds);
  if (!params) velto::Fatal("Invalid settings: {}", params.error().message());
  auto imagesPath = ImagesPathFrom(*config);
  if (!imagesPath) velto::Fatal("Invalid settings: {}", imagesPath.error().message());
  auto layered = LayersFrom(*config);
  if (!layered) velto::Fatal("Invalid settings: {}", layered.error().message());

  const std::string listen =
      web::JoinHostPort(settings->listenAddr, std::to_string(settings->port));
  velto::Log("Starting Velto Boot Director on {}",
             settings->listenAddr.empty() ? fmt::format("port {} (all interfaces)", settings->port)
                                          : listen);
  velto::Log("Database: {}", settings->dbPath);
  velto::Log("Images: {}{}", *imagesPath,
             config->Storage.AllowBlockDevices ? " (block devices allowed)" : "");
  if (*layered) {
    velto::Log("iSCSI target: {}:{} (LUN 1), one per client, made by the layer service",
               params->sanHost, params->sanPort);
    velto::Log("Write layers: {}; layer service {}, waited for up to {} ms",
               config->Storage.LayersPath, settings->layersSocket, settings->layerWaitMs);
  } else {
    velto::Log("iSCSI target: {}:{} (LUN 1), names iqn.2025-01.{}:<image>", params->sanHost,
               params->sanPort, params->iqnAuthority);
  }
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
  // Queued boot records and the access log are written out before the end;
  // a registry locked for longer does not hold the stop up.
  web::FlushOnTermination(termination, [&recorder] {
    if (!recorder.Flush(std::chrono::seconds(10))) {
      velto::Log("Stopping with {} boot records not written: the registry stays locked",
                 recorder.Queued());
    }
  });
  DirectorContext ctx;
  ctx.dbPath = settings->dbPath;
  ctx.imagesPath = *imagesPath;
  ctx.params = *params;
  ctx.store.allowBlockDevices = config->Storage.AllowBlockDevices;
  if (*layered) {
    ctx.layers.emplace(settings->layersSocket);
    ctx.layerWait = std::chrono::milliseconds(settings->layerWaitMs);
  }
  Director director(std::move(ctx), recorder);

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
  recorder.Flush(std::chrono::seconds(10));
  web::FlushAccessLog();
  velto::Fatal("Failed to start server: {}", served.error().message());
}
