/*
 * Runs a callback on a steady-clock schedule, sleeping between steps on a condition variable that
 * a stop request wakes early.
 */
#include "base/every.hpp"

#include <condition_variable>
#include <mutex>

namespace quorlane::base {

void RunEvery(std::stop_token stop, std::chrono::steady_clock::duration interval,
              const std::function<void()>& step) {
  step();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    step();
    next += interval;
    const auto now = std::chrono::steady_clock::now();
    // With an interval of 10, a step that runs from 10 to 25 finds next at 20 and moves it to 35.
    if (next <= now) next = now + interval;
  }
}

}  // namespace quorlane::base
