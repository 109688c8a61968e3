#pragma once

#include <chrono>

#include "base/cancel.hpp"

namespace quorlane::base {

// The time a wait reads and sleeps on. Components that wait (the bridge's
// back-offs and tickers, a human request's long wait) take one, the steady
// clock by default, so tests can hand in a clock they move by hand. Safe
// from any thread.
class WaitClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~WaitClock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until t; false, as soon as it is, when cancel is cancelled first.
  virtual bool SleepUntil(TimePoint t, const CancelToken& cancel) const = 0;
  bool Sleep(std::chrono::nanoseconds d, const CancelToken& cancel) const {
    return SleepUntil(Now() + d, cancel);
  }
};

// The steady clock; lives for the whole process.
const WaitClock& SteadyWaitClock();

}  // namespace quorlane::base
