#include "services/velto-layers/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

namespace veltolayers {
namespace {

Environment NoEnvironment() {
  return [](const std::string&) { return std::optional<std::string>(); };
}

// The parse as one line: the usage error, "help", or every option.
std::string Outcome(const std::vector<std::string>& args, const Environment& env) {
  ParsedArgs p = ParseArgs(args, env);
  if (p.outcome == ParsedArgs::Outcome::kUsageError) return p.usageError;
  if (p.outcome == ParsedArgs::Outcome::kHelp) return "help";
  const Options& o = p.options;
  return fmt::format(
      "config={} socket={} group={} run={} port={} store={} qsd={} img={} tgtadm={} cs={} "
      "bso={} reset={} nop={} daemons={}",
      o.config, o.socket, o.socketGroup, o.runDir,
      o.controlPort ? std::to_string(*o.controlPort) : "None", o.storeTool, o.qemuStorageDaemon,
      o.qemuImg, o.tgtadm, o.clusterSize, o.bsoflags, o.resetStore, o.nopInterval,
      o.storageDaemons);
}

struct ArgsCase {
  std::vector<std::string> args;
  std::string outcome;
};

// Command lines and what velto-layers has always made of them: defaults,
// shortened names, values after '=' or in the next argument, values that
// look like options, integers as the command line reads them, the range
// checks in their order, and every kind of usage error.
// clang-format off
const ArgsCase kArgsCases[] = {
    {{},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--config", "/x.toml", "--socket=/s", "--socket-group", ""},
     "config=/x.toml socket=/s group= run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--conf", "/a", "--run", "/r"},
     "config=/a socket=/run/velto/layers.sock group=velto run=/r port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--sock", "/s"},
     "velto-layers: ambiguous option: --sock could match --socket, --socket-group\nusage: velto-layers [options] (see --help)\n"},
    {{"--s"},
     "velto-layers: ambiguous option: --s could match --socket, --socket-group, --store-tool, --storage-daemons\nusage: velto-layers [options] (see --help)\n"},
    {{"--socket-g", "g"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=g run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"-config", "/x"},
     "velto-layers: unrecognized arguments: -config /x\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "-1"},
     "velto-layers: --control-port must be 0 to 32767\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "32768"},
     "velto-layers: --control-port must be 0 to 32767\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "0"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=0 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--control-port", " 12 "},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=12 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--control-port", "1_000"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=1000 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--control-port", "+5"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=5 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--control-port", "abc"},
     "velto-layers: argument --control-port: invalid int value: 'abc'\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "0x10"},
     "velto-layers: argument --control-port: invalid int value: '0x10'\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port"},
     "velto-layers: argument --control-port: expected one argument\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "-x"},
     "velto-layers: argument --config: expected one argument\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "--", "x"},
     "velto-layers: argument --config: expected one argument\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "-1"},
     "config=-1 socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--", "x"},
     "velto-layers: unrecognized arguments: -- x\nusage: velto-layers [options] (see --help)\n"},
    {{"x", "y"},
     "velto-layers: unrecognized arguments: x y\nusage: velto-layers [options] (see --help)\n"},
    {{"--bogus", "x"},
     "velto-layers: unrecognized arguments: --bogus x\nusage: velto-layers [options] (see --help)\n"},
    {{"--bsoflags", "nope"},
     "velto-layers: argument --bsoflags: invalid choice: 'nope' (choose from '', 'direct', 'sync', 'sync:direct')\nusage: velto-layers [options] (see --help)\n"},
    {{"--bsoflags", ""},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso= reset=rdwr nop=10 daemons=8"},
    {{"--bsoflags=sync:direct"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=sync:direct reset=rdwr nop=10 daemons=8"},
    {{"--reset-store", "aio"},
     "velto-layers: --reset-store aio: only rdwr remains (tgt's aio store lost writes through the layers' FUSE files)\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size", "16383"},
     "velto-layers: --cluster-size must be a power of two from 16384 to 2097152\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size", "3000000"},
     "velto-layers: --cluster-size must be a power of two from 16384 to 2097152\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size", "2097152"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=2097152 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--cluster-size", "65537"},
     "velto-layers: --cluster-size must be a power of two from 16384 to 2097152\nusage: velto-layers [options] (see --help)\n"},
    {{"--nop-interval", "3601"},
     "velto-layers: --nop-interval must be 0 to 3600 seconds\nusage: velto-layers [options] (see --help)\n"},
    {{"--storage-daemons", "0"},
     "velto-layers: --storage-daemons must be 1 to 64\nusage: velto-layers [options] (see --help)\n"},
    {{"--storage-daemons", "65"},
     "velto-layers: --storage-daemons must be 1 to 64\nusage: velto-layers [options] (see --help)\n"},
    {{"--help=x"},
     "velto-layers: argument -h/--help: ignored explicit argument 'x'\nusage: velto-layers [options] (see --help)\n"},
    {{"-hx"},
     "velto-layers: argument -h/--help: ignored explicit argument 'x'\nusage: velto-layers [options] (see --help)\n"},
    {{"--help", "--bogus"},
     "velto-layers: unrecognized arguments: --bogus\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size", "x", "--s"},
     "velto-layers: ambiguous option: --s could match --socket, --socket-group, --store-tool, --storage-daemons\nusage: velto-layers [options] (see --help)\n"},
    {{"--bogus", "--cluster-size", "x"},
     "velto-layers: argument --cluster-size: invalid int value: 'x'\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "it's"},
     "config=it's socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--control-port", "it's"},
     "velto-layers: argument --control-port: invalid int value: \"it's\"\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size", "\xc3\xa9\t"},
     "velto-layers: argument --cluster-size: invalid int value: '\xc3\xa9\\t'\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "5", "--control-port", "6"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=6 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--config=", "--qemu-img", "/q", "--tgtadm", "/t", "--qemu-storage-daemon", "/d", "--store-tool", "/st"},
     "config= socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store=/st qsd=/d img=/q tgtadm=/t cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--he"},
     "help"},
    {{"--reset-store", "rdwr", "--nop-interval", "0"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=0 daemons=8"},
    {{"--config", "a b", "-x y"},
     "velto-layers: unrecognized arguments: -x y\nusage: velto-layers [options] (see --help)\n"},
    {{"--s=x"},
     "velto-layers: ambiguous option: --s=x could match --socket, --socket-group, --store-tool, --storage-daemons\nusage: velto-layers [options] (see --help)\n"},
    {{"-hh"},
     "help"},
    {{"-h=x"},
     "velto-layers: argument -h/--help: ignored explicit argument 'x'\nusage: velto-layers [options] (see --help)\n"},
    {{"--help="},
     "velto-layers: argument -h/--help: ignored explicit argument ''\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "x", "--", "--socket", "y"},
     "velto-layers: unrecognized arguments: -- --socket y\nusage: velto-layers [options] (see --help)\n"},
    {{"-", "--config", "c"},
     "velto-layers: unrecognized arguments: -\nusage: velto-layers [options] (see --help)\n"},
    {{"--cluster-size=32768", "--nop-interval= 7", "--storage-daemons", "64", "--control-port=32767"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=32767 store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=32768 bso=direct reset=rdwr nop=7 daemons=64"},
    {{"--storage-daemons", "99999999999999999999999"},
     "velto-layers: --storage-daemons must be 1 to 64\nusage: velto-layers [options] (see --help)\n"},
    {{"--nop-interval", "1__0"},
     "velto-layers: argument --nop-interval: invalid int value: '1__0'\nusage: velto-layers [options] (see --help)\n"},
    {{"--nop-interval", "_1"},
     "velto-layers: argument --nop-interval: invalid int value: '_1'\nusage: velto-layers [options] (see --help)\n"},
    {{"--reset-store", "aio", "--bogus"},
     "velto-layers: unrecognized arguments: --bogus\nusage: velto-layers [options] (see --help)\n"},
    {{"--control-port", "-5", "--cluster-size", "1"},
     "velto-layers: --control-port must be 0 to 32767\nusage: velto-layers [options] (see --help)\n"},
    {{"--bsoflags", "sync", "--bsoflags", "bad", "--config"},
     "velto-layers: argument --bsoflags: invalid choice: 'bad' (choose from '', 'direct', 'sync', 'sync:direct')\nusage: velto-layers [options] (see --help)\n"},
    {{"--config", "a\xff"},
     "config=a\xff socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=qemu-img tgtadm=tgtadm cs=65536 bso=direct reset=rdwr nop=10 daemons=8"},
    {{"--bogus\xff"},
     "velto-layers: unrecognized arguments: --bogus\\udcff\nusage: velto-layers [options] (see --help)\n"},
    {{"-1.5", "-x"},
     "velto-layers: unrecognized arguments: -1.5 -x\nusage: velto-layers [options] (see --help)\n"},
    {{"", "0x10", "-x"},
     "velto-layers: unrecognized arguments:  0x10 -x\nusage: velto-layers [options] (see --help)\n"},
    {{"--=x"},
     "velto-layers: ambiguous option: --=x could match --config, --socket, --socket-group, --run-dir, --control-port, --store-tool, --qemu-storage-daemon, --qemu-img, --tgtadm, --cluster-size, --bsoflags, --reset-store, --nop-interval, --storage-daemons, --help\nusage: velto-layers [options] (see --help)\n"},
    {{"--contr", "0", "", "3600"},
     "velto-layers: unrecognized arguments:  3600\nusage: velto-layers [options] (see --help)\n"},
    {{"--q", "x"},
     "velto-layers: ambiguous option: --q could match --qemu-storage-daemon, --qemu-img\nusage: velto-layers [options] (see --help)\n"},
    {{"--qemu-i", "/q", "--bso=sync", "--storage-d=2"},
     "config=/etc/velto/velto.toml socket=/run/velto/layers.sock group=velto run=/run/velto-layers port=None store= qsd=qemu-storage-daemon img=/q tgtadm=tgtadm cs=65536 bso=sync reset=rdwr nop=10 daemons=2"},
};
// clang-format on

TEST(LayersSettings, CommandLinesParseAsTheyAlwaysHave) {
  for (const auto& c : kArgsCases) {
    std::string shown;
    for (const auto& a : c.args)
      shown += " [" + a + "]";
    EXPECT_EQ(Outcome(c.args, NoEnvironment()), c.outcome) << shown;
  }
}

TEST(LayersSettings, EnvironmentGivesDefaultsThatOptionsOverride) {
  std::map<std::string, std::string> vars = {{"VELTO_CONFIG", "/e/velto.toml"},
                                             {"VELTO_LAYERS_SOCKET", "/e/layers.sock"},
                                             {"VELTO_STORE", "/e/velto-store"}};
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  ParsedArgs p = ParseArgs({}, env);
  ASSERT_EQ(p.outcome, ParsedArgs::Outcome::kRun);
  EXPECT_EQ(p.options.config, "/e/velto.toml");
  EXPECT_EQ(p.options.socket, "/e/layers.sock");
  EXPECT_EQ(p.options.storeTool, "/e/velto-store");
  p = ParseArgs({"--config", "/c", "--socket=/s", "--store-tool", "/t"}, env);
  EXPECT_EQ(p.options.config, "/c");
  EXPECT_EQ(p.options.socket, "/s");
  EXPECT_EQ(p.options.storeTool, "/t");
  // Set but empty is the same as unset.
  vars = {{"VELTO_CONFIG", ""}, {"VELTO_LAYERS_SOCKET", ""}};
  p = ParseArgs({}, env);
  EXPECT_EQ(p.options.config, kDefaultConfig);
  EXPECT_EQ(p.options.socket, kDefaultSocket);
}

TEST(LayersSettings, HelpIsTheWholeUsageText) {
  std::string_view help = HelpText();
  EXPECT_TRUE(help.starts_with("velto-layers: a write layer per client over the images"));
  EXPECT_NE(help.find("\nusage: velto-layers [--config FILE] [--socket PATH]"), help.npos);
  EXPECT_NE(help.find("  --storage-daemons N  layers are spread over up to N storage daemons"),
            help.npos);
  EXPECT_TRUE(
      help.ends_with("unset); 1 failure at start-up (the message says why); 2 usage "
                     "error.\n"));
}

TEST(LayersSettings, StorageValuesAreChecked) {
  struct {
    const char *images, *layers, *policy;
    const char* want;  // "images|layers|policy" or the error
  } cases[] = {
      {"/srv/images/", "/srv/layers//", "", "/srv/images|/srv/layers|keep"},
      {"///", "/", "reset", "/|/|reset"},
      {"", "", "", "||keep"},
      {"/srv/images", "", "keep", "/srv/images||keep"},
      {"/i", "/l", "Reset", R"(invalid layer_policy: "Reset" (must be 'keep' or 'reset'))"},
      {"/i", "/l", "re\tset", R"(invalid layer_policy: "re?set" (must be 'keep' or 'reset'))"},
      {"/i", "layers", "", "[storage] layers_path must be an absolute path, not 'layers'"},
      {"", "/l", "", "[storage] images_path is not set"},
      {"images/", "/l", "", "[storage] images_path must be an absolute path, not 'images'"},
      {"images", "", "", "[storage] images_path must be an absolute path, not 'images'"},
      // The policy is checked before the paths.
      {"x", "y", "z", R"(invalid layer_policy: "z" (must be 'keep' or 'reset'))"},
  };
  for (const auto& c : cases) {
    auto s = CheckSettings(c.images, c.layers, c.policy);
    std::string got =
        s ? s->imagesPath + "|" + s->layersPath + "|" + s->policy : s.error().message();
    EXPECT_EQ(got, c.want) << c.images << " " << c.layers << " " << c.policy;
  }
}

class LayersSettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velto-layers-settings-XXXXXX");
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    std::string path = dir_ + "/velto.toml";
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(LayersSettingsFile, ReadsStorageThroughTheSharedLoader) {
  // Tables and keys match without regard to case; the later spelling wins.
  auto s =
      LoadSettings(Write("[storage]\nimages_path = \"/a/\"\n[STORAGE]\nLayers_Path = "
                         "\"/l\"\nlayer_policy = \"reset\"\n"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->imagesPath, "/a");
  EXPECT_EQ(s->layersPath, "/l");
  EXPECT_EQ(s->policy, "reset");

  auto bad = LoadSettings(Write("[storage]\nimages_path = \"/a\"\nlayers_path = \"l\"\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[storage] layers_path must be an absolute path, not 'l'");

  auto syntax = LoadSettings(Write("[storage\n"));
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message().starts_with("cannot load " + dir_ +
                                                   "/velto.toml: While parsing config: "))
      << syntax.error().message();

  auto missing = LoadSettings(dir_ + "/none.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot load " + dir_ + "/none.toml: open " + dir_ +
                                           "/none.toml: no such file or directory");
  auto empty = LoadSettings("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "cannot load : open : no such file or directory");
}

}  // namespace
}  // namespace veltolayers
