// velto-store: the image store's naming and trust rules (store.h) and the
// configuration file as LoadConfig reads it, for the programs that cannot
// link them: the shell scripts velto-init and velto-targets.
//
//   velto-store check [--allow-block-devices] IMAGES_PATH NAME
//       ok<TAB>PATH<TAB>DEV<TAB>INO<TAB>SIZE<TAB>MTIME_NS     exit 0
//       refused<TAB>REASON                                    exit 1
//   velto-store list [--allow-block-devices] IMAGES_PATH
//       one line per *.img entry, sorted by file name, exit 0:
//       ok<TAB>NAME<TAB>PATH<TAB>DEV<TAB>INO<TAB>SIZE<TAB>MTIME_NS
//       refused<TAB>NAME<TAB>REASON
//       exit 1 when the directory cannot be read (the reason on standard error)
//   velto-store name NAME
//       ok (exit 0) or refused<TAB>REASON (exit 1): whether NAME passes the
//       image-name rule, for a new image that does not exist yet
//   velto-store authority
//       ok<TAB>AUTHORITY or refused<TAB>REASON (exit 1): the naming authority
//       of the iSCSI names (VELTO_IQN_AUTHORITY, default io.velto), checked
//   velto-store tgt-targets
//       what `tgtadm --lld iscsi --mode target --op show` printed, on standard
//       input, read as velto-layers reads it: one line per target, exit 0:
//       TID|CONNECTED|LAYER|NAME|STORE   CONNECTED 1 when an initiator is
//       connected, else 0; LAYER 1 for a client's own target of velto-layers
//       (<image>.client.<mac> of the naming authority), else 0; STORE the
//       backing store of LUN 1 ("" without one)
//   velto-store settings [--config FILE]
//       the configuration file (default $VELTO_CONFIG, else
//       /etc/velto/velto.toml) as every Velto program loads it, one line per
//       setting in a fixed order, exit 0:
//       TABLE.KEY<TAB>VALUE     e.g. storage.layers_path<TAB>/var/velto/layers
//       every key of every table, given or not: a missing one is its zero
//       value (an empty text, 0, false); booleans print as true or false,
//       numbers in decimal, texts escaped. A file that cannot be loaded
//       prints nothing on standard output and LoadConfig's message on
//       standard error, after "velto-store: ", and exits 1.
//
// PATH is what a target reads: the entry itself, or where its link leads.
// NAME and REASON in refused lines and the texts of settings lines are
// escaped (\\, \t, \n, \xNN for the other control characters), so a line
// is one setting whatever its text holds; nothing in an ok line needs it.
// Usage errors exit 2.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/layers/tgt_show.h"
#include "common/lib/config.h"
#include "common/registry/naming.h"
#include "common/registry/store.h"

