// The boot director's HTTP handlers: the generic script, the per-client
// script (lookup, decision, boot record) and the health answer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/layers/client.h"
#include "common/registry/store.h"
#include "common/web/http.h"
#include "common/web/metrics.h"
#include "services/boot-director/recorder.h"
#include "services/boot-director/script.h"

namespace director {

struct DirectorContext {
  std::string dbPath;
  std::string imagesPath;
  ScriptParams params;
  // How long a request waits for its boot record before serving the script anyway.
  std::chrono::milliseconds recordWait{1000};
  // What the image store may serve beyond regular files.
  registry::StoreOptions store{};
  // Set when clients boot through their own write layers ([storage]
  // layers_path): the layer service prepares each one's disk before its
  // script is served, and is waited for at most `layerWait`.
  std::optional<layers::Client> layers = std::nullopt;
  std::chrono::milliseconds layerWait{800};
};

class Director {
 public:
  // `recorder` must outlive the Director.
  Director(DirectorContext ctx, BootRecorder& recorder);

  // GET /boot.ipxe: the same script for everyone; touches nothing.
  void ServeGeneric(const web::Request& req, web::Response& resp) const;
  // GET /boot/<mac>.ipxe: 400/404 for a refused path (nothing read or
  // written), otherwise 200 with the client's script; the registry, the
  // recorder or the layer service failing only changes which script is
  // served. With layers, a booting client's handler waits up to layerWait.
  void ServeClient(const web::Request& req, web::Response& resp) const;
  // GET /metrics: the request counters of `http`, the boots recorded and the
  // records that failed, in the Prometheus text format; touches nothing.
  void ServeMetrics(const web::HTTPMetrics& http, web::Response& resp) const;
  // GET /health: {"status":"ok"}.
  static void ServeHealth(const web::Request& req, web::Response& resp);

 private:
  // Asks the layer service for the client's disk and plans the boot from its answer.
  BootPlan throughLayer(const std::string& canonicalMAC, const std::string& image,
                        const BootRecord& booted) const;

  DirectorContext ctx_;
  BootRecorder& recorder_;
  std::string generic_;
};

}  // namespace director
