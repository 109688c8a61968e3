// The workspace a run works in: a repository worktree or an agent work
// folder, new or resumed, under the lock it holds to the end of the run,
// and the run row.

#include "runner/workspace.hpp"

#include <fmt/format.h>

#include <utility>

#include "base/paths.hpp"
#include "config/config.hpp"
#include "runner/outcome.hpp"
#include "store/store.hpp"

namespace quorlane::runner::internal {

namespace {

// Everything preparation needs from Run, with one method per mode and start
// and the steps they share.
struct Prep : RunArgs {
  const std::vector<domain::Comment>& comments;

  base::Result<Workspace> RepoNew() const;
  base::Result<Workspace> RepoResume() const;
  base::Result<Workspace> AgentNew() const;
  base::Result<Workspace> AgentResume() const;

  base::Result<std::optional<git::WorkspaceLock>> Lock(const std::string& path) const;
  std::unexpected<base::Error> Preflight(const base::Error& err, const std::string& workspace,
                                         const std::string& branch,
                                         const std::string& repoPath) const;
  int64_t PriorAttempt() const;
  // A fresh run's attempt: the next one after a failed run of the task (one
  // that ended before the agent had a session went back to the queue), the
  // first otherwise.
  int64_t NewAttempt() const;
  void ReportSaved(const std::vector<std::string>& saved) const;
  // A workspace an earlier run kept, handed to this one as it is: a
  // detached HEAD in it whose commits no branch has gets a branch of ours
  // first, since the agent may move HEAD away from it.
  void KeepHandedHeads(const std::string& path) const;
  // "<branch>-2", "-3" ...: the first that origin does not hold.
  std::string FreshBranch(const std::string& branch) const;
  void MarkResuming(int64_t runID) const;
  void MarkRunning(int64_t runID) const;
};

}  // namespace

base::Result<Workspace> prepareWorkspace(const RunArgs& args,
                                         const std::vector<domain::Comment>& comments) {
  const Prep prep{args, comments};
  base::Result<Workspace> ws = [&] {
    if (args.task.RepoPath.empty()) return args.resume ? prep.AgentResume() : prep.AgentNew();
    return args.resume ? prep.RepoResume() : prep.RepoNew();
  }();
  if (ws && ws->lock) recordPendingCleanup(*ws->lock, ws->run.ID, args.task.ID, ws->start.at);
  return ws;
}

namespace {

base::Result<Workspace> Prep::RepoNew() const {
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
    log::Warn(logger, "fetch failed for {}: {}", repo, st.error().message);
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
  // A task run again after its branch reached origin (a redo, or leftovers
  // an earlier run pushed) goes on from origin's branch: one made anew from
  // the default branch would diverge from it, and no push of the run's
  // work would ever be taken.
  const bool onOrigin = ws.followup || git::BranchExistsAtOrigin(cancel, repo, ws.branch);
  std::vector<std::string> saved;
  base::Status added =
      onOrigin ? git::AddWorktreeFromBranch(cancel, repo, ws.path, ws.branch, &saved)
               : git::AddWorktree(cancel, repo, ws.path, ws.branch, ws.defaultBranch, &saved);
  ReportSaved(saved);
  if (!added && onOrigin && !ws.followup && !cancel.Cancelled()) {
    // Where origin's branch cannot be had, a name of ours that origin does
    // not hold still takes the run's work there.
    ws.branch = FreshBranch(ws.branch);
    added = git::AddWorktree(cancel, repo, ws.path, ws.branch, ws.defaultBranch, &saved);
    ReportSaved(saved);
  }
  if (!added) {
    return Preflight(added.error().Wrap(ws.followup ? "add worktree from branch" : "add worktree"),
                     ws.path, ws.branch, repo);
  }
  ws.start = readStartState(cancel, repo);
  auto run = store.CreateRun(task.ID, ws.path, ws.branch, repo, params.WindowID, NewAttempt());
  if (!run) {
    // Still under the lock: the worktree is fresh and holds no work.
    git::RemoveWorktree(cancel, repo, ws.path);
    return base::Wrap("create run", run.error());
  }
  ws.lock = std::move(*lock);
  ws.run = *run;
  MarkRunning(ws.run.ID);
  if (ws.followup) {
    log::Info(logger, "run {}: follow-up on task {} in {} (branch {})", ws.run.ID, task.ID, ws.path,
              ws.branch);
  } else {
    log::Info(logger, "run {}: starting task {} in {} (branch {})", ws.run.ID, task.ID, ws.path,
              ws.branch);
  }
  return ws;
}

base::Result<Workspace> Prep::RepoResume() const {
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
      log::Warn(logger, "run: fetch failed for {}: {}", repo, st.error().message);
    }
    std::vector<std::string> saved;
    // A branch the run never pushed is still where the resumed session
    // left it: here, or made anew from the default branch.
    auto st =
        git::AddWorktreeFromBranch(cancel, repo, ws.path, ws.branch, &saved, ws.defaultBranch);
    ReportSaved(saved);
    if (!st) {
      return Preflight(st.error().Wrap("re-create worktree for resume"), ws.path, ws.branch, repo);
    }
    log::Info(logger, "run: re-created worktree {} from branch {}", ws.path, ws.branch);
  } else {
    KeepHandedHeads(ws.path);
  }
  ws.start = readStartState(cancel, repo);
  ws.lock = std::move(*lock);
  auto run = store.CreateRun(task.ID, ws.path, ws.branch, repo, params.WindowID, prior + 1);
  if (!run) return base::Wrap("create resume run", run.error());
  ws.run = *run;
  MarkResuming(ws.run.ID);
  log::Info(logger, "run {}: resuming task {} (attempt {}) in {}", ws.run.ID, task.ID, prior + 1,
            ws.path);
  return ws;
}

