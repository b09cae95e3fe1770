// Booting through a client's own write layer: what the layer service's
// answer to "prepare" means for the script and the boot record. Pure, like
// PlanBoot: the answer comes in as a value; the socket is the caller's.
#pragma once

#include <string>
#include <string_view>

#include "common/layers/client.h"
#include "services/boot-director/boot.h"
#include "services/boot-director/script.h"

namespace director {

// The layer service's answer about one client's disk.
struct LayerAnswer {
  enum class Kind {
    kReady,     // the client's own target is ready: `target`
    kNoAnswer,  // the service could not be asked or did not answer in time; `reason` says which
    kRefused,   // the disk cannot be served: `refusal` is the service's kind ("image",
                // "space", ...), `reason` its sentence for the operator
  };
  Kind kind = Kind::kNoAnswer;
  std::string target;
  std::string refusal;
  std::string reason;
};

// The LayerAnswer of a prepare call's outcome.
LayerAnswer LayerAnswerFrom(const velto::Result<layers::Answer>& call);

// The boot of a registered client whose image `image` is present, through
// its write layer. `booted` is the record PlanBoot made for it.
//   kReady:    the boot script naming the client's target; `booted` recorded.
//   kNoAnswer: PreparingScript; nothing recorded, since the client asks
//              again in a moment.
//   kRefused, or a target that could break the script: DiskUnavailableScript
//              with the reason; recorded with status 'error', as an image
//              that cannot be served is.
// `problem` is the log line of the last two cases.
BootPlan PlanLayerBoot(const ScriptParams& p, std::string_view canonicalMAC, std::string_view image,
                       const BootRecord& booted, const LayerAnswer& answer);

}  // namespace director
