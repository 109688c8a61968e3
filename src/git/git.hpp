#pragma once

// The engine's only way into repositories: every operation runs `git`, or the
// GitHub CLI `gh`, as a child process and reads its combined output. Nothing
// here keeps state; any number of operations may run at once and two on one
// repository rely on git's own locking.
//
// Every operation takes the caller's cancellation first. One that is already
// cancelled (or past its deadline) starts no process. Paths are absolute
// folder paths; a command run "in" a folder has it as its working folder.
// Branch names and refs may come from the agent's output or the API, so each
// operation that takes one checks it (CheckBranchName) before it runs
// anything, and refs and paths follow "--" wherever git accepts it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quorlane::git {

// Hang guards: every git call ends after 10 minutes, every gh call after 2.
inline constexpr std::chrono::minutes kGitTimeout{10};
inline constexpr std::chrono::minutes kGhTimeout{2};

// How many folder levels below an agent work folder hold worktrees.
inline constexpr int kAgentWorkdirScanDepth = 3;

// The errors callers branch on: kind Other, each carrying its record, which
// its predicate finds through any wrapping.
struct ErrPRNotFound : base::ErrorDetail {};
inline constexpr std::string_view kErrPRNotFound = "pull request not found";
base::Error MakePRNotFound();  // kErrPRNotFound
bool IsPRNotFound(const base::Error& err);

struct ErrUnbackedWork : base::ErrorDetail {};
inline constexpr std::string_view kErrUnbackedWork = "files not backed by any branch";
base::Error MakeUnbackedWork();  // kErrUnbackedWork
bool IsUnbackedWork(const base::Error& err);

struct PRStatus {
  std::string State;  // "OPEN", "MERGED" or "CLOSED", as gh reports it
  bool IsDraft = false;
};

struct DiffStat {
  int64_t FilesChanged = 0;
  int64_t Added = 0;
  int64_t Removed = 0;
};

// What one command left: its combined standard output and error in the order
// written, trimmed of surrounding white space (invalid UTF-8 as U+FFFD), also
// when it failed; and whether it failed. The error names only the failure
// ("exit status 128", "signal: killed", "timed out", the cancellation's
// cause, "start git: ..."), never the output; only git's reason for a
// failure follows it (see Run).
struct Output {
  std::string text;
  base::Status status;
  bool ok() const { return status.has_value(); }
};

// A failing git command's error also carries why git says it failed: its
// "fatal:" line (after the "error:" line that led to it), else its last
// "error:" line, else its other words, hints left out and credentials in
// URLs redacted: "exit status 128: fatal: 'origin' does not appear to be a
// git repository". Any other program's (gh's: its callers quote its output)
// is only its failure.
//
// Runs program with args in dir (empty: our own working folder), with our
// environment and /dev/null as standard input, in a process group of its own
// that a cancellation or the hang guard kills (git's helpers too). The hang
// guard is kGhTimeout for "gh" and kGitTimeout for anything else.
Output Run(const base::CancelToken& cancel, const std::string& dir, const std::string& program,
           const std::vector<std::string>& args);

// Removes from our environment the git variables that would point our
// commands at another repository or change how git is configured (every one
// `git rev-parse --local-env-vars` names, such as GIT_DIR and
// GIT_COMMON_DIR; GIT_CONFIG_PARAMETERS, GIT_CONFIG_COUNT with every
// GIT_CONFIG_KEY_<n>/GIT_CONFIG_VALUE_<n>, GIT_CONFIG_GLOBAL/SYSTEM/NOSYSTEM;
// discovery limits; GIT_SSH_COMMAND ...) and sets GIT_TERMINAL_PROMPT=0.
// Identity variables (GIT_AUTHOR_NAME, ...) stay. Call once, before any
// other thread starts.
void ScrubEnv();

// Refuses, without running git when it can, a name that is empty, starts
// with "-", holds a NUL, fails `git check-ref-format --branch` (run in our own
// working folder) or comes back from it changed (inside a repository it
// expands "@{-1}"): "invalid branch name %q" (kind Validation). The one check
// for every branch and ref that reaches git or gh; "origin/main" passes. A
// cancellation gives its cause, a git that cannot start its start error.
base::Status CheckBranchName(const base::CancelToken& cancel, std::string_view name);

// origin's default branch: origin/HEAD when it is set, else the "HEAD branch:"
// line of `git remote show origin`. Errors: "detect default branch: %w",
// "could not detect default branch for %s".
base::Result<std::string> DefaultBranch(const base::CancelToken& cancel, const std::string& repo);

