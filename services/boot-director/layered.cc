#include "services/boot-director/layered.h"

#include <fmt/format.h>

#include "common/lib/utils.h"

namespace director {

LayerAnswer LayerAnswerFrom(const velto::Result<layers::Answer>& call) {
  LayerAnswer a;
  if (!call) {
    a.kind = LayerAnswer::Kind::kNoAnswer;
    a.reason = call.error().message();
  } else if (call->ok) {
    a.kind = LayerAnswer::Kind::kReady;
    a.target = call->target;
  } else {
    a.kind = LayerAnswer::Kind::kRefused;
    a.refusal = call->kind;
    a.reason = call->error;
  }
  return a;
}

BootPlan PlanLayerBoot(const ScriptParams& p, std::string_view canonicalMAC, std::string_view image,
                       const BootRecord& booted, const LayerAnswer& answer) {
  BootPlan plan;
  switch (answer.kind) {
    case LayerAnswer::Kind::kReady:
      if (ScriptSafe(answer.target)) {
        plan.script = ClientBootScript(p, canonicalMAC, image, answer.target);
        plan.record = booted;
        return plan;
      }
      plan.script = DiskUnavailableScript(p, canonicalMAC, image,
                                          "the layer service named an unusable target");
      plan.problem = fmt::format("the layer service named an unusable target {} for {}: {}",
                                 velto::QuoteText(answer.target), canonicalMAC,
                                 "serving the retry script, recorded as an error");
      break;
    case LayerAnswer::Kind::kNoAnswer:
      plan.script = PreparingScript(canonicalMAC);
      plan.problem =
          fmt::format("the disk of {} (image {}) is not ready: {}: the client asks again in {} s",
                      canonicalMAC, image, answer.reason, kPreparingSeconds);
      return plan;
    case LayerAnswer::Kind::kRefused: {
      std::string reason = answer.reason;
      if (reason.empty()) {
        reason = answer.refusal == "space"   ? "the layer file system is full"
                 : answer.refusal == "image" ? "the image cannot be served"
                                             : "the layer service failed";
      }
      plan.script = DiskUnavailableScript(p, canonicalMAC, image, reason);
      plan.problem = fmt::format(
          "the disk of {} (image {}) cannot be served ({}): {}: recorded as an error", canonicalMAC,
          image, velto::QuoteText(answer.refusal), velto::QuoteText(reason));
      break;
    }
  }
  plan.record = booted;
  plan.record->outcome = BootOutcome::kImageRefused;
  return plan;
}

}  // namespace director
