// Adding and removing worktrees. A worktree or branch left from an earlier
// attempt may hold the only copy of some work (its checkpoint or push
// failed), so the ground is cleared by saving first: a dirty worktree is
// checkpointed or moved aside, a branch with commits origin lacks is pushed,
// and when neither works the add is refused.

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/text.hpp"
#include "git/git.hpp"
#include "git/internal.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using internal::cancelCause;
using internal::Git;

constexpr std::string_view kGroundCheckpointMessage =
    "wip: quorlane checkpoint (before the worktree is re-created)";

// What clearing the ground did with work it found, for the error of an add
// that still fails: the caller has no other way to learn where it went.
using Notes = std::vector<std::string>;

// git's worktree administration of one repository, one command at a time in
// this process: a prune removes the folder of an add still being made ("could
// not open .git/worktrees/x/gitdir"), so parallel runs would fail to start.
Output adminGit(const base::CancelToken& cancel, const std::string& repo,
                const std::vector<std::string>& args) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  // Keyed by the repository, not the path: two packages of one monorepo, or
  // the user's clone and a linked worktree of it, share one administration.
  std::string key;
  if (auto common = CommonDir(cancel, repo)) {
    key = *common;
  } else {
    std::error_code ec;
    key = fs::weakly_canonical(repo, ec).string();
    if (ec) key = repo;
  }
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard lk(mu);
    auto& slot = locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    lock = slot;
  }
  std::lock_guard held(*lock);
  return Git(cancel, repo, args);
}

