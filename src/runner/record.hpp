#pragma once

// What the stages of a run (workspace.cpp, run.cpp, outcome.cpp) share: what
// Run was handed, log lines on a logger that may be null, the mutation
// notice, the best-effort store writes (log::BestEffort) and the writes of a
// run's end, which the store's passing refusals do not drop.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/wait_clock.hpp"
#include "domain/domain.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace quorlane::runner::internal {

using Logger = std::shared_ptr<log::Logger>;

// What Run was handed, for its stages to read.
struct RunArgs {
  const base::CancelToken& cancel;
  store::Store& store;
  const config::Config& cfg;
  const domain::Task& task;
  const std::optional<domain::Run>& resume;
  const Params& params;
  const Logger& logger;
};

// Tells the scheduler the task's records changed; an empty onMutation is no
// one to tell.
inline void notice(const std::function<void(int64_t)>& onMutation, int64_t taskID) {
  if (onMutation) onMutation(taskID);
}

// The first pause before a refused write of a run's end is tried again, and
// the longest one the doubling reaches.
inline constexpr std::chrono::seconds kEndRetryFirst{1};
inline constexpr std::chrono::seconds kEndRetryMax{30};

// The writes of one run's end. A write the store refuses for now
// (store::IsRefusedForNow: a full disk, a file another process holds) is
// made again after a pause (kEndRetryFirst, doubling up to kEndRetryMax) for
// as long as the daemon runs, so the run stays in flight, and nobody takes
// it for a dead one, until its end is written. Once stopping is cancelled
// (the daemon stops) the end gets kEndStopGrace more in all; after that no
// write of it is made: the next start settles what is still missing. Any
// other failure, and one refused or left then, is log::BestEffort's WARN.
// For one run's worker thread.
class EndWrites {
 public:
  EndWrites(Logger logger, int64_t runID, base::CancelToken stopping,
            const base::WaitClock& clock = base::SteadyWaitClock())
      : logger_(std::move(logger)), runID_(runID), stopping_(std::move(stopping)), clock_(&clock) {}

  // write() made until it succeeds or no try is left; its last result.
  template <class F>
  auto Make(F&& write) -> decltype(write()) {
    // Given up: what is left waits for the next start, and a store that
    // makes each write wait out its lock first would hold the stop up.
    if (gaveUp_) return base::Fail(*refusal_);
    auto done = write();
    while (!done && store::IsRefusedForNow(done.error()) && again(done.error())) done = write();
    return done;
  }
  template <class F, class... Args>
  void Write(F&& write, fmt::format_string<Args...> lost, Args&&... args) {
    log::BestEffort(logger_, Make(std::forward<F>(write)), lost, std::forward<Args>(args)...);
  }

 private:
  // Waits for the next try; false when none is left.
  bool again(const base::Error& refusal);

  Logger logger_;
  int64_t runID_;
  base::CancelToken stopping_;
  const base::WaitClock* clock_;
  std::optional<base::Error> refusal_;  // the last refusal of a write of this end
  std::chrono::nanoseconds pause_ = kEndRetryFirst;
  std::optional<base::WaitClock::TimePoint> giveUpAt_;  // set once the daemon stops
  bool gaveUp_ = false;
};

}  // namespace quorlane::runner::internal
