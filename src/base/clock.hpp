#pragma once

#include "base/time.hpp"

namespace quorlane::base {

// The wall clock as a component sees it. Components that read the time take
// one at construction (the system clock by default), so tests can hand in a
// clock they move by hand.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Clock::time_point Now() const = 0;
};

// The system's clock; lives for the whole process.
const WallClock& SystemClock();

}  // namespace quorlane::base