// What identifies the repository dir belongs to, whichever of its worktrees
// or folders dir is: the real path of its common git dir, the same for the
// main checkout, every linked worktree, every folder inside them and a
// clone whose git dir lies elsewhere. Error: "resolve repository of %s: %w".
base::Result<std::string> CommonDir(const base::CancelToken& cancel, const std::string& dir);

// A folder in which git commands address the repository that owns worktree:
// its main checkout (a main checkout owns itself), or the common git dir
// itself when no checkout holds it (a bare repository, a clone made with
// --separate-git-dir). Error: "resolve owning repo for %s: %w".
base::Result<std::string> OwningRepo(const base::CancelToken& cancel, const std::string& worktree);

// A new worktree at path on a new branch from origin/<base>. When the first
// add fails, the ground is cleared without losing work and the add is tried
// once more:
// - a linked worktree of repo left at path is force-removed only when clean.
//   One with uncommitted changes on a branch is checkpointed first ("wip:
//   quorlane checkpoint (before the worktree is re-created)", pushed with
//   upstream). One still dirty, or on a detached HEAD with changes or with
//   commits no branch holds, or holding a nested repository whose work
//   UnsavedNestedRepo finds unsaved, is moved aside with `git worktree move` to
//   "<path>.kept-<UTC stamp>" (stamp like 20261216T024650Z; "-2", "-3", ...
//   appended when taken): it stays a worktree of repo, on a detached HEAD so
//   its branch is free. When the move fails the add is refused: "add
//   worktree: worktree %s holds work that could not be checkpointed or moved
//   aside: %v" (kind Conflict).
// - anything else at path is left alone (the retry then fails on it).
// - a local branch of that name goes (`branch -D`) only once origin has all
//   its commits: the missing ones are pushed first. When origin refuses
//   that push (it went its own way there, a hook, no network), they are
//   pushed as a new kept branch (KeptBranchName of path) or, failing that,
//   the local branch is renamed to it; only when neither works is the add
//   refused: "add worktree: branch %s has commits origin lacks and could
//   not be pushed: %v" (kind Conflict).
// Error of the retry: "add worktree (retry): %w". An error after the ground
// was touched ends with what was saved where, in parentheses ("(moved <path>
// with its work to <kept path>; pushed branch <b> to origin)"); whatever the
// outcome, saved (when given) gets those same notes, one each, for the caller
// to report at once.
base::Status AddWorktree(const base::CancelToken& cancel, const std::string& repo,
                         const std::string& path, const std::string& branch,
                         const std::string& base, std::vector<std::string>* saved = nullptr);

// Re-creates a worktree at path for a branch (the caller has fetched),
// clearing the ground first as AddWorktree does. Where origin has the
// branch it is made anew from origin/<branch>, so pushed leftover commits
// come back; a local branch origin lacks is checked out as it is; with
// neither, and base given, the branch is made anew from origin/<base>.
// Error: "add worktree from branch %s: %w" (also around the ground-clearing
// refusals).
base::Status AddWorktreeFromBranch(const base::CancelToken& cancel, const std::string& repo,
                                   const std::string& path, const std::string& branch,
                                   std::vector<std::string>* saved = nullptr,
                                   const std::string& base = "");

// Removes repo's worktree at path, and its registration, when git's add of
// it never finished (a stop while it ran): git locks a worktree until its
// add is done, so a registration still locked by it ("initializing"), or
// locked with no checkout in it (no index) or no folder at all, holds no
// one's work. A checkpoint of its half-made checkout would commit the
// deletion of every file not yet written, and the lock would refuse every
// later add at path. Whether it was one.
bool DropUnfinishedAdd(const base::CancelToken& cancel, const std::string& repo,
                       const std::string& path);

// Forced removal of the worktree at path, then a prune. When git cannot
// remove it the folder is deleted recursively: call it only on a worktree
// whose work was saved (SaveWork) or found clean. A cancelled call deletes
// nothing.
// Never fails.
void RemoveWorktree(const base::CancelToken& cancel, const std::string& repo,
                    const std::string& path);

// The checked-out branch; empty on a detached HEAD or any failure.
std::string CurrentBranch(const base::CancelToken& cancel, const std::string& worktree);

// Whether removing worktree would leave its HEAD commit reachable: HEAD is on
// a branch, or a local branch or a remote-tracking ref holds the commit.
// False when it cannot tell.
bool HeadIsBacked(const base::CancelToken& cancel, const std::string& worktree);

// The task a workspace folder named "task-<id>" belongs to; 0 for any other
// name.
int64_t TaskOfFolder(const std::string& folder);

