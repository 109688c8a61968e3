#pragma once

// Salvaging what failed runs and dead workspaces leave behind, on demand (the
// `recover` command): Sweep pushes the unpushed work of failed runs and finds
// or opens a draft pull request for each; CleanupStale checkpoints and
// removes the workspaces no active run uses, keeping anything no branch
// backs. Both go on past the failure of one run or folder and log it.

#include <memory>

#include "base/cancel.hpp"
#include "base/error.hpp"

namespace quorlane::log {
class Logger;
}
namespace quorlane::store {
class Store;
}
namespace quorlane::config {
struct Config;
}

namespace quorlane::recovery {

// For every run that errored, timed out or was rate-limited, newest first,
// with a worktree that still exists on a "quorlane/" branch: pushes the
// branch when it has commits origin's default branch lacks and finds or opens
// a draft pull request, else looks for an existing one; a URL found is
// recorded on the run (FinishRun, outcome unchanged) and as the task's
// pull-request record. Only the listing's failure is returned: "list runs:
// %w". A null logger logs nothing.
base::Status Sweep(const base::CancelToken& cancel, store::Store& store, const config::Config& cfg,
                   const std::shared_ptr<log::Logger>& logger);

// Checkpoints and removes each folder of cfg.WorktreeRoot, and tears down
// each folder of the agent work root, that is not the worktree of a run
// starting, running or resuming (read once, at the start). A worktree whose
// checkpoint failed with changes left, one on a detached HEAD holding work no
// branch has, and an agent folder with unbacked or uncheckpointed work stay.
// Missing roots are nothing to do. Errors: listing the active runs or either
// root, as they are.
base::Status CleanupStale(const base::CancelToken& cancel, store::Store& store,
                          const config::Config& cfg, const std::shared_ptr<log::Logger>& logger);

}  // namespace quorlane::recovery
