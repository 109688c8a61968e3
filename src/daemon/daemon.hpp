#pragma once

// The single-daemon lock: an exclusive flock on daemon.lock in the data
// folder, whose content names the holder ("<pid>\n") for other programs.

#include <string>

#include "base/error.hpp"

namespace quorlane::daemon {

class Lock;

// Takes the lock on dataDir/daemon.lock without waiting, creating the file
// (mode 0644) and writing our pid into it; a file left by a crashed daemon is
// taken over. Errors, all of kind Other: "open lock file: <cause>", "another
// quorlane daemon (pid N) is already running on this data dir", and "another
// quorlane daemon is already running on this data dir (lock held)" when the
// file names no holder.
base::Result<Lock> Acquire(const std::string& dataDir);

class Lock {
 public:
  Lock() = default;
  Lock(Lock&& o) noexcept;
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  // Without Release the file stays on disk, as after a crash; the lock itself
  // goes with the descriptor.
  ~Lock();

  // Deletes the lock file, then unlocks and closes it; does nothing when the
  // lock is not held. A file that cannot be deleted stays behind as after a
  // crash, and the next Acquire takes it over.
  void Release();

  // Whether this object holds the lock: true from Acquire until Release or a
  // move away.
  bool Held() const { return fd_ >= 0; }

 private:
  friend base::Result<Lock> Acquire(const std::string& dataDir);
  Lock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace quorlane::daemon
