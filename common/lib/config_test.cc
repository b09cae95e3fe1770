#include "common/lib/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velto {
namespace {

namespace fs = std::filesystem;

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("velto-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    std::ofstream(p) << content;
    return p.string();
  }

  fs::path dir_;
};

TEST_F(ConfigFileTest, LoadsEveryFieldOfAFullFile) {
  auto path = Write("velto.toml", R"(
[server]
listen_address = "192.168.1.10"
tftp_port = 69
iscsi_port = 3260
[storage]
images_path = "/srv/images"
raid_level = 5
allow_block_devices = true
layers_path = "/srv/layers"
layer_policy = "reset"
[cache]
block_size = 4096
max_cache_gb = 16
eviction_policy = "lru"
[network]
dhcp_mode = "proxy"
tftp_root = "/srv/tftp"
)");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Server.ListenAddress, "192.168.1.10");
  EXPECT_EQ(c->Server.TftpPort, 69);
  EXPECT_EQ(c->Server.IscsiPort, 3260);
  EXPECT_EQ(c->Storage.ImagesPath, "/srv/images");
  EXPECT_EQ(c->Storage.RaidLevel, 5);
  EXPECT_TRUE(c->Storage.AllowBlockDevices);
  EXPECT_EQ(c->Storage.LayersPath, "/srv/layers");
  EXPECT_EQ(c->Storage.LayerPolicy, "reset");
  EXPECT_EQ(c->Cache.BlockSize, 4096);
  EXPECT_EQ(c->Cache.MaxCacheGB, 16);
  EXPECT_EQ(c->Cache.EvictionPolicy, "lru");
  EXPECT_EQ(c->Network.DhcpMode, "proxy");
  EXPECT_EQ(c->Network.TftpRoot, "/srv/tftp");
}

// Lenient conversion: one TOML value for tftp_port (integer field) or
// dhcp_mode (text field), and what the field holds afterwards.
struct ConversionCase {
  const char* toml;
  int64_t port;
  const char* mode;
};