// A name for a branch that keeps work found off the task's branch:
// "quorlane/<task>-kept-<stamp>" for a folder named "task-<task>",
// "quorlane/run-<run>-kept-<stamp>" otherwise; the stamp is UTC like
// 20261216T024650Z.
std::string KeptBranchName(const std::string& worktree, int64_t runID);

// The branches a clean-up may commit to and push: the task's own, no other.
// exact when it is known; else any branch named for the task
// ("quorlane/<task>-..."); else, with no task either, any "quorlane/" branch.
struct OwnBranch {
  std::string exact;
  int64_t task = 0;
  bool Holds(std::string_view branch) const;
  // Whether branch is one a clean-up made to keep work found off the task's
  // branch (KeptBranchName: "quorlane/<task>-kept-...", with no task any
  // "quorlane/...-kept-..."): work found on it goes on it again.
  bool Kept(std::string_view branch) const;
  // "quorlane/3-fix-it", "quorlane/3-*" or "quorlane/*", for log lines.
  std::string Text() const;
};

// Notes, in the worktree's own administration (it goes with the worktree),
// the ignore rules it starts a run with: a copy of every .gitignore in it
// and of the repository's info/exclude. Kept when already there, so a
// resumed run keeps the first run's rules; only the rule files named in ours
// (relative to the worktree: ignore files we write ourselves, such as the
// one beside copied images) are taken again as they are now. Best effort.
void RecordIgnoreBaseline(const base::CancelToken& cancel, const std::string& worktree,
                          const std::vector<std::string>& ours = {});

// Whether the worktree holds changes a commit would take. Asked as a
// question about losing work, whatever the user's configuration says:
// untracked files are listed one by one (status.showUntrackedFiles=no hides
// nothing) and submodules are never ignored. True when it cannot tell.
// Changes to files marked skip-worktree or assume-unchanged count only once
// those marks are cleared (SaveWork, RemoveAgentWorkdir and UnsavedNestedRepo
// clear them in workspaces of ours; a user's clone keeps its marks). In a
// worktree with an ignore baseline (RecordIgnoreBaseline), files that rules
// written since hide count too: no commit takes them, but they are work
// that removing the worktree would lose.
bool HasUncommittedChanges(const base::CancelToken& cancel, const std::string& worktree);

// Whether head (a ref, "HEAD" by default) has commits that
// origin/<defaultBranch> lacks. Errors: "invalid branch name %q", git's
// failure as Run gives it.
base::Result<bool> HasUnpushedCommits(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& defaultBranch,
                                      const std::string& head = "HEAD");

// How many commits ref reaches that no remote-tracking ref holds; none when
// git cannot tell.
std::optional<int64_t> CommitsNoRemoteHas(const base::CancelToken& cancel, const std::string& dir,
                                          const std::string& ref);

// One entry of a repository's stash.
struct StashEntry {
  std::string name;     // "stash@{0}"
  std::string subject;  // "WIP on quorlane/3-fix: 1a2b3c4 message"
  // The branch HEAD was on when it was made, as the subject names it
  // ("quorlane/3-fix"; "(no branch)" for a detached HEAD); "" when the
  // subject is no stash's own.
  std::string branch;
};
// The stash entries of repo made at or after since (newest first); empty
// when there are none or git cannot tell.
std::vector<StashEntry> StashEntriesSince(const base::CancelToken& cancel, const std::string& repo,
                                          std::chrono::sys_seconds since);

// One worktree of a repository as `git worktree list` gives it.
struct WorktreeEntry {
  std::string path;
  std::string branch;  // "" for a detached HEAD
  bool locked = false;
  std::string lockReason;
};
// repo's linked worktrees (its main checkout left out); empty when git
// cannot tell.
std::vector<WorktreeEntry> LinkedWorktrees(const base::CancelToken& cancel,
                                           const std::string& repo);

// Whether origin has the branch; false when it cannot tell or the name is
// invalid.
bool BranchExistsAtOrigin(const base::CancelToken& cancel, const std::string& repo,
                          const std::string& branch);

base::Status Fetch(const base::CancelToken& cancel, const std::string& repo);
// `git push -u origin -- <branch>` in worktree. Errors: "invalid branch name
// %q", the push's failure as Run gives it.
base::Status PushBranch(const base::CancelToken& cancel, const std::string& worktree,
                        const std::string& branch);

// What a checkpoint did: whether it made a commit, and its push's failure.
struct Checkpointed {
  bool committed = false;
  base::Status push;
};

