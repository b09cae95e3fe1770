#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/lib/error.h"

namespace velto {

// True when the status of `path` can be read (following symbolic links; a
// directory counts). Otherwise the stat error, e.g. "stat /x: no such file or
// directory"; a missing path and an unreadable one are reported alike.
Result<bool> FileExists(const std::string& path);

// `s` in double quotes for error messages: quotes and backslashes escaped,
// newline and tab as \n and \t, other control bytes as \xNN.
std::string QuoteText(std::string_view s);

// Seconds since the epoch from the precise wall clock. std::time() may read a
// coarse clock that lags by a few milliseconds, so a row stamped with it just
// after a second begins can carry the second before: stored times use this.
int64_t UnixSeconds();

// `s` without the blanks (spaces, tabs, line ends, form feeds) at either end.
std::string_view TrimBlanks(std::string_view s);

}  // namespace velto
