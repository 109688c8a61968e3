// What a run leaves behind: the recovery push and draft pull request, and the
// clean-ups of repository worktrees and agent work folders. Work is never
// deleted unseen: a folder goes only after a checkpoint or with a clean
// status, only inside its root, and only under the workspace's lock.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/contain.hpp"
#include "base/paths.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "runner/artefacts.hpp"
#include "runner/runner.hpp"

namespace quorlane::runner {

namespace {

constexpr std::string_view kHTTPS = "https://";

std::string runPrefix(int64_t runID) {
  return fmt::format("run {}: ", runID);
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Whether path is a worktree the daemon makes for a run: "task-<id>" in the
// worktree root, or one moved aside from there ("task-<id>.kept-<stamp>").
bool isRunWorktree(const std::string& root, const std::string& path) {
  const std::filesystem::path p(path);
  if (p.parent_path() != std::filesystem::path(root)) return false;
  std::string name = p.filename().string();
  if (auto kept = name.find(".kept-"); kept != std::string::npos) name.resize(kept);
  return git::TaskOfFolder(name) > 0;
}

std::string taskPrefix(int64_t task) {
  return task > 0 ? fmt::format("task {}: ", task) : std::string();
}

// "2 commits", "1 commit"; "its commits" when git could not count them.
std::string commits(int64_t n) {
  if (n < 0) return "commits";
  return fmt::format("{} commit{}", n, n == 1 ? "" : "s");
}

// Whether cancel was ended by a stop someone asked for (the daemon's own),
// not by a time limit: what such a clean-up keeps waits for the next run,
// which is no warning.
bool stoppedAsAsked(const base::CancelToken& cancel) {
  const auto cause = cancel.Cause();
  return cause && cause->Is(base::ErrorKind::Cancelled);
}

void logKept(const base::CancelToken& cancel, const std::shared_ptr<log::Logger>& logger,
             std::string_view prefix, const std::string& workdir, const git::KeptPath& kept) {
  if (!logger) return;
  const int64_t task = git::TaskOfFolder(workdir);
  const git::OwnBranch own{"", task};
  for (const auto& w : kept.saved) {
    for (const std::string& note : internal::savedNotes(w, task, own))
      logger->Warnf("{}{}", prefix, note);
  }
  if (kept.status) return;
  const base::Error& err = kept.status.error();
  if (git::IsUnbackedWork(err)) {
    logger->Infof("{}keeping agent workdir {}, no branch backs the work in it", prefix, workdir);
  } else if (kept.saved.empty() && stoppedAsAsked(cancel)) {
    logger->Infof("{}keeping agent workdir {} for the next run, the daemon is stopping ({})",
                  prefix, workdir, err.message);
  } else if (kept.path.empty()) {
    logger->Warnf("{}removing agent workdir {}: {}", prefix, workdir, err.message);
  } else if (base::CleanPath(kept.path) == base::CleanPath(workdir)) {
    logger->Warnf("{}keeping agent workdir {}: {}", prefix, workdir, err.message);
  } else {
    logger->Warnf("{}keeping agent workdir {} ({}: {})", prefix, workdir, kept.path, err.message);
  }
}

}  // namespace

namespace internal {

base::Result<std::string> createPR(const base::CancelToken& cancel, const std::string& folder,
                                   const std::string& branch, const std::string& base,
                                   const std::string& title) {
  // Both names may come from the agent's output and end up as gh arguments.
  TRY(git::CheckBranchName(cancel, branch));
  TRY(git::CheckBranchName(cancel, base));
  if (std::string url = git::PRURLForBranch(cancel, folder, branch); !url.empty()) return url;
  git::Output out = git::Run(cancel, folder, "gh",
                             {"pr", "create", "--draft", "--head", branch, "--base", base,
                              "--title", title, "--body", "Automated PR by quorlane."});
  if (!out.ok()) {
    base::Error err = out.status.error();
    err.message = fmt::format("gh pr create: {} ({})", err.message, out.text);
    err.wrapped = true;
    return std::unexpected(std::move(err));
  }
  if (!out.text.starts_with(kHTTPS)) return base::Fail("unexpected gh output: " + out.text);
  return out.text;
}

std::string recoverSingleWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                  const std::string& branch, const std::string& defaultBranch,
                                  const std::string& title, int64_t runID, int64_t taskID,
                                  const std::string& repo,
                                  const std::shared_ptr<log::Logger>& logger) {
  // The branch's commits, not HEAD's: the agent may have left its worktree
  // on another branch, whose commits a push of ours would not carry.
  if (auto valid = git::CheckBranchName(cancel, branch); !valid) {
    log::Warn(logger, "run {}: recovery push failed: {}", runID, valid.error().message);
    return "";
  }
  auto unpushed = git::HasUnpushedCommits(cancel, worktree, defaultBranch, "refs/heads/" + branch);
  if (!unpushed) return "";
  if (!*unpushed) return git::PRURLForBranch(cancel, worktree, branch);
  if (auto pushed = git::PushBranch(cancel, worktree, branch); !pushed) {
    log::Warn(logger,
              "run {}: recovery push failed: {} (task {}, branch {}: its unpushed commits are in "
              "the local repository {} only)",
              runID, pushed.error().message, taskID, branch, repo);
    return "";
  }
  auto url = createPR(cancel, worktree, branch, defaultBranch, title);
  if (!url) {
    log::Warn(logger, "recovery PR creation failed: {}", url.error().message);
    return "";
  }
  return *url;
}

std::vector<std::string> savedNotes(const git::SavedWork& w, int64_t task,
                                    const git::OwnBranch& own) {
  std::vector<std::string> notes;
  if (w.branch.empty()) {
    // A detached HEAD put on a branch of ours.
    if (w.kept.empty() || !w.checkpoint) return notes;
    if (w.push) {
      notes.push_back(fmt::format("saved the detached HEAD of {} as branch {}, pushed to origin",
                                  w.worktree, w.kept));
    } else {
      notes.push_back(
          fmt::format("saved the detached HEAD of {} as local branch {} (push failed: {})",
                      w.worktree, w.kept, w.push.error().message));
    }
    return notes;
  }
  if (w.earlier) {
    // Found again after a clean-up that was cut short or could not commit:
    // the same branch, said once more since no line may have named it.
    std::string note = fmt::format(
        "{}worktree {} is on branch {}, which an earlier clean-up made "
        "to keep its work: ",
        taskPrefix(task), w.worktree, w.branch);
    if (!w.checkpoint) {
      note += fmt::format("its changes could not be committed there ({})",
                          w.checkpoint.error().message);
    } else if (w.push) {
      note += "pushed to origin";
    } else {
      note += fmt::format("it is in {} only (push failed: {})", w.repo, w.push.error().message);
    }
    notes.push_back(std::move(note));
    return notes;
  }
  if (w.own) {
    if (w.pushed.empty() || w.push || w.localOnly == 0) return notes;
    notes.push_back(fmt::format(
        "{}could not push branch {} to origin ({}): its {} origin lacks are in the local "
        "repository {} only",
        taskPrefix(task), w.pushed, w.push.error().message, commits(w.localOnly), w.repo));
    return notes;
  }
  // Another branch than the task's: it keeps the agent's commits, ours
  // holds what was saved.
  std::string note =
      fmt::format("{}worktree {} was on branch {}{}, not the task's {}: ", taskPrefix(task),
                  w.worktree, w.branch, w.unborn ? ", which has no commit yet" : "", own.Text());
  if (!w.made) {
    note += fmt::format("its work could not be saved ({})", w.made.error().message);
  } else if (w.kept.empty()) {
    note += "nothing in it lacks a copy on origin";
  } else if (!w.checkpoint) {
    note += fmt::format("its changes could not be committed on branch {} ({})", w.kept,
                        w.checkpoint.error().message);
  } else if (w.push) {
    note += fmt::format("saved its work as branch {}, pushed to origin", w.kept);
  } else {
    note += fmt::format("saved its work as local branch {} in {} only (push failed: {})", w.kept,
                        w.repo, w.push.error().message);
  }
  if (w.branchAhead != 0) {
    note += fmt::format("; {} keeps the agent's {} origin lacks in {}", w.branch,
                        commits(w.branchAhead), w.repo);
  }
  notes.push_back(std::move(note));
  return notes;
}

void logKeptWorkdir(const std::shared_ptr<log::Logger>& logger, int64_t runID,
                    const std::string& workdir, const git::KeptPath& kept) {
  logKept(base::CancelToken(), logger, runPrefix(runID), workdir, kept);
}

}  // namespace internal

WorkspaceRoots WorkspaceRoots::Of(const config::Config& cfg) {
  return {cfg.WorktreeRoot, cfg.AgentWorkRoot()};
}

namespace {

// Why folder is none of a clean-up's business: it must lie strictly inside
// root once links are resolved, and be a folder of its own, not a link to
// one elsewhere.
std::optional<std::string> outsideRoot(std::string_view what, const std::string& root,
                                       const std::string& folder) {
  const std::string abs = base::AbsPath(root).value_or(root);
  const base::Containment where = base::Contain(abs, folder);
  struct stat st {};
  if (where.verdict == base::Containment::Inside && where.Real &&
      ::lstat(where.Real->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return std::nullopt;
  return fmt::format("outside the {} {}", what, root);
}

// Why folder is not a linked worktree whose repository is repo, or none: a
// clone put in its place, or a path that leads elsewhere, gets no checkpoint
// (it would push to its own origin) and no removal. repo may be any folder of
// its repository (a linked worktree of the user's clone, a package inside a
// monorepo, a clone whose git dir lies elsewhere): the common git dirs say
// whether the two are one. A lookup that failed (the clean-up cancelled at
// shutdown) is its own reason.
std::optional<std::string> notWorktreeOf(const base::CancelToken& cancel, const std::string& folder,
                                         const std::string& repo) {
  const std::string notOurs = fmt::format("not a linked worktree of {}", repo);
  if (!git::IsLinkedWorktree(folder)) return notOurs;
  auto mine = git::CommonDir(cancel, folder);
  if (!mine) return mine.error().message;
  auto theirs = git::CommonDir(cancel, repo);
  if (!theirs) return theirs.error().message;
  if (*mine == *theirs) return std::nullopt;
  return notOurs;
}

// Files the run's own ignore rules hide: work, but not for a commit of ours
// to push (a secret, a build the agent meant to keep out).
std::string hiddenReason(const std::vector<std::string>& hidden) {
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < hidden.size() && i < kNamed; ++i)
    names += (i == 0 ? "" : ", ") + hidden[i];
  if (hidden.size() > kNamed) names += ", ...";
  return fmt::format("ignore rules written during the run hide {} new file{} from git: {}",
                     hidden.size(), hidden.size() == 1 ? "" : "s", names);
}

WorktreeCleanup keep(WorktreeCleanup done, std::string reason) {
  done.kept = true;
  done.reason = std::move(reason);
  return done;
}

void cleanupLockedWorktree(const base::CancelToken& cancel, const std::string& workspace,
                           const std::string& repo, int64_t runID, const std::string& taskBranch,
                           const WorkspaceRoots& roots,
                           const std::shared_ptr<log::Logger>& logger) {
  const WorktreeCleanup done =
      CleanupLockedWorktree(cancel, workspace, repo, roots.worktrees, runID, taskBranch);
  if (!done.checkpoint)
    log::Warn(logger, "run {}: checkpoint failed: {}", runID, done.checkpoint.error().message);
  for (const std::string& note : done.notes) log::Warn(logger, "run {}: {}", runID, note);
  if (!done.kept) return;
  if (done.checkpoint && done.notes.empty() && stoppedAsAsked(cancel)) {
    log::Info(logger, "run {}: keeping worktree {} for the next run, the daemon is stopping ({})",
              runID, workspace, done.reason);
  } else {
    log::Warn(logger, "run {}: keeping worktree {} ({})", runID, workspace, done.reason);
  }
}

// TearDownLockedAgentWorkdir, giving the repositories of the worktrees it
// found.
std::vector<std::string> tearDownAgentWorkdir(const base::CancelToken& cancel,
                                              const std::string& workdir, const std::string& root,
                                              int64_t runID, std::string_view logPrefix,
                                              const std::shared_ptr<log::Logger>& logger) {
  if (workdir.empty() || !base::PathExists(workdir)) return {};
  if (auto outside = outsideRoot("agent work root", root, workdir)) {
    log::Warn(logger, "{}keeping agent workdir {} ({})", logPrefix, workdir, *outside);
    return {};
  }
  git::KeptPath kept = git::RemoveAgentWorkdir(cancel, workdir, runID);
  logKept(cancel, logger, logPrefix, workdir, kept);
  return std::move(kept.repos);
}

}  // namespace

void TearDownLockedAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                                const std::string& root, int64_t runID, std::string_view logPrefix,
                                const std::shared_ptr<log::Logger>& logger) {
  (void)tearDownAgentWorkdir(cancel, workdir, root, runID, logPrefix, logger);
}

WorktreeCleanup CleanupLockedWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& repo, const std::string& root,
                                      int64_t runID, const std::string& taskBranch) {
  WorktreeCleanup done;
  // A clean-up that held the lock before us may have removed it already.
  if (worktree.empty() || !base::PathExists(worktree)) return done;
  if (auto outside = outsideRoot("worktree root", root, worktree))
    return keep(std::move(done), *outside);
  if (auto notOurs = notWorktreeOf(cancel, worktree, repo)) return keep(std::move(done), *notOurs);
  if (git::DropUnfinishedAdd(cancel, repo, worktree)) {
    done.notes.push_back(fmt::format("removed {}: its worktree add never finished", worktree));
    return done;
  }
  // Before the checkpoint, which would record a nested repository as a bare
  // pointer to its commit.
  if (auto nested = git::UnsavedNestedRepo(cancel, worktree)) return keep(std::move(done), *nested);
  const int64_t task = git::TaskOfFolder(worktree);
  const git::OwnBranch own{taskBranch, task};
  const git::SavedWork work =
      git::SaveWork(cancel, worktree, repo, own, git::KeptBranchName(worktree, runID), runID);
  done.checkpoint = work.checkpoint;
  done.notes = internal::savedNotes(work, task, own);
  if (!work.made) {
    return keep(std::move(done),
                work.branch.empty()
                    ? "detached HEAD holds work no branch has: " + work.made.error().message
                    : fmt::format("work on branch {} could not be saved: {}", work.branch,
                                  work.made.error().message));
  }
  // A status that cannot be read counts as changes.
  if (!work.checkpoint && git::HasUncommittedChanges(cancel, worktree))
    return keep(std::move(done), "uncommitted changes would be lost");
  if (!work.hidden.empty()) return keep(std::move(done), hiddenReason(work.hidden));
  git::RemoveWorktree(cancel, repo, worktree);
  return done;
}