// Commits everything in worktree as "wip: quorlane checkpoint (run %d)" when
// there is anything (HasUncommittedChanges), then pushes HEAD to origin with
// upstream tracking; a failed push is no error, only in the result. Whatever
// branch HEAD is on takes the commit: a clean-up calls SaveWork instead.
// Errors: "git status: %w", "git add: %w", "git commit: %w".
base::Result<Checkpointed> Checkpoint(const base::CancelToken& cancel, const std::string& worktree,
                                      int64_t runID);

// What SaveWork did with a worktree ahead of its removal.
struct SavedWork {
  std::string worktree;
  std::string repo;    // the repository it belongs to, as the caller named it
  std::string branch;  // the branch HEAD was on; "" for a detached HEAD
  bool own = false;    // whether that branch is the task's
  // Whether it is a branch an earlier clean-up made to keep work
  // (OwnBranch::Kept): the work went on it again, as kept says.
  bool earlier = false;
  // Whether branch has no commit yet (an orphan or unborn branch): there is
  // no such branch to keep anything, only HEAD's name for it.
  bool unborn = false;
  // The branch made to hold the work when HEAD was not on the task's branch;
  // "" when nothing needed one, or when it could not be made (made says why).
  std::string kept;
  base::Status made;        // "save HEAD as %s: %w": nothing was committed then
  base::Status checkpoint;  // the commit's failure, as Checkpoint gives it
  // After the checkpoint: files that ignore rules written since the
  // worktree's baseline hide (internal::NewlyHidden). No commit takes them
  // (a secret or a build the agent meant to keep out of git), so removing
  // the worktree would lose them.
  std::vector<std::string> hidden;
  std::string pushed;  // the branch the push was for: the own branch or kept
  base::Status push;   // its failure
  // After a failed push: the commits of pushed that no remote-tracking ref
  // holds, in the local repository only (-1: cannot tell).
  int64_t localOnly = 0;
  // Off the task's branch: the commits of branch that no remote-tracking ref
  // holds (-1: cannot tell).
  int64_t branchAhead = 0;
};

// Saves what worktree holds before it is removed, writing to no branch but
// the task's. Files marked skip-worktree (when present) or assume-unchanged
// are unmarked first, so their changes are work too.
// - HEAD on a branch own holds: everything is checkpointed there and pushed.
// - HEAD elsewhere (detached, or the default branch or any other the agent
//   switched to): when the worktree has changes, or HEAD has commits that no
//   remote-tracking ref holds (detached: that no ref at all holds), HEAD moves
//   to a new branch kept (keptName, "-2", "-3" ... when taken locally), where
//   everything is checkpointed and pushed with upstream tracking; the branch
//   the agent was on keeps its commits as they were.
// - HEAD on a branch an earlier clean-up kept work on (own.Kept): everything
//   is checkpointed there and pushed, so a second pass never makes a
//   second branch for the same work.
// repo (the worktree's repository) is only recorded; the run id goes into
// the commit message.
SavedWork SaveWork(const base::CancelToken& cancel, const std::string& worktree,
                   const std::string& repo, const OwnBranch& own, const std::string& keptName,
                   int64_t runID);

// owner/name of origin's URL (scp-like or URL form, ".git" or not); empty
// when there is no origin or it does not read so.
std::string OriginSlug(const base::CancelToken& cancel, const std::string& folder);

// The title as a branch-safe slug: lower case, runs of anything but a-z and
// 0-9 as one "-", no "-" at either end, at most 50 bytes.
std::string Slug(std::string_view title);

// Whether dir is the top of a linked worktree: its ".git" exists and is not
// a folder (looked up without following a symbolic link).
bool IsLinkedWorktree(const std::string& dir);

// Why removing worktree would lose work held by a repository nested in it
// (a clone, a submodule's checkout, at any depth, links not followed): none
// when each is clean and a remote-tracking ref holds every commit its refs
// and HEAD reach. The first that is not, by its path below worktree:
// "nested repository %s has uncommitted changes", "nested repository %s has
// commits no remote holds" (also when git cannot tell). Marks that hide
// changes from status (assume-unchanged, skip-worktree) are cleared first.
std::optional<std::string> UnsavedNestedRepo(const base::CancelToken& cancel,
                                             const std::string& worktree);

