#pragma once

// What the supervisor asks of the operating system about processes: who
// listens on the daemon's port, whether the lock file names this folder's
// daemon, signals, and starting the daemon child. Linux reads procfs; tests
// fake the whole interface.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "core/shell.hpp"

namespace quorlane::desktop {

// The daemon's executable name inside the shell's resource folder.
inline constexpr std::string_view kSidecarTarget = "quorlane-x86_64-unknown-linux-gnu";

class System {
 public:
  virtual ~System() = default;

  // The processes with a TCP socket listening on port (IPv4 or IPv6): sorted,
  // once each, never 0, 1 or this process.
  virtual std::vector<uint32_t> PidsOnPort(uint16_t port) = 0;
  // The pid in dataDir + "/daemon.lock" when that process is this folder's
  // daemon: our user, argv[1] exactly "serve", and an executable whose base
  // name begins "quorlane". None otherwise, or when it is gone.
  virtual std::optional<uint32_t> LockfilePid(const std::string& dataDir) = 0;
  // The process's name for the log; "unknown" when it cannot be read.
  virtual std::string Describe(uint32_t pid) = 0;
  // Errors are dropped: the process may be gone already.
  virtual void SignalPid(uint32_t pid, int sig) = 0;
  // The process exists and is not a zombie.
  virtual bool PidAlive(uint32_t pid) = 0;

  // A file-status query following links succeeds.
  virtual bool Exists(const std::string& path) = 0;
  // A regular file we may execute (what `which` looks for).
  virtual bool IsExecutableFile(const std::string& path) = 0;
  // This process's environment as "KEY=value" entries, the child's base.
  virtual std::vector<std::string> Environment() = 0;
  // Starts the daemon child as base::Child does (out -1: our outputs).
  virtual base::Result<std::unique_ptr<ChildHandle>> Spawn(const base::Command& cmd, int out) = 0;
};

std::unique_ptr<System> LinuxSystem();
// The same over another procfs tree, pid and user, for tests.
std::unique_ptr<System> LinuxSystemAt(std::string procRoot, uint32_t selfPid, uid_t selfUid);

// The path `which name` prints for searchPath: the first folder holding an
// executable regular file of that name (an empty entry is "."), none else.
std::optional<std::string> WhichOnPath(const std::string& name, const std::string& searchPath,
                                       System& sys);

// Where the daemon executable is: in resourceDir (empty: it could not be
// resolved) under binaries/, beside the shell, or as plain "quorlane"; then
// the build tree's daemon (skipped when empty); then `which quorlane` on
// searchPath. Logs each look.
std::optional<std::string> FindSidecarBinary(const std::string& resourceDir,
                                             const std::string& buildTreeDaemon,
                                             const std::string& searchPath, System& sys, Log& log);

}  // namespace quorlane::desktop
