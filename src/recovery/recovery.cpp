#include "recovery/recovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "recovery/internal.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace quorlane::recovery {
namespace {

namespace fs = std::filesystem;
using Logger = std::shared_ptr<log::Logger>;

constexpr std::string_view kBranchPrefix = "quorlane/";
constexpr std::string_view kFallbackBase = "develop";
constexpr std::string_view kPRBody = "Automated PR by quorlane (recovered).";
constexpr std::string_view kHTTPS = "https://";

// The run's URL on the run row (its outcome as it was; the store stamps a new
// end time) and as the task's pull-request record. Best effort.
void recordPR(const base::CancelToken& cancel, store::Store& store, const domain::Run& run,
              const std::string& url, const Logger& logger) {
  log::BestEffort(logger,
                  store.FinishRun(run.ID, run.Status, run.CostUSD, run.NumTurns, url, run.Error,
                                  run.ResultText),
                  "recovery: run {}: failed to record pull request {}", run.ID, url);
  // Only agent-mode runs set AgentRepo; a record without a repository could
  // never be checked out nor matched by a later run on the same branch.
  const std::string repo =
      run.AgentRepo.empty() ? git::OriginSlug(cancel, run.WorktreePath) : run.AgentRepo;
  log::BestEffort(
      logger, store.UpsertTaskPR(run.TaskID, run.ID, repo, run.Branch, url, run.AgentWorkedIn),
      "recovery: run {} (task {}): failed to record task pull request {}", run.ID, run.TaskID, url);
}

void sweepRun(const base::CancelToken& cancel, store::Store& store, const domain::Run& run,
              const Logger& logger) {
  const std::string& worktree = run.WorktreePath;
  if (worktree.empty()) return;
  // An agent-mode run is on no branch at all: nothing of it is this sweep's,
  // and its folder is the folder clean-up's.
  if (run.Branch.empty() && run.RepoPath.empty()) return;
  if (!run.Branch.starts_with(kBranchPrefix)) {
    log::Warn(logger, "recovery: skipping run {}, branch {} lacks quorlane/ prefix", run.ID,
              base::QuoteText(run.Branch));
    return;
  }
  if (!base::PathExists(worktree)) return;
  auto task = store.GetTask(run.TaskID);
  if (!task) {
    log::Warn(logger, "recovery: task {} not found: {}", run.TaskID, task.error().message);
    return;
  }
  // A worktree shares its repository's origin; an empty path would ask our own
  // working folder.
  const std::string& repo = run.RepoPath.empty() ? worktree : run.RepoPath;
  auto def = git::DefaultBranch(cancel, repo);
  const std::string base = def && !def->empty() ? *def : std::string(kFallbackBase);

  // The run's branch, not HEAD: the agent may have left the worktree on
  // another branch, which a push of the run's would not carry, nor is it
  // ours to push. The clean-up saves what such a worktree holds.
  if (!git::CheckBranchName(cancel, run.Branch)) return;
  auto unpushed = git::HasUnpushedCommits(cancel, worktree, base, "refs/heads/" + run.Branch);
  if (!unpushed) return;
  if (*unpushed) {
    log::Info(logger, "recovery: run {} has unpushed commits, pushing branch {}", run.ID,
              run.Branch);
    if (auto pushed = git::PushBranch(cancel, worktree, run.Branch); !pushed) {
      log::Warn(logger,
                "recovery: push failed for run {}: {} (task {}, branch {}: its unpushed commits "
                "are in the local repository {} only)",
                run.ID, pushed.error().message, run.TaskID, run.Branch, repo);
      return;
    }
    const std::string url =
        internal::findOrCreatePR(cancel, worktree, run.Branch, base, task->Title, logger);
    if (url.empty()) return;
    recordPR(cancel, store, run, url, logger);
    log::Info(logger, "recovery: run {} \u2192 PR {}", run.ID, url);
    return;
  }
  const std::string url = git::PRURLForBranch(cancel, worktree, run.Branch);
  if (url.empty()) return;
  recordPR(cancel, store, run, url, logger);
  log::Info(logger, "recovery: run {} \u2192 existing PR {}", run.ID, url);
}

base::Result<std::set<std::string>> activeWorktrees(store::Store& store) {
  auto runs =
      TRY(store.RunsByStatus({std::string(domain::kRunStarting), std::string(domain::kRunRunning),
                              std::string(domain::kRunResuming)}));
  std::set<std::string> active;
  for (const auto& r : runs) {
    if (!r.WorktreePath.empty()) active.insert(base::CleanPath(r.WorktreePath));
  }
  return active;
}

// A detached HEAD (a worktree moved aside to keep its work, say) has no branch
// for the checkpoint to land on: removing it would drop its changes and any
// commit that only it reaches.
bool detachedWithUnbackedWork(const base::CancelToken& cancel, const std::string& worktree) {
  if (!git::HeadIsBacked(cancel, worktree)) return true;
  return git::CurrentBranch(cancel, worktree).empty() &&
         git::HasUncommittedChanges(cancel, worktree);
}

// The folder's workspace lock, when it is free and no active run holds the
// folder. A run holds the lock from its workspace's preparation to the end of
// its clean-up, in whichever daemon runs it, so a held lock means the folder
// is in use; a run of ours that started since the active set was read shows
// in the set read again once the lock is had. None (a line says why where it
// is not plain) when the folder must stay.
std::optional<git::WorkspaceLock> lockStale(const base::CancelToken& cancel, store::Store& store,
                                            const std::string& folder, std::string_view what,
                                            const Logger& logger) {
  auto lock = git::WorkspaceLock::TryAcquire(cancel, folder);
  if (!lock) {
    log::Warn(logger, "cleanup: keeping {} {}, could not lock it: {}", what, folder,
              lock.error().message);
    return std::nullopt;
  }
  if (!*lock) {
    log::Info(logger, "cleanup: leaving {} {} alone, it is in use", what, folder);
    return std::nullopt;
  }
  auto active = activeWorktrees(store);
  if (!active) {
    log::Warn(logger, "cleanup: keeping {} {}, cannot list active runs: {}", what, folder,
              active.error().message);
    return std::nullopt;
  }
  if (active->contains(base::CleanPath(folder))) return std::nullopt;
  // Another clean-up may have removed it meanwhile.
  if (!base::PathExists(folder)) return std::nullopt;
  return std::move(**lock);
}

void cleanupManagedWorktree(const base::CancelToken& cancel, const std::string& root,
                            const std::string& folder, git::WorkspaceLock& lock,
                            const Logger& logger) {
  auto owner = git::OwningRepo(cancel, folder);
  if (!owner) {
    log::Warn(logger, "cleanup: cannot resolve owning repo for {}: {}", folder,
              owner.error().message);
    return;
  }
  // A run whose own clean-up was cut short told nothing of its leftovers.
  runner::ReportCutShortRun(cancel, lock, folder, *owner, logger);
  (void)lock.Record("");
  // A plain folder inside some other checkout resolves to that checkout: its
  // checkpoint would commit the whole of it and the removal delete the folder.
  if (!git::IsLinkedWorktree(folder)) {
    std::error_code ec;
    if (fs::equivalent(*owner, folder, ec) && !ec) {
      log::Warn(logger,
                "cleanup: leaving {} alone, it is a repository of its own, not a linked "
                "worktree",
                folder);
    } else {
      log::Warn(logger,
                "cleanup: leaving {} alone, it is not a linked worktree but a folder of "
                "the repository {}",
                folder, *owner);
    }
    return;
  }
  if (detachedWithUnbackedWork(cancel, folder)) {
    log::Warn(logger,
              "cleanup: keeping stale worktree {}, its detached HEAD holds work no branch has",
              folder);
    return;
  }
  log::Info(logger, "cleanup: checkpointing stale worktree {} before removal", folder);
  // Which run left it is not known here: only a branch named for the
  // folder's task takes the checkpoint.
  const runner::WorktreeCleanup done =
      runner::CleanupLockedWorktree(cancel, folder, *owner, root, 0, "");
  if (!done.checkpoint)
    log::Warn(logger, "cleanup: checkpoint failed for {}: {}", folder,
              done.checkpoint.error().message);
  for (const std::string& note : done.notes) log::Warn(logger, "cleanup: {}", note);
  if (done.kept) log::Warn(logger, "cleanup: keeping stale worktree {} ({})", folder, done.reason);
}

base::Status cleanupManagedWorktrees(const base::CancelToken& cancel, store::Store& store,
                                     const std::string& root, const std::set<std::string>& active,
                                     const Logger& logger) {
  const auto names = TRY(internal::readDirs(root));
  for (const auto& name : names) {
    const std::string folder = base::JoinPath(root, name);
    if (active.contains(base::CleanPath(folder))) continue;
    auto lock = lockStale(cancel, store, folder, "stale worktree", logger);
    if (lock) cleanupManagedWorktree(cancel, root, folder, *lock, logger);
  }
  return {};
}

base::Status cleanupAgentWorkdirs(const base::CancelToken& cancel, store::Store& store,
                                  const std::string& root, const std::set<std::string>& active,
                                  const Logger& logger) {
  const auto names = TRY(internal::readDirs(root));
  for (const auto& name : names) {
    const std::string folder = base::JoinPath(root, name);
    if (active.contains(base::CleanPath(folder))) continue;
    auto lock = lockStale(cancel, store, folder, "agent workdir", logger);
    if (!lock) continue;
    log::Info(logger, "cleanup: tearing down stale agent workdir {}", folder);
    runner::TearDownLockedAgentWorkdir(cancel, folder, root, 0, "cleanup: ", logger);
  }
  return {};
}

}  // namespace

