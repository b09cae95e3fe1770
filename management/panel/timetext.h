// The time text of the API: a Unix time in the process's local time zone as
// "YYYY-MM-DD HH:MM:SS", every part zero-padded, no zone designation.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace panel {

// `unixSeconds` in local time, e.g. 0 in UTC -> "1970-01-01 00:00:00". A time
// the C library cannot convert (years beyond its range) is written as its
// decimal number of seconds.
std::string formatLocalTime(int64_t unixSeconds);

// Writes many time texts with few calls into the C library's zone code: for
// each clock hour it meets, it asks localtime_r for the zone offset at both
// ends of the hour and, when the offset is the same at both and the clock
// arithmetic agrees with the library there, converts every other time of that
// hour by arithmetic alone. Hours with a zone transition (or a leap second)
// are converted time by time. The texts are exactly those of formatLocalTime.
//
// One instance serves one request on one thread: it remembers offsets only
// for its own lifetime, so a changed TZ or zone file shows in the next one.
class LocalTimeText {
 public:
  // Appends the time text of `unixSeconds` to `out` (without quotes).
  void Append(std::string& out, int64_t unixSeconds);

 private:
  // Every second of [first, first + 3599] is `offset` seconds from UTC.
  // The local date of `first` is kept so that most times need no calendar
  // arithmetic: year, month and day of first's local day, and the second of
  // that day at which `first` falls.
  struct Hour {
    int64_t first = 0;
    int64_t offset = 0;
    int64_t year = 0;
    int month = 0;
    int day = 0;
    int64_t secondOfDay = 0;
    bool valid = false;
  };
  void learnHour(int64_t unixSeconds, int64_t offset);

  std::array<Hour, 8> hours_{};
  size_t nextSlot_ = 0;
};

}  // namespace panel
