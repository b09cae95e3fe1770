// The time text of the API: a Unix time in the process's local time zone as
// "YYYY-MM-DD HH:MM:SS", every part zero-padded, no zone designation.
#pragma once

#include <cstdint>
#include <string>

namespace panel {

// `unixSeconds` in local time, e.g. 0 in UTC -> "1970-01-01 00:00:00". A time
// the C library cannot convert (years beyond its range) is written as its
// decimal number of seconds.
std::string formatLocalTime(int64_t unixSeconds);

}  // namespace panel
