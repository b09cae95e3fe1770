#include "common/registry/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "common/lib/utils.h"

namespace registry {
namespace {

using P = LayerPolicy;

TEST(PolicyTest, TheServersDefault) {
  struct Case {
    std::string setting;
    std::optional<P> want;  // nullopt: refused
  };
  const Case cases[] = {
      {"", P::kKeep},       {"keep", P::kKeep},
      {"reset", P::kReset}, {"default", {}},
      {"Keep", {}},         {"RESET", {}},
      {" keep", {}},        {"reset\n", {}},
      {"discard", {}},      {std::string("keep\0", 5), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto got = ParseLayerPolicy(c.setting);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(PolicyName(*got), c.setting.empty() ? "keep" : c.setting);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "invalid layer_policy: " + velto::QuoteText(c.setting) +
                                           " (must be 'keep' or 'reset')");
    }
  }
  EXPECT_EQ(ParseLayerPolicy("x\"y").error().message(),
            "invalid layer_policy: \"x\\\"y\" (must be 'keep' or 'reset')");
}

TEST(PolicyTest, AClientsOwnAndWhatApplies) {
  struct Case {
    std::string request;
    bool valid;
    std::optional<P> own;
    P underKeep, underReset;  // what applies under each server default
  };
  const Case cases[] = {
      {"keep", true, P::kKeep, P::kKeep, P::kKeep},
      {"reset", true, P::kReset, P::kReset, P::kReset},
      {"default", true, {}, P::kKeep, P::kReset},
      {"", false, {}, P::kKeep, P::kKeep},
      {"Default", false, {}, P::kKeep, P::kKeep},
      {"keep ", false, {}, P::kKeep, P::kKeep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto got = ParseClientPolicy(c.request);
    ASSERT_EQ(got.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(got.error().message(), "invalid policy: " + velto::QuoteText(c.request) +
                                           " (must be 'keep', 'reset' or 'default')");
      continue;
    }
    EXPECT_EQ(*got, c.own);
    EXPECT_EQ(EffectivePolicy(*got, P::kKeep), c.underKeep);
    EXPECT_EQ(EffectivePolicy(*got, P::kReset), c.underReset);
  }
}

}  // namespace
}  // namespace registry
