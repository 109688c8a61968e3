// What a run leaves behind: the recovery push and draft pull request, and the
// clean-ups of repository worktrees and agent work folders. Work is never
// deleted unseen: a folder goes only after a checkpoint or with a clean
// status, only inside its root, and only under the workspace's lock.

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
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

void logSaved(const std::shared_ptr<log::Logger>& logger, std::string_view prefix,
              const std::string& worktree, const std::string& branch, const base::Status& push) {
  if (branch.empty() || !logger) return;
  if (push) {
    logger->Warnf("{}saved the detached HEAD of {} as branch {}, pushed to origin", prefix,
                  worktree, branch);
  } else {
    logger->Warnf("{}saved the detached HEAD of {} as local branch {} (push failed: {})", prefix,
                  worktree, branch, push.error().message);
  }
}

void logKept(const std::shared_ptr<log::Logger>& logger, std::string_view prefix,
             const std::string& workdir, const git::KeptPath& kept) {
  for (const auto& s : kept.saved) logSaved(logger, prefix, s.worktree, s.branch, s.push);
  if (kept.status || !logger) return;
  const base::Error& err = kept.status.error();
  if (git::IsUnbackedWork(err)) {
    logger->Infof("{}keeping agent workdir {}, no branch backs the work in it", prefix, workdir);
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
                                  const std::string& title,
                                  const std::shared_ptr<log::Logger>& logger) {
  auto unpushed = git::HasUnpushedCommits(cancel, worktree, defaultBranch);
  if (!unpushed) return "";
  if (!*unpushed) return git::PRURLForBranch(cancel, worktree, branch);
  if (auto pushed = git::PushBranch(cancel, worktree, branch); !pushed) {
    log::Warn(logger, "recovery push failed: {}", pushed.error().message);
    return "";
  }
  auto url = createPR(cancel, worktree, branch, defaultBranch, title);
  if (!url) {
    log::Warn(logger, "recovery PR creation failed: {}", url.error().message);
    return "";
  }
  return *url;
}

void logSavedHead(const std::shared_ptr<log::Logger>& logger, std::string_view prefix,
                  const std::string& worktree, const WorktreeCleanup& done) {
  logSaved(logger, prefix, worktree, done.savedBranch, done.savedPush);
}

void logKeptWorkdir(const std::shared_ptr<log::Logger>& logger, int64_t runID,
                    const std::string& workdir, const git::KeptPath& kept) {
  logKept(logger, runPrefix(runID), workdir, kept);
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

// Whether folder is a linked worktree whose repository is repo: a clone put
// in its place, or a path that leads elsewhere, gets no checkpoint (it would
// push to its own origin) and no removal.
bool worktreeOf(const base::CancelToken& cancel, const std::string& folder,
                const std::string& repo) {
  if (!git::IsLinkedWorktree(folder)) return false;
  auto owner = git::OwningRepo(cancel, folder);
  if (!owner) return false;
  std::error_code ec;
  return std::filesystem::equivalent(*owner, repo, ec) && !ec;
}

WorktreeCleanup keep(WorktreeCleanup done, std::string reason) {
  done.kept = true;
  done.reason = std::move(reason);
  return done;
}

void cleanupLockedWorktree(const base::CancelToken& cancel, const std::string& workspace,
                           const std::string& repo, int64_t runID, const WorkspaceRoots& roots,
                           const std::shared_ptr<log::Logger>& logger) {
  const WorktreeCleanup done =
      CleanupLockedWorktree(cancel, workspace, repo, roots.worktrees, runID);
  if (!logger) return;
  if (!done.checkpoint)
    logger->Warnf("run {}: checkpoint failed: {}", runID, done.checkpoint.error().message);
  if (done.kept) logger->Warnf("run {}: keeping worktree {} ({})", runID, workspace, done.reason);
  internal::logSavedHead(logger, runPrefix(runID), workspace, done);
}

}  // namespace

void TearDownLockedAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                                const std::string& root, int64_t runID, std::string_view logPrefix,
                                const std::shared_ptr<log::Logger>& logger) {
  if (workdir.empty() || !base::PathExists(workdir)) return;
  if (auto outside = outsideRoot("agent work root", root, workdir)) {
    log::Warn(logger, "{}keeping agent workdir {} ({})", logPrefix, workdir, *outside);
    return;
  }
  logKept(logger, logPrefix, workdir, git::RemoveAgentWorkdir(cancel, workdir, runID));
}

WorktreeCleanup CleanupLockedWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& repo, const std::string& root,
                                      int64_t runID) {
  WorktreeCleanup done;
  // A clean-up that held the lock before us may have removed it already.
  if (worktree.empty() || !base::PathExists(worktree)) return done;
  if (auto outside = outsideRoot("worktree root", root, worktree))
    return keep(std::move(done), *outside);
  if (!worktreeOf(cancel, worktree, repo))
    return keep(std::move(done), fmt::format("not a linked worktree of {}", repo));
  // Before the checkpoint, which would record a nested repository as a bare
  // pointer to its commit.
  if (auto nested = git::UnsavedNestedRepo(cancel, worktree)) return keep(std::move(done), *nested);
  done.checkpoint = git::Checkpoint(cancel, worktree, runID);
  // A status that cannot be read counts as changes.
  if (!done.checkpoint && git::HasUncommittedChanges(cancel, worktree))
    return keep(std::move(done), "uncommitted changes would be lost");
  // On a detached HEAD the checkpoint's push went nowhere: whatever only HEAD
  // reaches would be gone with the worktree.
  if (!git::HeadIsBacked(cancel, worktree)) {
    const std::string branch = git::KeptBranchName(worktree, runID);
    auto saved = git::SaveHeadAsBranch(cancel, worktree, branch);
    if (!saved) {
      return keep(std::move(done),
                  "detached HEAD holds work no branch has: " + saved.error().message);
    }
    done.savedBranch = branch;
    done.savedPush = saved->push;
  }
  git::RemoveWorktree(cancel, repo, worktree);
  return done;
}

namespace internal {

void cleanupLocked(const base::CancelToken& cancel, const std::string& workspace,
                   const std::string& repo, int64_t runID, const WorkspaceRoots& roots,
                   const std::shared_ptr<log::Logger>& logger) {
  if (repo.empty()) {
    TearDownLockedAgentWorkdir(cancel, workspace, roots.agentWork, runID, runPrefix(runID), logger);
  } else {
    cleanupLockedWorktree(cancel, workspace, repo, runID, roots, logger);
  }
}

}  // namespace internal

void CheckpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID, const WorkspaceRoots& roots,
                         std::shared_ptr<log::Logger> logger) {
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
    if (logger) {
      logger->Warnf("run {}: keeping {} {}, could not lock it: {}", runID, what, workspace,
                    lock.error().message);
    }
    return;
  }
  if (!*lock) {
    log::Info(logger, "run {}: leaving {} {} alone, it is in use", runID, what, workspace);
    return;
  }
  internal::cleanupLocked(cancel, workspace, repo, runID, roots, logger);
}

}  // namespace quorlane::runner
