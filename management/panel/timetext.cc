#include "management/panel/timetext.h"

#include <cstdio>
#include <ctime>

namespace panel {

namespace {

constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kSecondsPerDay = 86400;

// A wall-clock reading; year is the full year (1970, not 70).
struct Civil {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
};

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Proleptic Gregorian date and clock of `seconds` counted from 1970-01-01
// 00:00:00 with no leap seconds (days are counted in 400-year eras of 146097).
Civil civilFromSeconds(int64_t seconds) {
  int64_t days = floorDiv(seconds, kSecondsPerDay);
  int64_t rest = seconds - days * kSecondsPerDay;
  int64_t z = days + 719468;  // days from 0000-03-01
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;                                       // [0, 146096]
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365], from March
  int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11], March = 0
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(rest / kSecondsPerHour);
  c.minute = static_cast<int>(rest % kSecondsPerHour / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

Civil civilFromTm(const std::tm& tm) {
  return {static_cast<int64_t>(tm.tm_year) + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec};
}

bool sameClock(const Civil& a, const Civil& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// The 19-byte text; years outside 0-9999 take printf's wider or signed form.
void appendCivil(std::string& out, const Civil& c) {
  if (c.year < 0 || c.year > 9999) {
    char buf[64];
    int n =
        std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d",
                      static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  char buf[19];
  int y = static_cast<int>(c.year);
  put2(buf, y / 100);
  put2(buf + 2, y % 100);
  buf[4] = '-';
  put2(buf + 5, c.month);
  buf[7] = '-';
  put2(buf + 8, c.day);
  buf[10] = ' ';
  put2(buf + 11, c.hour);
  buf[13] = ':';
  put2(buf + 14, c.minute);
  buf[16] = ':';
  put2(buf + 17, c.second);
  out.append(buf, sizeof buf);
}

// localtime_r of `t`, or false when the library cannot represent it.
bool localClock(int64_t t, std::tm& tm) {
  auto tt = static_cast<std::time_t>(t);
  return ::localtime_r(&tt, &tm) != nullptr;
}

}  // namespace

std::string formatLocalTime(int64_t unixSeconds) {
  std::tm tm{};
  if (!localClock(unixSeconds, tm)) return std::to_string(unixSeconds);
  std::string out;
  out.reserve(19);
  appendCivil(out, civilFromTm(tm));
  return out;
}

void LocalTimeText::Append(std::string& out, int64_t unixSeconds) {
  for (const Hour& h : hours_) {
    // Unsigned, so that times far from the hour cannot overflow the difference.
    uint64_t sinceFirst = static_cast<uint64_t>(unixSeconds) - static_cast<uint64_t>(h.first);
    if (h.valid && unixSeconds >= h.first && sinceFirst < uint64_t{kSecondsPerHour}) {
      int64_t sod = h.secondOfDay + static_cast<int64_t>(sinceFirst);
      if (sod >= kSecondsPerDay) {  // the hour runs into the next local day
        appendCivil(out, civilFromSeconds(unixSeconds + h.offset));
        return;
      }
      appendCivil(out, {h.year, h.month, h.day, static_cast<int>(sod / kSecondsPerHour),
                        static_cast<int>(sod % kSecondsPerHour / 60), static_cast<int>(sod % 60)});
      return;
    }
  }
  std::tm tm{};
  if (!localClock(unixSeconds, tm)) {
    out += std::to_string(unixSeconds);
    return;
  }
  Civil c = civilFromTm(tm);
  appendCivil(out, c);
  int64_t offset = tm.tm_gmtoff;
  if (sameClock(c, civilFromSeconds(unixSeconds + offset))) learnHour(unixSeconds, offset);
}

void LocalTimeText::learnHour(int64_t unixSeconds, int64_t offset) {
  // Zone transitions lie months apart: the same offset at both ends of an
  // hour means the same offset throughout it.
  int64_t first = floorDiv(unixSeconds, kSecondsPerHour) * kSecondsPerHour;
  for (int64_t edge : {first, first + kSecondsPerHour - 1}) {
    std::tm tm{};
    if (!localClock(edge, tm) || tm.tm_gmtoff != offset) return;
    if (!sameClock(civilFromTm(tm), civilFromSeconds(edge + offset))) return;
  }
  Civil c = civilFromSeconds(first + offset);
  hours_[nextSlot_] = {first,   offset, c.year,
                       c.month, c.day,  c.hour * kSecondsPerHour + c.minute * 60 + c.second,
                       true};
  nextSlot_ = (nextSlot_ + 1) % hours_.size();
}

}  // namespace panel
