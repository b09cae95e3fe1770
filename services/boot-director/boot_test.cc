#include "services/boot-director/boot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace director {
namespace {

TEST(ParseClientScriptPathTest, AcceptsEverySpellingOfAMACAndRefusesTheRest) {
  struct Case {
    std::string rawPath;
    std::string query;
    std::string mac;  // canonical; empty when refused
    int status;       // when refused
  };
  const std::vector<Case> cases = {
      {"/boot/aa-bb-cc-dd-ee-ff.ipxe", "", "aa:bb:cc:dd:ee:ff", 0},
      {"/boot/AA:BB:CC:DD:EE:FF.ipxe", "", "aa:bb:cc:dd:ee:ff", 0},
      {"/boot/Aa-bB:cc-DD:ee-0f.ipxe", "", "aa:bb:cc:dd:ee:0f", 0},
      {"/boot/aa-bb-cc-dd-ee.ipxe", "", "", 400},
      {"/boot/aa-bb-cc-dd-ee-ff-00.ipxe", "", "", 400},
      {"/boot/gg-bb-cc-dd-ee-ff.ipxe", "", "", 400},
      {"/boot/aa.bb.cc.dd.ee.ff.ipxe", "", "", 400},
      {"/boot/aabbccddeeff.ipxe", "", "", 400},
      {"/boot/.ipxe", "", "", 400},
      {"/boot/...ipxe", "", "", 400},
      {"/boot/ aa-bb-cc-dd-ee-ff.ipxe", "", "", 400},
      {"/boot/aa%2Dbb-cc-dd-ee-ff.ipxe", "", "", 400},
      {"/boot/%2e%2e%2fboot.ipxe", "", "", 400},
      {"/boot/aa-bb-cc-dd-ee-ff.ipxe%00", "", "", 400},
      {"/boot/aa-bb-cc-dd-ee-ff.ipxe", "x=1", "", 400},
      {"/boot/aa-bb-cc-dd-ee-ff.ipxe", "mac=aa-bb-cc-dd-ee-00", "", 400},
      {"/boot/aa-bb-cc-dd-ee-ff", "", "", 404},
      {"/boot/aa-bb-cc-dd-ee-ff.IPXE", "", "", 404},
      {"/boot/aa-bb-cc-dd-ee-ff.ipxe.bak", "", "", 404},
      {"/boot/../aa-bb-cc-dd-ee-ff.ipxe", "", "", 404},
      {"/boot/x/aa-bb-cc-dd-ee-ff.ipxe", "", "", 404},
      {"/other/aa-bb-cc-dd-ee-ff.ipxe", "", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rawPath + "?" + c.query);
    Refusal refusal{};
    auto mac = ParseClientScriptPath(c.rawPath, c.query, &refusal);
    if (c.mac.empty()) {
      ASSERT_FALSE(mac.has_value());
      EXPECT_EQ(refusal.status, c.status);
      EXPECT_FALSE(refusal.text.empty());
    } else {
      ASSERT_TRUE(mac.has_value());
      EXPECT_EQ(*mac, c.mac);
    }
  }
}

class PlanBootTest : public ::testing::Test {
 protected:
  // The store holds "present"; "dir" is a directory, "absent" nothing.
  BootPlan plan(const Lookup& lookup) {
    return PlanBoot(
        p_, "aa:bb:cc:dd:ee:ff", lookup,
        [this](std::string_view image) -> registry::ImageCheck {
          asked_.emplace_back(image);
          if (image == "present") return registry::ImageFile{.path = "/srv/present.img"};
          if (image == "dir") {
            return velto::unexpected(
                registry::ImageRefusal{false, "it is a directory, not an image file"});
          }
          return velto::unexpected(registry::ImageRefusal{true, "the image file does not exist"});
        },
        [](std::string_view image) { return "iqn.2025-01.io.velto:" + std::string(image); },
        "192.0.2.7", 1700000000);
  }
  static Lookup row(std::optional<std::string> image) {
    return std::optional<ClientRow>(ClientRow{"AA-BB-CC-DD-EE-FF", std::move(image)});
  }

