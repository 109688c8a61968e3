// One run of a task: workspace, run row, prompt, agent invocations with
// automatic continuation, outcome, records and clean-up.

#include "runner/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/detach.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "notify/notify.hpp"
#include "runner/artefacts.hpp"
#include "runner/output.hpp"
#include "runner/prompt.hpp"
#include "runner/runner.hpp"

namespace quorlane::runner {

namespace internal {

namespace {

using Logger = std::shared_ptr<log::Logger>;

template <class... A>
void info(const Logger& l, fmt::format_string<A...> f, A&&... a) {
  if (l) l->Infof(f, std::forward<A>(a)...);
}
template <class... A>
void warn(const Logger& l, fmt::format_string<A...> f, A&&... a) {
  if (l) l->Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void error(const Logger& l, fmt::format_string<A...> f, A&&... a) {
  if (l) l->Errorf(f, std::forward<A>(a)...);
}

void notice(const std::function<void(int64_t)>& onMutation, int64_t taskID) {
  if (onMutation) onMutation(taskID);
}

// A token that the run's cancellation does not reach, so the git commands of
// a clean-up after a suspension or a user's cancel still run.
base::CancelToken detachedToken(std::optional<std::chrono::seconds> limit) {
  if (!limit) return base::CancelSource().Token();
  return base::CancelSource(std::chrono::steady_clock::now() + *limit).Token();
}

// The run's own clean-up, under the lock it has held since the workspace was
// prepared.
void cleanupWorkspace(const base::CancelToken& cancel, const RunContext& rc) {
  const std::string repo = rc.AgentMode ? "" : rc.RepoPath;
  if (rc.Lock) {
    cleanupLocked(cancel, rc.Workspace, repo, rc.RunID, rc.Roots, rc.Logger);
  } else {
    CheckpointAndRemove(cancel, rc.Workspace, repo, rc.RunID, rc.Roots, rc.Logger);
  }
}

// The clean-up after a success or a parking runs after Run returned. It owns
// copies of what it uses, the lock among them, and never touches the store,
// which may be closed by then.
void cleanupInBackground(const RunContext& rc) {
  RunContext copy;
  copy.RunID = rc.RunID;
  copy.RepoPath = rc.RepoPath;
  copy.Workspace = rc.Workspace;
  copy.AgentMode = rc.AgentMode;
  copy.Roots = rc.Roots;
  copy.Lock = rc.Lock;
  copy.Logger = rc.Logger;
  base::Detach([copy = std::move(copy)] { cleanupWorkspace(detachedToken(std::nullopt), copy); });
}

std::string stamp(const base::Time& t) {
  return base::FormatStamp(t.seconds);
}

bool hasSession(const RunContext& rc, const claude::Result& result) {
  return !result.SessionID.empty() || !rc.PriorSessionID.empty();
}

// The agent's final message as a comment of its own, and its summary.
void keepAgentMessage(const RunContext& rc, const std::string& resultText) {
  if (resultText.empty()) return;
  (void)rc.Store->AddComment(rc.Task.ID, resultText, "agent");
  if (RunOutput out = ParseRunOutput(resultText); !out.Summary.empty()) {
    rc.Store->SetTaskSummary(rc.Task.ID, out.Summary);
  }
}

struct ErrorRow {
  std::string_view status;
  bool keepResultText = false;
};

void finishErrored(const RunContext& rc, const claude::Result& result, ErrorRow row,
                   const std::string& errText) {
  (void)rc.Store->FinishRun(rc.RunID, std::string(row.status), result.CostUSD, result.NumTurns, "",
                            errText, row.keepResultText ? result.ResultText : "");
}

base::Status park(const RunContext& rc, const claude::Result& result) {
  store::Store& st = *rc.Store;
  bool answered = false;
  if (rc.RunID != 0) {
    if (auto counts = st.RequestCountsForRun(rc.RunID); !counts) {
      warn(rc.Logger, "run {}: could not read human requests, parking: {}", rc.RunID,
           counts.error().message);
    } else {
      answered = counts->Total >= 1 && counts->Pending == 0;
    }
  }
  (void)st.FinishRun(rc.RunID, "succeeded", result.CostUSD, result.NumTurns, "", "",
                     result.ResultText);
  // The replies that answered the requests are the next run's instructions.
  if (!answered) (void)st.MarkCommentsConsumed(rc.Task.ID, rc.RunID);
  keepAgentMessage(rc, result.ResultText);
  if (answered) {
    (void)st.SetTaskStatus(rc.Task.ID, hasSession(rc, result) ? "resumable" : "queued");
    (void)st.ResetTaskAttempts(rc.Task.ID);
    notice(rc.OnMutation, rc.Task.ID);
    info(rc.Logger,
         "run {}: the human replied while the run was finishing, so there is nothing left to wait "
         "for — re-queueing the task instead of parking it (cost=${:.2f}, turns={})",
         rc.RunID, result.CostUSD, result.NumTurns);
  } else {
    (void)st.SetTaskStatus(rc.Task.ID, "awaiting_human");
    notice(rc.OnMutation, rc.Task.ID);
    (void)notify::HumanRequest(rc.Task.ID, rc.Task.Title);
    info(rc.Logger, "run {}: agent parked waiting for human (cost=${:.2f}, turns={})", rc.RunID,
         result.CostUSD, result.NumTurns);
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
  (void)st.FinishRun(rc.RunID, "succeeded", result.CostUSD, result.NumTurns, primary.PRURL, "",
                     result.ResultText);
  if (!primary.Branch.empty()) (void)st.SetRunBranch(rc.RunID, primary.Branch);
  if (!primary.Repo.empty()) (void)st.SetRunAgentRepo(rc.RunID, primary.Repo);
  if (!primary.WorkedIn.empty()) (void)st.SetRunAgentWorkedIn(rc.RunID, primary.WorkedIn);
  recordTaskPRs(st, rc.Task.ID, rc.RunID, results, rc.Logger);
  recordRunLines(cancel, st, rc.Task.ID, rc.RunID, results, "", rc.Logger);
  (void)st.MarkCommentsConsumed(rc.Task.ID, rc.RunID);
  keepAgentMessage(rc, result.ResultText);
  (void)st.SetTaskStatus(rc.Task.ID, "pr_created");
  notice(rc.OnMutation, rc.Task.ID);
  fireReviewNotification(st, rc.Task, primary.PRURL, rc.Logger);
  info(rc.Logger, "run {}: agent-mode succeeded ({} pr(s), primary={}, cost=${:.2f}, turns={})",
       rc.RunID, results.size(), primary.PRURL, result.CostUSD, result.NumTurns);
  cleanupInBackground(rc);
  return {};
}

base::Status repoSuccess(const base::CancelToken& cancel, const RunContext& rc,
                         const claude::Result& result) {
  store::Store& st = *rc.Store;
  std::string url = extractPRURL(result.ResultText);
  if (url.empty()) {
    info(rc.Logger, "run {}: no PR URL in output, attempting recovery push", rc.RunID);
    url = recoverSingleWorktree(cancel, rc.Workspace, rc.Branch, rc.DefaultBranch, rc.Task.Title,
                                rc.Logger);
  }
  (void)st.FinishRun(rc.RunID, "succeeded", result.CostUSD, result.NumTurns, url, "",
                     result.ResultText);
  if (!url.empty()) {
    std::vector<AgentResult> results = {
        {git::OriginSlug(cancel, rc.Workspace), rc.Branch, url, rc.Workspace}};
    recordTaskPRs(st, rc.Task.ID, rc.RunID, results, rc.Logger);
    recordRunLines(cancel, st, rc.Task.ID, rc.RunID, results, rc.DefaultBranch, rc.Logger);
  }
  (void)st.MarkCommentsConsumed(rc.Task.ID, rc.RunID);
  keepAgentMessage(rc, result.ResultText);
  (void)st.SetTaskStatus(rc.Task.ID, "pr_created");
  notice(rc.OnMutation, rc.Task.ID);
  fireReviewNotification(st, rc.Task, url, rc.Logger);
  info(rc.Logger, "run {}: succeeded (pr={}, cost=${:.2f}, turns={})", rc.RunID, url,
       result.CostUSD, result.NumTurns);
  cleanupInBackground(rc);
  return {};
}

// The driver's typed error exactly as it made it: a wrapped one is some other
// error to us.
template <class T>
bool isDriver(const base::Error& e) {
  return !e.wrapped && e.As<T>() != nullptr;
}

}  // namespace

ContinuedOutcome invokeWithAutoContinue(const base::CancelToken& cancel, const InvokeFunc& invoke,
                                        claude::Options opts, const AutoContinueOptions& ac) {
  const base::WallClock& clock = ac.Clock ? *ac.Clock : base::SystemClock();
  claude::Outcome out = invoke(cancel, opts);
  std::string session = out.result.SessionID.empty() ? opts.ResumeSessionID : out.result.SessionID;
  double cost = out.result.CostUSD;
  int64_t turns = out.result.NumTurns;
  std::string model = out.result.Model;
  int64_t n = 0;
  while (!out.error && claude::IsToolDenied(out.error.error()) && n < ac.Max && !session.empty() &&
         !cancel.Cancelled()) {
    if (ac.Deadline) {
      auto remaining = *ac.Deadline - clock.Now();
      if (remaining < kMinContinueWindow) break;
      opts.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    }
    const std::string denial = out.error.error().As<claude::ErrToolDenied>()->Message;
    ++n;
    if (ac.OnContinue) ac.OnContinue(n, denial);
    opts.ResumeSessionID = session;
    if (ac.BuildPrompt) opts.Prompt = ac.BuildPrompt(denial);
    out = invoke(cancel, opts);
    if (!out.result.SessionID.empty()) session = out.result.SessionID;
    if (!out.result.Model.empty()) model = out.result.Model;
    turns += out.result.NumTurns;
    cost += out.result.CostUSD;
  }
  ContinuedOutcome res{std::move(out.result), n, std::move(out.error)};
  if (res.result.SessionID.empty()) res.result.SessionID = session;
  if (res.result.Model.empty()) res.result.Model = model;
  res.result.NumTurns = turns;
  res.result.CostUSD = cost;
  return res;
}

void settleInterrupted(const base::CancelToken& cancel, const RunContext& rc, bool hasSession,
                       std::string_view withoutSession) {
  (void)rc.Store->SetTaskStatus(rc.Task.ID, hasSession ? "resumable" : std::string(withoutSession));
  cleanupWorkspace(cancel, rc);
}

base::Status classify(const base::CancelToken& cancel, const RunContext& rc,
                      const claude::Result& result, const base::Status& invokeErr) {
  store::Store& st = *rc.Store;
  const bool session = hasSession(rc, result);
  auto settle = [&](const base::CancelToken& token, std::string_view withoutSession = "failed") {
    settleInterrupted(token, rc, session, withoutSession);
  };

  if (!invokeErr) {
    const base::Error& err = invokeErr.error();
    // The cancellation's causes count only when the agent did not end cleanly
    // on its own.
    if (auto resetAt = SuspendCause(cancel)) {
      finishErrored(rc, result, {"rate_limited"}, MakeSuspended(*resetAt).message);
      if (!resetAt->IsZero()) (void)st.SetRunRateLimitResetAt(rc.RunID, stamp(*resetAt));
      // Stopped before the agent had a session, the task never ran: back to
      // the queue, not failed.
      settle(detachedToken(kDetachedSettleLimit), domain::kTaskQueued);
      notice(rc.OnMutation, rc.Task.ID);
      info(rc.Logger, "run {}: suspended, will resume next session (cost=${:.2f}, turns={})",
           rc.RunID, result.CostUSD, result.NumTurns);
      return {};
    }
    if (CancelledCause(cancel)) {
      finishErrored(rc, result, {"errored"}, "cancelled by user");
      // The user's cancel pauses the task whatever could be resumed.
      (void)st.SetTaskStatus(rc.Task.ID, "paused");
      cleanupWorkspace(detachedToken(kDetachedSettleLimit), rc);
      notice(rc.OnMutation, rc.Task.ID);
      info(rc.Logger, "run {}: cancelled by user, task paused (cost=${:.2f}, turns={})", rc.RunID,
           result.CostUSD, result.NumTurns);
      return invokeErr;
    }
    if (isDriver<claude::ErrRateLimited>(err)) {
      const auto* limit = err.As<claude::ErrRateLimited>();
      finishErrored(rc, result, {"rate_limited"}, err.message);
      if (!limit->ResetAt.IsZero())
        (void)st.SetRunRateLimitResetAt(rc.RunID, stamp(limit->ResetAt));
      // Which limit refused it: that decides what else waits for the reset,
      // and a refused run is no attempt.
      (void)st.SetRunRateLimitType(rc.RunID, limit->LimitType.empty()
                                                 ? std::string(domain::kLimitAccount)
                                                 : limit->LimitType);
      settle(cancel, domain::kTaskQueued);
      notice(rc.OnMutation, rc.Task.ID);
      warn(rc.Logger, "run {}: rate limited: {}", rc.RunID, err.message);
      return invokeErr;
    }
    if (claude::IsToolDenied(err)) {
      finishErrored(rc, result, {"errored", true}, err.message);
      settle(cancel);
      notice(rc.OnMutation, rc.Task.ID);
      if (session) {
        warn(rc.Logger,
             "run {}: auto-denied tool call, auto-continue exhausted; task left resumable: {}",
             rc.RunID, err.message);
      } else {
        error(rc.Logger, "run {}: auto-denied tool call with no session to resume: {}", rc.RunID,
              err.message);
      }
      return invokeErr;
    }
    if (isDriver<claude::ErrTimeout>(err)) {
      finishErrored(rc, result, {"timed_out"}, err.message);
      settle(cancel);
      notice(rc.OnMutation, rc.Task.ID);
      warn(rc.Logger, "run {}: timed out: {}", rc.RunID, err.message);
      return invokeErr;
    }
    finishErrored(rc, result, {"errored"}, err.message);
    // A CLI that is not logged in says nothing about the task: it waits in
    // the queue for the login like a run whose token could not be found.
    settle(cancel, err.Is(base::ErrorKind::Unauthenticated) ? domain::kTaskQueued : "failed");
    notice(rc.OnMutation, rc.Task.ID);
    error(rc.Logger, "run {}: errored: {}", rc.RunID, err.message);
    return invokeErr;
  }

  if (isWaitingHuman(result.ResultText)) return park(rc, result);
  if (rc.AgentMode) return agentSuccess(cancel, rc, result);
  return repoSuccess(cancel, rc, result);
}

base::Error preflightError(store::Store& store, int64_t taskID, const std::string& windowID,
                           const std::string& workspace, const std::string& branch,
                           const std::string& repoPath, int64_t maxAttempts, const base::Error& err,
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
    error(logger, "task {}: pre-flight failed and could not create run row: {} (original: {})",
          taskID, run.error().message, err.message);
    return err;
  }
  if (suspendedAt) {
    // Stopped before the agent started: no failure, and no attempt.
    const base::Error suspended = MakeSuspended(*suspendedAt);
    (void)store.FinishRun(run->ID, "rate_limited", 0, 0, "", suspended.message, "");
    if (!suspendedAt->IsZero()) (void)store.SetRunRateLimitResetAt(run->ID, stamp(*suspendedAt));
    (void)store.SetTaskStatus(taskID, std::string(domain::kTaskQueued));
    info(logger, "run {}: suspended before the agent started, task queued", run->ID);
    notice(onMutation, taskID);
    return suspended;
  }
  (void)store.FinishRun(run->ID, "errored", 0, 0, "", err.message, "");
  if (maxAttempts <= 0 || attempt < maxAttempts) {
    (void)store.SetTaskStatus(taskID, "queued");
    warn(logger, "run {}: pre-flight error for task {} (attempt {}): {}", run->ID, taskID, attempt,
         err.message);
  } else {
    (void)store.SetTaskStatus(taskID, "failed");
    error(logger, "run {}: pre-flight error for task {} (attempt {}/{}), marking failed: {}",
          run->ID, taskID, attempt, maxAttempts, err.message);
  }
  notice(onMutation, taskID);
  return err;
}

}  // namespace internal

namespace {

using namespace internal;
using Logger = std::shared_ptr<log::Logger>;

// The run log: every output line of every invocation of the run, each with
// one write as it comes, so readers see the file grow.
class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;
  ~RunLog() {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    return {};
  }

