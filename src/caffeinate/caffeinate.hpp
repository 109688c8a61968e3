#pragma once

// Keep-awake: runs the macOS tool `caffeinate -di` (no display sleep, no idle
// system sleep while it runs) and stops it by killing it. Two modes share one
// process slot: automatic, following the number of running tasks, and
// manual, toggled by the user and never stopped by the task count.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "log/log.hpp"

namespace quorlane::caffeinate {

// Overrides the tool's build-time path (QUORLANE_CAFFEINATE_PATH in CMake,
// /usr/bin/caffeinate by default); read once, when the manager is made.
inline constexpr std::string_view kToolPathEnv = "QUORLANE_CAFFEINATE_PATH";

inline constexpr std::string_view kModeActive = "display+idle";
inline constexpr std::string_view kModeOff = "off";
inline constexpr std::string_view kReasonTasks = "tasks running";
inline constexpr std::string_view kReasonManual = "manual";
inline constexpr std::string_view kReasonIdle = "idle";

// The keep-awake state as the API serves it.
struct Status {
  bool Active = false;
  std::string Mode;       // kModeActive or kModeOff
  std::string StartedAt;  // local time with its offset, whole seconds; "" when off
  int64_t PID = 0;        // 0 when off
  std::string Reason;     // kReasonTasks or kReasonManual when active, kReasonIdle when off
  std::string Uptime;     // "" when off
  bool Manual = false;
};

// {active, mode, started_at, pid, reason, uptime, manual}; started_at, pid
// and uptime are left out when empty.
base::json::Value ToJson(const Status& s);

// One per daemon. The tool runs as "<tool> -di" with the daemon's environment
// in a process group of its own, and is stopped with SIGKILL to that group.
// Every operation holds the manager's lock for its whole duration, a kill
// included (it waits for the tool to be reaped); safe from any thread.
class Manager {
 public:
  // Off. When the tool is not an executable file, logs INFO "keep-awake
  // unavailable: <path> not found" once and never tries to start it: the
  // manager then stays off. Without a logger it logs to standard error. The
  // clock stamps the start and must outlive the manager.
  explicit Manager(std::shared_ptr<log::Logger> logger,
                   const base::WallClock& clock = base::SystemClock());
  // Shutdown, then waits for every waiter thread.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Follows the number of running tasks: a positive count starts an
  // automatic process when there is none, 0 stops an automatic one; a manual
  // process survives any count, and a negative count changes nothing. A
  // start failure leaves the manager off without a message.
  void SetAutomatic(int64_t running);

  // Stops any process (automatic or manual) and answers false; with none,
  // starts a manual one and answers whether it started.
  bool Toggle();

  // The state now; the uptime is read from the clock.
  quorlane::caffeinate::Status Status() const;

  // Stops the process, whatever its mode. Idempotent.
  void Shutdown();

 private:
  struct Child;   // the process in the slot
  struct Waiter;  // the thread that waits for one process's end

  bool spawn(std::string_view reason, bool manual);
  void kill();
  void waited(uint64_t gen);
  void joinFinishedWaiters();

  mutable std::mutex mu_;
  std::unique_ptr<Child> cmd_;  // null when off
  base::Clock::time_point startedAt_{};
  bool manual_ = false;
  std::string reason_;

  std::shared_ptr<log::Logger> logger_;
  const base::WallClock* clock_;
  std::string tool_;
  bool available_ = false;
  uint64_t lastGen_ = 0;
  std::vector<std::unique_ptr<Waiter>> waiters_;
};

namespace internal {

// "%dh %dm" from one hour on, else "%dm %ds" from one minute on, else "%ds";
// whole units, cut off. A negative duration (the clock stepped back) reads
// as "0s".
std::string formatUptime(std::chrono::nanoseconds d);

}  // namespace internal

}  // namespace quorlane::caffeinate