TEST_F(ConfigFileTest, ConvertsValuesLeniently) {
  const ConversionCase cases[] = {
      {"[server]\ntftp_port = 69", 69, ""},
      {"[server]\ntftp_port = \"69\"", 69, ""},
      {"[server]\ntftp_port = \"0x45\"", 69, ""},
      {"[server]\ntftp_port = \"0o105\"", 69, ""},
      {"[server]\ntftp_port = \"0b1000101\"", 69, ""},
      {"[server]\ntftp_port = \"0105\"", 69, ""},
      {"[server]\ntftp_port = \"-69\"", -69, ""},
      {"[server]\ntftp_port = \"1_000\"", 1000, ""},
      {"[server]\ntftp_port = 69.9", 69, ""},
      {"[server]\ntftp_port = -69.9", -69, ""},
      {"[server]\ntftp_port = true", 1, ""},
      {"[server]\ntftp_port = false", 0, ""},
      {"[server]\ntftp_port = \"\"", 0, ""},
      {"[network]\ndhcp_mode = 1", 0, "1"},
      {"[network]\ndhcp_mode = 2.5", 0, "2.5"},
      {"[network]\ndhcp_mode = 3.0", 0, "3"},
      {"[network]\ndhcp_mode = 1e21", 0, "1000000000000000000000"},
      {"[network]\ndhcp_mode = 1e-7", 0, "0.0000001"},
      {"[network]\ndhcp_mode = true", 0, "1"},
      {"[network]\ndhcp_mode = false", 0, "0"},
      {"[network]\ndhcp_mode = \"full\"", 0, "full"},
      // Names match without regard to case.
      {"[SERVER]\nTFTP_PORT = 69", 69, ""},
      {"[Network]\nDhcp_Mode = \"proxy\"", 0, "proxy"},
      // Two spellings of one table merge; for one key the later line wins.
      {"[Network]\ndhcp_mode = \"full\"\n[network]\ntftp_root = \"/x\"", 0, "full"},
      {"[network]\ndhcp_mode = \"full\"\nDHCP_MODE = \"proxy\"", 0, "proxy"},
      // Unknown tables and keys are ignored; missing ones stay zero.
      {"[mystery]\nx = 1\n[server]\nunknown = [1, 2]", 0, ""},
      {"", 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    for (const char* name : {"velto.toml", "velto.yaml", "velto.json", "velto"}) {
      auto c = LoadConfig(Write(name, tc.toml));
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(c->Server.TftpPort, tc.port);
      EXPECT_EQ(c->Network.DhcpMode, tc.mode);
    }
  }
}

TEST_F(ConfigFileTest, OnlyNetworkTableLeavesEverythingElseZero) {
  auto c = LoadConfig(Write("velto.toml", "[network]\ndhcp_mode = \"full\"\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Network.DhcpMode, "full");
  EXPECT_EQ(c->Server.ListenAddress, "");
  EXPECT_EQ(c->Server.TftpPort, 0);
  EXPECT_EQ(c->Storage.ImagesPath, "");
  EXPECT_FALSE(c->Storage.AllowBlockDevices);
  // Without layers_path there are no write layers: the field must stay empty.
  EXPECT_EQ(c->Storage.LayersPath, "");
  EXPECT_EQ(c->Storage.LayerPolicy, "");
  EXPECT_EQ(c->Cache.EvictionPolicy, "");
  EXPECT_EQ(c->Network.TftpRoot, "");
  EXPECT_EQ(c->Network.WakeBroadcast, "");
}

// wake_broadcast maps like every other text key: any letter case, merged
// spellings of the table, lenient conversion (panel checks the value).
TEST_F(ConfigFileTest, WakeBroadcastMapsLikeTheOtherKeys) {
  const struct {
    const char* toml;
    const char* want;
  } cases[] = {
      {"[network]\nwake_broadcast = \"192.0.2.255\"", "192.0.2.255"},
      {"[NETWORK]\nWake_Broadcast = \"10.1.255.255\"", "10.1.255.255"},
      {"[Network]\ndhcp_mode = \"proxy\"\n[network]\nWAKE_BROADCAST = \"10.0.0.255\"",
       "10.0.0.255"},
      {"[network]\nwake_broadcast = 1", "1"},
      {"[network]\ndhcp_mode = \"proxy\"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    auto c = LoadConfig(Write("velto.toml", tc.toml));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->Network.WakeBroadcast, tc.want);
  }
  auto bad = LoadConfig(Write("velto.toml", "[network]\nwake_broadcast = [1]"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "1 error(s) decoding:\n\n* 'network.wake_broadcast' expected type 'string', got "
            "unconvertible type 'array', value: '[ 1 ]'");
}

struct FailureCase {
  const char* toml;
  const char* error;  // the whole message, or its start when `prefix`
  bool prefix;
};

TEST_F(ConfigFileTest, ReportsConversionAndSyntaxFailures) {
  const FailureCase cases[] = {
      {"[server]\ntftp_port = \"abc\"",
       "1 error(s) decoding:\n\n* cannot parse 'server.tftp_port' as int: parsing \"abc\": invalid "
       "syntax",
       false},
      {"[server]\ntftp_port = \"99999999999999999999\"",
       "1 error(s) decoding:\n\n* cannot parse 'server.tftp_port' as int: parsing "
       "\"99999999999999999999\": value out of range",
       false},
      {"[server]\ntftp_port = \"0x\"\niscsi_port = \"1__0\"\n[network]\ndhcp_mode = [1, 2]",
       "3 error(s) decoding:\n\n"
       "* 'network.dhcp_mode' expected type 'string', got unconvertible type 'array', value: '[ 1, "
       "2 ]'\n"
       "* cannot parse 'server.iscsi_port' as int: parsing \"1__0\": invalid syntax\n"
       "* cannot parse 'server.tftp_port' as int: parsing \"0x\": invalid syntax",
       false},
      {"[server]\ntftp_port = 1e300", "1 error(s) decoding:\n\n* 'server.tftp_port' value 1", true},
      {"[network]\ndhcp_mode = 1979-05-27",
       "1 error(s) decoding:\n\n* 'network.dhcp_mode' expected type 'string', got unconvertible "
       "type 'date'",
       true},
      {"[network.dhcp_mode]\nx = 1",
       "1 error(s) decoding:\n\n* 'network.dhcp_mode' expected type 'string', got unconvertible "
       "type 'table'",
       true},
      {"server = \"x\"", "1 error(s) decoding:\n\n* 'server' expected a map, got 'string'", false},
      {"[server]\ntftp_port = 99999999999999999999", "While parsing config: ", true},
      {"[server\nlisten_address = 1", "While parsing config: ", true},
      {"dhcp_mode: proxy", "While parsing config: ", true},
      {"{\"network\": {\"dhcp_mode\": \"proxy\"}}", "While parsing config: ", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.toml);
    auto c = LoadConfig(Write("bad.json", tc.toml));
    ASSERT_FALSE(c);
    if (tc.prefix) {
      EXPECT_EQ(c.error().message().rfind(tc.error, 0), 0u) << c.error().message();
    } else {
      EXPECT_EQ(c.error().message(), tc.error);
    }
  }
}

TEST_F(ConfigFileTest, AllowBlockDevicesConvertsLeniently) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},  {"false", false},   {"1", true},          {"0", false},    {"2.5", true},
      {"\"t\"", true}, {"\"True\"", true}, {"\"FALSE\"", false}, {"\"\"", false}, {"\"0\"", false},
  };
  for (const auto& [value, want] : cases) {
    auto c =
        LoadConfig(Write("velto.toml", std::string("[storage]\nallow_block_devices = ") + value));
    ASSERT_TRUE(c) << value << ": " << c.error().message();
    EXPECT_EQ(c->Storage.AllowBlockDevices, want) << value;
  }
  auto bad = LoadConfig(Write("velto.toml", "[storage]\nallow_block_devices = \"yes\""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "1 error(s) decoding:\n\n* cannot parse 'storage.allow_block_devices' as bool: parsing "
            "\"yes\": invalid syntax");
}

TEST_F(ConfigFileTest, FileErrorsNameThePath) {
  auto missing = (dir_ / "missing.toml").string();
  auto c = LoadConfig(missing);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + missing + ": no such file or directory");

  c = LoadConfig(dir_.string());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "read " + dir_.string() + ": is a directory");
}

// The reader remembers the file: an empty path re-reads it. Runs in a child
// process so that "no file named yet" holds whatever other tests did.
TEST_F(ConfigFileTest, EmptyPathUsesTheFileNamedEarlier) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the child starts with a fresh reader
  auto path = Write("velto.toml", "[server]\ntftp_port = 69\n");
  EXPECT_EXIT(
      {
        auto before = LoadConfig("");
        if (before || before.error().message() != R"(Config File "config" Not Found in "[]")")
          std::exit(10);
        if (!LoadConfig(path)) std::exit(11);
        std::ofstream(path) << "[server]\ntftp_port = 70\n";
        auto again = LoadConfig("");
        if (!again || again->Server.TftpPort != 70) std::exit(12);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ParseInteger, FollowsTheWholeNumberRules) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"-0x10", -16},
      {"+010", 8},
      {"0X1f", 31},
      {"0_7", 7},
      {"0x_1f", 31},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"08", std::nullopt},
      {"0b2", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"-", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto v = ParseInteger(tc.text);
    ASSERT_EQ(v.has_value(), tc.want.has_value()) << (v ? "" : v.error().message());
    if (v) {
      EXPECT_EQ(*v, *tc.want);
    }
  }
}

}  // namespace
}  // namespace velto