namespace internal {

std::string findOrCreatePR(const base::CancelToken& cancel, const std::string& folder,
                           const std::string& branch, const std::string& base,
                           const std::string& title, const Logger& logger,
                           std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  if (auto outer = cancel.Deadline(); outer && *outer < deadline) deadline = *outer;
  base::CancelSource bound(deadline);
  base::CancelCallback chain(cancel, [bound, cancel]() mutable {
    bound.Cancel(cancel.Cause().value_or(base::MakeError("cancelled", base::ErrorKind::Cancelled)));
  });
  const base::CancelToken token = bound.Token();

  if (std::string url = git::PRURLForBranch(token, folder, branch); !url.empty()) return url;
  // Both names end up as gh arguments.
  for (const std::string& name : {branch, base}) {
    if (auto valid = git::CheckBranchName(token, name); !valid) {
      log::Warn(logger, "recovery: PR creation failed: {} ({})", valid.error().message, "");
      return {};
    }
  }
  git::Output out = git::Run(token, folder, "gh",
                             {"pr", "create", "--draft", "--head", branch, "--base", base,
                              "--title", title, "--body", std::string(kPRBody)});
  if (!out.ok()) {
    log::Warn(logger, "recovery: PR creation failed: {} ({})", out.status.error().message,
              out.text);
    return {};
  }
  return out.text.starts_with(kHTTPS) ? out.text : std::string();
}

base::Result<std::vector<std::string>> readDirs(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code stat;
    // A symbolic link is not followed: what it points at is not ours.
    if (fs::is_directory(it->symlink_status(stat))) names.push_back(it->path().filename());
  }
  if (ec) return base::Fail(fmt::format("read dir {}: {}", root, ec.message()));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace internal

base::Status Sweep(const base::CancelToken& cancel, store::Store& store,
                   const config::Config& /*cfg*/, const std::shared_ptr<log::Logger>& logger) {
  auto runs =
      store.RunsByStatus({std::string(domain::kRunErrored), std::string(domain::kRunTimedOut),
                          std::string(domain::kRunRateLimited)});
  if (!runs) return base::Wrap("list runs", runs.error());
  for (const auto& run : *runs) sweepRun(cancel, store, run, logger);
  return {};
}

base::Status CleanupStale(const base::CancelToken& cancel, store::Store& store,
                          const config::Config& cfg, const std::shared_ptr<log::Logger>& logger) {
  const auto active = TRY(activeWorktrees(store));
  TRY(cleanupManagedWorktrees(cancel, store, cfg.WorktreeRoot, active, logger));
  return cleanupAgentWorkdirs(cancel, store, cfg.AgentWorkRoot(), active, logger);
}

}  // namespace quorlane::recovery
