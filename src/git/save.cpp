// Saving what a worktree holds before it is removed. Every question here is
// one about losing work, so each asks git in a way the user's configuration
// cannot narrow (hidden untracked files, ignored submodules, marked files),
// and nothing is committed or pushed on a branch that is not the task's.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <utility>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "git/git.hpp"
#include "git/internal.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using internal::Git;

constexpr std::string_view kBranchPrefix = "quorlane/";
using internal::kPathsPerCall;

// `git status` as HasUncommittedChanges describes it.
Output workStatus(const base::CancelToken& cancel, const std::string& dir) {
  return Git(cancel, dir,
             {"status", "--porcelain", "--untracked-files=all", "--ignore-submodules=none"});
}

// A path as git quotes it with core.quotePath: "\"a\\tb\\303\\251\"" is a,
// tab, b and the two bytes of é. Anything else is the path as it is.
std::string unquotePath(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::string(q);
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 == q.size()) {
      out += q[i];
      continue;
    }
    const char c = q[++i];
    switch (c) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'v':
        out += '\v';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        if (c >= '0' && c <= '7' && i + 2 < q.size()) {
          out += char(((c - '0') << 6) | ((q[i + 1] - '0') << 3) | (q[i + 2] - '0'));
          i += 2;
        } else {
          out += c;  // \" and \\ stand for themselves
        }
    }
  }
  return out;
}

void clearMark(const base::CancelToken& cancel, const std::string& dir, std::string_view option,
               const std::vector<std::string>& paths) {
  for (size_t at = 0; at < paths.size(); at += kPathsPerCall) {
    std::vector<std::string> args = {"update-index", std::string(option), "--"};
    const size_t end = std::min(paths.size(), at + kPathsPerCall);
    args.insert(args.end(), paths.begin() + at, paths.begin() + end);
    (void)Git(cancel, dir, args);  // a file git cannot unmark stays hidden, as before
  }
}

// Moves HEAD, with the changes in the worktree, onto a new branch.
base::Status moveHeadTo(const base::CancelToken& cancel, const std::string& worktree,
                        const std::string& branch) {
  auto context = [&](const base::Error& err) { return base::Wrap("save HEAD as " + branch, err); };
  if (auto valid = CheckBranchName(cancel, branch); !valid) return context(valid.error());
  auto made = Git(cancel, worktree, {"checkout", "--quiet", "--no-track", "-b", branch});
  if (!made.ok()) return context(made.status.error());
  return {};
}

// The identity of our own checkpoints where git has none for the
// worktree (a new machine): only the parts git lacks, as options of the
// commit alone, so the user's own settings and the agent's commits are left
// as they are.
std::vector<std::string> checkpointIdentity(const base::CancelToken& cancel,
                                            const std::string& worktree) {
  if (Git(cancel, worktree, {"var", "GIT_AUTHOR_IDENT"}).ok() &&
      Git(cancel, worktree, {"var", "GIT_COMMITTER_IDENT"}).ok())
    return {};
  std::vector<std::string> args;
  for (const auto& [key, value] : {std::pair{"user.name", internal::kCheckpointName},
                                   std::pair{"user.email", internal::kCheckpointEmail}}) {
    auto set = Git(cancel, worktree, {"config", "--get", key});
    if (!set.ok() || set.text.empty()) {
      args.push_back("-c");
      args.push_back(fmt::format("{}={}", key, value));
    }
  }
  return args;
}

}  // namespace

