#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace quorlane::base {

// Runs step at once and then every interval until stop is requested; a step
// that outlasts the interval drops the ticks it missed. Returns once stop is
// requested (a step under way is finished first).
void RunEvery(std::stop_token stop, std::chrono::steady_clock::duration interval,
              const std::function<void()>& step);

}  // namespace quorlane::base
