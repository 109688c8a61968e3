#pragma once

// The runner: one run of a task, from workspace to recorded outcome, what
// reads the agent's final message and the clean-up of a workspace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "base/wait_clock.hpp"
#include "domain/domain.hpp"

namespace quorlane::log {
class Logger;
}
namespace quorlane::store {
class Store;
}
namespace quorlane::config {
struct Config;
}
namespace quorlane::git {
class WorkspaceLock;
}

namespace quorlane::runner {

// The agent's final message split into its Markdown sections. A field whose
// section is missing or empty is empty; Raw is the whole input.
struct RunOutput {
  std::string Summary;
  std::string Changes;
  std::string Verify;  // every verification-like section, joined with "\n"
  std::string Docs;
  std::string Bootstrap;
  std::string Raw;
};

// One repository the agent reports having touched.
struct AgentResult {
  std::string Repo;  // owner/name
  std::string Branch;
  std::string PRURL;
  std::string WorkedIn;  // absolute path where the agent worked
};

// The values of the single-repository trailer lines (WORKED_IN:, REPO:,
// BRANCH:, PR:), each from the last line of its key; "none" reads as empty.
struct AgentTrailers {
  std::string WorkedIn;
  std::string Repo;
  std::string Branch;
  std::string PR;
};

// Reads the sections of the agent's final message. Headings are "## Name" or
// a line "Name:" alone; only the known names open a section (others stay in
// the body above them), and a body ends at its first trailer line. The last
// non-empty body of a field wins, except Verify, which collects them all in
// order. Never fails: text outside the protocol gives empty fields.
RunOutput ParseRunOutput(std::string_view text);

// How long a run's end may still wait for a store that refuses its writes
// once the daemon stops.
inline constexpr std::chrono::seconds kEndStopGrace{10};

// What the scheduler hands a run.
struct Params {
  std::chrono::nanoseconds Timeout{0};  // 0 or less: no limit
  std::string WindowID;                 // the five-hour window's reset time, RFC 3339, or ""
  std::function<void(int64_t taskID)> OnRunMutation;  // may be empty
  // Cancelled when the daemon stops: the end of the run then waits at most
  // kEndStopGrace for a store that refuses its writes. Never cancelled: it
  // waits as long as the store refuses.
  base::CancelToken Stopping;
  // What those waits sleep on; null is the steady clock.
  const base::WaitClock* Waits = nullptr;
};

// The two causes the scheduler cancels a run's token with. A token cancelled
// with any other cause (the daemon's shutdown) is neither.
struct Suspended final : base::ErrorDetail {
  explicit Suspended(base::Time r) : ResetAt(r) {}
  base::Time ResetAt;  // zero: unknown
};
struct CancelledByUser final : base::ErrorDetail {};

// "suspended until the next session at 2025-03-01T15:00:00Z" (UTC, whole
// seconds), or "suspended until the next session" for the zero time; kind
// Suspended, detail Suspended.
base::Error MakeSuspended(base::Time resetAt);
// "cancelled by user"; kind Cancelled, detail CancelledByUser.
base::Error MakeCancelledByUser();
// The suspension the token was cancelled with, or none.
std::optional<base::Time> SuspendCause(const base::CancelToken& cancel);
// Whether the token was cancelled by the user.
bool CancelledCause(const base::CancelToken& cancel);

// What a launch runs; Run is the scheduler's default.
using RunFunc = std::function<base::Status(
    const base::CancelToken& cancel, store::Store& store, const config::Config& cfg,
    const domain::Task& task, const std::optional<domain::Run>& resume, const Params& params,
    std::shared_ptr<log::Logger> logger)>;

// Carries one task through one run: workspace, run row, prompt, agent
// invocations with automatic continuation, outcome, records and clean-up.
// Everything the rest of the system relies on is in the store before it
// returns. No error on success and on suspension; otherwise the invocation's
// error or the pre-flight failure.
base::Status Run(const base::CancelToken& cancel, store::Store& store, const config::Config& cfg,
                 const domain::Task& task, const std::optional<domain::Run>& resume,
                 const Params& params, std::shared_ptr<log::Logger> logger);

// The folders a clean-up may remove anything from: a repository worktree
// must lie inside the worktree root, an agent work folder inside the agent
// work root (both with links resolved). A run row's path can point anywhere.
struct WorkspaceRoots {
  std::string worktrees;
  std::string agentWork;
  static WorkspaceRoots Of(const config::Config& cfg);
};

// Cleans up a workspace without losing work. An empty workspace or a path
// that does not exist does nothing; an empty repo makes it an agent work
// folder, torn down only when every worktree in it is saved or backed by a
// branch (git::RemoveAgentWorkdir). Otherwise the worktree of repo is saved
// (CleanupLockedWorktree says how) and removed, or kept. Only the task's own
// branch takes a checkpoint: taskBranch when known, else any branch named
// for the folder's task ("quorlane/<task>-"). Every step runs under the
// workspace's lock (git::WorkspaceLock), taken only when it is free: a
// workspace a run or another clean-up holds, in this process or another, is
// in use and left alone ("leaving worktree %s alone, it is in use"); when
// cancel has ended nothing is removed. Outcomes are logged on logger (null:
// not at all). It runs on the caller's thread and holds nothing past its
// return, so a detached thread may call it with copies of its own.
void CheckpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID, const std::string& taskBranch,
                         const WorkspaceRoots& roots, std::shared_ptr<log::Logger> logger);

