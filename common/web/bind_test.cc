#include "common/web/bind.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace web {
namespace {

struct Create {
  std::optional<std::string> mac, hostname, image, location;
  std::array<BindField, 4> fields() {
    return {{{"mac_address", "MACAddress", &mac, true},
             {"hostname", "Hostname", &hostname, false},
             {"assigned_image", "AssignedImage", &image, true},
             {"location", "Location", &location, false}}};
  }
  velto::Status bind(std::string_view body) {
    auto f = fields();
    return BindJSON(body, "CreateClientRequest", f);
  }
};

constexpr const char* kMacLine =
    "Key: 'CreateClientRequest.MACAddress' Error:Field validation for 'MACAddress' failed on the "
    "'required' tag";
constexpr const char* kImageLine =
    "Key: 'CreateClientRequest.AssignedImage' Error:Field validation for 'AssignedImage' failed on "
    "the 'required' tag";

TEST(BindJSON, FailureTexts) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", "EOF"},
      {" \t\r\n ", "EOF"},
      {"{}", std::string(kMacLine) + "\n" + kImageLine},
      {"null", std::string(kMacLine) + "\n" + kImageLine},
      {R"({"mac_address":"","assigned_image":"x"})", kMacLine},
      {R"({"mac_address":"a","assigned_image":null})", kImageLine},
      {"[]", "json: cannot unmarshal array into value of type CreateClientRequest"},
      {R"("text")", "json: cannot unmarshal string into value of type CreateClientRequest"},
      {"12", "json: cannot unmarshal number into value of type CreateClientRequest"},
      {"true", "json: cannot unmarshal bool into value of type CreateClientRequest"},
      {R"({"hostname":5,"mac_address":"a","assigned_image":"b"})",
       "json: cannot unmarshal number into field CreateClientRequest.hostname of type string"},
      {R"({"HOSTNAME":{},"location":[1]})",
       "json: cannot unmarshal object into field CreateClientRequest.hostname of type string"},
      {R"({"location":false})",
       "json: cannot unmarshal bool into field CreateClientRequest.location of type string"},
      // Syntax faults win over kind faults, which win over the required rule.
      {R"({"hostname":5,)", "unexpected EOF"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{", "unexpected EOF"},
      {R"({"a")", "unexpected EOF"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a":[1 2]})", "invalid character '2' after array element"},
      {R"({"a":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"a":nul)", "unexpected EOF"},
      {R"({"a":-x})", "invalid character 'x' in numeric literal"},
      {R"({"a":1.})", "invalid character '}' after decimal point in numeric literal"},
      {R"({"a":1e+})", "invalid character '}' in exponent of numeric literal"},
      {R"({"a":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"a":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {"{\"a\":\"\x01\"}", "invalid character '\\x01' in string literal"},
      {"{\"a\":\"\n\"}", "invalid character '\\n' in string literal"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"-", "unexpected EOF"},
      {std::string(10001, '['), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    Create r;
    auto st = r.bind(c.body);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.want) << c.body;
  }
}

TEST(BindJSON, BindsFieldsByExactThenFoldedKey) {
  Create r;
  r.hostname = "stale";
  auto st = r.bind(
      R"( {"MAC_Address":"aa:bb","assigned_image":"win","unknown":{"x":[1,{"y":null}]},)"
      R"("hostname":"h1","Hostname":"h2","location":"a","location":null} trailing garbage {)");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.mac, "aa:bb");
  EXPECT_EQ(r.image, "win");
  EXPECT_EQ(r.hostname, "h2");          // later duplicate wins
  EXPECT_EQ(r.location, std::nullopt);  // null resets to absent
}

TEST(BindJSON, DecodesStrings) {
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},  // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},    // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                           // high + non-low
      {"\"a\xFF\xC3\"", "a\xEF\xBF\xBD\xEF\xBF\xBD"},  // invalid UTF-8 bytes
      {"\"<&>\"", "<&>"},
  };
  for (const auto& c : cases) {
    Create r;
    auto st = r.bind(R"({"mac_address":"m","assigned_image":"i","hostname":)" + c.json + "}");
    ASSERT_TRUE(st.has_value()) << c.json << ": " << st.error().message();
    EXPECT_EQ(r.hostname, c.want) << c.json;
  }
}

TEST(BindJSON, UnicodeCaseFoldingOfKeys) {
  Create r;
  // LATIN SMALL LETTER LONG S folds to "s", KELVIN SIGN to "k".
  auto st = r.bind("{\"mac_addre\xC5\xBF\xC5\xBF\":\"m\",\"assigned_image\":\"i\"}");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(r.mac, "m");
}

