#pragma once

// What a run prepares around the agent and what it leaves behind: the
// per-run MCP file, the agent's token environment, the image copies, the run
// log's path, the pull-request records and line counts, the recovery push,
// the review notification and the workspace clean-ups.
//
// Nothing here stops a run: every failure is logged (when a logger is given;
// a null logger logs nothing) and the run goes on without the artefact. Only
// resolveTokenEnv and createPR return errors.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"

namespace quorlane::runner::internal {

// Writes <dataDir>/mcp/task-<task>-run-<run>.json (folder 0755 with its
// parents, file 0644, replaced whole): the agent's MCP configuration pointing
// at the daemon's human-loop endpoint on 127.0.0.1:port. The path, or empty
// when the file could not be made (a WARN says why).
std::string writeMCPConfig(const std::string& dataDir, int64_t port, int64_t taskID, int64_t runID,
                           const std::shared_ptr<log::Logger>& logger);

// The entries appended to the agent's environment for the configured
// account: none without ClaudeConfigDir, else "CLAUDE_CONFIG_DIR=<dir>" then
// "CLAUDE_CODE_OAUTH_TOKEN=<token>", the token refreshed first when it is
// about to expire (clock decides). Errors: "resolve token bundle: ..." (kind
// Unauthenticated: the account has no credentials), "ensure fresh token: ..."
// (kind of the cause). The token appears in no log line and no error.
base::Result<std::vector<std::string>> resolveTokenEnv(
    const config::Config& cfg, const std::shared_ptr<log::Logger>& logger,
    const base::WallClock& clock = base::SystemClock());

// How long until expiry, for a log line: "unknown" for the zero time,
// "expired" once it lies before clock's now, else the whole minutes left
// ("1m" for 90 seconds, "0m" for less than one).
std::string formatExpiry(const base::Time& expiry,
                         const base::WallClock& clock = base::SystemClock());

// Copies the task's stored images (<DataDir>/attachments/task-<id>/<att
// id>-<name>) into <workspace>/attachments (0755) under their own names, 0644,
// in id order; a later copy of the same name replaces the earlier one. The
// relative paths "attachments/<name>" of the copies made, each listed once per
// attachment. A name that would not stay one file inside the folder (empty,
// ".", "..", holding "/" or NUL) and a file that cannot be read or written
// are skipped with a WARN. No attachments (or a list error): empty, nothing
// created. In a repository worktree the folder holds a ".gitignore" that
// ignores the copies and itself, name by name (with the names an earlier run
// of the task listed), written before any copy (none is made when it cannot
// be), so no commit of ours takes the images while a file the agent puts
// beside them is still work; a name with a line break is not copied there.
// A checkout with an "attachments" of its own gets ".quorlane-attachments"
// instead.
std::vector<std::string> copyAttachments(store::Store& store, const config::Config& cfg,
                                         int64_t taskID, const std::string& workspace,
                                         bool inRepository,
                                         const std::shared_ptr<log::Logger>& logger);

// <DataDir>/logs/run-<id>.jsonl.
std::string runLogPath(const config::Config& cfg, int64_t runID);

// Whether the work folder holds files of earlier work: any top-level entry
// but "attachments" and ".DS_Store". False for an empty path or a folder
// that cannot be listed.
bool workdirHasAgentFiles(const std::string& workdir);

class EndWrites;

// One pull-request record per result (UpsertTaskPR); a failure is a WARN and
// the next result follows. Run it before recordRunLines, whose counts land on
// these records. With end, the writes are made as the run's end makes them.
void recordTaskPRs(store::Store& store, int64_t taskID, int64_t runID,
                   const std::vector<AgentResult>& results,
                   const std::shared_ptr<log::Logger>& logger, EndWrites* end = nullptr);

// Measures every result with a worked-in path and a branch against base
// (empty: the default branch), stores each branch's totals and credits the
// run with their growth since the last measurement only; SetRunLines when
// the growth is not zero. Failures are WARNs. With end, as recordTaskPRs.
void recordRunLines(const base::CancelToken& cancel, store::Store& store, int64_t taskID,
                    int64_t runID, const std::vector<AgentResult>& results, const std::string& base,
                    const std::shared_ptr<log::Logger>& logger, EndWrites* end = nullptr);

// For a repository-mode run whose output named no pull request: pushes the
// branch and opens a draft pull request when the branch has commits origin's
// default branch lacks, else looks for an existing one. The URL, or empty
// (failures are WARNs naming the run, its task, the branch and, for a push,
// that its commits are in repo only; nothing is created when nothing is
// unpushed).
std::string recoverSingleWorktree(const base::CancelToken& cancel, const std::string& worktree,
                                  const std::string& branch, const std::string& defaultBranch,
                                  const std::string& title, int64_t runID, int64_t taskID,
                                  const std::string& repo,
                                  const std::shared_ptr<log::Logger>& logger);

// The URL of the branch's pull request, opened as a draft against base with
// gh when there is none yet. Branch and base must pass git::CheckBranchName
// (else its Validation error, nothing run). Errors: "gh pr create: <cause>
// (<output>)", "unexpected gh output: <output>".
base::Result<std::string> createPR(const base::CancelToken& cancel, const std::string& folder,
                                   const std::string& branch, const std::string& base,
                                   const std::string& title);

// Sends the ready-for-review notification ("QL<id>", the title, the URL; an
// empty URL gives none) on a detached thread unless the setting
// notify_on_review is exactly "false" or "0". Returns at once; a failed send
// is a WARN on logger, which the thread keeps alive.
void fireReviewNotification(store::Store& store, const domain::Task& task, const std::string& url,
                            std::shared_ptr<log::Logger> logger);

// What a run's workspace looked like as the run began, so that its end can
// say what the agent left elsewhere.
struct StartState {
  std::chrono::sys_seconds at{};
  // The linked worktrees of the repository once the run's own was made
  // (repository mode).
  std::vector<std::string> worktrees;
};

// Marks the workspace of run (of task, begun at start) as one whose clean-up
// is still to come, in its lock file; the run's own clean-up clears it once
// it has run to its end (ReportCutShortRun reads it).
void recordPendingCleanup(git::WorkspaceLock& lock, int64_t runID, int64_t taskID,
                          std::chrono::sys_seconds start);

// The start state of a run in repo ("": agent mode), read now.
StartState readStartState(const base::CancelToken& cancel, const std::string& repo);

// CheckpointAndRemove's steps for a caller that holds the workspace's lock
// (the run itself): an agent work folder when repo is empty, else a
// worktree of repo, logged as CheckpointAndRemove logs them. The
// repositories the workspace's worktrees belong to.
std::vector<std::string> cleanupLocked(const base::CancelToken& cancel,
                                       const std::string& workspace, const std::string& repo,
                                       int64_t runID, const std::string& taskBranch,
                                       const WorkspaceRoots& roots,
                                       const std::shared_ptr<log::Logger>& logger);

// WARNs, one each and naming the run and the task, for what the agent left
// outside its workspace where nobody would look: stash entries made in repos
// since the run began on a branch of the task (own) or the one the worktree
// ended on (endedOn; "(no branch)" for a detached HEAD), which tells them
// from those of other runs in the same repository; and (repo given)
// worktrees of repo it added beside its own. Worktrees the daemon makes for
// other runs ("task-<id>" and "task-<id>.kept-<stamp>" in the worktree root)
// do not count.
void reportLeftovers(const base::CancelToken& cancel, const std::shared_ptr<log::Logger>& logger,
                     int64_t runID, int64_t taskID, const std::string& workspace,
                     const std::string& repo, const std::vector<std::string>& repos,
                     const git::OwnBranch& own, const std::string& endedOn, const StartState& start,
                     const WorkspaceRoots& roots);

// The line an agent work folder's clean-up logs for what RemoveAgentWorkdir
// kept and saved: WARNs for work put on a branch of ours or a push that
// failed (savedNotes), then INFO for files no branch backs, WARN naming the
// worktree (or the folder itself) and the reason, WARN for a removal that
// failed. Nothing for a plain success.
void logKeptWorkdir(const std::shared_ptr<log::Logger>& logger, int64_t runID,
                    const std::string& workdir, const git::KeptPath& kept);

// Where SaveWork put work of the worktree of the workspace folder's task
// (task 0: not known), one sentence each: a detached HEAD saved on a branch
// of ours, work off the task's branch own (and where the agent's own commits
// are), a push that failed while commits origin lacks are only in its
// repository.
std::vector<std::string> savedNotes(const git::SavedWork& work, int64_t task,
                                    const git::OwnBranch& own);

}  // namespace quorlane::runner::internal
