#include "common/web/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace web {
namespace {

std::string escaped(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

std::string number(double v) {
  std::string out;
  AppendJSONDouble(out, v);
  return out;
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      // Invalid UTF-8: each bad byte becomes one replacement character.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},                      // cut-off sequence
  };
  for (const auto& c : cases)
    EXPECT_EQ(escaped(c.in), c.want) << c.in;
}

TEST(JsonNumber, ShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {100.0, "100"},
      {37.5, "37.5"},
      {12.345678901234567, "12.345678901234567"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e17, "1.23456789e+25"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(number(c.in), c.want) << c.want;
}

TEST(JsonWriter, NestedDocumentKeepsWrittenOrder) {
  JsonWriter w;
  w.BeginObject()
      .Key("zeta")
      .BeginArray()
      .Int(INT64_MIN)
      .Uint(UINT64_MAX)
      .Bool(true)
      .Null()
      .BeginObject()
      .EndObject()
      .EndArray()
      .Field("alpha", "x<y")
      .Field("n", 1.5)
      .Key("empty")
      .BeginArray()
      .EndArray()
      .Key("raw")
      .Raw(R"({"a":1})")
      .EndObject();
  EXPECT_EQ(w.str(), R"({"zeta":[-9223372036854775808,18446744073709551615,true,null,{}],)"
                     R"("alpha":"x\u003cy","n":1.5,"empty":[],"raw":{"a":1}})");
}

TEST(JsonWriter, SortedStringObject) {
  EXPECT_EQ(SortedStringObject({{"message", "ok"}, {"mac_address", "aa"}, {"Z", "1"}}),
            R"({"Z":"1","mac_address":"aa","message":"ok"})");
  EXPECT_EQ(SortedStringObject({}), "{}");
}

}  // namespace
}  // namespace web
