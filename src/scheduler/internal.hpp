#pragma once

// Helpers the scheduler's stage files (loop, plan, launch, status) share.

#include <string>

#include "base/time.hpp"
#include "scheduling/scheduling.hpp"
#include "usage/usage.hpp"

namespace quorlane::scheduler::internal {

// RFC 3339 with whole seconds in the time's own offset.
std::string WholeSeconds(base::Time t);
// The window id of a reading: its five-hour reset time, "" when unknown.
std::string WindowID(const usage::Snapshot* s);
scheduling::Snapshot ToPolicySnapshot(const usage::Snapshot& s);
// The clock's time as the policy reads it, to the nanosecond.
base::Time ToTime(base::Clock::time_point t);

}  // namespace quorlane::scheduler::internal
