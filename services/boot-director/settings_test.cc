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
  }
  auto s = fromEnv({{"VELTO_DIRECTOR_PORT", "65535"},
                    {"VELTO_DIRECTOR_RETRY_SECONDS", "1"},
                    {"VELTO_DIRECTOR_ADDR", "127.0.0.1"},
                    {"VELTO_DIRECTOR_COMMIT", "each"}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->port, 65535);
  EXPECT_EQ(s->retrySeconds, 1);
  EXPECT_EQ(s->listenAddr, "127.0.0.1");
  EXPECT_EQ(s->commit, CommitMode::kEach);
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

}  // namespace
}  // namespace director
