/*
 * Converts moments between the system clock, the Time record and text. A Time holds UTC seconds, a
 * fraction counted forward from them, and an offset that changes only how it is written:
 * ParseRFC3339 subtracts the offset and FormatRFC3339Nano adds it back. Calendar fields come from
 * std::chrono, and only LocalTime asks the C library, for the zone's offset. Fractions beyond the
 * target's precision are cut, not rounded.
 */
#include "base/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace quorlane::base {

Time LocalTime(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  // localtime_r alone never looks at a changed TZ.
  ::tzset();
  // tm_gmtoff counts seconds east of UTC at that very moment, so daylight saving is included. If
  // the conversion fails, the time is given in UTC.
  const int32_t offset =
      ::localtime_r(&secs, &tm) != nullptr ? static_cast<int32_t>(tm.tm_gmtoff) : 0;
  return Time::FromSysNanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(t), offset);
}
namespace {

using namespace std::chrono;

constexpr sys_days kYearOne = sys_days{year{1} / January / 1};

// Reads exactly n digits, and leaves out untouched on failure. The bounds test lets callers pass a
// position near or past the end. The callers ask for two or four digits, far from overflowing an
// int.
bool parseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Time Time::Zero() {
  return Time{SysSeconds{kYearOne}, 0, 0};
}
// The offset is left out of the test, so year 1 counts as zero in whatever offset it is held.
bool Time::IsZero() const {
  return seconds == SysSeconds{kYearOne} && nanos == 0;
}

Time Time::FromSysNanos(SysNanos t, int32_t offset_sec) {
  // floor goes towards the past, which keeps nanos within 0..999999999 before 1970 too: -0.25 s
  // becomes second -1 plus 750000000 ns. A plain cast would leave a negative fraction.
  auto s = floor<std::chrono::seconds>(t);
  return Time{s, static_cast<int32_t>((t - s).count()), offset_sec};
}

std::string FormatStamp(SysSeconds t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

std::string FormatStamp(Clock::time_point t) {
  return FormatStamp(floor<seconds>(t));
}

std::string NowStamp() {
  return FormatStamp(Clock::now());
}

std::string FormatDay(SysSeconds t) {
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

std::string FormatRFC3339Nano(const Time& t) {
  // Shifting first lets the UTC calendar code yield local fields, date included: 23:30Z at +02:00
  // is written as 01:30 of the next day.
  auto local = t.seconds + std::chrono::seconds{t.offset_sec};
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  int64_t frac = t.nanos;
  if (frac != 0) {
    // Padded to nine digits before the zeros at the end go, or leading zeros would be lost:
    // 5000000 ns is "005000000" and then ".005", not ".5".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  if (t.offset_sec == 0) {
    out += "Z";
  } else {
    int off = t.offset_sec;
    char sign = off < 0 ? '-' : '+';
    // The sign is set aside before the division, so both parts print as positive: -27000 gives 7
    // and 30, written -07:30.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The shortest valid form, a whole-second time ending in "Z", has 20 characters. This test also
  // keeps the fixed positions read below inside the text.
  if (s.size() < 20) return std::nullopt;
  if (!parseDigits(s, 0, 4, y) || s[4] != '-' || !parseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !parseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !parseDigits(s, 11, 2, h) ||
      s[13] != ':' || !parseDigits(s, 14, 2, mi) || s[16] != ':' || !parseDigits(s, 17, 2, se))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ok() refuses days the month does not have, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale
    // reaches 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The length is tested before s[pos + 3] is read; parseDigits checks its own range.
    if (!parseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !parseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  auto local = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se};
  // The text gives local time, so the offset is taken away to reach UTC: 16:05:09+02:00 is stored
  // as 14:05:09 with offset 7200.
  return Time{SysSeconds{local - seconds{offset}}, static_cast<int32_t>(nanos), offset};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so the most negative value is handled too.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  // Writes v / unit as a decimal without zeros at the end. unit must be a power of ten, since its
  // zeros give the padding width: 1050 over 1000 leaves 50, padded to "050", and the result is
  // 1.05.
  auto fraction = [](uint64_t v, uint64_t unit) {
    std::string s = std::to_string(v / unit);
    uint64_t rem = v % unit;
    if (rem != 0) {
      std::string digits = std::to_string(rem);
      size_t width = std::to_string(unit).size() - 1;
      digits.insert(0, width - digits.size(), '0');
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      s += "." + digits;
    }
    return s;
  };
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    out = fraction(u, 1000ULL) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    out = fraction(u, 1000000ULL) + "ms";
  } else {
    uint64_t secsTotal = u / 1000000000ULL;
    uint64_t ns = u % 1000000000ULL;
    uint64_t h = secsTotal / 3600;
    uint64_t m = (secsTotal / 60) % 60;
    uint64_t s = secsTotal % 60;
    // Whole seconds and nanoseconds are joined again so the fraction lands on the seconds: 90.5 s
    // becomes 1m30.5s.
    std::string secText = fraction(s * 1000000000ULL + ns, 1000000000ULL) + "s";
    if (h > 0) {
      // Minutes are written even when they are 0, so 3605 s reads 1h0m5s.
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + secText;
    } else if (m > 0) {
      out = std::to_string(m) + "m" + secText;
    } else {
      out = secText;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace quorlane::base
