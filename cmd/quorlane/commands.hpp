#pragma once

// The daemon program's commands; each returns the process exit status.

#include <cstdio>
#include <string_view>

namespace quorlane::cmd {

// Runs the daemon until SIGINT or SIGTERM.
int RunServe();

// Prints "quorlane <version>".
int RunVersion();

// Writes text to f at once. A stream that cannot take it changes nothing: the
// command's exit status stays what its own work decides.
inline void Print(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace quorlane::cmd
