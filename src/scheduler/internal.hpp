#pragma once

// Helpers the scheduler's sources share.

#include <chrono>
#include <string>

#include "base/time.hpp"
#include "config/config.hpp"
#include "scheduling/scheduling.hpp"
#include "usage/usage.hpp"

namespace quorlane::scheduler::internal {

// "%.0f%%" through printf: exact halves go to the even neighbour.
std::string PercentText(double v);
// RFC 3339 with whole seconds in the time's own offset.
std::string WholeSeconds(base::Time t);
// The window id of a reading: its five-hour reset time, "" when unknown.
std::string WindowID(const usage::Snapshot* s);
scheduling::Snapshot ToPolicySnapshot(const usage::Snapshot& s);
// PollIntervalSec seconds; 1 s when it is 0 or below.
std::chrono::seconds PollInterval(const config::Config& cfg);
// The "medium" estimate's limit when positive, else the fallback.
std::chrono::nanoseconds RunTimeout(const config::Config& cfg);

}  // namespace quorlane::scheduler::internal