namespace internal {

std::vector<std::string> cleanupLocked(const base::CancelToken& cancel,
                                       const std::string& workspace, const std::string& repo,
                                       int64_t runID, const std::string& taskBranch,
                                       const WorkspaceRoots& roots,
                                       const std::shared_ptr<log::Logger>& logger) {
  if (repo.empty()) {
    return tearDownAgentWorkdir(cancel, workspace, roots.agentWork, runID, runPrefix(runID),
                                logger);
  }
  cleanupLockedWorktree(cancel, workspace, repo, runID, taskBranch, roots, logger);
  return {repo};
}

void recordPendingCleanup(git::WorkspaceLock& lock, int64_t runID, int64_t taskID,
                          std::chrono::sys_seconds start) {
  (void)lock.Record(fmt::format("{} {} {}\n", runID, taskID, start.time_since_epoch().count()));
}

StartState readStartState(const base::CancelToken& cancel, const std::string& repo) {
  StartState start;
  start.at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  if (repo.empty()) return start;
  for (git::WorktreeEntry& wt : git::LinkedWorktrees(cancel, repo))
    start.worktrees.push_back(canonical(wt.path));
  return start;
}

void reportLeftovers(const base::CancelToken& cancel, const std::shared_ptr<log::Logger>& logger,
                     int64_t runID, int64_t taskID, const std::string& workspace,
                     const std::string& repo, const std::vector<std::string>& repos,
                     const git::OwnBranch& own, const std::string& endedOn, const StartState& start,
                     const WorkspaceRoots& roots) {
  if (!logger) return;
  std::set<std::string> seen;
  for (const std::string& r : repos) {
    if (!seen.insert(canonical(r)).second) continue;
    std::vector<git::StashEntry> stash = git::StashEntriesSince(cancel, r, start.at);
    std::erase_if(stash, [&](const git::StashEntry& e) {
      return !own.Holds(e.branch) && (endedOn.empty() || e.branch != endedOn);
    });
    if (stash.empty()) continue;
    std::string list;
    for (const auto& e : stash)
      list += fmt::format("{}{} ({})", list.empty() ? "" : ", ", e.name, e.subject);
    logger->Warnf("run {}: task {}: the agent left {} in {}: {}", runID, taskID,
                  stash.size() == 1 ? std::string("a stash entry")
                                    : fmt::format("{} stash entries", stash.size()),
                  r, list);
  }
  if (repo.empty()) return;
  const std::set<std::string> before(start.worktrees.begin(), start.worktrees.end());
  const std::string ours = canonical(workspace);
  const std::string root = canonical(roots.worktrees);
  for (const git::WorktreeEntry& wt : git::LinkedWorktrees(cancel, repo)) {
    const std::string path = canonical(wt.path);
    if (path == ours || before.contains(path) || isRunWorktree(root, path)) continue;
    logger->Warnf(
        "run {}: task {}: the agent added worktree {} ({}) beside its own; it is left as "
        "it is",
        runID, taskID, wt.path,
        wt.branch.empty() ? std::string("detached HEAD") : "branch " + wt.branch);
  }
}

}  // namespace internal

