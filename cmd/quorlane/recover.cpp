#include <fmt/format.h>

#include <cstdio>

#include "base/cancel.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "git/git.hpp"
#include "recovery/recovery.hpp"

namespace quorlane::cmd {

int RunRecover() {
  // A GIT_DIR or GIT_WORK_TREE of the calling shell would point every
  // checkpoint at another repository.
  git::ScrubEnv();
  auto opened = OpenDataFolder(true);
  if (!opened) return 1;
  // Nothing cancels the work: a person at a terminal stops it with ^C.
  const base::CancelToken never;

  Print(stdout, "Running recovery sweep...\n");
  if (auto st = recovery::Sweep(never, *opened->store, opened->cfg, opened->logger); !st)
    Print(stderr, fmt::format("sweep error: {}\n", st.error().message));

  Print(stdout, "Cleaning up stale worktrees...\n");
  if (auto st = recovery::CleanupStale(never, *opened->store, opened->cfg, opened->logger); !st)
    Print(stderr, fmt::format("cleanup error: {}\n", st.error().message));

  Print(stdout, "Recovery complete.\n");
  return 0;
}

}  // namespace quorlane::cmd
