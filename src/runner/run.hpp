#pragma once

// The middle stage of one run (runner::Run), which its tests reach on its
// own: the agent's invocation with automatic continuation after denied tool
// calls. The workspace before it is workspace.hpp's, the outcome after it
// outcome.hpp's.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "claude/claude.hpp"

namespace quorlane::runner::internal {

// A continuation is not worth starting with less time than this before the
// run's deadline.
inline constexpr std::chrono::minutes kMinContinueWindow{3};
// Whole US dollars, when the configuration has no positive "medium" budget.
inline constexpr int64_t kFallbackBudgetUSD = 15;

// One invocation of the agent; Run passes claude::Invoke.
using InvokeFunc =
    std::function<claude::Outcome(const base::CancelToken& cancel, const claude::Options& opts)>;

struct AutoContinueOptions {
  int64_t Max = 0;  // continuations at most; 0 or less: none
  // Wall time by which the run must end; none: no deadline.
  std::optional<base::Clock::time_point> Deadline;
  // The prompt of a continuation from the denial's message; empty keeps the
  // previous prompt.
  std::function<std::string(const std::string& denial)> BuildPrompt;
  // Called before each continuation with its number (from 1); may be empty.
  std::function<void(int64_t n, const std::string& denial)> OnContinue;
  // Reads now for the deadline; null is the system clock.
  const base::WallClock* Clock = nullptr;
};

struct ContinuedOutcome {
  // The last invocation's result with the session kept across invocations
  // (when the last has none), turns and cost summed over all of them and the
  // last model reported; result text and duration are the last invocation's.
  claude::Result result;
  int64_t continuations = 0;
  base::Status status;  // the last invocation's, as it returned it
};

// Invokes once, then again in the same session while the error is exactly a
// claude::ErrToolDenied as the driver made it (a wrapped one ends the loop),
// fewer than Max continuations were made, there is a session to resume and
// cancel has not ended. With a deadline, a continuation is skipped when less
// than kMinContinueWindow remains, and otherwise gets the remaining time as
// its Timeout. opts is a copy: the caller's options keep their prompt and
// resume id.
ContinuedOutcome invokeWithAutoContinue(const base::CancelToken& cancel, const InvokeFunc& invoke,
                                        claude::Options opts, const AutoContinueOptions& ac);

}  // namespace quorlane::runner::internal
