// The boot director's settings: the environment and the shared
// configuration file, turned into checked values by pure functions.
//
//   VELTO_CONFIG                  shared configuration (default /etc/velto/velto.toml)
//   VELTO_DB_PATH                 client registry (default /var/velto/velto.db)
//   VELTO_DIRECTOR_PORT           HTTP port, 1-65535 (default 8081)
//   VELTO_DIRECTOR_ADDR           listen address (default empty: all interfaces)
//   VELTO_DIRECTOR_RETRY_SECONDS  delay before a retry in the scripts, 1-3600 (default 10)
//   VELTO_DIRECTOR_COMMIT         "group" (default) or "each": one transaction per
//                                 boot, kept only to measure group commit against
//   VELTO_LAYERS_SOCKET           the layer service's socket (default /run/velto/layers.sock);
//                                 asked only when [storage] layers_path is set
//   VELTO_DIRECTOR_LAYER_WAIT_MS  how long a script waits for the client's disk,
//                                 1-30000 (default 800)
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/lib/error.h"
#include "common/lib/types.h"
#include "services/boot-director/script.h"

namespace director {

enum class CommitMode { kGroup, kEach };

struct Settings {
  std::string configPath;
  std::string dbPath;
  std::string listenAddr;  // empty: all interfaces
  int port = 8081;
  int retrySeconds = 10;
  CommitMode commit = CommitMode::kGroup;
  std::string layersSocket;
  int layerWaitMs = 800;
};

// Reads the settings through `env` (a variable's value, or nullopt when
// unset; an empty value counts as unset). Errors name the variable:
// `VELTO_DIRECTOR_PORT "http" is not a port number (1-65535)`.
velto::Result<Settings> SettingsFromEnv(
    const std::function<std::optional<std::string>(const char*)>& env);

// Whether clients boot through write layers: true when [storage]
// layers_path is set. layer_policy must pass registry::ParseLayerPolicy
// either way (the layer service applies it; a wrong value is an operator's
// mistake to report at start): `invalid layer_policy: "x" (must be 'keep' or
// 'reset')`.
velto::Result<bool> LayersFrom(const velto::VeltoConfig& config);

// The values the scripts carry, checked: listen_address must be set and
// ScriptSafe (an IPv6 address may be given in brackets), iscsi_port 0 means
// 3260 and must otherwise be 1-65535, the authority must pass
// registry::CheckIQNAuthority.
velto::Result<ScriptParams> ScriptParamsFrom(const velto::VeltoConfig& config,
                                             const std::string& iqnAuthority, int retrySeconds);

// The image store: images_path of [storage], which must be set and absolute,
// as velto-targets requires it (an empty one would have images looked for
// at the root of the file system, a relative one wherever the service runs).
velto::Result<std::string> ImagesPathFrom(const velto::VeltoConfig& config);

}  // namespace director
