// What velto-layers is told at start-up: its command line (options, their
// defaults and environment variables, the usage errors with exit status 2)
// and its part of the shared configuration file ([storage] images_path,
// layers_path and layer_policy, read through LoadConfig and checked here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lib/error.h"

namespace veltolayers {

inline constexpr std::string_view kDefaultConfig = "/etc/velto/velto.toml";
inline constexpr std::string_view kDefaultSocket = "/run/velto/layers.sock";
inline constexpr std::string_view kDefaultRunDir = "/run/velto-layers";

// The command line. Texts are as given (an empty --config stays empty).
struct Options {
  std::string config;                 // --config, else $VELTO_CONFIG, else kDefaultConfig
  std::string socket;                 // --socket, else $VELTO_LAYERS_SOCKET, else kDefaultSocket
  std::string socketGroup = "velto";  // "" keeps root's group
  std::string runDir{kDefaultRunDir};
  std::optional<int> controlPort;  // 0 to 32767; unset: tgt's own
  std::string storeTool;           // --store-tool, else $VELTO_STORE, else ""
  std::string qemuStorageDaemon = "qemu-storage-daemon";
  std::string qemuImg = "qemu-img";
  std::string tgtadm = "tgtadm";
  int64_t clusterSize = 65536;      // a power of two from 16384 to 2097152
  std::string bsoflags = "direct";  // "", "direct", "sync" or "sync:direct"
  std::string resetStore = "rdwr";  // only rdwr is accepted
  int nopInterval = 10;             // 0 to 3600 seconds
  int storageDaemons = 8;           // 1 to 64
};

struct ParsedArgs {
  enum class Outcome {
    kRun,         // `options` holds the command line
    kHelp,        // print HelpText() on standard output, exit status 0
    kUsageError,  // print `usageError` on standard error, exit status 2
  };
  Outcome outcome = Outcome::kRun;
  Options options;
  // "velto-layers: <reason>\nusage: velto-layers [options] (see --help)\n"
  std::string usageError;
};

// Reads an environment variable: its value, or nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string&)>;

// The process environment (getenv).
std::optional<std::string> ProcessEnvironment(const std::string& name);

// Parses the arguments after the program name. Long options take their value
// as "--name=value" or as the next argument and may be shortened to any
// unambiguous prefix; the last of a repeated option wins. Errors name the
// option ("argument --cluster-size: invalid int value: 'x'", "ambiguous
// option: --s could match ...", "unrecognized arguments: ...") or the range
// ("--storage-daemons must be 1 to 64"). An environment variable set to ""
// counts as unset.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const Environment& env);

// The --help text.
std::string_view HelpText();

// [storage] of the shared configuration as velto-layers uses it. Paths have
// no trailing '/' (except "/" itself); an empty layersPath means no layers.
struct Settings {
  std::string imagesPath;
  std::string layersPath;
  std::string policy;  // "keep" or "reset"
};

// Loads `path` through LoadConfig and checks [storage]:
//   "cannot load <path>: <LoadConfig's error>"
//   invalid layer_policy: "<v>" (must be 'keep' or 'reset')
//   [storage] layers_path must be an absolute path, not '<v>'
//   [storage] images_path is not set            (layers without images)
//   [storage] images_path must be an absolute path, not '<v>'
// Values in messages are made printable.
velto::Result<Settings> LoadSettings(const std::string& path);

// The checks of LoadSettings on values already read ([storage] as given).
velto::Result<Settings> CheckSettings(std::string_view imagesPath, std::string_view layersPath,
                                      std::string_view policy);

}  // namespace veltolayers
