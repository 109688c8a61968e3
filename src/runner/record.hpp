#pragma once

// What the stages of a run (workspace.cpp, run.cpp, outcome.cpp) share: what
// Run was handed, log lines on a logger that may be null, the mutation
// notice, and the store writes a run makes on a best-effort basis.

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

// A store write of run runID that must not stop the run: the run goes on as
// if it had been made. A failed one is a WARN "run <id>: failed to <write>:
// <cause>".
template <class T>
void bestEffort(const Logger& l, int64_t runID, std::string_view write,
                const base::Result<T>& done) {
  if (!done) log::Warn(l, "run {}: failed to {}: {}", runID, write, done.error().message);
}

}  // namespace quorlane::runner::internal