namespace {

constexpr std::string_view kUsage =
    "usage: velto-store check [--allow-block-devices] IMAGES_PATH NAME\n"
    "       velto-store list [--allow-block-devices] IMAGES_PATH\n"
    "       velto-store name NAME\n"
    "       velto-store authority\n"
    "       velto-store tgt-targets\n"
    "       velto-store settings [--config FILE]\n";

constexpr const char* kDefaultConfig = "/etc/velto/velto.toml";

int usageError(std::string_view why) {
  fmt::print(stderr, "velto-store: {}\n{}", why, kUsage);
  return 2;
}

std::string okFields(const registry::ImageFile& f) {
  return fmt::format("{}\t{}\t{}\t{}\t{}", f.path, f.dev, f.ino, f.size, f.mtimeNs);
}

struct Answer {
  int status;
  std::string line;
};

Answer checkAnswer(const std::string& imagesPath, const std::string& name,
                   const registry::StoreOptions& options) {
  auto image = registry::CheckImage(imagesPath, name, options);
  if (!image) return {1, fmt::format("refused\t{}\n", registry::EscapeField(image.error().reason))};
  return {0, fmt::format("ok\t{}\n", okFields(*image))};
}

Answer nameAnswer(std::string_view name) {
  if (auto ok = registry::CheckImageName(name); !ok) {
    return {1, fmt::format("refused\t{}\n", registry::EscapeField(ok.error().message()))};
  }
  return {0, "ok\n"};
}

int printAnswer(const Answer& a) {
  fmt::print("{}", a.line);
  return a.status;
}

// Every field of the record, in the order of its tables and keys: scripts
// look a setting up by name, and a key unset in the file still has a line.
std::string settingsLines(const velto::VeltoConfig& c) {
  std::string out;
  auto text = [&out](std::string_view name, const std::string& value) {
    out += fmt::format("{}\t{}\n", name, registry::EscapeField(value));
  };
  auto number = [&out](std::string_view name, int64_t value) {
    out += fmt::format("{}\t{}\n", name, value);
  };
  auto flag = [&out](std::string_view name, bool value) {
    out += fmt::format("{}\t{}\n", name, value ? "true" : "false");
  };
  text("server.listen_address", c.Server.ListenAddress);
  number("server.tftp_port", c.Server.TftpPort);
  number("server.iscsi_port", c.Server.IscsiPort);
  text("storage.images_path", c.Storage.ImagesPath);
  number("storage.raid_level", c.Storage.RaidLevel);
  flag("storage.allow_block_devices", c.Storage.AllowBlockDevices);
  text("storage.layers_path", c.Storage.LayersPath);
  text("storage.layer_policy", c.Storage.LayerPolicy);
  number("cache.block_size", c.Cache.BlockSize);
  number("cache.max_cache_gb", c.Cache.MaxCacheGB);
  text("cache.eviction_policy", c.Cache.EvictionPolicy);
  text("network.dhcp_mode", c.Network.DhcpMode);
  text("network.tftp_root", c.Network.TftpRoot);
  text("network.ipxe_script_url", c.Network.IpxeScriptURL);
  return out;
}

int settings(const std::string& path) {
  auto config = velto::LoadConfig(path);
  if (!config) {
    fmt::print(stderr, "velto-store: {}\n", config.error().message());
    return 1;
  }
  std::string out = settingsLines(*config);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usageError("no command");
  std::string_view command = args.front();
  if (command == "-h" || command == "--help") {
    fmt::print("{}", kUsage);
    return 0;
  }
  registry::StoreOptions options;
  std::vector<std::string> operands;
  std::optional<std::string> config;
  bool optionsEnd = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!optionsEnd && a == "--") {
      optionsEnd = true;
    } else if (!optionsEnd && a == "--allow-block-devices") {
      options.allowBlockDevices = true;
    } else if (!optionsEnd && a == "--config") {
      if (i + 1 == args.size() || args[i + 1].empty()) return usageError("--config needs a file");
      config = std::string(args[++i]);
    } else if (!optionsEnd && a.starts_with("-") && a.size() > 1) {
      return usageError(fmt::format("unknown option {}", registry::EscapeField(a)));
    } else {
      operands.emplace_back(a);
    }
  }

  if (command == "settings") {
    if (!operands.empty() || options.allowBlockDevices) {
      return usageError("settings takes only --config FILE");
    }
    if (!config) {
      const char* env = std::getenv("VELTO_CONFIG");
      config = env != nullptr && *env != '\0' ? env : kDefaultConfig;
    }
    return settings(*config);
  }
  if (config) return usageError("--config is for settings only");
  if (command == "check") {
    if (operands.size() != 2) return usageError("check takes IMAGES_PATH and NAME");
    return printAnswer(checkAnswer(operands[0], operands[1], options));
  }
  if (command == "tgt-targets") {
    if (!operands.empty() || options.allowBlockDevices)
      return usageError("tgt-targets takes nothing");
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, stdin)) > 0;)
      text.append(buf, n);
    for (const auto& [name, t] : layers::ParseTargets(text)) {
      auto lun = t.luns.find(1);
      bool layer = registry::ClientOfLayerTarget(registry::iqnAuthority(), name).has_value();
      fmt::print("{}|{}|{}|{}|{}\n", t.tid, layers::HasConnection(t) ? 1 : 0, layer ? 1 : 0, name,
                 lun == t.luns.end() ? std::string() : lun->second.backingStore);
    }
    return 0;
  }
  if (command == "list") {
    if (operands.size() != 1) return usageError("list takes IMAGES_PATH");
    auto entries = registry::ListStore(operands[0], options);
    if (!entries) {
      fmt::print(stderr, "velto-store: {}\n", entries.error().message());
      return 1;
    }
    std::string out;
    for (const auto& e : *entries) {
      if (e.check) {
        out += fmt::format("ok\t{}\t{}\n", e.name, okFields(*e.check));
      } else {
        out += fmt::format("refused\t{}\t{}\n", registry::EscapeField(e.name),
                           registry::EscapeField(e.check.error().reason));
      }
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command == "name") {
    if (operands.size() != 1 || options.allowBlockDevices) {
      return usageError("name takes NAME");
    }
    return printAnswer(nameAnswer(operands[0]));
  }
  if (command == "authority") {
    if (!operands.empty() || options.allowBlockDevices) {
      return usageError("authority takes no arguments");
    }
    const std::string& authority = registry::iqnAuthority();
    if (auto ok = registry::CheckIQNAuthority(authority); !ok) {
      fmt::print("refused\t{}\n", registry::EscapeField(ok.error().message()));
      return 1;
    }
    fmt::print("ok\t{}\n", authority);
    return 0;
  }
  return usageError(fmt::format("unknown command {}", registry::EscapeField(command)));
}
