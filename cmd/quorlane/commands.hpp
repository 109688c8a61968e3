#pragma once

// The daemon program's commands; each returns the process exit status.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::cmd {

// Runs the daemon until SIGINT or SIGTERM.
int RunServe();

// Prints "quorlane <version>".
int RunVersion();

// The terminal commands. Each opens the data folder and its own store beside
// or without a running daemon; only the failures of that start, and those of
// resume and token, give 1.

// Pinned account and its token, a fresh usage reading, task counts and the
// latest runs.
int RunStatus();
// The accounts discovery finds, the pinned one marked.
int RunAccounts();
// With an argument (only the first counts), the resume line of that run;
// without, the newest runs that can be resumed.
int RunResume(const std::vector<std::string>& args);
// A fresh access token of the pinned account as the only line of standard
// output.
int RunToken();
// The recovery sweep, then the clean-up of stale workspaces, logging to the
// daemon's log; their failures are reported and the exit status stays 0.
int RunRecover();

// Writes text to f at once. A stream that cannot take it changes nothing: the
// command's exit status stays what its own work decides.
inline void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace quorlane::cmd
