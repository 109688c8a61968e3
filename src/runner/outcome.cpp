// What a run's invocations came to: a failure by its cause, a parking, the
// two successes (agent mode, repository mode), and a failure before the run
// had a row.

#include "runner/outcome.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/detach.hpp"
#include "notify/notify.hpp"
#include "runner/artefacts.hpp"
#include "runner/output.hpp"
#include "runner/record.hpp"

namespace quorlane::runner::internal {

namespace {

// The rules for an invocation that failed, in the order classify applies
// them; each records the run, settles the task and its workspace and says
// why.
struct Failure {
  const base::CancelToken& cancel;
  const RunContext& rc;
  const claude::Result& result;
  const base::Status& status;  // the invocation's: an error
  const bool session;          // whether a session can be resumed

  base::Status Classify() const;
  base::Status Suspension(const base::Time& resetAt) const;
  base::Status UserCancel() const;
  base::Status RateLimit() const;
  base::Status ToolDenial() const;
  base::Status Timeout() const;
  base::Status OtherError() const;

  const base::Error& Err() const { return status.error(); }
  void Settle(const base::CancelToken& token,
              std::string_view withoutSession = domain::kTaskFailed) const;
  // Without a session to resume, a task whose agent never got going goes
  // back to the queue while attempts are left.
  std::string_view QueuedWhileAttemptsLeft() const;
  // The task waits before its next launch, unless someone stopped the run.
  void BackOff() const;
};

// A success whose final message asks for a human: the task waits for the
// replies, or goes back to the queue when they came in already.
base::Status park(const RunContext& rc, const claude::Result& result);
// A success in agent mode: the pull requests the agent reports.
base::Status agentSuccess(const base::CancelToken& cancel, const RunContext& rc,
                          const claude::Result& result);
// A success in repository mode: the pull request in the output, or the one a
// recovery push opens.
base::Status repoSuccess(const base::CancelToken& cancel, const RunContext& rc,
                         const claude::Result& result);

// What both successes record after the run row: comments consumed, the
// agent's message, task "pr_created" and the review notification for url.
void recordSuccess(const RunContext& rc, const claude::Result& result, const std::string& url);
// The agent's final message as a comment of its own, and its summary.
void keepAgentMessage(const RunContext& rc, const std::string& resultText);
// The run row of an interrupted run: status, the error's text, and the result
// text when keepResultText.
void finishErrored(const RunContext& rc, const claude::Result& result, std::string_view status,
                   const std::string& errText, bool keepResultText = false);

// The run's own clean-up, under the lock it has held since the workspace was
// prepared.
void cleanupWorkspace(const base::CancelToken& cancel, const RunContext& rc);
// The clean-up after a success or a parking runs after Run returned. It owns
// copies of what it uses, the lock among them, and never touches the store,
// which may be closed by then.
void cleanupInBackground(const RunContext& rc);
// A token that the run's cancellation does not reach, so the git commands of
// a clean-up after a suspension or a user's cancel still run.
base::CancelToken detachedToken(std::optional<std::chrono::seconds> limit);

// Whether the task may go back to the queue: its failed runs, this one among
// them once marked, are below the cap. The daemon's own stops and the
// refusals are no failed runs, so they cost no attempt. A count that cannot
// be read fails nobody.
bool attemptsLeft(store::Store& st, int64_t taskID, int64_t runID, int64_t maxAttempts,
                  const std::shared_ptr<log::Logger>& logger);

// Whether there is a session to resume: the invocation's or the resumed run's.
bool hasSession(const RunContext& rc, const claude::Result& result);
std::string stamp(const base::Time& t);

}  // namespace

bool EndWrites::again(const base::Error& refusal) {
  if (gaveUp_) return false;
  const auto now = clock_->Now();
  if (!giveUpAt_ && stopping_.Cancelled()) giveUpAt_ = now + kEndStopGrace;
  if (giveUpAt_ && now >= *giveUpAt_) {
    gaveUp_ = true;
    refusal_ = refusal;
    log::Error(logger_,
               "run {}: the daemon stopped before the store took the run's end ({}); the next "
               "start settles the task",
               runID_, refusal.message);
    return false;
  }
  if (!refusal_) {
    log::Warn(logger_, "run {}: the store refuses the run's end for now ({}); trying again", runID_,
              refusal.message);
  }
  refusal_ = refusal;
  auto until = now + pause_;
  if (giveUpAt_) until = std::min(until, *giveUpAt_);
  pause_ = std::min<std::chrono::nanoseconds>(pause_ * 2, kEndRetryMax);
  // Until the stop, the stop ends the pause: the grace counts from there.
  (void)clock_->SleepUntil(until, giveUpAt_ ? base::CancelToken() : stopping_);
  return true;
}

base::Status classify(const base::CancelToken& cancel, const RunContext& rc,
                      const claude::Result& result, const base::Status& invokeStatus) {
  if (!invokeStatus) {
    return Failure{cancel, rc, result, invokeStatus, hasSession(rc, result)}.Classify();
  }
  if (isWaitingHuman(result.ResultText)) return park(rc, result);
  if (rc.AgentMode) return agentSuccess(cancel, rc, result);
  return repoSuccess(cancel, rc, result);
}

void settleInterrupted(const base::CancelToken& cancel, const RunContext& rc, bool hasSession,
                       std::string_view withoutSession) {
  const std::string_view task = hasSession ? domain::kTaskResumable : withoutSession;
  rc.End->Write([&] { return rc.Store->SetTaskStatus(rc.Task.ID, task); },
                "run {}: failed to set task status", rc.RunID);
  cleanupWorkspace(cancel, rc);
}

base::Error recordPreflightFailure(store::Store& store, int64_t taskID, const std::string& windowID,
                                   const std::string& workspace, const std::string& branch,
                                   const std::string& repoPath, int64_t maxAttempts,
                                   const base::Error& err,
                                   const std::shared_ptr<log::Logger>& logger,
                                   const std::function<void(int64_t taskID)>& onMutation,
                                   std::optional<base::Time> suspendedAt) {
  int64_t resetRunID = 0;
  if (auto task = store.GetTask(taskID)) resetRunID = task->AttemptResetRunID;
  int64_t attempt = 0;
  if (auto latest = store.LatestRunForTask(taskID); latest && *latest) {
    attempt = domain::EffectiveAttempt(resetRunID, *latest);
  }
  attempt += 1;
  auto run = store.CreateRun(taskID, workspace, branch, repoPath, windowID, attempt);
  if (!run) {
    log::Error(logger, "task {}: pre-flight failed and could not create run row: {} (original: {})",
               taskID, run.error().message, err.message);
    return err;
  }
  const int64_t runID = run->ID;
  if (suspendedAt) {
    // Stopped before the agent started: no failure, and no attempt.
    const base::Error suspended = MakeSuspended(*suspendedAt);
    log::BestEffort(
        logger, store.FinishRun(runID, domain::kRunRateLimited, 0, 0, "", suspended.message, ""),
        "run {}: failed to finish run", runID);
    if (!suspendedAt->IsZero()) {
      log::BestEffort(logger, store.SetRunRateLimitResetAt(runID, stamp(*suspendedAt)),
                      "run {}: failed to set run rate-limit reset", runID);
    }
    log::BestEffort(logger, store.SetTaskStatus(taskID, domain::kTaskQueued),
                    "run {}: failed to set task status", runID);
    log::Info(logger, "run {}: suspended before the agent started, task queued", runID);
    notice(onMutation, taskID);
    return suspended;
  }
  log::BestEffort(logger, store.FinishRun(runID, domain::kRunErrored, 0, 0, "", err.message, ""),
                  "run {}: failed to finish run", runID);
  if (!err.Is(base::ErrorKind::Cancelled)) {
    log::BestEffort(logger, store.SetRunErrorBackoff(runID),
                    "run {}: failed to mark run for retry back-off", runID);
  }
  if (attemptsLeft(store, taskID, runID, maxAttempts, logger)) {
    log::BestEffort(logger, store.SetTaskStatus(taskID, domain::kTaskQueued),
                    "run {}: failed to set task status", runID);
    // A stop asked for while the workspace was made ready is no error.
    if (err.Is(base::ErrorKind::Cancelled)) {
      log::Info(logger, "run {}: pre-flight of task {} stopped (attempt {}): {}", runID, taskID,
                attempt, err.message);
    } else {
      log::Warn(logger, "run {}: pre-flight error for task {} (attempt {}): {}", runID, taskID,
                attempt, err.message);
    }
  } else {
    log::BestEffort(logger, store.SetTaskStatus(taskID, domain::kTaskFailed),
                    "run {}: failed to set task status", runID);
    log::Error(logger, "run {}: pre-flight error for task {} (attempt {}/{}), marking failed: {}",
               runID, taskID, attempt, maxAttempts, err.message);
  }
  notice(onMutation, taskID);
  return err;
}

namespace {

// --- a failed invocation ---

base::Status Failure::Classify() const {
  // The cancellation's causes count only when the agent did not end cleanly
  // on its own.
  if (auto resetAt = SuspendCause(cancel)) return Suspension(*resetAt);
  if (CancelledCause(cancel)) return UserCancel();
  // The driver's errors count only as it made them: a wrapped one is some
  // other error to us.
  if (Err().AsMade<claude::ErrRateLimited>()) return RateLimit();
  if (claude::IsToolDenied(Err())) return ToolDenial();
  if (Err().AsMade<claude::ErrTimeout>()) return Timeout();
  return OtherError();
}

base::Status Failure::Suspension(const base::Time& resetAt) const {
  finishErrored(rc, result, domain::kRunRateLimited, MakeSuspended(resetAt).message);
  if (!resetAt.IsZero()) {
    rc.End->Write([&] { return rc.Store->SetRunRateLimitResetAt(rc.RunID, stamp(resetAt)); },
                  "run {}: failed to set run rate-limit reset", rc.RunID);
  }
  // Stopped before the agent had a session, the task never ran: back to
  // the queue, not failed.
  Settle(detachedToken(kDetachedSettleLimit), domain::kTaskQueued);
  notice(rc.OnMutation, rc.Task.ID);
  log::Info(rc.Logger, "run {}: suspended, will resume next session (cost=${:.2f}, turns={})",
            rc.RunID, result.CostUSD, result.NumTurns);
  return {};
}

base::Status Failure::UserCancel() const {
  finishErrored(rc, result, domain::kRunErrored, "cancelled by user");
  // The user's cancel pauses the task whatever could be resumed.
  rc.End->Write([&] { return rc.Store->SetTaskStatus(rc.Task.ID, domain::kTaskPaused); },
                "run {}: failed to set task status", rc.RunID);
  cleanupWorkspace(detachedToken(kDetachedSettleLimit), rc);
  notice(rc.OnMutation, rc.Task.ID);
  log::Info(rc.Logger, "run {}: cancelled by user, task paused (cost=${:.2f}, turns={})", rc.RunID,
            result.CostUSD, result.NumTurns);
  return status;
}

base::Status Failure::RateLimit() const {
  const auto* limit = Err().As<claude::ErrRateLimited>();
  finishErrored(rc, result, domain::kRunRateLimited, Err().message);
  if (!limit->ResetAt.IsZero()) {
    rc.End->Write([&] { return rc.Store->SetRunRateLimitResetAt(rc.RunID, stamp(limit->ResetAt)); },
                  "run {}: failed to set run rate-limit reset", rc.RunID);
  }
  // Which limit refused it: that decides what else waits for the reset,
  // and a refused run is no attempt.
  const std::string type =
      limit->LimitType.empty() ? std::string(domain::kLimitAccount) : limit->LimitType;
  rc.End->Write([&] { return rc.Store->SetRunRateLimitType(rc.RunID, type); },
                "run {}: failed to set run rate-limit type", rc.RunID);
  Settle(cancel, domain::kTaskQueued);
  notice(rc.OnMutation, rc.Task.ID);
  log::Warn(rc.Logger, "run {}: rate limited: {}", rc.RunID, Err().message);
  return status;
}

base::Status Failure::ToolDenial() const {
  finishErrored(rc, result, domain::kRunErrored, Err().message, true);
  BackOff();
  Settle(cancel);
  notice(rc.OnMutation, rc.Task.ID);
  if (session) {
    log::Warn(rc.Logger,
              "run {}: auto-denied tool call, auto-continue exhausted; task left resumable: {}",
              rc.RunID, Err().message);
  } else {
    log::Error(rc.Logger, "run {}: auto-denied tool call with no session to resume: {}", rc.RunID,
               Err().message);
  }
  return status;
}

base::Status Failure::Timeout() const {
  finishErrored(rc, result, domain::kRunTimedOut, Err().message);
  BackOff();
  Settle(cancel, QueuedWhileAttemptsLeft());
  notice(rc.OnMutation, rc.Task.ID);
  log::Warn(rc.Logger, "run {}: timed out: {}", rc.RunID, Err().message);
  return status;
}

base::Status Failure::OtherError() const {
  finishErrored(rc, result, domain::kRunErrored, Err().message);
  // A CLI that is not logged in says nothing about the task: it waits in
  // the queue for the login like a run whose token could not be found.
  const bool loggedOut = Err().Is(base::ErrorKind::Unauthenticated);
  if (!loggedOut) BackOff();
  const std::string_view withoutSession =
      loggedOut ? domain::kTaskQueued : QueuedWhileAttemptsLeft();
  Settle(cancel, withoutSession);
  notice(rc.OnMutation, rc.Task.ID);
  if (cancel.Cancelled() && Err().Is(base::ErrorKind::Cancelled)) {
    // The daemon's stop ended it: asked for, so no error.
    log::Info(rc.Logger, "run {}: stopped with the daemon, task {} (cost=${:.2f}, turns={})",
              rc.RunID, session ? domain::kTaskResumable : withoutSession, result.CostUSD,
              result.NumTurns);
  } else {
    log::Error(rc.Logger, "run {}: errored: {}", rc.RunID, Err().message);
  }
  return status;
}

void Failure::Settle(const base::CancelToken& token, std::string_view withoutSession) const {
  settleInterrupted(token, rc, session, withoutSession);
}

std::string_view Failure::QueuedWhileAttemptsLeft() const {
  return attemptsLeft(*rc.Store, rc.Task.ID, rc.RunID, rc.MaxAttempts, rc.Logger)
             ? domain::kTaskQueued
             : domain::kTaskFailed;
}

void Failure::BackOff() const {
  if (cancel.Cancelled()) return;
  rc.End->Write([&] { return rc.Store->SetRunErrorBackoff(rc.RunID); },
                "run {}: failed to mark run for retry back-off", rc.RunID);
}

// --- parking and success ---

base::Status park(const RunContext& rc, const claude::Result& result) {
  store::Store& st = *rc.Store;
  bool answered = false;
  if (rc.RunID != 0) {
    if (auto counts = st.RequestCountsForRun(rc.RunID); !counts) {
      log::Warn(rc.Logger, "run {}: could not read human requests, parking: {}", rc.RunID,
                counts.error().message);
    } else {
      answered = counts->Total >= 1 && counts->Pending == 0;
    }
  }
  rc.End->Write(
      [&] {
        return st.FinishRun(rc.RunID, domain::kRunSucceeded, result.CostUSD, result.NumTurns, "",
                            "", result.ResultText);
      },
      "run {}: failed to finish run", rc.RunID);
  // The replies that answered the requests are the next run's instructions.
  if (!answered) {
    rc.End->Write([&] { return st.MarkCommentsConsumed(rc.Task.ID, rc.RunID); },
                  "run {}: failed to mark comments consumed", rc.RunID);
  }
  keepAgentMessage(rc, result.ResultText);
  if (answered) {
    const std::string_view task =
        hasSession(rc, result) ? domain::kTaskResumable : domain::kTaskQueued;
    rc.End->Write([&] { return st.SetTaskStatus(rc.Task.ID, task); },
                  "run {}: failed to set task status", rc.RunID);
    rc.End->Write([&] { return st.ResetTaskAttempts(rc.Task.ID); },
                  "run {}: failed to reset task attempts", rc.RunID);
    notice(rc.OnMutation, rc.Task.ID);
    log::Info(
        rc.Logger,
        "run {}: the human replied while the run was finishing, so there is nothing left to wait "
        "for — re-queueing the task instead of parking it (cost=${:.2f}, turns={})",
        rc.RunID, result.CostUSD, result.NumTurns);
  } else {
    rc.End->Write([&] { return st.SetTaskStatus(rc.Task.ID, domain::kTaskAwaitingHuman); },
                  "run {}: failed to set task status", rc.RunID);
    notice(rc.OnMutation, rc.Task.ID);
    (void)notify::HumanRequest(rc.Task.ID, rc.Task.Title);
    log::Info(rc.Logger, "run {}: agent parked waiting for human (cost=${:.2f}, turns={})",
              rc.RunID, result.CostUSD, result.NumTurns);
  }
  cleanupInBackground(rc);
  return {};
}

base::Status agentSuccess(const base::CancelToken& cancel, const RunContext& rc,
                          const claude::Result& result) {
  store::Store& st = *rc.Store;
  std::vector<AgentResult> results = parseResults(result.ResultText);
  AgentResult primary;
  if (!results.empty()) primary = results.front();
  for (const AgentResult& r : results) {
    if (!r.PRURL.empty()) {
      primary = r;
      break;
    }
  }
  rc.End->Write(
      [&] {
        return st.FinishRun(rc.RunID, domain::kRunSucceeded, result.CostUSD, result.NumTurns,
                            primary.PRURL, "", result.ResultText);
      },
      "run {}: failed to finish run", rc.RunID);
  if (!primary.Branch.empty()) {
    rc.End->Write([&] { return st.SetRunBranch(rc.RunID, primary.Branch); },
                  "run {}: failed to set run branch", rc.RunID);
  }
  if (!primary.Repo.empty()) {
    rc.End->Write([&] { return st.SetRunAgentRepo(rc.RunID, primary.Repo); },
                  "run {}: failed to set run agent repo", rc.RunID);
  }
  if (!primary.WorkedIn.empty()) {
    rc.End->Write([&] { return st.SetRunAgentWorkedIn(rc.RunID, primary.WorkedIn); },
                  "run {}: failed to set run agent worked-in", rc.RunID);
  }
  recordTaskPRs(st, rc.Task.ID, rc.RunID, results, rc.Logger, rc.End.get());
  recordRunLines(cancel, st, rc.Task.ID, rc.RunID, results, "", rc.Logger, rc.End.get());
  recordSuccess(rc, result, primary.PRURL);
  log::Info(rc.Logger,
            "run {}: agent-mode succeeded ({} pr(s), primary={}, cost=${:.2f}, turns={})", rc.RunID,
            results.size(), primary.PRURL, result.CostUSD, result.NumTurns);
  cleanupInBackground(rc);
  return {};
}

base::Status repoSuccess(const base::CancelToken& cancel, const RunContext& rc,
                         const claude::Result& result) {
  store::Store& st = *rc.Store;
  std::string url = extractPRURL(result.ResultText);
  if (url.empty()) {
    log::Info(rc.Logger, "run {}: no PR URL in output, attempting recovery push", rc.RunID);
    url = recoverSingleWorktree(cancel, rc.Workspace, rc.Branch, rc.DefaultBranch, rc.Task.Title,
                                rc.RunID, rc.Task.ID, rc.RepoPath, rc.Logger);
  }
  rc.End->Write(
      [&] {
        return st.FinishRun(rc.RunID, domain::kRunSucceeded, result.CostUSD, result.NumTurns, url,
                            "", result.ResultText);
      },
      "run {}: failed to finish run", rc.RunID);
  if (!url.empty()) {
    std::vector<AgentResult> results = {
        {git::OriginSlug(cancel, rc.Workspace), rc.Branch, url, rc.Workspace}};
    recordTaskPRs(st, rc.Task.ID, rc.RunID, results, rc.Logger, rc.End.get());
    recordRunLines(cancel, st, rc.Task.ID, rc.RunID, results, rc.DefaultBranch, rc.Logger,
                   rc.End.get());
  }
  recordSuccess(rc, result, url);
  log::Info(rc.Logger, "run {}: succeeded (pr={}, cost=${:.2f}, turns={})", rc.RunID, url,
            result.CostUSD, result.NumTurns);
  cleanupInBackground(rc);
  return {};
}

// --- the steps they share ---

void recordSuccess(const RunContext& rc, const claude::Result& result, const std::string& url) {
  store::Store& st = *rc.Store;
  rc.End->Write([&] { return st.MarkCommentsConsumed(rc.Task.ID, rc.RunID); },
                "run {}: failed to mark comments consumed", rc.RunID);
  keepAgentMessage(rc, result.ResultText);
  rc.End->Write([&] { return st.SetTaskStatus(rc.Task.ID, domain::kTaskPRCreated); },
                "run {}: failed to set task status", rc.RunID);
  notice(rc.OnMutation, rc.Task.ID);
  fireReviewNotification(st, rc.Task, url, rc.Logger);
}

void keepAgentMessage(const RunContext& rc, const std::string& resultText) {
  if (resultText.empty()) return;
  rc.End->Write(
      [&] {
        return rc.Store->AddComment(rc.Task.ID, resultText, std::string(domain::kAuthorAgent));
      },
      "run {}: failed to add agent comment", rc.RunID);
  if (RunOutput out = ParseRunOutput(resultText); !out.Summary.empty()) {
    rc.End->Write([&] { return rc.Store->SetTaskSummary(rc.Task.ID, out.Summary); },
                  "run {}: failed to set task summary", rc.RunID);
  }
}

void finishErrored(const RunContext& rc, const claude::Result& result, std::string_view status,
                   const std::string& errText, bool keepResultText) {
  rc.End->Write(
      [&] {
        return rc.Store->FinishRun(rc.RunID, status, result.CostUSD, result.NumTurns, "", errText,
                                   keepResultText ? result.ResultText : "");
      },
      "run {}: failed to finish run", rc.RunID);
}

void cleanupWorkspace(const base::CancelToken& cancel, const RunContext& rc) {
  const std::string repo = rc.AgentMode ? "" : rc.RepoPath;
  const std::string branch = rc.AgentMode ? "" : rc.Branch;
  // Read before the worktree goes: a stash made there names this branch.
  std::string endedOn;
  if (!repo.empty() && git::IsLinkedWorktree(rc.Workspace)) {
    endedOn = git::CurrentBranch(cancel, rc.Workspace);
    if (endedOn.empty()) endedOn = "(no branch)";
  }
  std::vector<std::string> repos;
  if (rc.Lock) {
    repos = cleanupLocked(cancel, rc.Workspace, repo, rc.RunID, branch, rc.Roots, rc.Logger);
  } else {
    CheckpointAndRemove(cancel, rc.Workspace, repo, rc.RunID, branch, rc.Roots, rc.Logger);
    if (!repo.empty()) repos = {repo};
  }
  reportLeftovers(cancel, rc.Logger, rc.RunID, rc.Task.ID, rc.Workspace, repo, repos,
                  git::OwnBranch{branch, rc.Task.ID}, endedOn, rc.Start, rc.Roots);
  // Run to its end only when git could run all along.
  if (rc.Lock && !cancel.Cancelled()) (void)rc.Lock->Record("");
}

void cleanupInBackground(const RunContext& rc) {
  RunContext copy;
  copy.Task.ID = rc.Task.ID;
  copy.RunID = rc.RunID;
  copy.RepoPath = rc.RepoPath;
  copy.Workspace = rc.Workspace;
  copy.Branch = rc.Branch;
  copy.AgentMode = rc.AgentMode;
  copy.Roots = rc.Roots;
  copy.Start = rc.Start;
  copy.Lock = rc.Lock;
  copy.Logger = rc.Logger;
  base::Detach([copy = std::move(copy)] { cleanupWorkspace(detachedToken(std::nullopt), copy); });
}

base::CancelToken detachedToken(std::optional<std::chrono::seconds> limit) {
  if (!limit) return base::CancelSource().Token();
  return base::CancelSource(std::chrono::steady_clock::now() + *limit).Token();
}

bool attemptsLeft(store::Store& st, int64_t taskID, int64_t runID, int64_t maxAttempts,
                  const std::shared_ptr<log::Logger>& logger) {
  if (maxAttempts <= 0) return true;
  auto failed = st.FailedRunCounts({taskID});
  if (!failed) {
    log::Warn(logger, "run {}: failed to count the task's failed runs: {}", runID,
              failed.error().message);
    return true;
  }
  auto it = failed->find(taskID);
  return it == failed->end() || it->second < maxAttempts;
}

bool hasSession(const RunContext& rc, const claude::Result& result) {
  return !result.SessionID.empty() || !rc.PriorSessionID.empty();
}

std::string stamp(const base::Time& t) {
  return base::FormatStamp(t.seconds);
}

}  // namespace

}  // namespace quorlane::runner::internal