namespace internal {

std::string FreeBranchName(const base::CancelToken& cancel, const std::string& dir,
                           const std::string& keptName) {
  std::string name = keptName;
  for (int n = 2; n < 100; ++n) {
    auto taken =
        Git(cancel, dir,
            {"rev-parse", "--verify", "--quiet", "--end-of-options", "refs/heads/" + name});
    if (!taken.ok()) break;
    name = fmt::format("{}-{}", keptName, n);
  }
  return name;
}

void UnhideChanges(const base::CancelToken& cancel, const std::string& dir) {
  // Quoted paths are plain ASCII, whatever the user set core.quotePath to.
  auto list = Git(cancel, dir, {"-c", "core.quotePath=true", "ls-files", "-v"});
  if (!list.ok()) return;
  std::vector<std::string> assumed, skipped;
  base::ForEachLine(list.text, [&](std::string_view line) {
    // "<tag> <path>": a lower-case tag marks assume-unchanged, S or s
    // skip-worktree.
    if (line.size() < 3 || line[1] != ' ') return;
    const char tag = line[0];
    const bool assume = std::islower(static_cast<unsigned char>(tag)) != 0;
    const bool skip = tag == 'S' || tag == 's';
    if (!assume && !skip) return;
    std::string path = unquotePath(line.substr(2));
    struct stat st {};
    if (skip && ::lstat((fs::path(dir) / path).c_str(), &st) == 0) skipped.push_back(path);
    if (assume) assumed.push_back(std::move(path));
  });
  clearMark(cancel, dir, "--no-assume-unchanged", assumed);
  clearMark(cancel, dir, "--no-skip-worktree", skipped);
}

base::Result<Checkpointed> CheckpointWithMessage(const base::CancelToken& cancel,
                                                 const std::string& worktree,
                                                 const std::string& message) {
  auto status = workStatus(cancel, worktree);
  if (!status.ok()) return base::Wrap("git status", status.status.error());
  Checkpointed done;
  if (!status.text.empty()) {
    auto add = Git(cancel, worktree, {"add", "-A"});
    if (!add.ok()) return base::Wrap("git add", add.status.error());
    // diff.ignoreSubmodules=all would make commit refuse a staged submodule
    // as "nothing to commit".
    std::vector<std::string> args = checkpointIdentity(cancel, worktree);
    for (std::string_view a : {"-c", "diff.ignoreSubmodules=none", "commit", "-m"})
      args.emplace_back(a);
    args.push_back(message);
    auto commit = Git(cancel, worktree, args);
    if (!commit.ok()) return base::Wrap("git commit", commit.status.error());
    done.committed = true;
  }
  // No remote, no network or a rejected push: the commit is still there.
  done.push = Git(cancel, worktree, {"push", "-u", "origin", "HEAD"}).status;
  return done;
}

}  // namespace internal

bool OwnBranch::Holds(std::string_view branch) const {
  if (!exact.empty()) return branch == exact;
  if (task > 0) return branch.starts_with(fmt::format("{}{}-", kBranchPrefix, task));
  return branch.starts_with(kBranchPrefix);
}

bool OwnBranch::Kept(std::string_view branch) const {
  if (task > 0) return branch.starts_with(fmt::format("{}{}-kept-", kBranchPrefix, task));
  return branch.starts_with(kBranchPrefix) && branch.find("-kept-") != std::string_view::npos;
}

std::string OwnBranch::Text() const {
  if (!exact.empty()) return exact;
  if (task > 0) return fmt::format("{}{}-*", kBranchPrefix, task);
  return fmt::format("{}*", kBranchPrefix);
}

int64_t TaskOfFolder(const std::string& folder) {
  const std::string name = fs::path(base::CleanPath(folder)).filename().string();
  if (!name.starts_with("task-")) return 0;
  auto id = base::ParseInt64(std::string_view(name).substr(5));
  return id && *id > 0 && std::to_string(*id) == name.substr(5) ? *id : 0;
}

std::string KeptBranchName(const std::string& worktree, int64_t runID) {
  const int64_t task = TaskOfFolder(worktree);
  const std::string owner = task > 0 ? std::to_string(task) : fmt::format("run-{}", runID);
  return fmt::format("{}{}-kept-{}", kBranchPrefix, owner, internal::KeptStamp());
}

bool HeadIsBacked(const base::CancelToken& cancel, const std::string& worktree) {
  if (!CurrentBranch(cancel, worktree).empty()) return true;
  auto held = Git(cancel, worktree,
                  {"for-each-ref", "--count=1", "--contains", "HEAD", "--format=%(refname)",
                   "refs/heads", "refs/remotes"});
  return held.ok() && !held.text.empty();
}

bool HasUncommittedChanges(const base::CancelToken& cancel, const std::string& worktree) {
  auto out = workStatus(cancel, worktree);
  return !out.ok() || !out.text.empty() || !internal::NewlyHidden(cancel, worktree).empty();
}

base::Result<bool> HasUnpushedCommits(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& defaultBranch, const std::string& head) {
  TRY(CheckBranchName(cancel, defaultBranch));
  auto out =
      Git(cancel, worktree, {"log", "origin/" + defaultBranch + ".." + head, "--oneline", "--"});
  if (!out.ok()) return base::Fail(out.status.error());
  return !out.text.empty();
}