base::Error withNotes(base::Error err, const Notes& notes) {
  if (notes.empty()) return err;
  std::string joined;
  for (const auto& n : notes) joined += (joined.empty() ? "" : "; ") + n;
  err.message += " (" + joined + ")";
  return err;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string canonical(const std::string& path) {
  std::error_code ec;
  auto p = fs::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// Whether path is one of repo's linked worktrees (never its main checkout).
bool isLinkedWorktreeOf(const base::CancelToken& cancel, const std::string& repo,
                        const std::string& path) {
  const std::string want = canonical(path);
  for (const WorktreeEntry& wt : LinkedWorktrees(cancel, repo))
    if (canonical(wt.path) == want) return true;
  return false;
}

// Commits a detached HEAD holds that no branch, local or origin's, holds;
// true when it cannot tell.
bool hasUnbackedCommits(const base::CancelToken& cancel, const std::string& worktree) {
  auto out = Git(cancel, worktree, {"rev-list", "HEAD", "--not", "--branches", "--remotes", "--"});
  return !out.ok() || !out.text.empty();
}

std::string keptPath(const std::string& path) {
  const std::string stem = path + ".kept-" + internal::KeptStamp();
  std::string target = stem;
  for (int i = 2; exists(target); ++i) target = fmt::format("{}-{}", stem, i);
  return target;
}

// Moves the worktree out of the way with its work, and frees its branch so a
// new worktree may take it.
base::Status moveAside(const base::CancelToken& cancel, const std::string& repo,
                       const std::string& path, bool onBranch, Notes& notes) {
  const std::string target = keptPath(path);
  auto moved = adminGit(cancel, repo, {"worktree", "move", "--", path, target});
  if (!moved.ok())
    return base::Fail(withNotes(
        base::MakeError(fmt::format("worktree {} holds work that could not be checkpointed or "
                                    "moved aside: {}",
                                    path, moved.status.error().message),
                        base::ErrorKind::Conflict),
        notes));
  notes.push_back(fmt::format("moved {} with its work to {}", path, target));
  if (onBranch) (void)Git(cancel, target, {"checkout", "--detach"});
  return {};
}

// What the ground's checkpoint of path on branch did, for the caller to say.
std::string checkpointNote(const base::CancelToken& cancel, const std::string& path,
                           const std::string& branch, const Checkpointed& saved) {
  std::string note = fmt::format("checkpointed {} on branch {}", path, branch);
  if (saved.push) return note;
  const int64_t local = CommitsNoRemoteHas(cancel, path, "HEAD").value_or(-1);
  if (local == 0) return note;
  return note +
         fmt::format(", whose push failed ({}): its commits are in the local repository only",
                     saved.push.error().message);
}

// Only a clean or checkpointed worktree is force-removed; anything at path
// that is not one of repo's worktrees is left for the add to fail on. A
// checkpoint goes only on the branch being added or one named for the
// folder's task: a worktree the agent put on another branch (the default
// one, say) is moved aside with its work.
base::Status clearPath(const base::CancelToken& cancel, const std::string& repo,
                       const std::string& path, const std::string& wanted, Notes& notes) {
  if (!exists(path) || !isLinkedWorktreeOf(cancel, repo, path)) return {};
  const std::string branch = CurrentBranch(cancel, path);
  // A nested repository's work has no checkpoint of ours to go on, and the
  // checkpoint would record it as a bare pointer to its commit.
  if (UnsavedNestedRepo(cancel, path)) return moveAside(cancel, repo, path, !branch.empty(), notes);
  internal::UnhideChanges(cancel, path);
  bool dirty = HasUncommittedChanges(cancel, path);
  const bool own =
      !branch.empty() && (branch == wanted || OwnBranch{"", TaskOfFolder(path)}.Holds(branch));
  // A detached HEAD has no branch to carry a checkpoint: its commit could be
  // lost with the worktree, so such work is moved aside instead.
  if (dirty && own) {
    auto saved =
        internal::CheckpointWithMessage(cancel, path, std::string(kGroundCheckpointMessage));
    dirty = HasUncommittedChanges(cancel, path);
    if (saved && !dirty) notes.push_back(checkpointNote(cancel, path, branch, *saved));
  }
  const bool unbacked = branch.empty() && hasUnbackedCommits(cancel, path);
  if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
  if (dirty || unbacked) return moveAside(cancel, repo, path, !branch.empty(), notes);
  (void)adminGit(cancel, repo, {"worktree", "remove", "--force", "--", path});
  return {};
}

// The add's refusal when a branch's commits can be neither pushed nor kept.
base::Status unpushable(const std::string& branch, const base::Error& why, const Notes& notes) {
  return base::Fail(withNotes(
      base::MakeError(fmt::format("branch {} has commits origin lacks and could not be pushed: {}",
                                  branch, why.message),
                      base::ErrorKind::Conflict),
      notes));
}

// A branch whose push origin refuses (it went its own way there, or a hook
// says no) is not deleted and does not stop the add: its commits go to
// origin on a new branch of ours, or stay under that name here when origin
// takes nothing, and the branch's own name is free again.
base::Status keepRefusedBranch(const base::CancelToken& cancel, const std::string& repo,
                               const std::string& path, const std::string& branch,
                               const base::Error& refused, Notes& notes) {
  const std::string kept = internal::FreeBranchName(cancel, repo, KeptBranchName(path, 0));
  const std::string why = fmt::format(
      "branch {} has commits origin lacks, and its push failed ({})", branch, refused.message);
  auto pushed =
      Git(cancel, repo, {"push", "origin", "--", "refs/heads/" + branch + ":refs/heads/" + kept});
  if (pushed.ok()) {
    notes.push_back(fmt::format("{}: pushed them to origin as branch {} instead", why, kept));
    (void)Git(cancel, repo, {"branch", "-D", "--", branch});
    return {};
  }
  if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
  auto renamed = Git(cancel, repo, {"branch", "-m", "--", branch, kept});
  if (!renamed.ok()) return unpushable(branch, refused, notes);
  notes.push_back(
      fmt::format("{}: they are on local branch {} in {} only (that push failed too: {})", why,
                  kept, repo, pushed.status.error().message));
  return {};
}

bool hasRef(const base::CancelToken& cancel, const std::string& repo, const std::string& ref) {
  return Git(cancel, repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref}).ok();
}

// What becomes of a local branch in an add's way once origin has every
// commit of it: it goes (Replace, for a branch made anew), or it makes way
// only for origin's branch of that name, and stays where origin has none
// (Keep).
enum class LocalBranch { Replace, Keep };

// A local branch goes only when origin has every commit of it.
base::Status clearBranch(const base::CancelToken& cancel, const std::string& repo,
                         const std::string& path, const std::string& branch, Notes& notes,
                         LocalBranch local) {
  const std::string ref = "refs/heads/" + branch;
  if (!hasRef(cancel, repo, ref)) {
    if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
    return {};
  }
  auto unpushed = Git(cancel, repo, {"rev-list", ref, "--not", "--remotes=origin", "--"});
  if (!unpushed.ok()) return unpushable(branch, unpushed.status.error(), notes);
  if (!unpushed.text.empty()) {
    auto pushed = Git(cancel, repo, {"push", "origin", "--", branch});
    if (!pushed.ok()) {
      if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
      return keepRefusedBranch(cancel, repo, path, branch, pushed.status.error(), notes);
    }
    notes.push_back(fmt::format("pushed branch {} to origin", branch));
  }
  if (local == LocalBranch::Keep && !hasRef(cancel, repo, "refs/remotes/origin/" + branch))
    return {};
  (void)Git(cancel, repo, {"branch", "-D", "--", branch});
  return {};
}

base::Status clearGround(const base::CancelToken& cancel, const std::string& repo,
                         const std::string& path, const std::string& branch, Notes& notes,
                         LocalBranch local) {
  if (!DropUnfinishedAdd(cancel, repo, path)) TRY(clearPath(cancel, repo, path, branch, notes));
  // A registration whose folder is gone would still hold the branch.
  (void)adminGit(cancel, repo, {"worktree", "prune"});
  return clearBranch(cancel, repo, path, branch, notes, local);
}

}  // namespace

