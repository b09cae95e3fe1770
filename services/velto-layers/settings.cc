// The command line of velto-layers and its [storage] settings.
//
// The command line keeps the rules its users know: GNU-style long options,
// "--name=value" or "--name value", any unambiguous prefix of a name, "-h",
// and the usage errors below with exit status 2.
#include "services/velto-layers/settings.h"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "common/lib/config.h"
#include "services/velto-layers/text.h"

namespace veltolayers {
namespace {

constexpr std::string_view kHelp = R"(
velto-layers: a write layer per client over the images of the image store.

Every registered client boots through its own layer: a qcow2 overlay whose
backing file is the client's image, opened read-only. qemu-storage-daemon,
started and supervised here (one for every 32 clients, up to
--storage-daemons), holds the layers and exports each one as a file through
FUSE; tgtd serves that file at LUN 1 of a target that admits only the
client's own initiator name. Reads of blocks the client never wrote come from
the image, its writes land in its layer, and no client ever opens the image
for writing.

The boot director, panel and the dashboard reach this service through a Unix
socket: one JSON request per line, one JSON answer per line.

usage: velto-layers [--config FILE] [--socket PATH] [--socket-group NAME]
                    [--run-dir DIR] [--control-port N] [--store-tool PATH]
                    [--qemu-storage-daemon PATH] [--qemu-img PATH] [--tgtadm PATH]
                    [--cluster-size BYTES] [--bsoflags FLAGS] [--reset-store TYPE]
                    [--nop-interval SECONDS] [--storage-daemons N]
  --config FILE        shared configuration: [storage] images_path, layers_path,
                       layer_policy (default $VELTO_CONFIG, else /etc/velto/velto.toml)
  --socket PATH        the request socket (default $VELTO_LAYERS_SOCKET, else
                       /run/velto/layers.sock); mode 0660
  --socket-group NAME  group of the socket (default velto; "" keeps root's)
  --run-dir DIR        the storage daemon's control socket and the FUSE files
                       tgtd reads (default /run/velto-layers); one velto-layers
                       per run directory
  --control-port N     talk to the tgtd started with -C N (default: tgt's own)
  --store-tool PATH    accepted for old command lines and not used: velto-layers
                       applies the image store's rules and reads the
                       configuration itself, as every Velto program does
  --qemu-storage-daemon PATH, --qemu-img PATH, --tgtadm PATH
                       the tools (default: found on PATH)
  --cluster-size BYTES qcow2 cluster size of new layers (default 65536), split
                       into 32 sub-clusters: what one write allocates
  --bsoflags FLAGS     tgt's open flags for the layer files: direct, sync,
                       sync:direct or "" (default direct)
  --reset-store TYPE   tgt's backing store for the layers of `reset` clients:
                       rdwr only, as for `keep` clients (tgt's threads and
                       --bsoflags); accepted for old command lines. Every
                       layer is served by tgt's threads: their synchronous
                       writes reach the storage daemon's FUSE file one at a
                       time, which it needs (with several writes in flight
                       it loses some)
  --nop-interval S     tgt pings an initiator every S seconds and drops a
                       session that misses three pings, so a client switched off
                       without logging out is not "online" for ever (default 10;
                       0: never)
  --storage-daemons N  layers are spread over up to N storage daemons, 32 to
                       a daemon before the next starts (default 8; 1 to 64):
                       a daemon's commands slow down with every layer it holds
  -h, --help           print this help
Environment: VELTO_IQN_AUTHORITY, the naming authority of the iSCSI names
(default io.velto), the same value the boot director uses.

Exit status: 0 stopped by SIGTERM/SIGINT, or nothing to serve (layers_path
unset); 1 failure at start-up (the message says why); 2 usage error.
)";

enum class Opt {
  kConfig,
  kSocket,
  kSocketGroup,
  kRunDir,
  kControlPort,
  kStoreTool,
  kQemuStorageDaemon,
  kQemuImg,
  kTgtadm,
  kClusterSize,
  kBsoflags,
  kResetStore,
  kNopInterval,
  kStorageDaemons,
  kHelp,
};

struct Spelling {
  std::string_view text;
  Opt opt;
};

// In the order the options are listed, which is also the order in which an
// ambiguous prefix names its candidates.
constexpr std::array<Spelling, 16> kSpellings = {{
    {"--config", Opt::kConfig},
    {"--socket", Opt::kSocket},
    {"--socket-group", Opt::kSocketGroup},
    {"--run-dir", Opt::kRunDir},
    {"--control-port", Opt::kControlPort},
    {"--store-tool", Opt::kStoreTool},
    {"--qemu-storage-daemon", Opt::kQemuStorageDaemon},
    {"--qemu-img", Opt::kQemuImg},
    {"--tgtadm", Opt::kTgtadm},
    {"--cluster-size", Opt::kClusterSize},
    {"--bsoflags", Opt::kBsoflags},
    {"--reset-store", Opt::kResetStore},
    {"--nop-interval", Opt::kNopInterval},
    {"--storage-daemons", Opt::kStorageDaemons},
    {"-h", Opt::kHelp},
    {"--help", Opt::kHelp},
}};

constexpr std::array<std::string_view, 4> kBsoflagsChoices = {"", "direct", "sync", "sync:direct"};

// What one argument is, decided before any is consumed.
struct Token {
  enum class Kind { kValue, kOption, kUnknown, kEndOfOptions } kind = Kind::kValue;
  Opt opt = Opt::kConfig;
  std::string name;                        // the option's full name (kOption)
  std::optional<std::string> explicitArg;  // the text after '=' or after "-h"
};

struct UsageError {
  std::string reason;
};

bool IsNegativeNumber(std::string_view s) {
  // -N or -N.N or -.N
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++digits;
  if (i == s.size()) return digits > 0;
  if (s[i] != '.') return false;
  size_t frac = 0;
  for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
    ++frac;
  return i == s.size() && frac > 0;
}

std::string_view LongName(Opt opt) {
  for (const auto& s : kSpellings) {
    if (s.opt == opt && s.text.starts_with("--")) return s.text;
  }
  return "";
}

std::string ArgumentName(Opt opt) {
  return opt == Opt::kHelp ? std::string("-h/--help") : std::string(LongName(opt));
}

// Classifies one argument; an ambiguous prefix is an error at once.
std::optional<UsageError> Classify(const std::string& arg, Token& t) {
  t = {};
  if (arg.empty() || arg[0] != '-') return std::nullopt;  // a value
  for (const auto& s : kSpellings) {
    if (arg == s.text) {
      t.kind = Token::Kind::kOption, t.opt = s.opt, t.name = std::string(s.text);
      return std::nullopt;
    }
  }
  if (arg.size() == 1) return std::nullopt;  // "-" alone is a value
  std::string_view prefix = arg;
  std::optional<std::string> explicitArg;
  if (auto eq = arg.find('='); eq != std::string::npos) {
    prefix = std::string_view(arg).substr(0, eq);
    explicitArg = arg.substr(eq + 1);
    for (const auto& s : kSpellings) {
      if (prefix == s.text) {
        t.kind = Token::Kind::kOption, t.opt = s.opt, t.name = std::string(s.text);
        t.explicitArg = explicitArg;
        return std::nullopt;
      }
    }
  }
  std::vector<const Spelling*> matches;
  if (arg[1] == '-') {
    for (const auto& s : kSpellings) {
      if (s.text.starts_with(prefix)) matches.push_back(&s);
    }
  } else {
    // One dash: "-h" with text glued to it, or a prefix of nothing.
    prefix = arg;
    explicitArg.reset();
    for (const auto& s : kSpellings) {
      if (s.text == std::string_view(arg).substr(0, 2)) {
        matches.push_back(&s);
        explicitArg = arg.substr(2);
      } else if (s.text.starts_with(prefix)) {
        matches.push_back(&s);
      }
    }
  }
  if (matches.size() > 1) {
    std::string names;
    for (const auto* m : matches)
      names += (names.empty() ? "" : ", ") + std::string(m->text);
    return UsageError{fmt::format("ambiguous option: {} could match {}", ShowArgument(arg), names)};
  }
  if (matches.size() == 1) {
    t.kind = Token::Kind::kOption, t.opt = matches[0]->opt, t.name = std::string(matches[0]->text);
    t.explicitArg = explicitArg;
    return std::nullopt;
  }
  if (IsNegativeNumber(arg) || arg.find(' ') != std::string::npos) return std::nullopt;
  t.kind = Token::Kind::kUnknown;
  return std::nullopt;
}

// A whole number as the command line reads it: blanks around it, a sign,
// decimal digits with single underscores between them. nullopt when it is
// none; a value beyond the int64 range saturates (every range check
// refuses it).
std::optional<int64_t> ParseInt(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
  };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  bool lastDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastDigit) return std::nullopt;
      lastDigit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    lastDigit = true;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) {
      v = INT64_MAX;
    } else if (v != INT64_MAX) {
      v = v * 10 + d;
    }
  }
  if (!lastDigit) return std::nullopt;
  return negative ? -v : v;
}

