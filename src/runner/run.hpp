#pragma once

// The steps of one run (runner::Run) that its tests reach one by one: the
// invocation with automatic continuation after denied tool calls, the
// classification of the outcome, the settling of an interrupted run and the
// record of a failure before the run row existed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "claude/claude.hpp"
#include "domain/domain.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace quorlane::runner::internal {

// A continuation is not worth starting with less time than this before the
// run's deadline.
inline constexpr std::chrono::minutes kMinContinueWindow{3};
// Whole US dollars, when the configuration has no positive "medium" budget.
inline constexpr int64_t kFallbackBudgetUSD = 15;
// The default branch a resume assumes when origin's cannot be read.
inline constexpr std::string_view kFallbackDefaultBranch = "develop";
// How long settling after a suspension or a user's cancel may take.
inline constexpr std::chrono::seconds kDetachedSettleLimit{60};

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
  base::Status error;  // the last invocation's, as it returned it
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

// What classify needs to know about the run.
struct RunContext {
  store::Store* Store = nullptr;
  domain::Task Task;
  int64_t RunID = 0;
  std::string RepoPath;  // empty in agent mode
  std::string DefaultBranch;
  std::string Workspace;
  std::string Branch;
  // The resumed run's session id when no fresh restart dropped it; "" else.
  std::string PriorSessionID;
  bool AgentMode = false;
  WorkspaceRoots Roots;
  // The workspace's lock, held from its preparation to the end of the run's
  // clean-up (one in the background keeps a copy); null: the clean-up takes
  // it itself.
  std::shared_ptr<git::WorkspaceLock> Lock;
  std::shared_ptr<log::Logger> Logger;             // null: nothing is logged
  std::function<void(int64_t taskID)> OnMutation;  // may be empty
};

// Records the outcome of the invocations on the run row, the task, its
// comments and its pull-request records, and hands the workspace to its
// clean-up. Rows, first that holds:
//   failed and cancel suspended: run "rate_limited" with the suspension's
//     text and reset time, settled under a detached 60 s token (a task
//     without a session goes back to "queued": it never ran); no error;
//   failed and cancelled by the user: run "errored", task "paused", clean-up
//     under a detached 60 s token; the invocation's error;
//   ErrRateLimited, ErrToolDenied, ErrTimeout exactly as the driver made them,
//     and any other error: run "rate_limited", "errored" (result text kept),
//     "timed_out", "errored"; settleInterrupted under cancel; the error. A
//     run refused by a limit records which (rate_limit_type) and is no
//     failure: without a session its task goes back to "queued";
//   success with a waiting line: parked ("awaiting_human"), or re-queued when
//     the run's human requests were all answered already;
//   success: task "pr_created", records, lines, comments consumed, the
//     agent's message as a comment, the summary, the review notification,
//     clean-up in the background.
// Only success and an unanswered parking consume the task's comments.
base::Status classify(const base::CancelToken& cancel, const RunContext& rc,
                      const claude::Result& result, const base::Status& invokeErr);

// Task "resumable" with a session, else withoutSession; then the
// workspace's clean-up of its mode under cancel, on this thread.
void settleInterrupted(const base::CancelToken& cancel, const RunContext& rc, bool hasSession,
                       std::string_view withoutSession = "failed");

// Records a failure before the run row existed as an "errored" run row, its
// attempt one more than the latest run's (domain::EffectiveAttempt), and sets
// the task "queued" while that attempt is below maxAttempts (always when
// maxAttempts is 0 or less), else "failed". When the row cannot be made
// nothing changes but an ERROR line. Returns err. With suspendedAt (the run
// was suspended while its workspace was made ready) the row is
// "rate_limited" with the suspension's text and reset instead, the task goes
// back to "queued" and the suspension's error is returned.
base::Error preflightError(store::Store& store, int64_t taskID, const std::string& windowID,
                           const std::string& workspace, const std::string& branch,
                           const std::string& repoPath, int64_t maxAttempts, const base::Error& err,
                           const std::shared_ptr<log::Logger>& logger,
                           const std::function<void(int64_t taskID)>& onMutation,
                           std::optional<base::Time> suspendedAt = std::nullopt);

}  // namespace quorlane::runner::internal