TEST(BindJSON, OptionalFieldsOnlyAndEmptyTextIsPresent) {
  std::optional<std::string> hostname, notes;
  BindField fields[] = {{"hostname", "Hostname", &hostname, false},
                        {"notes", "Notes", &notes, false}};
  ASSERT_TRUE(BindJSON(R"({"hostname":""})", "UpdateClientRequest", fields).has_value());
  EXPECT_EQ(hostname, "");
  EXPECT_EQ(notes, std::nullopt);
  ASSERT_TRUE(BindJSON("null", "UpdateClientRequest", fields).has_value());
  EXPECT_EQ(hostname, std::nullopt);
  auto st = BindJSON("[1]", "UpdateClientRequest", fields);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal array into value of type UpdateClientRequest");
}

// A record with a list field beside a text one, as a selection of clients
// by room or by MAC.
struct Select {
  std::optional<std::string> location;
  std::optional<std::vector<std::string>> macs;
  velto::Status bind(std::string_view body, bool macsRequired = false) {
    const BindField f[] = {{"location", "Location", &location},
                           {"mac_addresses", "MACAddresses", nullptr, macsRequired, &macs}};
    return BindJSON(body, "WakeRequest", f);
  }
};

using List = std::optional<std::vector<std::string>>;

TEST(BindJSON, ListFieldBindsArraysOfTexts) {
  struct Case {
    std::string body;
    List want;
  } cases[] = {
      {R"({"mac_addresses":["a","b"]})", std::vector<std::string>{"a", "b"}},
      {R"({"MAC_Addresses":[]})", std::vector<std::string>{}},
      {R"({"mac_addresses":["a",null,"\u0062"]})", std::vector<std::string>{"a", "", "b"}},
      // A repeated key starts afresh; null resets; other keys' arrays are skipped.
      {R"({"mac_addresses":["a"],"mac_addresses":["b"]})", std::vector<std::string>{"b"}},
      {R"({"mac_addresses":["a"],"mac_addresses":null})", std::nullopt},
      {R"({"x":["a",[1]],"mac_addresses":["c"],"y":{"mac_addresses":[2]}})",
       std::vector<std::string>{"c"}},
      {R"({"location":"Room 101"})", std::nullopt},
  };
  for (const auto& c : cases) {
    Select r;
    auto st = r.bind(c.body);
    ASSERT_TRUE(st.has_value()) << c.body << ": " << st.error().message();
    EXPECT_EQ(r.macs, c.want) << c.body;
  }
  Select r;
  ASSERT_TRUE(r.bind(R"({"location":"R","mac_addresses":["m"]})").has_value());
  EXPECT_EQ(r.location, "R");
}

TEST(BindJSON, ListFieldFailureTexts) {
  constexpr const char* kRequired =
      "Key: 'WakeRequest.MACAddresses' Error:Field validation for 'MACAddresses' failed on the "
      "'required' tag";
  struct Case {
    std::string body, want;
    bool required = false;
  } cases[] = {
      {R"({"mac_addresses":"a"})",
       "json: cannot unmarshal string into field WakeRequest.mac_addresses of type []string"},
      {R"({"mac_addresses":{}})",
       "json: cannot unmarshal object into field WakeRequest.mac_addresses of type []string"},
      {R"({"mac_addresses":["a",1]})",
       "json: cannot unmarshal number into field WakeRequest.mac_addresses of type string"},
      {R"({"mac_addresses":[["a"]]})",
       "json: cannot unmarshal array into field WakeRequest.mac_addresses of type string"},
      {R"({"mac_addresses":[{"a":"b"}],"location":1})",
       "json: cannot unmarshal object into field WakeRequest.mac_addresses of type string"},
      {R"({"location":["a"]})",
       "json: cannot unmarshal array into field WakeRequest.location of type string"},
      {R"({"mac_addresses":["a",)", "unexpected EOF"},
      {R"({"mac_addresses":[1 2]})", "invalid character '2' after array element"},
      {R"({"mac_addresses":[]})", kRequired, true},
      {R"({"mac_addresses":null})", kRequired, true},
  };
  for (const auto& c : cases) {
    Select r;
    r.macs = std::vector<std::string>{"keep"};
    auto st = r.bind(c.body, c.required);
    ASSERT_FALSE(st.has_value()) << c.body;
    EXPECT_EQ(st.error().message(), c.want) << c.body;
    EXPECT_EQ(r.macs, List(std::vector<std::string>{"keep"})) << c.body;
  }
}

TEST(BindJSON, FailureLeavesTargetsUntouched) {
  Create r;
  r.hostname = "keep";
  EXPECT_FALSE(r.bind(R"({"hostname":"new"})").has_value());
  EXPECT_EQ(r.hostname, "keep");
}

}  // namespace
}  // namespace web
