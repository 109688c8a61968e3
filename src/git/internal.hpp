#pragma once

// Helpers shared by the sources of the git component.

#include <string>
#include <string_view>
#include <vector>

#include "git/git.hpp"

namespace quorlane::git::internal {

// Commands that take paths as arguments (update-index, add, check-ignore)
// get a few hundred at a time: every command line stays short.
inline constexpr size_t kPathsPerCall = 200;

// Run with "git" as the program.
inline Output Git(const base::CancelToken& cancel, const std::string& dir,
                  const std::vector<std::string>& args) {
  return Run(cancel, dir, "git", args);
}

// Why cancel ended, as the error of the call it stopped.
inline base::Error cancelCause(const base::CancelToken& cancel) {
  return cancel.Cause().value_or(base::MakeError("cancelled", base::ErrorKind::Cancelled));
}

// The files in dir (a worktree's top) that its ignore rules hide now but
// the rules of its baseline (RecordIgnoreBaseline) did not: the run's own
// rules hid them, so they are work, though not ours to commit. Relative to
// dir; none without a baseline, with the rules unchanged, or when git
// cannot tell.
std::vector<std::string> NewlyHidden(const base::CancelToken& cancel, const std::string& dir);

// Who our checkpoint commits are by where git knows no one.
inline constexpr std::string_view kCheckpointName = "quorlane";
inline constexpr std::string_view kCheckpointEmail = "quorlane@localhost";

// Checkpoint with a commit message of the caller's, marks left as they are.
base::Result<Checkpointed> CheckpointWithMessage(const base::CancelToken& cancel,
                                                 const std::string& worktree,
                                                 const std::string& message);

// The first branch name of keptName, keptName-2, keptName-3 ... that no
// local branch of dir's repository has: two worktrees of one folder may be
// saved in one second.
std::string FreeBranchName(const base::CancelToken& cancel, const std::string& dir,
                           const std::string& keptName);

// Clears the marks that keep git from looking at a file: assume-unchanged
// on every file, skip-worktree on every file present in dir (one absent is
// left out of a sparse checkout). For workspaces of ours only: the marks are
// the agent's, and the changes they hide are work. Best effort.
void UnhideChanges(const base::CancelToken& cancel, const std::string& dir);

// Why git says a command failed, from its standard error: its first
// "fatal:" line (after the last "error:" line before it, when there is one),
// else its last "error:" line (after the last "! [...]" line of a refused
// push, columns closed up), else its other lines joined; hints are left
// out, credentials in URLs redacted ("https://[redacted]@host"), and at
// most some 400 bytes kept. Empty when git said nothing.
std::string GitReason(std::string_view stderrText);

// s with every byte that does not start valid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

// The UTC stamp of a moved-aside worktree's name: 20261216T024650Z.
std::string KeptStamp();

}  // namespace quorlane::git::internal
