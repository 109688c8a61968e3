// Tearing down an agent work folder: every worktree in it is saved before
// any is removed, and the folder goes only when nothing unsaved is left.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "git/internal.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;

struct ownedWorktree {
  std::string path;
  std::string owner;
};

// The entries of folder in name order; none when it cannot be listed.
std::vector<fs::directory_entry> sortedEntries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

bool isRealDir(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec) && !e.is_symlink(ec);
}

void findAgentWorktrees(const fs::path& folder, int depth, std::vector<std::string>& out) {
  if (depth <= 0) return;
  for (const auto& e : sortedEntries(folder)) {
    const std::string name = e.path().filename().string();
    if (!isRealDir(e) || name.starts_with(".") || name == "node_modules") continue;
    // A clone has a ".git" folder and is searched into.
    if (IsLinkedWorktree(e.path().string()))
      out.push_back(e.path().string());
    else
      findAgentWorktrees(e.path(), depth - 1, out);
  }
}

bool hasFiles(const fs::path& folder) {
  for (const auto& e : sortedEntries(folder)) {
    std::error_code ec;
    auto st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      if (hasFiles(e.path())) return true;
    } else if (e.path().filename() != ".DS_Store") {
      return true;
    }
  }
  return false;
}

// Every folder below top (not top itself) that holds a ".git" of its own,
// outermost first; links are not followed and no ".git" is searched into.
void findNestedRepos(const fs::path& folder, std::vector<fs::path>& out) {
  for (const auto& e : sortedEntries(folder)) {
    if (!isRealDir(e) || e.path().filename() == ".git") continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(e.path() / ".git", ec))) out.push_back(e.path());
    findNestedRepos(e.path(), out);
  }
}

// Branches of the task's the agent committed on in the repositories of its
// worktrees and then left (no worktree has them checked out, and nothing
// above saved them): their commits reach origin only if we push them.
void pushLeftBranches(const base::CancelToken& cancel, const OwnBranch& own, KeptPath& done) {
  if (own.task <= 0) return;
  std::set<std::string> handled;
  for (const SavedWork& w : done.saved) handled.insert({w.branch, w.kept, w.pushed});
  std::set<std::string> repos;
  for (const std::string& repo : done.repos) {
    if (!repos.insert(repo).second) continue;
    for (const WorktreeEntry& wt : LinkedWorktrees(cancel, repo)) handled.insert(wt.branch);
    handled.insert(CurrentBranch(cancel, repo));
    auto refs = internal::Git(cancel, repo,
                              {"for-each-ref", "--format=%(refname:short)",
                               fmt::format("refs/heads/quorlane/{}-*", own.task)});
    if (!refs.ok()) continue;
    base::ForEachLine(refs.text, [&](std::string_view line) {
      const std::string branch(line);
      if (branch.empty() || handled.contains(branch)) return;
      const int64_t ahead = CommitsNoRemoteHas(cancel, repo, "refs/heads/" + branch).value_or(-1);
      if (ahead == 0) return;
      SavedWork w;
      w.worktree = repo;
      w.repo = repo;
      w.branch = w.pushed = branch;
      w.own = true;
      w.push = PushBranch(cancel, repo, branch);
      if (!w.push) w.localOnly = ahead;
      done.saved.push_back(std::move(w));
    });
  }
}

}  // namespace