std::optional<int64_t> CommitsNoRemoteHas(const base::CancelToken& cancel, const std::string& dir,
                                          const std::string& ref) {
  auto out = Git(cancel, dir, {"rev-list", "--count", ref, "--not", "--remotes", "--"});
  if (!out.ok()) return std::nullopt;
  return base::ParseInt64(out.text);
}

std::vector<StashEntry> StashEntriesSince(const base::CancelToken& cancel, const std::string& repo,
                                          std::chrono::sys_seconds since) {
  if (!Git(cancel, repo, {"rev-parse", "--verify", "--quiet", "refs/stash"}).ok()) return {};
  auto out =
      Git(cancel, repo,
          {"log", "-g", "--no-show-signature", "--format=%ct%x09%gd%x09%gs", "refs/stash", "--"});
  if (!out.ok()) return {};
  std::vector<StashEntry> entries;
  base::ForEachLine(out.text, [&](std::string_view line) {
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) return;
    auto made = base::ParseInt64(line.substr(0, tab1));
    if (!made || *made < since.time_since_epoch().count()) return;
    StashEntry e{std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                 std::string(line.substr(tab2 + 1)), ""};
    // "WIP on <branch>: ..." or, with a message, "On <branch>: ..."; a ref
    // name holds no ":".
    std::string_view subject = e.subject;
    for (std::string_view prefix : {"WIP on ", "On "}) {
      if (subject.starts_with(prefix)) {
        subject.remove_prefix(prefix.size());
        if (auto colon = subject.find(':'); colon != std::string_view::npos)
          e.branch = std::string(subject.substr(0, colon));
        break;
      }
    }
    entries.push_back(std::move(e));
  });
  return entries;
}

base::Result<Checkpointed> Checkpoint(const base::CancelToken& cancel, const std::string& worktree,
                                      int64_t runID) {
  internal::UnhideChanges(cancel, worktree);
  return internal::CheckpointWithMessage(cancel, worktree,
                                         fmt::format("wip: quorlane checkpoint (run {})", runID));
}

SavedWork SaveWork(const base::CancelToken& cancel, const std::string& worktree,
                   const std::string& repo, const OwnBranch& own, const std::string& keptName,
                   int64_t runID) {
  SavedWork w;
  w.worktree = worktree;
  w.repo = repo;
  internal::UnhideChanges(cancel, worktree);
  w.branch = CurrentBranch(cancel, worktree);
  w.earlier = !w.branch.empty() && own.Kept(w.branch);
  w.own = !w.earlier && !w.branch.empty() && own.Holds(w.branch);
  if (w.earlier) {
    w.kept = w.branch;
  } else if (!w.own) {
    const bool dirty = HasUncommittedChanges(cancel, worktree);
    bool unbacked = false;
    if (w.branch.empty()) {
      unbacked = !HeadIsBacked(cancel, worktree);
    } else if (!Git(cancel, worktree,
                    {"rev-parse", "--verify", "--quiet", "--end-of-options",
                     "refs/heads/" + w.branch})
                    .ok() &&
               !cancel.Cancelled()) {
      // HEAD names a branch that has no commit: only changes can be lost.
      w.unborn = true;
    } else {
      // The branch itself stays in the repository, but it is not ours to
      // push: what origin lacks of it goes to origin on a branch of ours.
      w.branchAhead = CommitsNoRemoteHas(cancel, worktree, "HEAD").value_or(-1);
      unbacked = w.branchAhead != 0;
    }
    if (!dirty && !unbacked) return w;
    const std::string kept = internal::FreeBranchName(cancel, worktree, keptName);
    w.made = moveHeadTo(cancel, worktree, kept);
    if (!w.made) return w;
    w.kept = kept;
  }
  auto cp = internal::CheckpointWithMessage(
      cancel, worktree, fmt::format("wip: quorlane checkpoint (run {})", runID));
  if (!cp) {
    w.checkpoint = std::unexpected(cp.error());
    return w;
  }
  w.pushed = w.own ? w.branch : w.kept;
  w.push = cp->push;
  // What ignore rules of the run's own hide stays out of every commit (a
  // secret, a build the agent meant to keep out); the worktree keeps it.
  w.hidden = internal::NewlyHidden(cancel, worktree);
  if (!w.push) w.localOnly = CommitsNoRemoteHas(cancel, worktree, "HEAD").value_or(-1);
  return w;
}

}  // namespace quorlane::git
