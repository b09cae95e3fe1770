#pragma once

#include <string>

#include "common/lib/error.h"

namespace velto {

// True when the status of `path` can be read (following symbolic links; a
// directory counts). Otherwise the stat error, e.g. "stat /x: no such file or
// directory"; a missing path and an unreadable one are reported alike.
Result<bool> FileExists(const std::string& path);

}  // namespace velto
