#include <gtest/gtest.h>

#include "management/panel/etag.h"
#include "management/panel/services_view.h"

namespace panel {
namespace {

TEST(ETagTest, IfNoneMatchNamesTheTagInAnyOfItsForms) {
  const std::string tag = ETagOf(R"({"clients":[],"count":0})");
  ASSERT_EQ(tag.size(), 18u);
  EXPECT_NE(tag, ETagOf(R"({"clients":[],"count":1})"));
  const std::pair<std::string, bool> cases[] = {
      {tag, true},
      {"W/" + tag, true},
      {"*", true},
      {R"("a", )" + tag, true},
      {"\t" + tag + " ,\"b\"", true},
      {R"("a","b")", false},
      {"", false},
      {tag.substr(1), false},  // unquoted
      {tag + "x", false},
  };
  for (const auto& [sent, names] : cases) {
    EXPECT_EQ(IfNoneMatchNames(sent, tag), names) << sent;
  }
}

TEST(ServicesTest, TheDirectorsOriginFromItsURLOrTheScriptURL) {
  const std::tuple<std::string, std::string, std::optional<std::string>> cases[] = {
      {"http://10.0.0.1:8081", "", "http://10.0.0.1:8081"},
      {"http://10.0.0.1:8081/", "http://x:1/boot.ipxe", "http://10.0.0.1:8081"},
      {"", "http://10.0.0.1:8081/boot.ipxe", "http://10.0.0.1:8081"},
      {"", "http://[fd00::1]:8081/boot.ipxe?x", "http://[fd00::1]:8081"},
      {"", "http://boot.lab/boot.ipxe", "http://boot.lab"},
      {"", "", std::nullopt},
      {"", "https://10.0.0.1/boot.ipxe", std::nullopt},
      {"https://10.0.0.1", "http://10.0.0.1/boot.ipxe", std::nullopt},
      {"http:///boot.ipxe", "", std::nullopt},
  };
  for (const auto& [director, script, want] : cases) {
    EXPECT_EQ(DirectorOrigin(director, script), want) << director << " " << script;
  }
}

}  // namespace
}  // namespace panel
