// panel: the management web service. Reads its settings from the
// environment, loads the shared configuration, registers the route table
// and serves HTTP until serving fails.
#include <string>

#include "common/lib/config.h"
#include "common/lib/log.h"
#include "management/panel/clients.h"
#include "management/panel/cors.h"
#include "management/panel/globals.h"
#include "management/panel/health.h"
#include "management/panel/images.h"
#include "management/panel/status.h"
#include "management/panel/web/router.h"
#include "management/panel/web/server.h"
#include "management/panel/web/static_files.h"

int main() {
  using namespace panel;

  auto loaded = velto::LoadConfig(envOr("VELTO_CONFIG", "/etc/velto/velto.toml"));
  if (!loaded) velto::Fatal("Failed to load config: {}", loaded.error().message());
  config = std::move(*loaded);

  dbPath = envOr("VELTO_DB_PATH", "/var/velto/velto.db");
  staticPath = envOr("VELTO_STATIC_PATH", "./static");

  web::Router router;
  router.Use(web::AccessLog());
  router.Use(web::Recovery());
  router.Use(corsMiddleware);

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

  router.GET("/api/clients", listClients);
  router.GET("/api/clients/:mac", getClient);
  router.POST("/api/clients", createClient);
  router.PUT("/api/clients/:mac", updateClient);
  router.DELETE("/api/clients/:mac", deleteClient);
  router.GET("/api/images", listImages);
  router.GET("/api/images/:name", getImage);
  router.GET("/api/status", getStatus);
  router.GET("/api/stats", getStats);
  router.GET("/static/*filepath", staticDir);
  router.HEAD("/static/*filepath", staticDir);
  router.GET("/", index);
  router.HEAD("/", index);
  router.GET("/favicon.ico", favicon);
  router.HEAD("/favicon.ico", favicon);
  router.GET("/health", healthHandler);

  const std::string port = envOr("VELTO_WEB_PORT", "8080");

  velto::Log("Starting Velto Panel on port {}", port);
  velto::Log("Database: {}", dbPath);
  velto::Log("Static files: {}", staticPath);
  velto::Log("API endpoints: http://localhost:{}/api", port);
  velto::Log("Dashboard: http://localhost:{}", port);

  web::Server server(router);
  velto::Status served = server.Listen(":" + port);
  if (served) served = server.Serve();
  velto::Fatal("Failed to start server: {}", served.error().message());
}
