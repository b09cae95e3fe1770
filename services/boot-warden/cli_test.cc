#include "services/boot-warden/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootwarden {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  std::string config;
  bool version;
  int64_t statsInterval;
  std::vector<std::string> rest;
};

Parsed ParseArgs(const std::vector<std::string>& args) {
  Parsed p;
  FlagSet flags("boot-warden");
  flags.String(&p.config, "config", "/etc/velto/velto.toml", "Path to configuration file");
  flags.Bool(&p.version, "version", false, "Show version information");
  flags.Int(&p.statsInterval, "stats-interval", 300,
            "Statistics logging interval in seconds (0 to disable)");
  p.outcome = flags.Parse(args);
  p.error = flags.Error();
  p.rest = flags.Args();
  return p;
}

constexpr auto kOk = FlagSet::Outcome::kOk;
constexpr auto kHelp = FlagSet::Outcome::kHelp;
constexpr auto kError = FlagSet::Outcome::kError;
const std::string kDefault = "/etc/velto/velto.toml";

TEST(FlagSetTest, ParsesLikeTheCommandLineIsDocumented) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string config;
    bool version;
    int64_t interval;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{}, kOk, kDefault, false, 300, {}},
      {{"-config", "/x.toml"}, kOk, "/x.toml", false, 300, {}},
      {{"--config=x"}, kOk, "x", false, 300, {}},
      {{"-config="}, kOk, "", false, 300, {}},
      {{"--config", "-version"}, kOk, "-version", false, 300, {}},
      {{"-version"}, kOk, kDefault, true, 300, {}},
      // A boolean never takes the next argument: parsing stops at "false".
      {{"-version", "false"}, kOk, kDefault, true, 300, {"false"}},
      {{"-version=false"}, kOk, kDefault, false, 300, {}},
      {{"--version=T"}, kOk, kDefault, true, 300, {}},
      {{"-version=0"}, kOk, kDefault, false, 300, {}},
      {{"extra", "-version"}, kOk, kDefault, false, 300, {"extra", "-version"}},
      {{"-", "-version"}, kOk, kDefault, false, 300, {"-", "-version"}},
      {{"--", "-version"}, kOk, kDefault, false, 300, {"-version"}},
      {{"-stats-interval=0x10"}, kOk, kDefault, false, 16, {}},
      {{"-stats-interval", "010"}, kOk, kDefault, false, 8, {}},
      {{"-stats-interval", "-5"}, kOk, kDefault, false, -5, {}},
      {{"-stats-interval=0b11", "-config", "c", "rest"}, kOk, "c", false, 3, {"rest"}},
      {{"-config", "a", "-config", "b"}, kOk, "b", false, 300, {}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << where << " " << p.error;
    EXPECT_EQ(p.config, c.config) << where;
    EXPECT_EQ(p.version, c.version) << where;
    EXPECT_EQ(p.statsInterval, c.interval) << where;
    EXPECT_EQ(p.rest, c.rest) << where;
  }
}

TEST(FlagSetTest, ReportsErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  };
  const Case cases[] = {
      {{"-foo"}, kError, "flag provided but not defined: -foo"},
      {{"--foo=1"}, kError, "flag provided but not defined: -foo"},
      {{"-config"}, kError, "flag needs an argument: -config"},
      {{"-stats-interval", "abc"},
       kError,
       "invalid value \"abc\" for flag -stats-interval: parse error"},
      {{"-stats-interval="}, kError, "invalid value \"\" for flag -stats-interval: parse error"},
      {{"-stats-interval=99999999999999999999"},
       kError,
       "invalid value \"99999999999999999999\" for flag -stats-interval: value out of range"},
      {{"-version=maybe"}, kError, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---config"}, kError, "bad flag syntax: ---config"},
      {{"-=x"}, kError, "bad flag syntax: -=x"},
      {{"-h"}, kHelp, ""},
      {{"-help"}, kHelp, ""},
      {{"--help"}, kHelp, ""},
      {{"-config", "x", "-h"}, kHelp, ""},
  };
  for (const Case& c : cases) {
    Parsed p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << ::testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(FlagSetTest, UsageListsOptionsSortedWithTypesAndDefaults) {
  std::string config;
  bool version = false;
  int64_t interval = 0;
  int64_t zero = 0;
  bool on = false;
  FlagSet flags("boot-warden");
  flags.String(&config, "config", "/etc/velto/velto.toml", "Path to configuration file");
  flags.Bool(&version, "version", false, "Show version information");
  flags.Int(&interval, "stats-interval", 300,
            "Statistics logging interval in seconds (0 to disable)");
  EXPECT_EQ(flags.Usage(),
            "Usage of boot-warden:\n"
            "  -config string\n"
            "    \tPath to configuration file (default \"/etc/velto/velto.toml\")\n"
            "  -stats-interval int\n"
            "    \tStatistics logging interval in seconds (0 to disable) (default 300)\n"
            "  -version\n"
            "    \tShow version information\n");
  // Zero defaults are left out; a one-letter boolean keeps its help on its line.
  FlagSet other("x");
  other.Int(&zero, "n", 0, "count");
  other.Bool(&on, "v", true, "verbose");
  EXPECT_EQ(other.Usage(), "Usage of x:\n  -n int\n    \tcount\n  -v\tverbose (default true)\n");
}

TEST(FlagSetTest, ParseBoolAcceptsTheUsualSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    bool b = false;
    EXPECT_TRUE(ParseBool(t, b) && b) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(ParseBool(f, b) && !b) << f;
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) {
    bool b = false;
    EXPECT_FALSE(ParseBool(bad, b)) << bad;
  }
}

}  // namespace
}  // namespace bootwarden
