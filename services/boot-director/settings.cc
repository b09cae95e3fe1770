#include "services/boot-director/settings.h"

#include <charconv>

#include <fmt/format.h>

#include "common/lib/utils.h"
#include "common/registry/naming.h"
#include "common/registry/policy.h"
#include "common/web/address.h"

namespace director {

namespace {

// A whole decimal number in [lo, hi], digits only.
std::optional<int> parseBounded(const std::string& text, int lo, int hi) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-') {
    return std::nullopt;
  }
  if (value < lo || value > hi) return std::nullopt;
  return value;
}

}  // namespace

velto::Result<Settings> SettingsFromEnv(
    const std::function<std::optional<std::string>(const char*)>& env) {
  auto get = [&](const char* name, const char* fallback) {
    std::optional<std::string> v = env(name);
    return v && !v->empty() ? *v : std::string(fallback);
  };
  Settings s;
  s.configPath = get("VELTO_CONFIG", "/etc/velto/velto.toml");
  s.dbPath = get("VELTO_DB_PATH", "/var/velto/velto.db");
  s.listenAddr = get("VELTO_DIRECTOR_ADDR", "");

  std::string port = get("VELTO_DIRECTOR_PORT", "8081");
  auto p = parseBounded(port, 1, 65535);
  if (!p) {
    return velto::Fail(fmt::format("VELTO_DIRECTOR_PORT {} is not a port number (1-65535)",
                                   velto::QuoteText(port)));
  }
  s.port = *p;

  std::string retry = get("VELTO_DIRECTOR_RETRY_SECONDS", "10");
  auto r = parseBounded(retry, 1, 3600);
  if (!r) {
    return velto::Fail(
        fmt::format("VELTO_DIRECTOR_RETRY_SECONDS {} is not a number of seconds (1-3600)",
                    velto::QuoteText(retry)));
  }
  s.retrySeconds = *r;

  std::string commit = get("VELTO_DIRECTOR_COMMIT", "group");
  if (commit == "group") {
    s.commit = CommitMode::kGroup;
  } else if (commit == "each") {
    s.commit = CommitMode::kEach;
  } else {
    return velto::Fail(fmt::format("VELTO_DIRECTOR_COMMIT {} is neither \"group\" nor \"each\"",
                                   velto::QuoteText(commit)));
  }

  s.layersSocket = get("VELTO_LAYERS_SOCKET", "/run/velto/layers.sock");
  // sockaddr_un holds at most 107 bytes of path.
  if (s.layersSocket.size() > 107) {
    return velto::Fail(fmt::format("VELTO_LAYERS_SOCKET {} is longer than 107 bytes",
                                   velto::QuoteText(s.layersSocket)));
  }
  std::string wait = get("VELTO_DIRECTOR_LAYER_WAIT_MS", "800");
  auto w = parseBounded(wait, 1, 30000);
  if (!w) {
    return velto::Fail(
        fmt::format("VELTO_DIRECTOR_LAYER_WAIT_MS {} is not a number of milliseconds (1-30000)",
                    velto::QuoteText(wait)));
  }
  s.layerWaitMs = *w;
  return s;
}

velto::Result<bool> LayersFrom(const velto::VeltoConfig& config) {
  if (auto policy = registry::ParseLayerPolicy(config.Storage.LayerPolicy); !policy) {
    return velto::Fail(policy.error());
  }
  return !config.Storage.LayersPath.empty();
}

velto::Result<ScriptParams> ScriptParamsFrom(const velto::VeltoConfig& config,
                                             const std::string& iqnAuthority, int retrySeconds) {
  ScriptParams p;
  const std::string& host = config.Server.ListenAddress;
  if (host.empty()) {
    return velto::Fail(
        "listen_address in [server] is not set: clients need it to reach the iSCSI target");
  }
  std::string_view bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  if (!ScriptSafe(bare)) {
    return velto::Fail(fmt::format("listen_address {} in [server] is not an address or host name",
                                   velto::QuoteText(host)));
  }
  // An IPv6 address needs its brackets inside the iSCSI URI.
  p.sanHost = web::BracketHost(bare);
  int64_t port = config.Server.IscsiPort;
  if (port < 0 || port > 65535) {
    return velto::Fail(
        fmt::format("iscsi_port {} in [server] is not a port number (0-65535)", port));
  }
  p.sanPort = port == 0 ? 3260 : static_cast<int>(port);
  if (auto ok = registry::CheckIQNAuthority(iqnAuthority); !ok) {
    return velto::Fail(fmt::format("VELTO_IQN_AUTHORITY {} cannot name iSCSI targets: {}",
                                   velto::QuoteText(iqnAuthority), ok.error().message()));
  }
  p.iqnAuthority = iqnAuthority;
  p.retrySeconds = retrySeconds;
  return p;
}

velto::Result<std::string> ImagesPathFrom(const velto::VeltoConfig& config) {
  const std::string& path = config.Storage.ImagesPath;
  if (path.empty()) {
    return velto::Fail(
        "images_path in [storage] is not set: the boot director checks each client's image there");
  }
  if (path.front() != '/') {
    return velto::Fail(
        fmt::format("images_path {} in [storage] is not an absolute path", velto::QuoteText(path)));
  }
  return path;
}

}  // namespace director
