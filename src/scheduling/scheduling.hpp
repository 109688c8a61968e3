#pragma once

// The launch policy: given one usage reading, the policy settings, the
// ordered candidates and the tasks in flight, decide what launches, waits,
// fails or gets suspended. Pure: no clock, no store, no I/O; "now" is an input.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace quorlane::scheduling {

// An immutable text whose copies share one string: a reason made once per
// plan goes into every decision it holds back, and a candidate's title is the
// kept task record's own, so neither is copied per candidate.
class SharedString {
 public:
  SharedString() = default;
  SharedString(std::string s);  // NOLINT(google-explicit-constructor)
  SharedString(std::string_view s) : SharedString(std::string(s)) {}  // NOLINT
  SharedString(const char* s) : SharedString(std::string_view(s)) {}  // NOLINT
  // Shares what p points at; an aliasing pointer into a record keeps the
  // record.
  explicit SharedString(std::shared_ptr<const std::string> p) : p_(std::move(p)) {}

  const std::string& str() const { return p_ ? *p_ : emptyString(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  bool empty() const { return str().empty(); }

  friend bool operator==(const SharedString& a, const SharedString& b) {
    return a.p_ == b.p_ || a.str() == b.str();
  }
  friend bool operator==(const SharedString& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedString& a, const char* b) { return a.str() == b; }

 private:
  static const std::string& emptyString();
  std::shared_ptr<const std::string> p_;
};
std::ostream& operator<<(std::ostream& os, const SharedString& s);

using Action = std::string;
inline constexpr std::string_view kActionLaunch = "launch";
inline constexpr std::string_view kActionWait = "wait";
inline constexpr std::string_view kActionFail = "fail";
inline constexpr std::string_view kActionSuspend = "suspend";

using ReasonCode = SharedString;
inline constexpr std::string_view kNoUsageData = "no_usage_data";
inline constexpr std::string_view kStaleUsageData = "stale_usage_data";
inline constexpr std::string_view kSessionExhausted = "session_exhausted";
inline constexpr std::string_view kWeeklyExhausted = "weekly_exhausted";
inline constexpr std::string_view kWeeklyBackoff = "weekly_backoff";
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kAttemptCap = "attempt_cap";
inline constexpr std::string_view kWorkersBusy = "workers_busy";
inline constexpr std::string_view kQueueEmpty = "queue_empty";
inline constexpr std::string_view kAccountUnusable = "account_unusable";
inline constexpr std::string_view kAgentLimit = "agent_limit";
inline constexpr std::string_view kLimitHold = "limit_hold";
inline constexpr std::string_view kRetryBackoff = "retry_backoff";
inline constexpr std::string_view kRelaunchHold = "relaunch_hold";

inline constexpr std::string_view kWindowIdle = "IDLE";
inline constexpr std::string_view kWindowOpen = "OPEN";
inline constexpr std::string_view kWindowSaturated = "SATURATED";

struct Reason {
  ReasonCode Code;
  SharedString Text;

  // Everything except "ready", "running" and "queue_empty" holds work back.
  bool Blocking() const;
  friend bool operator==(const Reason&, const Reason&) = default;
};

// The policy's view of one usage reading. A zero reset time (year 1, what a
// default base::Time holds, so a field left unset) means unknown.
struct Snapshot {
  base::Time CapturedAt;
  double SessionUtil = 0;  // five-hour utilisation, percent
  base::Time SessionResetsAt;
  double WeeklyUtil = 0;  // seven-day utilisation, percent
  base::Time WeeklyResetsAt;
};

struct Policy {
  int64_t Workers = 0;
  double SessionThreshold = 0;
  double WeeklyThreshold = 0;
  int64_t MaxAttempts = 0;  // 0 or below: no cap
  std::chrono::nanoseconds RunTimeout{0};
  std::chrono::nanoseconds MaxSnapshotAge{0};  // 0 or below: never stale
};

struct Candidate {
  int64_t TaskID = 0;
  SharedString Title;
  bool Resume = false;  // a resumable run rather than a queued task
  // The attempts of a resumable task that its cap weighs: the scheduler
  // counts its failed runs, none the daemon stopped itself; 0 when queued.
  int64_t Attempt = 0;
  // A usage limit holds the task back until then (its own run was refused or
  // suspended, or the agent refused the model it runs on); zero: none.
  base::Time HeldUntil;
  std::string HeldBy;  // the refusing limit type
  // The hold is a floor after a refusal that came at or past its reset.
  bool HeldPastReset = false;
  // After an error the task waits until then before it is launched again;
  // zero: no wait.
  base::Time RetryAt;
  // The daemon suspended the task's newest run at the session threshold, in
  // the session that resets then; zero: no such suspension whose session is
  // still ahead. The readings launch it again only once they have clearly
  // moved: below the threshold by kRelaunchMargin, or into a new session.
  base::Time SuspendedReset;
  // Relaunched kRelaunchesPerWindow times within kRelaunchWindow after
  // suspensions: not by the readings again before then; zero: none.
  base::Time RelaunchAt;
};

struct Input {
  base::Time Now;
  std::optional<scheduling::Snapshot> Snapshot;  // none until the first reading
  // Why the last fetch of a reading failed; told in the no_usage_data reason
  // while no reading is held, so the user learns what to do. Empty: none.
  std::string UsageFailure;
  scheduling::Policy Policy;
  std::vector<Candidate> Candidates;  // priority order
  std::vector<int64_t> Running;       // task ids in flight
  base::Time WeeklyBackoffUntil;      // zero: no weekly back-off
  std::set<int64_t> Force;            // task ids launched by hand
  // The agent's account cannot be used (not logged in, no token, a refused
  // refresh): nothing but a launch by hand starts. The reason's code is
  // kAccountUnusable.
  std::optional<scheduling::Reason> AccountHold;
  // The agent CLI refused a run by a limit of the whole account, which the
  // reading may not show: nothing but a launch by hand starts before then.
  base::Time AgentLimitUntil;        // zero: none
  std::string AgentLimitType;        // as the CLI named it; domain::kLimitAccount for none
  bool AgentLimitPastReset = false;  // a floor after a refusal at or past its reset
};

struct Decision {
  int64_t TaskID = 0;
  scheduling::Action Action;
  std::chrono::nanoseconds Timeout{0};  // only for "launch"
  scheduling::Reason Reason;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct Plan {
  std::string WindowState;
  Reason Global;
  std::vector<Decision> Decisions;  // one per candidate, candidate order
  std::vector<Decision> Suspend;    // one per running task to stop

  std::vector<Decision> Launches() const;
  std::vector<Decision> Failures() const;
  // The first decision for the task, if any.
  std::optional<Decision> For(int64_t taskID) const;
};

// The usage window's state: IDLE without a reading; SATURATED when the
// session's use is at or above the threshold; else OPEN once the session is
// used or has a reset time, and IDLE before that.
std::string WindowStateFor(const std::optional<Snapshot>& snap, double sessionThreshold);

// One decision per candidate, in candidate order; a suspension for every
// running task when the session is spent. The global reason is the gate's,
// or, when the gate is open and nothing launches, "queue_empty" for no
// candidates or the first blocking wait. The gate: an account hold first
// (account_unusable), then the reading's rules, then a refusal of the whole
// account by the agent CLI ("agent_limit": "agent refused: <type> limit
// reached — resets in <d>"). A candidate that is neither running, capped nor
// forced waits while its limit holds it ("limit_hold": "<type> limit reached —
// resets in <d>") or its retry after an error lies ahead ("retry_backoff":
// "retrying after an error in <d>"), before the gate is asked. A hold that is
// a floor after a refusal at or past its reset ends "— still refused after
// its reset, next try in <d>" instead. Past an open gate, a task suspended
// at the threshold waits while the reading has not clearly moved
// ("relaunch_hold": "suspended at the session threshold — resumes below
// <p> or with the new session in <d>") or while it was relaunched too often
// ("relaunch_hold": "relaunched twice in 10m0s — next launch in <d>").
Plan Decide(const Input& in);

// A reset time that moves forward by more than this starts a new session.
inline constexpr std::chrono::nanoseconds kResetAdvanceEpsilon = std::chrono::minutes{2};

// A task suspended at the session threshold is launched again by the
// readings once they are this many points below it (or a new session
// began), and never more than kRelaunchesPerWindow times within
// kRelaunchWindow: a reading that hovers at the threshold must not launch
// and suspend it over and over.
inline constexpr double kRelaunchMargin = 5;
inline constexpr std::chrono::minutes kRelaunchWindow{10};
inline constexpr int64_t kRelaunchesPerWindow = 2;

// Notices the start of a new five-hour session from consecutive readings.
// Not thread-safe; the owner serialises calls. Default-constructed is fresh.
class ResetDetector {
 public:
  // Records the reading; true when it opens a new five-hour session.
  bool Observe(const Snapshot& snap);

 private:
  double lastUtil_ = 0;
  base::Time lastReset_;  // zero until a reading carries a reset time
};

// "resumable" when the interrupted run has an agent session, else "failed".
std::string TaskStatusAfterInterruption(bool hasSession);

// A utilisation in percent as every text shows it: "%.0f%%" through printf,
// exact halves to the even neighbour ("2%" for 2.5, "0%" for 0.5).
std::string PercentText(double v);

}  // namespace quorlane::scheduling
