#include "common/layers/json_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace layers {
namespace {

// Parses and writes back: what panel would pass on.
std::optional<std::string> roundTrip(std::string_view text) {
  auto v = ParseJson(text, 8);
  if (!v) return std::nullopt;
  web::JsonWriter w;
  if (!WriteJson(w, *v)) return std::nullopt;
  return w.Take();
}

TEST(JsonValueTest, ReadsWhatJSONAllowsAndWritesItThePanelWay) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"( {"b":1,"a":[true,false,null],"c":{}} )", R"({"a":[true,false,null],"b":1,"c":{}})"},
      // The last of repeated keys wins.
      {R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00<&>")",
       "\"\\\"\\\\/\\u0008\\u000c\\n\\r\\t\xc3\xa9\xf0\x9f\x98\x80\\u003c\\u0026\\u003e\""},
      {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"[0,-7,9223372036854775807,18446744073709551615,-9223372036854775809]",
       "[0,-7,9223372036854775807,18446744073709551615,-9223372036854775808]"},
      {"[1.5e9,2.50,1E-7,-0.0]", "[1500000000,2.5,1e-7,-0]"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto got = roundTrip(in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want);
  }
}

TEST(JsonValueTest, RefusesEverythingElse) {
  for (std::string_view bad : std::vector<std::string_view>{"",
                                                            " ",
                                                            "{",
                                                            "[1,]",
                                                            "{\"a\":1,}",
                                                            "{a:1}",
                                                            "'x'",
                                                            "01",
                                                            "1.",
                                                            ".5",
                                                            "+1",
                                                            "1e",
                                                            "-",
                                                            "tru",
                                                            "nul",
                                                            "\"open",
                                                            "\"tab\there\"",
                                                            "\"\\x\"",
                                                            "\"\\u12\"",
                                                            "\"\\ud800\"",
                                                            "\"\\udc00\"",
                                                            "\"\\ud800\\u0041\"",
                                                            "\"\xff\"",
                                                            "\"\xc0\xaf\"",
                                                            "{} {}",
                                                            "[1] x",
                                                            "[[[[[[[[[[1]]]]]]]]]]",
                                                            "1e400"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(roundTrip(bad).has_value());
  }
}

}  // namespace
}  // namespace layers
