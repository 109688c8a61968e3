/*
 * Provides the process-wide steady clock, whose sleep ends early when its token is cancelled.
 */
#include "base/wait_clock.hpp"

#include <condition_variable>
#include <mutex>

namespace quorlane::base {
namespace {

class Steady final : public WaitClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint t, const CancelToken& cancel) const override {
    if (cancel.Cancelled()) return false;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate stays false, so a spurious wake goes back to waiting until t or a stop
    // request.
    cv.wait_until(lock, cancel.StopToken(), t, [] { return false; });
    return !cancel.Cancelled();
  }
};

}  // namespace

const WaitClock& SteadyWaitClock() {
  static const Steady clock;
  return clock;
}

}  // namespace quorlane::base
