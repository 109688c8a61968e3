// What a run leaves behind: the recovery push and draft pull request, and the
// clean-ups of repository worktrees and agent work folders. Work is never
// deleted unseen: a folder goes only after a checkpoint or with a clean
// status, and only under the workspace's lock.

#include <fmt/format.h>

#include "base/paths.hpp"
#include "git/git.hpp"
#include "runner/artefacts.hpp"
#include "runner/runner.hpp"

namespace quorlane::runner {

namespace {

constexpr std::string_view kHTTPS = "https://";

std::string runPrefix(int64_t runID) {
  return fmt::format("run {}: ", runID);
}

void logKept(const std::shared_ptr<log::Logger>& logger, std::string_view prefix,
             const std::string& workdir, const git::KeptPath& kept) {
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
    if (logger) logger->Warnf("recovery push failed: {}", pushed.error().message);
    return "";
  }
  auto url = createPR(cancel, worktree, branch, defaultBranch, title);
  if (!url) {
    if (logger) logger->Warnf("recovery PR creation failed: {}", url.error().message);
    return "";
  }
  return *url;
}

void cleanupAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir, int64_t runID,
                         const std::shared_ptr<log::Logger>& logger) {
  // Nothing to tear down, and no lock file to leave beside a folder that
  // never was.
  if (workdir.empty() || !base::PathExists(workdir)) return;
  auto lock = git::WorkspaceLock::Acquire(cancel, workdir);
  if (!lock) {
    if (logger) {
      logger->Warnf("run {}: keeping agent workdir {}, could not lock it: {}", runID, workdir,
                    lock.error().message);
    }
    return;
  }
  TearDownLockedAgentWorkdir(cancel, workdir, runID, runPrefix(runID), logger);
}

void logKeptWorkdir(const std::shared_ptr<log::Logger>& logger, int64_t runID,
                    const std::string& workdir, const git::KeptPath& kept) {
  logKept(logger, runPrefix(runID), workdir, kept);
}

}  // namespace internal

void TearDownLockedAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                                int64_t runID, std::string_view logPrefix,
                                const std::shared_ptr<log::Logger>& logger) {
  logKept(logger, logPrefix, workdir, git::RemoveAgentWorkdir(cancel, workdir, runID));
}

WorktreeCleanup CleanupLockedWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& repo, int64_t runID) {
  WorktreeCleanup done;
  // A clean-up that held the lock before us may have removed it already.
  if (worktree.empty() || !base::PathExists(worktree)) return done;
  done.checkpoint = git::Checkpoint(cancel, worktree, runID);
  // A status that cannot be read counts as changes.
  if (!done.checkpoint && git::HasUncommittedChanges(cancel, worktree)) {
    done.kept = true;
    return done;
  }
  git::RemoveWorktree(cancel, repo, worktree);
  return done;
}

void CheckpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID,
                         std::shared_ptr<log::Logger> logger) {
  if (workspace.empty()) return;
  if (repo.empty()) {
    internal::cleanupAgentWorkdir(cancel, workspace, runID, logger);
    return;
  }
  if (!base::PathExists(workspace)) return;
  auto lock = git::WorkspaceLock::Acquire(cancel, workspace);
  if (!lock) {
    if (logger) {
      logger->Warnf("run {}: keeping worktree {}, could not lock it: {}", runID, workspace,
                    lock.error().message);
    }
    return;
  }
  const WorktreeCleanup done = CleanupLockedWorktree(cancel, workspace, repo, runID);
  if (!logger) return;
  if (!done.checkpoint)
    logger->Warnf("run {}: checkpoint failed: {}", runID, done.checkpoint.error().message);
  if (done.kept) {
    logger->Warnf("run {}: keeping worktree {} (uncommitted changes would be lost)", runID,
                  workspace);
  }
}

}  // namespace quorlane::runner