base::Status AddWorktree(const base::CancelToken& cancel, const std::string& repo,
                         const std::string& path, const std::string& branch,
                         const std::string& base, std::vector<std::string>* saved) {
  TRY(CheckBranchName(cancel, branch));
  TRY(CheckBranchName(cancel, base));
  // No upstream written: concurrent adds in one repository would race for
  // its config file's lock and fail. The first push sets the branch's own.
  const std::vector<std::string> add = {"worktree", "add", "--no-track", "-b",
                                        branch,     "--",  path,         "origin/" + base};
  if (adminGit(cancel, repo, add).ok()) return {};
  if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
  Notes notes;
  auto cleared = clearGround(cancel, repo, path, branch, notes, LocalBranch::Replace);
  if (saved) *saved = notes;
  if (!cleared) return base::Wrap("add worktree", cleared.error());
  auto retry = adminGit(cancel, repo, add);
  if (!retry.ok())
    return base::Wrap("add worktree (retry)", withNotes(retry.status.error(), notes));
  return {};
}

base::Status AddWorktreeFromBranch(const base::CancelToken& cancel, const std::string& repo,
                                   const std::string& path, const std::string& branch,
                                   std::vector<std::string>* saved, const std::string& base) {
  TRY(CheckBranchName(cancel, branch));
  if (!base.empty()) TRY(CheckBranchName(cancel, base));
  const std::string context = "add worktree from branch " + branch;
  Notes notes;
  auto cleared = clearGround(cancel, repo, path, branch, notes, LocalBranch::Keep);
  if (saved) *saved = notes;
  if (!cleared) return base::Wrap(context, cleared.error());
  // With the local branch gone, git makes it anew from origin's (with no
  // upstream written, as above); one that origin lacks is checked out as it
  // is.
  std::vector<std::string> add = {"worktree", "add", "--no-track", "--", path, branch};
  if (hasRef(cancel, repo, "refs/heads/" + branch)) {
    add = {"worktree", "add", "--", path, branch};
  } else if (!base.empty() && !BranchExistsAtOrigin(cancel, repo, branch)) {
    // A run that never pushed its branch (the agent worked on another, or
    // was stopped first) and whose local one is gone too.
    if (cancel.Cancelled()) return base::Fail(cancelCause(cancel));
    add = {"worktree", "add", "--no-track", "-b", branch, "--", path, "origin/" + base};
  }
  auto added = adminGit(cancel, repo, add);
  if (!added.ok()) return base::Wrap(context, withNotes(added.status.error(), notes));
  return {};
}

std::vector<WorktreeEntry> LinkedWorktrees(const base::CancelToken& cancel,
                                           const std::string& repo) {
  auto list = Git(cancel, repo, {"worktree", "list", "--porcelain"});
  if (!list.ok()) return {};
  // Blocks of "worktree <path>", "HEAD <id>", then "branch refs/heads/<b>" or
  // "detached", one blank line apart; the main checkout's comes first.
  std::vector<WorktreeEntry> all;
  base::ForEachLine(list.text, [&](std::string_view line) {
    if (line.starts_with("worktree ")) {
      all.push_back({std::string(line.substr(9)), ""});
    } else if (line.starts_with("branch refs/heads/") && !all.empty()) {
      all.back().branch = std::string(line.substr(18));
    } else if ((line == "locked" || line.starts_with("locked ")) && !all.empty()) {
      all.back().locked = true;
      if (line.size() > 7) all.back().lockReason = std::string(line.substr(7));
    }
  });
  if (!all.empty()) all.erase(all.begin());
  return all;
}

bool DropUnfinishedAdd(const base::CancelToken& cancel, const std::string& repo,
                       const std::string& path) {
  const std::string want = canonical(path);
  for (const WorktreeEntry& wt : LinkedWorktrees(cancel, repo)) {
    if (!wt.locked || canonical(wt.path) != want) continue;
    // A lock of the user's on a worktree that holds a checkout stands.
    if (wt.lockReason != "initializing" && exists(wt.path)) {
      auto admin = Git(cancel, wt.path, {"rev-parse", "--absolute-git-dir"});
      if (!admin.ok() || exists(admin.text + "/index")) return false;
    }
    // Forced twice: once for the changes, once for the lock.
    auto removed = adminGit(cancel, repo, {"worktree", "remove", "-f", "-f", "--", wt.path});
    (void)adminGit(cancel, repo, {"worktree", "prune"});
    return removed.ok();
  }
  return false;
}

void RemoveWorktree(const base::CancelToken& cancel, const std::string& repo,
                    const std::string& path) {
  auto removed = adminGit(cancel, repo, {"worktree", "remove", "--force", "--", path});
  // A cancelled call ran nothing; deleting the folder then would be blind.
  if (cancel.Cancelled()) return;
  if (!removed.ok()) {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  (void)adminGit(cancel, repo, {"worktree", "prune"});
}

}  // namespace quorlane::git
