#include "common/registry/policy.h"

#include <string>

#include "common/lib/utils.h"

namespace registry {

std::string_view PolicyName(LayerPolicy policy) {
  return policy == LayerPolicy::kReset ? "reset" : "keep";
}

velto::Result<LayerPolicy> ParseLayerPolicy(std::string_view setting) {
  if (setting.empty() || setting == "keep") return LayerPolicy::kKeep;
  if (setting == "reset") return LayerPolicy::kReset;
  return velto::Fail("invalid layer_policy: " + velto::QuoteText(setting) +
                     " (must be 'keep' or 'reset')");
}

velto::Result<std::optional<LayerPolicy>> ParseClientPolicy(std::string_view request) {
  if (request == "keep") return std::optional(LayerPolicy::kKeep);
  if (request == "reset") return std::optional(LayerPolicy::kReset);
  if (request == "default") return std::optional<LayerPolicy>();
  return velto::Fail("invalid policy: " + velto::QuoteText(request) +
                     " (must be 'keep', 'reset' or 'default')");
}

LayerPolicy EffectivePolicy(std::optional<LayerPolicy> own, LayerPolicy serverDefault) {
  return own.value_or(serverDefault);
}

}  // namespace registry