void ReportCutShortRun(const base::CancelToken& cancel, const git::WorkspaceLock& lock,
                       const std::string& workspace, const std::string& repo,
                       const std::shared_ptr<log::Logger>& logger) {
  if (repo.empty()) return;
  long long run = 0, task = 0, at = 0;
  if (std::sscanf(lock.Recorded().c_str(), "%lld %lld %lld", &run, &task, &at) != 3) return;
  std::string endedOn;
  if (git::IsLinkedWorktree(workspace)) {
    endedOn = git::CurrentBranch(cancel, workspace);
    if (endedOn.empty()) endedOn = "(no branch)";
  }
  internal::StartState start;
  start.at = std::chrono::sys_seconds(std::chrono::seconds(at));
  internal::reportLeftovers(cancel, logger, run, task, workspace, "", {repo},
                            git::OwnBranch{"", task}, endedOn, start, {});
}

namespace {

void checkpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID, const std::string& taskBranch,
                         const WorkspaceRoots& roots, const std::shared_ptr<log::Logger>& logger,
                         bool onlyCutShort) {
  // Nothing to clean, and no lock file to leave beside a folder that never
  // was.
  if (workspace.empty() || !base::PathExists(workspace)) return;
  const std::string_view what = repo.empty() ? "agent workdir" : "worktree";
  // Checked before the lock too: its file would go beside a folder that is
  // not ours.
  if (auto outside = repo.empty() ? outsideRoot("agent work root", roots.agentWork, workspace)
                                  : outsideRoot("worktree root", roots.worktrees, workspace)) {
    log::Warn(logger, "run {}: keeping {} {} ({})", runID, what, workspace, *outside);
    return;
  }
  auto lock = git::WorkspaceLock::TryAcquire(cancel, workspace);
  if (!lock) {
    if (lock.error().Is(base::ErrorKind::Cancelled) && stoppedAsAsked(cancel)) {
      log::Info(logger, "run {}: keeping {} {} for the next run, the daemon is stopping ({})",
                runID, what, workspace, lock.error().message);
    } else {
      log::Warn(logger, "run {}: keeping {} {}, could not lock it: {}", runID, what, workspace,
                lock.error().message);
    }
    return;
  }
  if (!*lock) {
    log::Info(logger, "run {}: leaving {} {} alone, it is in use", runID, what, workspace);
    return;
  }
  // The run's own clean-up ran to its end and said what it did.
  if (onlyCutShort && (*lock)->Recorded().empty()) return;
  ReportCutShortRun(cancel, **lock, workspace, repo, logger);
  internal::cleanupLocked(cancel, workspace, repo, runID, taskBranch, roots, logger);
  if (!cancel.Cancelled()) (void)(*lock)->Record("");
}

}  // namespace

void CheckpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID, const std::string& taskBranch,
                         const WorkspaceRoots& roots, std::shared_ptr<log::Logger> logger) {
  checkpointAndRemove(cancel, workspace, repo, runID, taskBranch, roots, logger, false);
}

void CheckpointAndRemoveIfCutShort(const base::CancelToken& cancel, const std::string& workspace,
                                   const std::string& repo, int64_t runID,
                                   const std::string& taskBranch, const WorkspaceRoots& roots,
                                   std::shared_ptr<log::Logger> logger) {
  checkpointAndRemove(cancel, workspace, repo, runID, taskBranch, roots, logger, true);
}

}  // namespace quorlane::runner
