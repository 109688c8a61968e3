#pragma once

// What the stages of a run (workspace.cpp, run.cpp, outcome.cpp) share: what
// Run was handed, log lines on a logger that may be null, the mutation
// notice, and the best-effort store writes (log::BestEffort).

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
#include "domain/domain.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"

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

}  // namespace quorlane::runner::internal