// Applies one value to its option (the conversions and choices).
std::optional<UsageError> Apply(Options& o, Opt opt, const std::string& value) {
  auto integer = [&](auto& into) -> std::optional<UsageError> {
    auto v = ParseInt(value);
    if (!v) {
      return UsageError{
          fmt::format("argument {}: invalid int value: {}", ArgumentName(opt), QuoteValue(value))};
    }
    using T = std::remove_reference_t<decltype(into)>;
    if constexpr (std::is_same_v<T, int64_t>) {
      into = *v;
    } else {
      // Outside int's range is outside every range check too.
      into = static_cast<T>(std::clamp<int64_t>(*v, INT32_MIN, INT32_MAX));
    }
    return std::nullopt;
  };
  switch (opt) {
    case Opt::kConfig:
      o.config = value;
      break;
    case Opt::kSocket:
      o.socket = value;
      break;
    case Opt::kSocketGroup:
      o.socketGroup = value;
      break;
    case Opt::kRunDir:
      o.runDir = value;
      break;
    case Opt::kControlPort: {
      int port = 0;
      if (auto e = integer(port)) return e;
      o.controlPort = port;
      break;
    }
    case Opt::kStoreTool:
      o.storeTool = value;
      break;
    case Opt::kQemuStorageDaemon:
      o.qemuStorageDaemon = value;
      break;
    case Opt::kQemuImg:
      o.qemuImg = value;
      break;
    case Opt::kTgtadm:
      o.tgtadm = value;
      break;
    case Opt::kClusterSize:
      return integer(o.clusterSize);
    case Opt::kBsoflags: {
      bool known = false;
      std::string choices;
      for (auto c : kBsoflagsChoices) {
        known = known || c == value;
        choices += (choices.empty() ? "" : ", ") + QuoteValue(c);
      }
      if (!known) {
        return UsageError{fmt::format("argument --bsoflags: invalid choice: {} (choose from {})",
                                      QuoteValue(value), choices)};
      }
      o.bsoflags = value;
      break;
    }
    case Opt::kResetStore:
      o.resetStore = value;
      break;
    case Opt::kNopInterval:
      return integer(o.nopInterval);
    case Opt::kStorageDaemons:
      return integer(o.storageDaemons);
    case Opt::kHelp:
      break;
  }
  return std::nullopt;
}

