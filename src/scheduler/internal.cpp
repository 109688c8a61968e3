/*
 * Turns usage readings and clock times into the forms the scheduler shares: text in whole seconds,
 * a window id, the policy's own snapshot.
 */
#include "scheduler/internal.hpp"

#include <chrono>

namespace quorlane::scheduler::internal {

std::string WholeSeconds(base::Time t) {
  // The fraction is cut, not rounded: 12:00:59.9 gives 12:00:59.
  t.nanos = 0;
  return base::FormatRFC3339Nano(t);
}

std::string WindowID(const usage::Snapshot* s) {
  if (!s || s->FiveHour.ResetsAt.IsZero()) return "";
  return WholeSeconds(s->FiveHour.ResetsAt);
}

scheduling::Snapshot ToPolicySnapshot(const usage::Snapshot& s) {
  return scheduling::Snapshot{s.CapturedAt, s.FiveHour.Utilization, s.FiveHour.ResetsAt,
                              s.SevenDay.Utilization, s.SevenDay.ResetsAt};
}

base::Time ToTime(base::Clock::time_point t) {
  return base::Time::FromSysNanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace quorlane::scheduler::internal
