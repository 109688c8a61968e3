#pragma once

// The shell's log: each line to the platform log file (kept across runs),
// standard error and the data-folder log (emptied at every start), as
// "[2025-03-07][14:05:09][INFO][quorlane_desktop_lib] message" in local time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/shell.hpp"
#include "core/sidecar_env.hpp"

namespace quorlane::desktop {

// A log file that a line would take past this is deleted and begun anew
// first; one at or over it at start is begun anew at once.
inline constexpr uint64_t kLogFileLimit = 5'000'000;

struct ShellLogPaths {
  // ${XDG_STATE_HOME:-$HOME/.local/state}/com.quorlane.desktop
  std::string PlatformFolder;
  std::string PlatformFile;  // <PlatformFolder>/Quorlane.log
  // $HOME/.quorlane, with "/tmp" for an unset HOME; QUORLANE_DATA_DIR plays
  // no part.
  std::string DataFolder;
  std::string DataFile;  // <DataFolder>/quorlane-desktop.log
};
ShellLogPaths LogPaths(const Getenv& env);

// One line, newline included, with when in the local zone (TZ read anew).
std::string LogLine(Level level, std::string_view target, std::string_view message,
                    std::chrono::system_clock::time_point when);

// The shell's own target from DEBUG up, every other target from INFO up.
bool LogEnabled(Level level, std::string_view target);

class ShellLog : public Log {
 public:
  // Creates the platform log folder and opens its file for appending, then
  // the data folder (0777 before the umask; a failure is ignored) and its
  // file, emptied; that file is left out when it cannot be created or
  // emptied. Fails when the platform folder cannot be created or a file that
  // is kept cannot be opened. errFd stands for standard error.
  static base::Result<std::unique_ptr<ShellLog>> Open(const Getenv& env, int errFd = 2);
  ~ShellLog() override;
  ShellLog(const ShellLog&) = delete;
  ShellLog& operator=(const ShellLog&) = delete;

  // Writes the line to every output in turn, each under its own lock.
  void Write(Level level, std::string_view target, std::string_view message) override;
  // Returns once every line begun has reached the files' storage.
  void Flush();

 private:
  struct Output;
  ShellLog() = default;
  std::vector<std::unique_ptr<Output>> outputs_;
};

}  // namespace quorlane::desktop
