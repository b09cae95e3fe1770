// The layer policy: what becomes of a client's write layer when the client
// starts again. "keep" keeps its writes from one boot to the next; "reset"
// gives it the image as it is at every start. The server has a default
// ([storage] layer_policy, "keep" when unset); a client may have its own, and
// "default" puts it back on the server's. The boot director checks the
// setting, panel checks what an operator asks for, and the layer service
// applies the rule, all through these functions.
#pragma once

#include <optional>
#include <string_view>

#include "common/lib/error.h"

namespace registry {

enum class LayerPolicy { kKeep, kReset };

// "keep" or "reset".
std::string_view PolicyName(LayerPolicy policy);

// The server's default from [storage] layer_policy: "" (unset) or "keep" is
// kKeep, "reset" is kReset; anything else, letter case and blanks included,
// fails with `invalid layer_policy: "x" (must be 'keep' or 'reset')`.
velto::Result<LayerPolicy> ParseLayerPolicy(std::string_view setting);

// A client's own policy as asked for: "keep" or "reset", or "default"
// (nullopt: the client follows the server's default). Anything else fails
// with `invalid policy: "x" (must be 'keep', 'reset' or 'default')`.
velto::Result<std::optional<LayerPolicy>> ParseClientPolicy(std::string_view request);

// The policy that applies to a client: its own when it has one, else the
// server's default.
LayerPolicy EffectivePolicy(std::optional<LayerPolicy> own, LayerPolicy serverDefault);

}  // namespace registry
