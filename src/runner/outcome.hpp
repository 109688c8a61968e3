#pragma once

// The last stage of a run: what the agent's invocations came to, recorded on
// the run row, the task, its comments and its pull-request records, and the
// workspace handed to its clean-up; and the record of a run that failed
// before it had a row.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "claude/claude.hpp"
#include "domain/domain.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "runner/artefacts.hpp"
#include "runner/record.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace quorlane::runner::internal {

// How long settling after a suspension or a user's cancel may take.
inline constexpr std::chrono::seconds kDetachedSettleLimit{60};

// What classify needs to know about the run.
struct RunContext {
  store::Store* Store = nullptr;
  domain::Task Task;
  int64_t RunID = 0;
  int64_t MaxAttempts = 0;  // 0 or less: no cap
  std::string RepoPath;     // empty in agent mode
  std::string DefaultBranch;
  std::string Workspace;
  std::string Branch;
  // The resumed run's session id when no fresh restart dropped it; "" else.
  std::string PriorSessionID;
  bool AgentMode = false;
  WorkspaceRoots Roots;
  StartState Start;  // what the workspace's surroundings looked like as the run began
  // The workspace's lock, held from its preparation to the end of the run's
  // clean-up (one in the background keeps a copy); null: the clean-up takes
  // it itself.
  std::shared_ptr<git::WorkspaceLock> Lock;
  std::shared_ptr<log::Logger> Logger;             // null: nothing is logged
  std::function<void(int64_t taskID)> OnMutation;  // may be empty
  // How every store write of the run's end is made; never null.
  std::shared_ptr<EndWrites> End;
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
//     failure: without a session its task goes back to "queued"; so does a
//     timed-out or errored one while the task's failed runs, this one
//     among them, are below MaxAttempts. Every other failure the token did
//     not stop is marked for the retry back-off and counts toward the cap
//     (a logged-out CLI is not: it holds the account instead);
//   success with a waiting line: parked ("awaiting_human"), or re-queued when
//     the run's human requests were all answered already;
//   success: task "pr_created", records, lines, comments consumed, the
//     agent's message as a comment, the summary, the review notification,
//     clean-up in the background.
// Only success and an unanswered parking consume the task's comments. The
// store writes go through rc.End: one the store refuses for now is made
// again until it is taken (or the daemon's stop gives up on it); a write
// that fails otherwise is a WARN and the rest still runs.
base::Status classify(const base::CancelToken& cancel, const RunContext& rc,
                      const claude::Result& result, const base::Status& invokeStatus);

// Task "resumable" with a session, else withoutSession; then the
// workspace's clean-up of its mode under cancel, on this thread.
void settleInterrupted(const base::CancelToken& cancel, const RunContext& rc, bool hasSession,
                       std::string_view withoutSession = domain::kTaskFailed);

// Records a failure before the run row existed as an "errored" run row, its
// attempt one more than the latest run's (domain::EffectiveAttempt), and sets
// the task "queued" while its failed runs, this one among them unless the
// token stopped it, are below maxAttempts (always when maxAttempts is 0 or
// less), else "failed". When the row cannot be made
// nothing changes but an ERROR line. Returns err. With suspendedAt (the run
// was suspended while its workspace was made ready) the row is
// "rate_limited" with the suspension's text and reset instead, the task goes
// back to "queued" and the suspension's error is returned.
base::Error recordPreflightFailure(store::Store& store, int64_t taskID, const std::string& windowID,
                                   const std::string& workspace, const std::string& branch,
                                   const std::string& repoPath, int64_t maxAttempts,
                                   const base::Error& err,
                                   const std::shared_ptr<log::Logger>& logger,
                                   const std::function<void(int64_t taskID)>& onMutation,
                                   std::optional<base::Time> suspendedAt = std::nullopt);

}  // namespace quorlane::runner::internal
