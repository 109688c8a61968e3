/*
 * Supplies the process-wide wall clock: one stateless object, built on first use, that reads
 * Clock::now() at each call.
 */
#include "base/clock.hpp"

namespace quorlane::base {

namespace {
class SystemWallClock final : public WallClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
};
}  // namespace

const WallClock& SystemClock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace quorlane::base
