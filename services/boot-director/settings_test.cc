#include "services/boot-director/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace director {
namespace {

velto::Result<Settings> fromEnv(const std::map<std::string, std::string>& vars) {
  return SettingsFromEnv([&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SettingsTest, DefaultsWhenUnsetOrEmpty) {
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {}, {{"VELTO_DIRECTOR_PORT", ""}, {"VELTO_DIRECTOR_RETRY_SECONDS", ""}}}) {
    auto s = fromEnv(vars);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->configPath, "/etc/velto/velto.toml");
    EXPECT_EQ(s->dbPath, "/var/velto/velto.db");
    EXPECT_EQ(s->listenAddr, "");
    EXPECT_EQ(s->port, 8081);
    EXPECT_EQ(s->retrySeconds, 10);
    EXPECT_EQ(s->commit, CommitMode::kGroup);
    EXPECT_EQ(s->layersSocket, "/run/velto/layers.sock");
    EXPECT_EQ(s->layerWaitMs, 800);
  }
  auto s = fromEnv({{"VELTO_DIRECTOR_PORT", "65535"},
                    {"VELTO_DIRECTOR_RETRY_SECONDS", "1"},
                    {"VELTO_DIRECTOR_ADDR", "127.0.0.1"},
                    {"VELTO_DIRECTOR_COMMIT", "each"},
                    {"VELTO_LAYERS_SOCKET", "/tmp/l.sock"},
                    {"VELTO_DIRECTOR_LAYER_WAIT_MS", "30000"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->port, 65535);
  EXPECT_EQ(s->retrySeconds, 1);
  EXPECT_EQ(s->listenAddr, "127.0.0.1");
  EXPECT_EQ(s->commit, CommitMode::kEach);
  EXPECT_EQ(s->layersSocket, "/tmp/l.sock");
  EXPECT_EQ(s->layerWaitMs, 30000);
}

TEST(SettingsTest, BadValuesNameTheVariable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VELTO_DIRECTOR_PORT", "0"},
      {"VELTO_DIRECTOR_PORT", "65536"},
      {"VELTO_DIRECTOR_PORT", "-1"},
      {"VELTO_DIRECTOR_PORT", "+80"},
      {"VELTO_DIRECTOR_PORT", "http"},
      {"VELTO_DIRECTOR_PORT", " 80"},
      {"VELTO_DIRECTOR_PORT", "99999999999"},
      {"VELTO_DIRECTOR_RETRY_SECONDS", "0"},
      {"VELTO_DIRECTOR_RETRY_SECONDS", "3601"},
      {"VELTO_DIRECTOR_RETRY_SECONDS", "1.5"},
      {"VELTO_DIRECTOR_COMMIT", "GROUP"},
      {"VELTO_DIRECTOR_LAYER_WAIT_MS", "0"},
      {"VELTO_DIRECTOR_LAYER_WAIT_MS", "30001"},
      {"VELTO_DIRECTOR_LAYER_WAIT_MS", "800ms"},
      {"VELTO_LAYERS_SOCKET", "/" + std::string(107, 's')},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    auto s = fromEnv({{name, value}});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().rfind(name + " \"" + value + "\"", 0), 0u) << s.error().message();
  }
}

TEST(SettingsTest, ScriptParamsFromTheSharedConfiguration) {
  struct Case {
    std::string listen;
    int64_t iscsiPort;
    std::string authority;
    std::string host;  // empty: refused
    int port;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", 0, "io.velto", "10.0.0.1", 3260},
      {"boot.example", 3261, "com.example", "boot.example", 3261},
      {"fd00::1", 0, "io.velto", "[fd00::1]", 3260},
      {"[fd00::1]", 0, "io.velto", "[fd00::1]", 3260},
      {"", 0, "io.velto", "", 0},
      {"10.0.0.1 ", 0, "io.velto", "", 0},
      {"${next-server}", 0, "io.velto", "", 0},
      {"10.0.0.1", 70000, "io.velto", "", 0},
      {"10.0.0.1", -1, "io.velto", "", 0},
      {"10.0.0.1", 0, "bad authority", "", 0},
      {"10.0.0.1", 0, "io_velto", "", 0},
      {"10.0.0.1", 0, std::string(58, 'a'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + std::to_string(c.iscsiPort) + " " + c.authority);
    velto::VeltoConfig config;
    config.Server.ListenAddress = c.listen;
    config.Server.IscsiPort = c.iscsiPort;
    auto p = ScriptParamsFrom(config, c.authority, 5);
    if (c.host.empty()) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->sanHost, c.host);
    EXPECT_EQ(p->sanPort, c.port);
    EXPECT_EQ(p->retrySeconds, 5);
    EXPECT_EQ(p->iqnAuthority, c.authority);
  }
}

TEST(SettingsTest, ImagesPathMustBeSetAndAbsolute) {
  velto::VeltoConfig config;
  for (const char* bad : {"", "images", "./images"}) {
    config.Storage.ImagesPath = bad;
    EXPECT_FALSE(ImagesPathFrom(config)) << bad;
  }
  config.Storage.ImagesPath = "/var/velto/images";
  EXPECT_EQ(ImagesPathFrom(config).value_or(""), "/var/velto/images");
}

TEST(SettingsTest, LayersFollowLayersPathAndThePolicyMustBeKnown) {
  struct Case {
    std::string path, policy;
    bool ok, layers;
  };
  const std::vector<Case> cases = {
      {"", "", true, false},         {"/var/velto/layers", "", true, true},
      {"/l", "keep", true, true},    {"/l", "reset", true, true},
      {"", "reset", true, false},    {"/l", "Reset", false, false},
      {"", "discard", false, false}, {"/l", " keep", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.policy);
    velto::VeltoConfig config;
    config.Storage.LayersPath = c.path;
    config.Storage.LayerPolicy = c.policy;
    auto layers = LayersFrom(config);
    ASSERT_EQ(layers.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*layers, c.layers);
    } else {
      EXPECT_EQ(layers.error().message(),
                "invalid layer_policy: \"" + c.policy + "\" (must be 'keep' or 'reset')");
    }
  }
}

}  // namespace
}  // namespace director
