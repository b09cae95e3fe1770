// panel: the management web service. Reads its settings from the
// environment, loads the shared configuration, registers the route table
// and serves HTTP until serving fails.
#include <malloc.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "common/lib/config.h"
#include "common/lib/log.h"
#include "common/web/address.h"
#include "common/web/router.h"
#include "common/web/server.h"
#include "common/web/static_files.h"
#include "common/web/termination.h"
#include "management/panel/auth.h"
#include "management/panel/bulk.h"
#include "management/panel/clients.h"
#include "management/panel/cors.h"
#include "management/panel/discovered.h"
#include "management/panel/disks.h"
#include "management/panel/disks_view.h"
#include "management/panel/etag.h"
#include "management/panel/globals.h"
#include "management/panel/health.h"
#include "management/panel/images.h"
#include "management/panel/metrics.h"
#include "management/panel/services_view.h"
#include "management/panel/status.h"
#include "management/panel/wake.h"

namespace {

constexpr const char* kUsage =
    "usage: panel [-h | --help]\n"
    "Velto's management web service: the JSON API over the client registry and\n"
    "the image store, and the dashboard. Settings come from the environment\n"
    "(an unset or empty variable takes its default):\n"
    "  VELTO_CONFIG           shared configuration file (default /etc/velto/velto.toml;\n"
    "                         velto-init writes one)\n"
    "  VELTO_DB_PATH          registry database (default /var/velto/velto.db; velto-init\n"
    "                         creates its tables)\n"
    "  VELTO_STATIC_PATH      dashboard files (default ./static)\n"
    "  VELTO_WEB_PORT         TCP port (default 8080)\n"
    "  VELTO_WEB_ADDR         address to listen on (default: all interfaces)\n"
    "  VELTO_IQN_AUTHORITY    naming authority of the images' iSCSI names (default io.velto)\n"
    "  VELTO_API_TOKEN_FILE   file holding the API token (default: none, no token)\n"
    "  VELTO_API_TOKEN        the API token itself (default: none)\n"
    "  VELTO_CORS_ORIGIN      the one origin allowed by CORS (default *)\n"
    "  VELTO_LAYERS_SOCKET    the layer service's socket, for the clients' disks\n"
    "                         (default /run/velto/layers.sock)\n"
    "  VELTO_DIRECTOR_URL     the boot director, whose /health the overview shows\n"
    "                         (default: the origin of ipxe_script_url)\n";

}  // namespace

