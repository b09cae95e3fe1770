#include "management/panel/timetext.h"

#include <cstdio>
#include <ctime>

namespace panel {

std::string formatLocalTime(int64_t unixSeconds) {
  std::tm tm{};
  auto t = static_cast<std::time_t>(unixSeconds);
  if (::localtime_r(&t, &tm) == nullptr) return std::to_string(unixSeconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                static_cast<long long>(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace panel
