#include "services/boot-director/layered.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace director {
namespace {

constexpr std::string_view kMAC = "aa:bb:cc:dd:ee:ff";
constexpr std::string_view kTarget = "iqn.2025-01.io.velto:win11.client.aa-bb-cc-dd-ee-ff";

class PlanLayerBootTest : public ::testing::Test {
 protected:
  BootPlan plan(const LayerAnswer& a) { return PlanLayerBoot(p_, kMAC, "win11", booted_, a); }

  ScriptParams p_{"10.0.0.1", 3260, 10, "io.velto"};
  BootRecord booted_{BootOutcome::kBooted, "AA-BB-CC-DD-EE-FF", "192.0.2.7", 1700000000};
};

TEST_F(PlanLayerBootTest, AReadyDiskBootsTheClientsOwnTargetAndIsRecorded) {
  BootPlan got = plan({LayerAnswer::Kind::kReady, std::string(kTarget), "", ""});
  EXPECT_EQ(got.script, ClientBootScript(p_, kMAC, "win11", kTarget));
  EXPECT_NE(got.script.find("set initiator-iqn iqn.2025-01.io.velto:client.aa-bb-cc-dd-ee-ff\n"
                            "sanboot iscsi:10.0.0.1::3260:1:" +
                            std::string(kTarget) + " || goto failed\n"),
            std::string::npos)
      << got.script;
  ASSERT_TRUE(got.record.has_value());
  EXPECT_EQ(got.record->outcome, BootOutcome::kBooted);
  EXPECT_EQ(got.record->mac, "AA-BB-CC-DD-EE-FF");
  EXPECT_TRUE(got.problem.empty());
}

TEST_F(PlanLayerBootTest, NoAnswerYetMeansComeBackSoonWithNothingRecorded) {
  BootPlan got = plan({LayerAnswer::Kind::kNoAnswer, "", "",
                       "no answer from /run/velto/layers.sock within 800 ms"});
  EXPECT_EQ(got.script, PreparingScript(kMAC));
  EXPECT_FALSE(got.record.has_value());
  EXPECT_NE(got.problem.find("aa:bb:cc:dd:ee:ff"), std::string::npos) << got.problem;
  EXPECT_NE(got.problem.find("within 800 ms"), std::string::npos) << got.problem;
}

TEST_F(PlanLayerBootTest, ARefusedDiskSaysWhyAndIsRecordedAsAnError) {
  struct Case {
    LayerAnswer answer;
    std::string says;  // the reason the script gives
  };
  const std::vector<Case> cases = {
      {{LayerAnswer::Kind::kRefused, "", "space", "The layer file system is full."},
       "The layer file system is full."},
      {{LayerAnswer::Kind::kRefused, "", "image", "Image win11 is not a regular file."},
       "Image win11 is not a regular file."},
      {{LayerAnswer::Kind::kRefused, "", "space", ""}, "the layer file system is full"},
      {{LayerAnswer::Kind::kRefused, "", "internal", ""}, "the layer service failed"},
      // A target that could add commands to the script is never put into it.
      {{LayerAnswer::Kind::kReady, "iqn.x:${net0/ip}\nshell", "", ""},
       "the layer service named an unusable target"},
      {{LayerAnswer::Kind::kReady, "", "", ""}, "the layer service named an unusable target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    BootPlan got = plan(c.answer);
    EXPECT_EQ(got.script, DiskUnavailableScript(p_, kMAC, "win11", c.says));
    EXPECT_EQ(got.script.find("sanboot"), std::string::npos);
    ASSERT_TRUE(got.record.has_value());
    EXPECT_EQ(got.record->outcome, BootOutcome::kImageRefused);  // status 'error'
    EXPECT_EQ(got.record->mac, "AA-BB-CC-DD-EE-FF");
    EXPECT_EQ(got.record->at, 1700000000);
    EXPECT_FALSE(got.problem.empty());
  }
}

TEST(LayerAnswerFromTest, TellsTransportFailuresFromRefusals) {
  layers::Answer ready;
  ready.ok = true;
  ready.target = "t";
  layers::Answer busy;
  busy.kind = "space";
  busy.error = "full";

  LayerAnswer a = LayerAnswerFrom(ready);
  EXPECT_EQ(a.kind, LayerAnswer::Kind::kReady);
  EXPECT_EQ(a.target, "t");
  a = LayerAnswerFrom(busy);
  EXPECT_EQ(a.kind, LayerAnswer::Kind::kRefused);
  EXPECT_EQ(a.refusal, "space");
  EXPECT_EQ(a.reason, "full");
  a = LayerAnswerFrom(velto::Fail("connect /s: connection refused"));
  EXPECT_EQ(a.kind, LayerAnswer::Kind::kNoAnswer);
  EXPECT_EQ(a.reason, "connect /s: connection refused");
}

}  // namespace
}  // namespace director
