#pragma once

// What the children of one piece of work leave running when they end (a dev
// server, a watcher, `sleep 600 &`), found again and ended with that work.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"

namespace quorlane::base {

// The processes that the children started in one scope (Command::scope) left
// behind: the members of each child's process group, and, through a mark in
// their environment that their own children inherit, those that left the
// group (setsid, a double fork) and whatever descends from them. A process
// that carries the mark of another scope is never this one's. Safe for
// concurrent use.
class ProcessScope {
 public:
  ProcessScope();
  ProcessScope(const ProcessScope&) = delete;
  ProcessScope& operator=(const ProcessScope&) = delete;

  // The environment entry every child of the scope gets, NAME=mark. The mark
  // is unique to this scope among every process of the machine.
  const std::string& EnvEntry() const { return entry_; }
  // Notes the group of a child started in the scope.
  void AddGroup(pid_t pgid);

  // Ends every process of the scope still alive, as policy says: SIGTERM, a
  // look every poll (a process that appears meanwhile gets its SIGTERM too),
  // and SIGKILL to what is left once the grace has passed. Returns how many
  // processes it found alive. Call it once the scope's own children have
  // ended: a child still running is ended with the rest.
  int End(const KillPolicy& policy = {});

  // Ends, as End does, every process that carries the mark of any scope of
  // this process (the daemon's last look at its shutdown); how many.
  static int EndAll(const KillPolicy& policy = {});

 private:
  std::string mark_;
  std::string entry_;
  std::mutex mu_;
  std::vector<pid_t> groups_;
};

// Makes this process the reaper of the orphans among its descendants, where
// the system has such a thing (Linux), so that what a child leaves behind
// stays in reach of ProcessScope::End whatever it does; and starts a thread
// that reaps those orphans once they end, never a child that code of ours
// waits for. SIGCHLD is blocked in the calling thread, so call it before any
// other thread starts (the threads started later inherit the block). For the
// daemon alone; once per process.
Status AdoptOrphans();

namespace internal {
// A pidfd of pid, or -1 where the kernel has none.
int PidfdOpen(pid_t pid);
// The children that code of ours waits for, kept so that the orphan reaper
// leaves them alone. Spawn holds the lock across the start, so that a child
// that ends at once is known before anyone can see its end.
std::unique_lock<std::mutex> LockChildren();
void NoteChild(pid_t pid);  // with the lock held
void ForgetChild(pid_t pid);
// The orphans among our ended children, reaped; how many.
int ReapOrphans();
}  // namespace internal

}  // namespace quorlane::base
