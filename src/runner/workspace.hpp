#pragma once

// The first stage of a run: the task's workspace made ready under its lock,
// and the run row that records the run.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "domain/domain.hpp"
#include "git/git.hpp"
#include "runner/artefacts.hpp"
#include "runner/record.hpp"

namespace quorlane::runner::internal {

// The default branch a resume assumes when origin's cannot be read.
inline constexpr std::string_view kFallbackDefaultBranch = "develop";

// What preparing the workspace settled.
struct Workspace {
  std::string path;
  std::string branch;
  std::string defaultBranch;
  domain::Run run;
  bool followup = false;
  StartState start;
  std::optional<domain::Run> priorRun;  // agent mode, for the prompt
  // Held until the run's clean-up ends: nothing else cleans a workspace in
  // use.
  std::optional<git::WorkspaceLock> lock;
};

// Makes the workspace of args.task ready, by mode (a repository worktree, or an
// agent work folder when the task has no repository) and by whether it
// resumes run args.resume, then creates the run row and sets the task "running"
// (a resumed row first gets the prior session and "resuming"). The workspace's
// lock is taken first and held in the result. A new repository run follows up
// on the latest run's branch when there are comments (the run's instructions)
// and origin still has it; a new agent run keeps the latest run for the
// prompt. A failure before the row exists is recorded by
// recordPreflightFailure (its error is returned); a row that cannot be made:
// "create run: <cause>", "create resume run: <cause>".
base::Result<Workspace> prepareWorkspace(const RunArgs& args,
                                         const std::vector<domain::Comment>& comments);

}  // namespace quorlane::runner::internal