// A linked worktree carries a ".git" file that points at its repository.
bool IsLinkedWorktree(const std::string& dir) {
  struct stat st {};
  return ::lstat((fs::path(dir) / ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<std::string> UnsavedNestedRepo(const base::CancelToken& cancel,
                                             const std::string& worktree) {
  std::vector<fs::path> nested;
  findNestedRepos(worktree, nested);
  for (const fs::path& repo : nested) {
    const std::string dir = repo.string();
    const std::string rel = fs::path(repo).lexically_relative(worktree).string();
    // The agent's clone, like its worktree: a marked file it changed is work.
    internal::UnhideChanges(cancel, dir);
    if (HasUncommittedChanges(cancel, dir))
      return fmt::format("nested repository {} has uncommitted changes", rel);
    // Every commit a ref or HEAD reaches must also be on a remote-tracking
    // ref: the repository's own folder goes with the worktree.
    auto unpushed = internal::Git(
        cancel, dir, {"rev-list", "--max-count=1", "--all", "--not", "--remotes", "--"});
    if (!unpushed.ok() || !unpushed.text.empty())
      return fmt::format("nested repository {} has commits no remote holds", rel);
  }
  return std::nullopt;
}

std::vector<HeadKept> KeepDetachedHeads(const base::CancelToken& cancel, const std::string& folder,
                                        const std::string& keptName) {
  std::vector<std::string> worktrees;
  if (IsLinkedWorktree(folder))
    worktrees.push_back(folder);
  else
    findAgentWorktrees(folder, kAgentWorkdirScanDepth, worktrees);
  std::vector<HeadKept> kept;
  for (const std::string& wt : worktrees) {
    if (!CurrentBranch(cancel, wt).empty()) continue;
    auto unbacked = internal::Git(
        cancel, wt,
        {"rev-list", "--max-count=1", "HEAD", "--not", "--branches", "--remotes", "--"});
    if (unbacked.ok() && unbacked.text.empty()) continue;
    HeadKept k{wt, "", {}, {}};
    const std::string name = internal::FreeBranchName(cancel, wt, keptName);
    auto made = internal::Git(cancel, wt, {"branch", "--no-track", "--", name, "HEAD"});
    if (!made.ok()) {
      k.made = base::Wrap("save HEAD as " + name, made.status.error());
    } else {
      k.branch = name;
      k.push = internal::Git(cancel, wt, {"push", "origin", "--", name}).status;
    }
    kept.push_back(std::move(k));
  }
  return kept;
}

KeptPath RemoveAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                            int64_t runID) {
  std::error_code ec;
  if (workdir.empty() || !fs::exists(fs::symlink_status(workdir, ec))) return {};

  std::vector<std::string> found;
  findAgentWorktrees(workdir, kAgentWorkdirScanDepth, found);
  const OwnBranch own{"", TaskOfFolder(workdir)};
  std::vector<ownedWorktree> worktrees;
  KeptPath done;
  auto keptWith = [&](std::string path, base::Error err) {
    done.path = std::move(path);
    done.status = std::unexpected(std::move(err));
    return done;
  };
  for (const auto& path : found) {
    auto owner = OwningRepo(cancel, path);
    if (!owner) return keptWith(path, owner.error());
    done.repos.push_back(*owner);
    // Before the checkpoint, which would record a nested repository as a
    // bare pointer to its commit.
    if (auto nested = UnsavedNestedRepo(cancel, path))
      return keptWith(path, base::MakeError(*nested));
    internal::UnhideChanges(cancel, path);
    const std::string branch = CurrentBranch(cancel, path);
    const bool dirty = HasUncommittedChanges(cancel, path);
    if (branch.empty() && dirty)
      return keptWith(path, base::MakeError("detached HEAD with uncommitted changes"));
    // A clean worktree on the task's branch has nothing a checkpoint could
    // add, but its commits reach origin only by the push that comes with
    // one: the agent may not have pushed them.
    const bool unpushed =
        !dirty && own.Holds(branch) && CommitsNoRemoteHas(cancel, path, "HEAD").value_or(-1) != 0;
    if (!own.Holds(branch) || dirty || unpushed) {
      SavedWork work = SaveWork(cancel, path, *owner, own, KeptBranchName(workdir, runID), runID);
      done.saved.push_back(work);
      if (!work.made) {
        const std::string what = branch.empty()
                                     ? std::string("detached HEAD holds work no branch has")
                                     : "work on branch " + branch + " could not be saved";
        return keptWith(path, base::MakeError(what + ": " + work.made.error().message));
      }
      if (!work.checkpoint) return keptWith(path, work.checkpoint.error());
      if (HasUncommittedChanges(cancel, path))
        return keptWith(path, base::MakeError("uncommitted changes survived the checkpoint"));
    }
    worktrees.push_back({path, *owner});
  }

  for (const auto& wt : worktrees) RemoveWorktree(cancel, wt.owner, wt.path);
  pushLeftBranches(cancel, own, done);
  if (hasFiles(workdir)) return keptWith(workdir, MakeUnbackedWork());

  fs::remove_all(workdir, ec);
  if (ec) return keptWith("", base::MakeError(fmt::format("remove {}: {}", workdir, ec.message())));
  return done;
}

}  // namespace quorlane::git