// What KeepDetachedHeads did with one worktree whose detached HEAD held
// commits no branch has.
struct HeadKept {
  std::string worktree;
  std::string branch;  // the branch made at HEAD; "" when made says why not
  base::Status made;
  base::Status push;  // its push to origin
};
// For a folder handed on as it is (a kept worktree given to the run that
// resumes it): every linked worktree in it (the folder itself, or those up
// to kAgentWorkdirScanDepth levels below it) whose detached HEAD holds
// commits no branch, local or remote-tracking, has gets a branch at HEAD
// (keptName, "-2", "-3" ... when taken), pushed to origin. HEAD and the
// files stay as they are: only a ref is added, so nothing is lost when the
// next run moves HEAD away.
std::vector<HeadKept> KeepDetachedHeads(const base::CancelToken& cancel, const std::string& folder,
                                        const std::string& keptName);

// Tears down an agent work folder without losing work. Every worktree inside
// it (up to kAgentWorkdirScanDepth levels) must first be clean or saved;
// only then are they removed from their repositories, and the folder goes
// only when nothing but ".DS_Store" files remains. A worktree is saved by
// SaveWork, the task's branches being those named for the folder's task
// (OwnBranch{"", TaskOfFolder(workdir)}). The result names the folder that
// was kept, with the reason as the error: a worktree ("detached HEAD with
// uncommitted changes", "uncommitted changes survived the checkpoint", a
// checkpoint's or OwningRepo's error, UnsavedNestedRepo's reason, checked
// before the checkpoint, or "detached HEAD holds work no branch has: %v"),
// or the work folder itself with kErrUnbackedWork. An empty path with an
// error means the final deletion failed. Once the worktrees are removed,
// every branch of the folder's task in their repositories that holds
// commits no remote-tracking ref has and that nothing above saved (the
// agent committed on it and left it) is pushed; saved gets each, with its
// push's outcome.
struct KeptPath {
  std::string path;
  base::Status status;
  // What was saved of each worktree, whatever happened to the folder, and
  // the repositories the worktrees belong to.
  std::vector<SavedWork> saved;
  std::vector<std::string> repos;
};
KeptPath RemoveAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                            int64_t runID);

// The URL gh gives for branch's pull request (`gh pr view <branch>`, run in
// folder): its trimmed output when that begins with "https://", else empty
// (no pull request, any other output, a failure, an invalid branch name).
std::string PRURLForBranch(const base::CancelToken& cancel, const std::string& folder,
                           const std::string& branch);

// The pull request's state from `gh pr view`. Errors: "not a PR url: %q"
// (kind Validation; nothing runs), "gh pr view %s: %w (%s)" whose cause is kErrPRNotFound for
// a deleted pull request, "gh pr view %s: unexpected output %q", "gh pr view
// %s: no state in %q".
base::Result<PRStatus> ProbePR(const base::CancelToken& cancel, const std::string& url);

// The lines HEAD changed since it left base (empty: the default branch);
// a base without "/" prefers origin/<base> to the local branch. A binary file
// counts as a file without lines. Errors: "resolve default branch for %s:
// %w", "invalid branch name %q", "no such base ref %q in %s" (kind NotFound),
// "diff %s...HEAD in %s: %w".
base::Result<DiffStat> BranchDiffStat(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& base);

// Serialises every clean-up of one workspace path, across processes (the
// `recover` command cleans up from its own) and threads: an exclusive flock
// on the file "<parent>/.<name>.lock" beside the path (mode 0600, never
// deleted), its folder made (0755) when missing. Held by a run from the
// moment it prepares the workspace to the end of its own clean-up, and by
// any other clean-up from its first git command to its last. A run waits for
// it; every other clean-up takes it only when it is free, since a workspace
// someone holds is in use. Released when destroyed.
class WorkspaceLock {
 public:
  // Waits for the lock, looking again every 50 ms; fails with the
  // cancellation's cause when cancel ends first (or already has), or "lock
  // workspace %s: %v" when the file cannot be made.
  static base::Result<WorkspaceLock> Acquire(const base::CancelToken& cancel,
                                             const std::string& path);
  // The lock when it is free at once; none when anyone holds it. Errors as
  // Acquire's.
  static base::Result<std::optional<WorkspaceLock>> TryAcquire(const base::CancelToken& cancel,
                                                               const std::string& path);
  // A short text kept in the lock file for whoever holds the lock next,
  // also in another process or after a restart (a run whose clean-up is
  // still to come); "" clears it. Best effort: false when it was not kept.
  bool Record(std::string_view text);
  // What the last Record left; "" when nothing.
  std::string Recorded() const;
  WorkspaceLock(WorkspaceLock&& other) noexcept;
  WorkspaceLock& operator=(WorkspaceLock&& other) noexcept;
  WorkspaceLock(const WorkspaceLock&) = delete;
  WorkspaceLock& operator=(const WorkspaceLock&) = delete;
  ~WorkspaceLock();

 private:
  explicit WorkspaceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace quorlane::git
