#pragma once

// The runner: one run of a task, from workspace to recorded outcome. For now
// it holds what reads the agent's final message and the clean-up of a
// workspace.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.hpp"

namespace quorlane::log {
class Logger;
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

// Cleans up a workspace without losing work. An empty workspace does
// nothing; an empty repo makes it an agent work folder, torn down only when
// every worktree in it is backed by a branch; a path that does not exist does
// nothing. Otherwise the worktree of repo is checkpointed (everything
// committed as "wip: quorlane checkpoint (run <id>)" and pushed) and removed,
// or kept when the checkpoint failed and git status shows changes or cannot
// be read. Every step runs under the workspace's lock (git::WorkspaceLock), so
// two clean-ups of one path, in this process or another, run one after the
// other; when the lock cannot be had before cancel ends, nothing is removed.
// Outcomes are logged on logger (null: not at all). It runs on the caller's
// thread and holds nothing past its return, so a detached thread may call it
// with copies of its own.
void CheckpointAndRemove(const base::CancelToken& cancel, const std::string& workspace,
                         const std::string& repo, int64_t runID,
                         std::shared_ptr<log::Logger> logger);

}  // namespace quorlane::runner