  ScriptParams p_{"10.0.0.1", 3260, 10, "io.velto"};
  std::vector<std::string> asked_;
};

TEST_F(PlanBootTest, RegisteredClientsAreRecordedUnderTheirStoredSpelling) {
  BootPlan booted = plan(row("present"));
  EXPECT_EQ(booted.script,
            ClientBootScript(p_, "aa:bb:cc:dd:ee:ff", "present", "iqn.2025-01.io.velto:present"));
  ASSERT_TRUE(booted.record.has_value());
  EXPECT_EQ(booted.record->outcome, BootOutcome::kBooted);
  EXPECT_EQ(booted.record->mac, "AA-BB-CC-DD-EE-FF");
  EXPECT_EQ(booted.record->ip, "192.0.2.7");
  EXPECT_EQ(booted.record->at, 1700000000);
  EXPECT_TRUE(booted.problem.empty());

  BootPlan missing = plan(row("absent"));
  EXPECT_EQ(missing.script, MissingImageScript(p_, "aa:bb:cc:dd:ee:ff", "absent"));
  ASSERT_TRUE(missing.record.has_value());
  EXPECT_EQ(missing.record->outcome, BootOutcome::kImageMissing);
  EXPECT_EQ(missing.record->mac, "AA-BB-CC-DD-EE-FF");
}

TEST_F(PlanBootTest, UnknownMACIsKeptAsDiscoveredInCanonicalSpelling) {
  BootPlan unknown = plan(std::optional<ClientRow>());
  EXPECT_EQ(unknown.script, NotRegisteredScript(p_, "aa:bb:cc:dd:ee:ff"));
  ASSERT_TRUE(unknown.record.has_value());
  EXPECT_EQ(unknown.record->outcome, BootOutcome::kUnknown);
  EXPECT_EQ(unknown.record->mac, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(PlanBootTest, AnUnreadableRegistryGivesTheRetryScriptAndNoRecord) {
  BootPlan got = plan(velto::Fail("database is locked"));
  EXPECT_EQ(got.script,
            RetryScript(p_, "aa:bb:cc:dd:ee:ff", "the client registry could not be read"));
  EXPECT_FALSE(got.record.has_value());
  EXPECT_EQ(got.problem,
            "registry lookup of aa:bb:cc:dd:ee:ff failed: database is locked: serving the retry "
            "script");
}

// An image that can never be served, or not as the store holds it now: the
// client is told why and its row records the error.
TEST_F(PlanBootTest, UnservableImagesAreExplainedAndRecordedAsErrors) {
  const std::string kChars =
      "the image name holds characters other than letters, digits, dot and dash";
  struct Case {
    std::string name;
    std::optional<std::string> image;
    std::string shown;   // the image named in the script
    std::string reason;  // as the script and the log give it
    bool storeAsked;
  };
  const std::vector<Case> cases = {
      {"NULL image", std::nullopt, "", "no image is assigned to it", false},
      {"empty image", "", "", "the image name is empty", false},
      {"underscore", "foo_bar", "", kChars, false},
      {"space", "Win 11", "", kChars, false},
      {"setting expansion", "${net0/ip}", "", kChars, false},
      {"new line", "x\nshell", "", kChars, false},
      {"path", "../etc/passwd", "", kChars, false},
      {"long", std::string(250, 'a'), "", "the image name is longer than 128 bytes", false},
      {"directory", "dir", "dir", "it is a directory, not an image file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    BootPlan got = plan(row(c.image));
    EXPECT_EQ(got.script, UnservableImageScript(p_, "aa:bb:cc:dd:ee:ff", c.shown, c.reason));
    ASSERT_TRUE(got.record.has_value());
    EXPECT_EQ(got.record->outcome, BootOutcome::kImageRefused);
    EXPECT_EQ(got.record->mac, "AA-BB-CC-DD-EE-FF");
    EXPECT_NE(got.problem.find(c.reason), std::string::npos) << got.problem;
    EXPECT_EQ(got.problem.find('\n'), std::string::npos) << got.problem;
    EXPECT_EQ(asked_.size(), c.storeAsked ? 1u : 0u) << "the store is asked only about valid names";
  }
}

TEST_F(PlanBootTest, AnUnsafeTargetNameIsNotPutIntoTheScript) {
  BootPlan got = PlanBoot(
      p_, "aa:bb:cc:dd:ee:ff", row("present"),
      [](std::string_view) -> registry::ImageCheck { return registry::ImageFile{}; },
      [](std::string_view) { return std::string("iqn.2025-01.bad authority:present"); },
      "192.0.2.7", 1);
  EXPECT_EQ(got.script.find("sanboot"), std::string::npos);
  EXPECT_FALSE(got.record.has_value());
}

}  // namespace
}  // namespace director
