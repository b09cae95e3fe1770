// The layer service's owned descriptors are the common one (common/lib/fd.h).
#pragma once

#include "common/lib/fd.h"

namespace layers {

using Fd = velto::Fd;

}  // namespace layers