base::Result<Workspace> Prep::AgentNew() const {
  Workspace ws;
  ws.path = base::JoinPath(cfg.AgentWorkRoot(), fmt::format("task-{}", task.ID));
  auto lock = Lock(ws.path);
  if (!lock) return Preflight(lock.error(), ws.path, "", "");
  if (base::IsDir(ws.path)) KeepHandedHeads(ws.path);
  if (auto st = base::MkdirAll(ws.path, 0755); !st) {
    return Preflight(st.error().Wrap("create agent workdir"), ws.path, "", "");
  }
  ws.start = readStartState(cancel, "");
  ws.lock = std::move(*lock);
  if (!comments.empty()) {
    if (auto latest = store.LatestRunForTask(task.ID); latest && *latest) ws.priorRun = **latest;
  }
  auto run = store.CreateRun(task.ID, ws.path, "", "", params.WindowID, NewAttempt());
  if (!run) return base::Wrap("create run", run.error());
  ws.run = *run;
  MarkRunning(ws.run.ID);
  log::Info(logger, "run {}: starting agent-mode task {} in {}", ws.run.ID, task.ID, ws.path);
  return ws;
}

base::Result<Workspace> Prep::AgentResume() const {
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
  } else {
    KeepHandedHeads(ws.path);
  }
  ws.start = readStartState(cancel, "");
  ws.lock = std::move(*lock);
  auto run = store.CreateRun(task.ID, ws.path, ws.branch, "", params.WindowID, prior + 1);
  if (!run) return base::Wrap("create resume run", run.error());
  ws.run = *run;
  ws.priorRun = *resume;
  MarkResuming(ws.run.ID);
  log::Info(logger, "run {}: resuming agent-mode task {} (attempt {}) in {}", ws.run.ID, task.ID,
            prior + 1, ws.path);
  return ws;
}

// Taken before the workspace is made ready and held to the end of the run:
// a clean-up of the same path (the previous run's checkpoint in the
// background, the recover command, another daemon's) runs before, never
// during, so a follow-up builds on its commit and no one removes a folder
// the agent works in.
base::Result<std::optional<git::WorkspaceLock>> Prep::Lock(const std::string& path) const {
  if (path.empty()) return std::optional<git::WorkspaceLock>();
  auto lock = git::WorkspaceLock::Acquire(cancel, path);
  if (!lock) return std::unexpected(lock.error());
  // An earlier run's clean-up that never ended told nothing of its leftovers.
  ReportCutShortRun(cancel, *lock, path, task.RepoPath, logger);
  return std::optional<git::WorkspaceLock>(std::move(*lock));
}

std::unexpected<base::Error> Prep::Preflight(const base::Error& err, const std::string& workspace,
                                             const std::string& branch,
                                             const std::string& repoPath) const {
  return std::unexpected(recordPreflightFailure(store, task.ID, params.WindowID, workspace, branch,
                                                repoPath, cfg.MaxAttempts, err, logger,
                                                params.OnRunMutation, SuspendCause(cancel)));
}

int64_t Prep::PriorAttempt() const {
  return domain::EffectiveAttempt(task.AttemptResetRunID, resume);
}

int64_t Prep::NewAttempt() const {
  auto latest = store.LatestRunForTask(task.ID);
  if (!latest || !*latest || (*latest)->Status == domain::kRunSucceeded) return 1;
  return domain::EffectiveAttempt(task.AttemptResetRunID, *latest) + 1;
}

// What making the worktree did with an earlier attempt's work in its way,
// said when it happens rather than by a later recover.
void Prep::ReportSaved(const std::vector<std::string>& saved) const {
  for (const std::string& note : saved) log::Warn(logger, "task {}: {}", task.ID, note);
}

void Prep::KeepHandedHeads(const std::string& path) const {
  for (const git::HeadKept& k :
       git::KeepDetachedHeads(cancel, path, git::KeptBranchName(path, 0))) {
    const std::string what = fmt::format(
        "task {}: worktree {}, handed on as an earlier run left it, was on a detached HEAD no "
        "branch holds: ",
        task.ID, k.worktree);
    if (!k.made) {
      log::Warn(logger, "{}it could not be saved ({})", what, k.made.error().message);
    } else if (k.push) {
      log::Warn(logger, "{}saved it as branch {}, pushed to origin", what, k.branch);
    } else {
      log::Warn(logger, "{}saved it as local branch {} (push failed: {})", what, k.branch,
                k.push.error().message);
    }
  }
}

std::string Prep::FreshBranch(const std::string& branch) const {
  std::string name;
  for (int n = 2; n < 100; ++n) {
    name = fmt::format("{}-{}", branch, n);
    if (!git::BranchExistsAtOrigin(cancel, task.RepoPath, name)) break;
  }
  return name;
}

// The resumed run's session goes on the new run before it says "resuming".
void Prep::MarkResuming(int64_t runID) const {
  if (!resume->SessionID.empty()) {
    log::BestEffort(logger, store.SetRunSessionID(runID, resume->SessionID),
                    "run {}: failed to set run session id", runID);
  }
  log::BestEffort(logger, store.SetRunStatus(runID, domain::kRunResuming),
                  "run {}: failed to set run status", runID);
  MarkRunning(runID);
}

void Prep::MarkRunning(int64_t runID) const {
  log::BestEffort(logger, store.SetTaskStatus(task.ID, domain::kTaskRunning),
                  "run {}: failed to set task status", runID);
  notice(params.OnRunMutation, task.ID);
}

}  // namespace

}  // namespace quorlane::runner::internal