int main(int argc, char** argv) {
  // Only a request for help is answered here; every other argument is
  // ignored, as it always was.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }

  using namespace panel;

  // Each registry request opens its own database handle and builds its reply
  // in fresh buffers; left at the default, the allocator hands the freed
  // memory back to the system after nearly every request and faults it in
  // again on the next (about a sixth of the CPU of a client list). Keeping up
  // to 16 MiB per allocation arena avoids that.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // The access log is written in batches: SIGINT and SIGTERM write it out first.
  web::FlushOnTermination(web::BlockTermination());
  if (auto fds = web::RaiseOpenFileLimit(); !fds) velto::Log("{}", fds.error().message());

  auto loaded = velto::LoadConfig(envOr("VELTO_CONFIG", "/etc/velto/velto.toml"));
  if (!loaded) velto::Fatal("Failed to load config: {}", loaded.error().message());
  config = std::move(*loaded);

  dbPath = envOr("VELTO_DB_PATH", "/var/velto/velto.db");
  staticPath = envOr("VELTO_STATIC_PATH", "./static");

  // Access control is opt-in: without these variables the API is open to any
  // page of any origin, on every interface.
  auto token = LoadApiToken(envOr("VELTO_API_TOKEN_FILE", ""), envOr("VELTO_API_TOKEN", ""));
  if (!token) velto::Fatal("Failed to load API token: {}", token.error().message());
  auto corsOrigin = ParseCorsOrigin(envOr("VELTO_CORS_ORIGIN", ""));
  if (!corsOrigin) velto::Fatal("Invalid settings: {}", corsOrigin.error().message());
  if (auto checked = CheckWakeBroadcast(config.Network.WakeBroadcast); !checked) {
    velto::Fatal("Invalid settings: {}", checked.error().message());
  }
  const std::string addr = envOr("VELTO_WEB_ADDR", "");
  const DiskService disks{layers::Client(envOr("VELTO_LAYERS_SOCKET", "/run/velto/layers.sock")),
                          std::chrono::milliseconds(5000), !config.Storage.LayersPath.empty()};

  web::Router router;
  web::HTTPMetrics httpMetrics("velto");
  router.Use(web::AccessLog("panel"));
  router.Use(httpMetrics.Step());
  router.Use(web::Recovery());
  router.Use(Cors(*corsOrigin));
  // After CORS, so that preflights (which carry no credentials) are answered first.
  if (!token->value.empty()) router.Use(RequireToken(token->value));

  const std::string indexFile = staticPath + "/index.html";
  const std::string faviconFile = staticPath + "/favicon.ico";
  auto staticDir = [](const web::Request& req, web::Response& resp) {
    web::ServeFileBelow(staticPath, req, resp);
  };
  auto index = [indexFile](const web::Request& req, web::Response& resp) {
    web::ServeFile(indexFile, req, resp);
  };
  auto favicon = [faviconFile](const web::Request& req, web::Response& resp) {
    web::ServeFile(faviconFile, req, resp);
  };

  // The lists the dashboard polls answer If-None-Match (and only those asking get an ETag).
  router.GET("/api/clients", WithETag(listClients));
  router.GET("/api/clients/:mac", getClient);
  router.POST("/api/clients", createClient);
  router.POST("/api/clients/bulk", BulkClients(disks));
  router.PUT("/api/clients/:mac", updateClient);
  PendingForgets pendingForgets(disks.client, disks.wait, dbPath);
  router.DELETE("/api/clients/:mac", ForgetAfterDelete(deleteClient, disks, pendingForgets));
  router.GET("/api/clients/:mac/disk", GetDisk(disks));
  router.PUT("/api/clients/:mac/disk", PutDisk(disks));
  router.POST("/api/clients/:mac/disk/reset", ResetDisk(disks));
  router.POST("/api/clients/:mac/disk/publish", PublishDisk(disks));
  WakeService wake{config.Network.WakeBroadcast, config.Server.ListenAddress};
  router.POST("/api/clients/:mac/wake", WakeClient(wake));
  router.POST("/api/wake", WakeMany(wake));
  router.GET("/api/disks", WithETag(ListDisks(disks)));
  router.GET("/api/discovered", listDiscovered);
  router.GET("/api/images", listImages);
  router.GET("/api/images/:name", getImage);
  router.GET("/api/status", getStatus);
  router.GET("/api/stats", getStats);
  router.GET("/api/services", ListServices(DirectorOrigin(envOr("VELTO_DIRECTOR_URL", ""),
                                                          config.Network.IpxeScriptURL),
                                           disks));
  // Follows the API token when one is set, like /api.
  router.GET("/metrics", MetricsHandler(httpMetrics, dbPath));
  router.GET("/static/*filepath", staticDir);
  router.HEAD("/static/*filepath", staticDir);
  router.GET("/", index);
  router.HEAD("/", index);
  router.GET("/favicon.ico", favicon);
  router.HEAD("/favicon.ico", favicon);
  // Handlers that touch nothing but the request run on the network loop;
  // the rest (database, image directory, /proc, static files) may block.
  router.GET("/health", healthHandler, web::Runs::kQuick);

  const std::string port = envOr("VELTO_WEB_PORT", "8080");

  const std::string host = URLHost(addr);

  if (addr.empty()) {
    velto::Log("Starting Velto Panel on port {}", port);
  } else {
    velto::Log("Starting Velto Panel on port {}, address {}", port, addr);
  }
  velto::Log("Database: {}", dbPath);
  velto::Log("Static files: {}", staticPath);
  velto::Log("API endpoints: http://{}:{}/api", host, port);
  velto::Log("Dashboard: http://{}:{}", host, port);
  if (!token->value.empty()) {
    velto::Log("API token: required for /api, from {}{}", token->source,
               token->inlineIgnored ? " (VELTO_API_TOKEN is also set and ignored)" : "");
  }
  if (*corsOrigin != "*") velto::Log("CORS origin: {}", *corsOrigin);
  if (disks.layersEnabled) {
    velto::Log("Write layers: {}; layer service {}", config.Storage.LayersPath,
               disks.client.SocketPath());
  }

  if (!wake.wakeBroadcast.empty()) {
    velto::Log("Wake packets: {}:{}", wake.wakeBroadcast, kWakePort);
  }

  if (disks.layersEnabled) pendingForgets.Start();

  web::Server server(router);
  velto::Status served = server.Listen(web::JoinHostPort(addr, port));
  if (served) served = server.Serve();
  web::FlushAccessLog();
  velto::Fatal("Failed to start server: {}", served.error().message());
}