// The checks made once every option is read, in this order.
std::optional<UsageError> CheckRanges(const Options& o) {
  if (o.controlPort && (*o.controlPort < 0 || *o.controlPort > 32767)) {
    return UsageError{"--control-port must be 0 to 32767"};
  }
  if (o.resetStore != "rdwr") {
    return UsageError{fmt::format(
        "--reset-store {}: only rdwr remains (tgt's aio store lost writes through the layers' "
        "FUSE files)",
        ShowArgument(o.resetStore))};
  }
  int64_t cs = o.clusterSize;
  if (cs < 16384 || cs > (2 << 20) || (cs & (cs - 1)) != 0) {
    return UsageError{"--cluster-size must be a power of two from 16384 to 2097152"};
  }
  if (o.nopInterval < 0 || o.nopInterval > 3600) {
    return UsageError{"--nop-interval must be 0 to 3600 seconds"};
  }
  if (o.storageDaemons < 1 || o.storageDaemons > 64) {
    return UsageError{"--storage-daemons must be 1 to 64"};
  }
  return std::nullopt;
}

ParsedArgs Usage(const UsageError& e) {
  ParsedArgs p;
  p.outcome = ParsedArgs::Outcome::kUsageError;
  p.usageError =
      fmt::format("velto-layers: {}\nusage: velto-layers [options] (see --help)\n", e.reason);
  return p;
}

std::string FromEnv(const Environment& env, const char* name, std::string_view def) {
  auto v = env(name);
  return v && !v->empty() ? *v : std::string(def);
}

}  // namespace

