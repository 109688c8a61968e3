#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlane::base {

using Clock = std::chrono::system_clock;
using SysSeconds = std::chrono::sys_seconds;
using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// A moment plus the UTC offset it was written in, so a time read from outside
// keeps its offset when written back. The zero Time is year 1, January 1, UTC.
struct Time {
  // A default Time is the zero time, so an unset field reads as unknown.
  SysSeconds seconds{std::chrono::sys_days{std::chrono::year{1} / std::chrono::January / 1}};
  int32_t nanos = 0;  // fraction of a second, 0..999999999
  int32_t offset_sec = 0;

  static Time Zero();
  static Time FromSysNanos(SysNanos t, int32_t offset_sec = 0);
  bool IsZero() const;
  // Same moment, whatever the offsets.
  bool SameInstant(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }
  bool Before(const Time& o) const {
    return seconds < o.seconds || (seconds == o.seconds && nanos < o.nanos);
  }
  // Only for times within a few centuries of now.
  SysNanos Nanos() const { return SysNanos{seconds} + std::chrono::nanoseconds{nanos}; }
  friend bool operator==(const Time&, const Time&) = default;
};

// The moment in the local zone's offset (TZ read anew), fraction kept.
Time LocalTime(Clock::time_point t);

// Stored timestamp form: "2025-03-01T14:05:09Z" (UTC, whole seconds; a
// fraction is cut off, not rounded).
std::string FormatStamp(SysSeconds t);
std::string FormatStamp(Clock::time_point t);
// FormatStamp of the system clock's time.
std::string NowStamp();

// UTC calendar day "2025-03-01".
std::string FormatDay(SysSeconds t);

// RFC 3339 with the fraction of a second when it is not zero, in the time's
// own offset ("Z" for UTC): 2025-03-01T14:05:09.5+02:00.
std::string FormatRFC3339Nano(const Time& t);

// Parses RFC 3339 ("Z" or ±hh:mm, optional fraction). nullopt when malformed.
std::optional<Time> ParseRFC3339(std::string_view text);

// Go-style duration text: 1h5m0s, 45m0s, 1.5s, 0s, 1.2ms, 3µs, 7ns.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quorlane::base