// CheckpointAndRemove for a workspace whose run has ended, once that run's
// own clean-up is known not to have run to its end (ReportCutShortRun's
// record): a second pass over a worktree the run's end kept would only say
// again, or worse, what the first said. Workspaces without the record are
// left as they are.
void CheckpointAndRemoveIfCutShort(const base::CancelToken& cancel, const std::string& workspace,
                                   const std::string& repo, int64_t runID,
                                   const std::string& taskBranch, const WorkspaceRoots& roots,
                                   std::shared_ptr<log::Logger> logger);

// What CleanupLockedWorktree did, for a caller that logs it in words of its
// own.
struct WorktreeCleanup {
  base::Status checkpoint;  // the checkpoint's failure
  bool kept = false;        // still there, for the reason below
  std::string reason;       // why it was kept
  // Where work was saved that no one would otherwise find without reading
  // git: a detached HEAD or another branch than the task's put on a branch
  // of ours, a push that failed. One sentence each, for a WARN line.
  std::vector<std::string> notes;
};

// CheckpointAndRemove's steps for a worktree of repo, logging nothing, for a
// caller that holds the worktree's git::WorkspaceLock. An empty or missing
// worktree is nothing to do. Kept, and not even checkpointed: a folder
// outside root or that is a link ("outside the worktree root <root>"); one
// that is no linked worktree of repo's repository (a plain clone put in its
// place, say; repo may be any folder of that repository, a linked worktree
// or a subfolder too, as their common git dir tells): "not a linked worktree
// of <repo>", or the error that kept it from being told (a cancelled lookup:
// "resolve repository of <path>: cancelled"); one
// holding a nested repository whose work is unsaved (git::UnsavedNestedRepo's
// reason). Then git::SaveWork: on the task's branch (taskBranch, or one named
// for the folder's task when empty) a checkpoint, committed and pushed; on a
// detached HEAD or any other branch, the work that origin lacks goes on a
// new pushed branch (git::KeptBranchName) and the other branch is left as it
// was. Kept after that: "uncommitted changes would be lost", "ignore rules
// written during the run hide <n> new file(s) from git: <names>" (what the
// run's own rules hid is work, but no commit of ours takes it), or "detached
// HEAD holds work no branch has: <cause>" / "work on branch <b> could not be
// saved: <cause>" when no branch could be made for it.
WorktreeCleanup CleanupLockedWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                      const std::string& repo, const std::string& root,
                                      int64_t runID, const std::string& taskBranch);

// For whoever holds a workspace's lock: when the lock file records a run
// whose own clean-up never ended (the daemon was killed, or shut down while
// the clean-up could run no git), what that clean-up would have told of
// what the agent left in repo is told now: its stash entries since the run
// began, as the run's end tells them. Nothing for agent work folders (repo
// ""), whose repositories only their run knew.
void ReportCutShortRun(const base::CancelToken& cancel, const git::WorkspaceLock& lock,
                       const std::string& workspace, const std::string& repo,
                       const std::shared_ptr<log::Logger>& logger);

// CheckpointAndRemove's agent-folder clean-up for a caller that holds the
// folder's git::WorkspaceLock, each log line starting with logPrefix
// ("cleanup: ") rather than "run <id>: ". A folder outside root, or that is
// a link, is kept untouched.
void TearDownLockedAgentWorkdir(const base::CancelToken& cancel, const std::string& workdir,
                                const std::string& root, int64_t runID, std::string_view logPrefix,
                                const std::shared_ptr<log::Logger>& logger);

}  // namespace quorlane::runner
