#pragma once

// The daemon program's commands; each returns the process exit status.

namespace quorlane::cmd {

// Runs the daemon until SIGINT or SIGTERM.
int RunServe();

// Prints "quorlane <version>".
int RunVersion();

}  // namespace quorlane::cmd