  void Line(std::string_view line) {
    if (fd_ < 0) return;
    buf_.assign(line);
    buf_ += '\n';
    std::string_view rest = buf_;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // a log that cannot grow must not stop the run
      }
      rest.remove_prefix(size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Removes the per-run MCP file when the run ends.
struct RemoveOnReturn {
  std::string path;
  RemoveOnReturn() = default;
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  ~RemoveOnReturn() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// What preparing the workspace settled.
struct Workspace {
  std::string path;
  std::string branch;
  std::string defaultBranch;
  domain::Run run;
  bool followup = false;
  std::optional<domain::Run> priorRun;  // agent mode, for the prompt
  // Held until the run's clean-up ends: nothing else cleans a workspace in
  // use.
  std::optional<git::WorkspaceLock> lock;
};

// Everything preparation needs from Run.
struct Prep {
  const base::CancelToken& cancel;
  store::Store& store;
  const config::Config& cfg;
  const domain::Task& task;
  const std::optional<domain::Run>& resume;
  const Params& params;
  const Logger& logger;
  const std::vector<domain::Comment>& comments;

  void Notice() const { notice(params.OnRunMutation, task.ID); }

  std::unexpected<base::Error> Preflight(const base::Error& err, const std::string& workspace,
                                         const std::string& branch,
                                         const std::string& repoPath) const {
    return std::unexpected(preflightError(store, task.ID, params.WindowID, workspace, branch,
                                          repoPath, cfg.MaxAttempts, err, logger,
                                          params.OnRunMutation, SuspendCause(cancel)));
  }

  int64_t PriorAttempt() const { return domain::EffectiveAttempt(task.AttemptResetRunID, resume); }

  // The resumed run's session goes on the new run before it says "resuming".
  void MarkResuming(int64_t runID) const {
    if (!resume->SessionID.empty()) (void)store.SetRunSessionID(runID, resume->SessionID);
    (void)store.SetRunStatus(runID, "resuming");
    (void)store.SetTaskStatus(task.ID, "running");
    Notice();
  }

  // What making the worktree did with an earlier attempt's work in its way,
  // said when it happens rather than by a later recover.
  void ReportSaved(const std::vector<std::string>& saved) const {
    for (const std::string& note : saved) warn(logger, "task {}: {}", task.ID, note);
  }

  // Taken before the workspace is made ready and held to the end of the run:
  // a clean-up of the same path (the previous run's checkpoint in the
  // background, the recover command, another daemon's) runs before, never
  // during, so a follow-up builds on its commit and no one removes a folder
  // the agent works in.
  base::Result<std::optional<git::WorkspaceLock>> Lock(const std::string& path) const {
    if (path.empty()) return std::optional<git::WorkspaceLock>();
    auto lock = git::WorkspaceLock::Acquire(cancel, path);
    if (!lock) return std::unexpected(lock.error());
    return std::optional<git::WorkspaceLock>(std::move(*lock));
  }

  base::Result<Workspace> RepoNew() const {
    const std::string& repo = task.RepoPath;
    Workspace ws;
    auto def = git::DefaultBranch(cancel, repo);
    if (!def) return Preflight(def.error(), "", "", repo);
    ws.defaultBranch = *def;
    ws.path = base::JoinPath(cfg.WorktreeRoot, fmt::format("task-{}", task.ID));
    ws.branch = fmt::format("quorlane/{}-{}", task.ID, git::Slug(task.Title));
    auto lock = Lock(ws.path);
    if (!lock) return Preflight(lock.error(), ws.path, ws.branch, repo);
    if (auto st = git::Fetch(cancel, repo); !st) {
      warn(logger, "fetch failed for {}: {}", repo, st.error().message);
    }
    if (!comments.empty()) {
      auto latest = store.LatestRunForTask(task.ID);
      // A stored branch git refuses is not found at origin: the run starts
      // fresh instead of failing.
      if (latest && *latest && !(*latest)->Branch.empty() &&
          git::BranchExistsAtOrigin(cancel, repo, (*latest)->Branch)) {
        ws.followup = true;
        ws.branch = (*latest)->Branch;
      }
    }
    std::vector<std::string> saved;
    const base::Status added =
        ws.followup ? git::AddWorktreeFromBranch(cancel, repo, ws.path, ws.branch, &saved)
                    : git::AddWorktree(cancel, repo, ws.path, ws.branch, ws.defaultBranch, &saved);
    ReportSaved(saved);
    if (!added) {
      return Preflight(
          added.error().Wrap(ws.followup ? "add worktree from branch" : "add worktree"), ws.path,
          ws.branch, repo);
    }
    auto run = store.CreateRun(task.ID, ws.path, ws.branch, repo, params.WindowID, 1);
    if (!run) {
      // Still under the lock: the worktree is fresh and holds no work.
      git::RemoveWorktree(cancel, repo, ws.path);
      return base::Wrap("create run", run.error());
    }
    ws.lock = std::move(*lock);
    ws.run = *run;
    (void)store.SetTaskStatus(task.ID, "running");
    Notice();
    if (ws.followup) {
      info(logger, "run {}: follow-up on task {} in {} (branch {})", ws.run.ID, task.ID, ws.path,
           ws.branch);
    } else {
      info(logger, "run {}: starting task {} in {} (branch {})", ws.run.ID, task.ID, ws.path,
           ws.branch);
    }
    return ws;
  }

  base::Result<Workspace> RepoResume() const {
    const std::string& repo = task.RepoPath;
    Workspace ws;
    auto def = git::DefaultBranch(cancel, repo);
    ws.defaultBranch = def && !def->empty() ? *def : std::string(kFallbackDefaultBranch);
    ws.path = resume->WorktreePath;
    ws.branch = resume->Branch;
    const int64_t prior = PriorAttempt();
    auto lock = Lock(ws.path);
    if (!lock) return Preflight(lock.error(), ws.path, ws.branch, repo);
    if (!base::PathExists(ws.path) && !ws.branch.empty()) {
      if (auto st = git::Fetch(cancel, repo); !st) {
        warn(logger, "run: fetch failed for {}: {}", repo, st.error().message);
      }
      std::vector<std::string> saved;
      auto st = git::AddWorktreeFromBranch(cancel, repo, ws.path, ws.branch, &saved);
      ReportSaved(saved);
      if (!st) {
        return Preflight(st.error().Wrap("re-create worktree for resume"), ws.path, ws.branch,
                         repo);
      }
      info(logger, "run: re-created worktree {} from branch {}", ws.path, ws.branch);
    }
    ws.lock = std::move(*lock);
    auto run = store.CreateRun(task.ID, ws.path, ws.branch, repo, params.WindowID, prior + 1);
    if (!run) return base::Wrap("create resume run", run.error());
    ws.run = *run;
    MarkResuming(ws.run.ID);
    info(logger, "run {}: resuming task {} (attempt {}) in {}", ws.run.ID, task.ID, prior + 1,
         ws.path);
    return ws;
  }

  base::Result<Workspace> AgentNew() const {
    Workspace ws;
    ws.path = base::JoinPath(cfg.AgentWorkRoot(), fmt::format("task-{}", task.ID));
    auto lock = Lock(ws.path);
    if (!lock) return Preflight(lock.error(), ws.path, "", "");
    if (auto st = base::MkdirAll(ws.path, 0755); !st) {
      return Preflight(st.error().Wrap("create agent workdir"), ws.path, "", "");
    }
    ws.lock = std::move(*lock);
    if (!comments.empty()) {
      if (auto latest = store.LatestRunForTask(task.ID); latest && *latest) ws.priorRun = **latest;
    }
    auto run = store.CreateRun(task.ID, ws.path, "", "", params.WindowID, 1);
    if (!run) return base::Wrap("create run", run.error());
    ws.run = *run;
    (void)store.SetTaskStatus(task.ID, "running");
    Notice();
    info(logger, "run {}: starting agent-mode task {} in {}", ws.run.ID, task.ID, ws.path);
    return ws;
  }

  base::Result<Workspace> AgentResume() const {
    Workspace ws;
    ws.path = resume->WorktreePath;
    ws.branch = resume->Branch;
    const int64_t prior = PriorAttempt();
    auto lock = Lock(ws.path);
    if (!lock) return Preflight(lock.error(), ws.path, ws.branch, "");
    if (!base::IsDir(ws.path)) {
      if (auto st = base::MkdirAll(ws.path, 0755); !st) {
        return Preflight(st.error().Wrap("re-create agent workdir"), ws.path, ws.branch, "");
      }
    }
    ws.lock = std::move(*lock);
    auto run = store.CreateRun(task.ID, ws.path, ws.branch, "", params.WindowID, prior + 1);
    if (!run) return base::Wrap("create resume run", run.error());
    ws.run = *run;
    ws.priorRun = *resume;
    MarkResuming(ws.run.ID);
    info(logger, "run {}: resuming agent-mode task {} (attempt {}) in {}", ws.run.ID, task.ID,
         prior + 1, ws.path);
    return ws;
  }
};

int64_t budgetUSD(const config::Config& cfg) {
  auto it = cfg.SizeEstimates.find("medium");
  if (it != cfg.SizeEstimates.end() && it->second.BudgetUSD > 0) return it->second.BudgetUSD;
  return kFallbackBudgetUSD;
}

}  // namespace

base::Status Run(const base::CancelToken& cancel, store::Store& store, const config::Config& cfg,
                 const domain::Task& task, const std::optional<domain::Run>& resume,
                 const Params& params, std::shared_ptr<log::Logger> logger) {
  const bool agentMode = task.RepoPath.empty();
  auto mutated = [&] { notice(params.OnRunMutation, task.ID); };

  // The comments are marked consumed only by an outcome that used them (a
  // success or a parking); an interrupted run leaves them for the next one.
  std::vector<domain::Comment> comments;
  if (auto all = store.UnconsumedComments(task.ID)) {
    for (domain::Comment& c : *all) {
      if (c.Author != "agent") comments.push_back(std::move(c));
    }
  }

  const Prep prep{cancel, store, cfg, task, resume, params, logger, comments};
  base::Result<Workspace> prepared = agentMode ? (resume ? prep.AgentResume() : prep.AgentNew())
                                               : (resume ? prep.RepoResume() : prep.RepoNew());
  if (!prepared) {
    // A suspension while the workspace was made ready is no error either.
    if (prepared.error().Is(base::ErrorKind::Suspended) && SuspendCause(cancel)) return {};
    return std::unexpected(prepared.error());
  }
  Workspace& ws = *prepared;
  const int64_t runID = ws.run.ID;

  PromptInput in;
  in.Task = task;
  in.Resume = resume;
  in.IsFollowup = ws.followup;
  in.AgentMode = agentMode;
  in.DefaultBranch = ws.defaultBranch;
  in.WorktreePath = ws.path;
  in.Branch = ws.branch;
  in.RepoPath = task.RepoPath;
  in.BaseCodeDir = cfg.BaseCodeDir;
  in.Comments = comments;
  in.PriorRun = ws.priorRun;
  in.AttachmentFiles = copyAttachments(store, cfg, task.ID, ws.path, !agentMode, logger);
  if (agentMode) {
    if (auto prs = store.ListTaskPRs(task.ID)) in.PriorPRs = std::move(*prs);
  }
  std::string prompt = buildPrompt(in);
  if (resume) {
    if (claude::LogEnd end = claude::LogEndedInterrupted(runLogPath(cfg, resume->ID));
        end.Interrupted) {
      prompt += interruptedResumeNote(end.Message);
      info(logger,
           "run {}: prior run {} ended on a denied/interrupted tool call; added continue guidance",
           runID, resume->ID);
    }
  }

  RunLog runLog;
  if (auto st = runLog.Open(runLogPath(cfg, runID)); !st) {
    warn(logger, "run {}: failed to open log file: {}", runID, st.error().message);
  }

  auto env = resolveTokenEnv(cfg, logger);
  if (!env) {
    const base::Error& err = env.error();
    // The scheduler holds every launch on this account until its credentials
    // change: each launch would fail the same way.
    (void)store.FinishRun(runID, "errored", 0, 0, "", err.message, "");
    const bool resumable = resume && !resume->SessionID.empty();
    (void)store.SetTaskStatus(task.ID, resumable ? "resumable" : "queued");
    mutated();
    error(logger, "run {}: token resolution failed: {}", runID, err.message);
    return base::Wrap("token resolution", err);
  }

  RemoveOnReturn mcp;
  mcp.path = writeMCPConfig(cfg.DataDir, cfg.Port, task.ID, runID, logger);

  const std::string model = task.Model.empty() ? cfg.Model : task.Model;
  claude::Options opts;
  opts.Prompt = std::move(prompt);
  opts.Model = model;
  opts.BudgetUSD = budgetUSD(cfg);
  opts.ResumeSessionID = resume ? resume->SessionID : "";
  opts.WorkDir = ws.path;
  opts.Timeout = params.Timeout;
  opts.OnPID = [&store, &logger, runID](pid_t pid) {
    info(logger, "run {}: claude pid={}", runID, pid);
    (void)store.SetRunPID(runID, pid);
  };
  opts.OnSessionID = [&store, &logger, runID](const std::string& id) {
    info(logger, "run {}: session_id={}", runID, id);
    (void)store.SetRunSessionID(runID, id);
  };
  opts.OnEvent = [&runLog](std::string_view line) { runLog.Line(line); };
  opts.OnDenial = [&logger, runID](const std::string& msg) {
    warn(logger, "run {}: tool use auto-denied: {}", runID, firstLine(msg));
  };
  opts.DryRun = cfg.DryRun;
  opts.ExtraEnv = std::move(*env);
  opts.MCPConfigPath = mcp.path;
  opts.Logger = logger;

  (void)store.SetRunStatus(runID, "running");
  (void)store.SetRunModel(runID, model);
  mutated();

  AutoContinueOptions ac;
  ac.Max = cfg.MaxAutoContinue;
  if (params.Timeout > std::chrono::nanoseconds::zero()) {
    ac.Deadline = base::SystemClock().Now() +
                  std::chrono::duration_cast<base::Clock::duration>(params.Timeout);
  }
  ac.BuildPrompt = [&](const std::string& denial) {
    return buildContinuePrompt(task, agentMode, ws.defaultBranch, ws.path, ws.branch, task.RepoPath,
                               denial);
  };
  ac.OnContinue = [&](int64_t n, const std::string& denial) {
    warn(logger, "run {}: auto-continuing session after denied tool call ({}/{}): {}", runID, n,
         cfg.MaxAutoContinue, firstLine(denial));
    (void)store.SetRunStatus(runID, "resuming");
    mutated();
  };
  const InvokeFunc invoke = [](const base::CancelToken& c, const claude::Options& o) {
    return claude::Invoke(c, o);
  };

  ContinuedOutcome out = invokeWithAutoContinue(cancel, invoke, opts, ac);
  int64_t continuations = out.continuations;
  std::string priorSession = opts.ResumeSessionID;
  if (!out.error && claude::IsSessionNotFound(out.error.error()) && !opts.ResumeSessionID.empty()) {
    // Once only: a second missing session ends the run as any other error.
    warn(logger, "run {}: no transcript for session {} (config dir changed?); restarting fresh",
         runID, opts.ResumeSessionID);
    (void)store.SetRunSessionID(runID, "");
    opts.ResumeSessionID.clear();
    priorSession.clear();
    (void)store.SetRunStatus(runID, "running");
    mutated();
    ContinuedOutcome fresh = invokeWithAutoContinue(cancel, invoke, opts, ac);
    continuations += fresh.continuations;
    out = std::move(fresh);
  }
  if (continuations > 0) {
    info(logger, "run {}: issued {} auto-continue(s) after denied tool calls", runID,
         continuations);
  }
  (void)store.SetRunPID(runID, 0);
  if (!out.result.Model.empty() && out.result.Model != model) {
    (void)store.SetRunModel(runID, out.result.Model);
  }

  RunContext rc;
  rc.Store = &store;
  rc.Task = task;
  rc.RunID = runID;
  rc.RepoPath = task.RepoPath;
  rc.DefaultBranch = ws.defaultBranch;
  rc.Workspace = ws.path;
  rc.Branch = ws.branch;
  rc.PriorSessionID = priorSession;
  rc.AgentMode = agentMode;
  rc.Roots = WorkspaceRoots::Of(cfg);
  if (ws.lock) rc.Lock = std::make_shared<git::WorkspaceLock>(std::move(*ws.lock));
  rc.Logger = logger;
  rc.OnMutation = params.OnRunMutation;
  return classify(cancel, rc, out.result, out.error);
}

}  // namespace quorlane::runner