std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string_view HelpText() {
  // The raw string starts with the newline after its opening.
  return kHelp.substr(1);
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const Environment& env) {
  Options o;
  o.config = FromEnv(env, "VELTO_CONFIG", kDefaultConfig);
  o.socket = FromEnv(env, "VELTO_LAYERS_SOCKET", kDefaultSocket);
  o.storeTool = FromEnv(env, "VELTO_STORE", "");

  // Every argument is classified first: an ambiguous prefix anywhere is the
  // error, whatever comes before it. After "--" everything is a value.
  std::vector<Token> tokens(args.size());
  bool ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (ended) continue;
    if (args[i] == "--") {
      tokens[i].kind = Token::Kind::kEndOfOptions;
      ended = true;
      continue;
    }
    if (auto e = Classify(args[i], tokens[i])) return Usage(*e);
  }

  bool help = false;
  std::vector<std::string> extras;
  for (size_t i = 0; i < args.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind != Token::Kind::kOption) {
      extras.push_back(ShowArgument(args[i]));
      continue;
    }
    if (t.opt == Opt::kHelp) {
      if (t.explicitArg) {
        // "-hh" is -h twice; any other text glued to it, or after '=', is not.
        std::string_view rest = *t.explicitArg;
        bool glued = t.name == "-h" && args[i].find('=') == std::string::npos;
        while (glued && !rest.empty() && rest[0] == 'h')
          rest.remove_prefix(1);
        if (!glued || !rest.empty()) {
          return Usage({fmt::format("argument -h/--help: ignored explicit argument {}",
                                    QuoteValue(glued ? rest : *t.explicitArg))});
        }
      }
      help = true;
      continue;
    }
    std::string value;
    if (t.explicitArg) {
      value = *t.explicitArg;
    } else if (i + 1 < args.size() && tokens[i + 1].kind == Token::Kind::kValue) {
      value = args[++i];
    } else {
      return Usage({fmt::format("argument {}: expected one argument", ArgumentName(t.opt))});
    }
    if (auto e = Apply(o, t.opt, value)) return Usage(*e);
  }
  if (!extras.empty()) {
    std::string joined;
    for (size_t i = 0; i < extras.size(); ++i)
      joined += (i == 0 ? "" : " ") + extras[i];
    return Usage({"unrecognized arguments: " + joined});
  }
  ParsedArgs p;
  if (help) {
    p.outcome = ParsedArgs::Outcome::kHelp;
    return p;
  }
  if (auto e = CheckRanges(o)) return Usage(*e);
  p.options = std::move(o);
  return p;
}

velto::Result<Settings> CheckSettings(std::string_view imagesPath, std::string_view layersPath,
                                      std::string_view policy) {
  auto trimmed = [](std::string_view p) {
    std::string_view t = p;
    while (!t.empty() && t.back() == '/')
      t.remove_suffix(1);
    return std::string(t.empty() && !p.empty() ? "/" : t);
  };
  Settings s{trimmed(imagesPath), trimmed(layersPath), std::string(policy)};
  if (s.policy.empty()) s.policy = "keep";
  if (s.policy != "keep" && s.policy != "reset") {
    return velto::Fail(fmt::format(R"(invalid layer_policy: "{}" (must be 'keep' or 'reset'))",
                                   Printable(s.policy)));
  }
  if (!s.layersPath.empty() && s.layersPath[0] != '/') {
    return velto::Fail(fmt::format("[storage] layers_path must be an absolute path, not '{}'",
                                   Printable(s.layersPath)));
  }
  if (!s.layersPath.empty() && s.imagesPath.empty()) {
    return velto::Fail("[storage] images_path is not set");
  }
  if (!s.imagesPath.empty() && s.imagesPath[0] != '/') {
    return velto::Fail(fmt::format("[storage] images_path must be an absolute path, not '{}'",
                                   Printable(s.imagesPath)));
  }
  return s;
}

velto::Result<Settings> LoadSettings(const std::string& path) {
  // An empty path would make LoadConfig read the file of an earlier call.
  if (path.empty()) {
    return velto::Fail(
        velto::Error::Wrap("cannot load ", velto::Error::FromErrno("open ", ENOENT)));
  }
  auto config = velto::LoadConfig(path);
  if (!config) return velto::Fail(velto::Error::Wrap("cannot load " + path, config.error()));
  const auto& st = config->Storage;
  return CheckSettings(st.ImagesPath, st.LayersPath, st.LayerPolicy);
}

}  // namespace veltolayers
