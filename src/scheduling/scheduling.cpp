/*
 * Turns one snapshot of the scheduler's inputs into a plan. A gate reason is worked out first from
 * the account, the usage reading and the agent's refusals; then one pass over the candidates picks
 * an action and a reason for each, handing out free worker slots in candidate order. Time
 * differences pass through saturating arithmetic and are rounded to minutes before they reach a
 * reason's text. Planning keeps no state between calls, while the session detector remembers its
 * previous reading and so needs readings in order.
 */
#include "scheduling/scheduling.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <ostream>
#include <utility>

#include "domain/domain.hpp"

namespace quorlane::scheduling {
namespace {

using std::chrono::nanoseconds;

// a - b, saturating: the zero time lies further back than nanoseconds reach.
nanoseconds sub(const base::Time& a, const base::Time& b) {
  // The limit is 9223372035 seconds, one whole second below what 64-bit nanoseconds can hold, so
  // adding the nanos difference in the last line cannot overflow.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  int64_t secs = (a.seconds - b.seconds).count();
  if (secs > kLimit) return nanoseconds::max();
  if (secs < -kLimit) return nanoseconds::min();
  return std::chrono::seconds{secs} + nanoseconds{int64_t{a.nanos} - int64_t{b.nanos}};
}

// Rounds to the nearest minute, exact halves away from zero, saturating.
nanoseconds roundToMinute(nanoseconds d) {
  // With m at 60 s, 90 s leaves r = 30 s; twice that is not below m, so the result is 2 minutes.
  // -90 s mirrors this to -2 minutes.
  const int64_t m = nanoseconds{std::chrono::minutes{1}}.count();
  int64_t n = d.count();
  int64_t r = n % m;
  if (n < 0) {
    // The remainder takes the sign of n, so it is flipped here to let both halves compare a
    // positive distance.
    r = -r;
    if (r + r < m) return nanoseconds{n + r};
    if (n >= std::numeric_limits<int64_t>::min() + (m - r)) return nanoseconds{n - (m - r)};
    return nanoseconds::min();
  }
  if (r + r < m) return nanoseconds{n - r};
  // The bound is tested before the addition because signed overflow would be undefined; a value
  // too close to the maximum saturates instead.
  if (n <= std::numeric_limits<int64_t>::max() - (m - r)) return nanoseconds{n + (m - r)};
  return nanoseconds::max();
}

std::string durationText(nanoseconds d) {
  return base::FormatDuration(roundToMinute(d));
}

template <class... Args>
Reason reasonf(std::string_view code, fmt::format_string<Args...> format, Args&&... args) {
  return Reason{ReasonCode(code), fmt::format(format, std::forward<Args>(args)...)};
}

bool contains(const std::vector<int64_t>& ids, int64_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// What a limit type reads as in a reason: the CLI's own name, "usage" for a
// refusal that named none.
std::string_view limitName(std::string_view type) {
  if (type.empty() || type == "account") return "usage";
  return type;
}

// "<prefix><type> limit reached — resets in <d>", or for a floor after a
// refusal at or past its reset "... — still refused after its reset, next
// try in <d>"; formatted in one go, as a spent limit can hold the whole queue.
Reason limitReason(std::string_view code, std::string_view prefix, std::string_view type,
                   bool pastReset, nanoseconds left) {
  if (pastReset) {
    return reasonf(code, "{}{} limit reached \u2014 still refused after its reset, next try in {}",
                   prefix, limitName(type), durationText(left));
  }
  return reasonf(code, "{}{} limit reached \u2014 resets in {}", prefix, limitName(type),
                 durationText(left));
}

// The comparison is strict: a time equal to Now has already passed and holds nothing. Zero means
// no time was set.
bool ahead(const Input& in, const base::Time& t) {
  return !t.IsZero() && in.Now.Before(t);
}

std::optional<Reason> agentLimit(const Input& in) {
  if (!ahead(in, in.AgentLimitUntil)) return std::nullopt;
  return limitReason(kAgentLimit, "agent refused: ", in.AgentLimitType, in.AgentLimitPastReset,
                     sub(in.AgentLimitUntil, in.Now));
}

// A candidate's own reason to wait, if any.
std::optional<Reason> candidateHold(const Input& in, const Candidate& c) {
  // The limit hold is tested before the retry, so a candidate with both shows the limit until it
  // expires and only then any remaining retry wait.
  if (ahead(in, c.HeldUntil)) {
    return limitReason(kLimitHold, "", c.HeldBy, c.HeldPastReset, sub(c.HeldUntil, in.Now));
  }
  if (ahead(in, c.RetryAt)) {
    return reasonf(kRetryBackoff, "retrying after an error in {}",
                   durationText(sub(c.RetryAt, in.Now)));
  }
  return std::nullopt;
}

// A task suspended at the threshold, past an open gate (so a reading is
// held): it waits while the reading has not clearly moved since, and while
// it was relaunched too often lately.
std::optional<Reason> relaunchHold(const Input& in, const Candidate& c) {
  if (in.Snapshot && !c.SuspendedReset.IsZero()) {
    const Snapshot& s = *in.Snapshot;
    // With a threshold of 90 the session must read below 85; exactly 85 still waits.
    const double below = in.Policy.SessionThreshold - kRelaunchMargin;
    const bool fallen = s.SessionUtil < below;
    // Either the noted reset has arrived, or the reading's reset lies more than the epsilon past
    // it. A reset moving from 15:00 to 15:01 is the same session, one moving to 15:03 is a new
    // one.
    const bool newSession = !in.Now.Before(c.SuspendedReset) ||
                            (!s.SessionResetsAt.IsZero() &&
                             sub(s.SessionResetsAt, c.SuspendedReset) > kResetAdvanceEpsilon);
    if (!fallen && !newSession) {
      // Getting here means Now is before SuspendedReset, so the time left in the text is positive.
      return reasonf(kRelaunchHold,
                     "suspended at the session threshold \u2014 resumes below {} or with the new "
                     "session in {}",
                     PercentText(below), durationText(sub(c.SuspendedReset, in.Now)));
    }
  }
  static_assert(kRelaunchesPerWindow == 2, "the text says twice");
  if (ahead(in, c.RelaunchAt)) {
    return reasonf(kRelaunchHold, "relaunched twice in {} \u2014 next launch in {}",
                   durationText(kRelaunchWindow), durationText(sub(c.RelaunchAt, in.Now)));
  }
  return std::nullopt;
}

// The first matching rule wins, and the order matters beyond the text: Decide suspends running
// tasks only on kSessionExhausted, so an account hold or a missing or stale reading, tested
// earlier, leaves them running even if the last known use was over the threshold.
Reason globalGate(const Input& in) {
  if (in.AccountHold) return *in.AccountHold;
  if (!in.Snapshot) {
    if (in.UsageFailure.empty()) return reasonf(kNoUsageData, "waiting for first usage reading");
    return reasonf(kNoUsageData, "waiting for first usage reading \u2014 {}", in.UsageFailure);
  }
  const Snapshot& s = *in.Snapshot;
  const Policy& p = in.Policy;
  if (p.MaxSnapshotAge > nanoseconds::zero()) {
    // A zero CapturedAt saturates to the longest duration and so counts as stale, while a capture
    // time after Now gives a negative age and passes.
    nanoseconds age = sub(in.Now, s.CapturedAt);
    if (age > p.MaxSnapshotAge) {
      return reasonf(kStaleUsageData, "usage reading {} old", durationText(age));
    }
  }
  if (s.SessionUtil >= p.SessionThreshold) {
    if (!s.SessionResetsAt.IsZero() && in.Now.Before(s.SessionResetsAt)) {
      return reasonf(kSessionExhausted, "session spent ({}) \u2014 new session in {}",
                     PercentText(s.SessionUtil), durationText(sub(s.SessionResetsAt, in.Now)));
    }
    // Once the reset time has passed or is unknown, the session still counts as spent until a
    // reading shows lower use; only the countdown is dropped.
    return reasonf(kSessionExhausted, "session spent ({})", PercentText(s.SessionUtil));
  }
  if (s.WeeklyUtil >= p.WeeklyThreshold) {
    return reasonf(kWeeklyExhausted, "weekly limit spent ({})", PercentText(s.WeeklyUtil));
  }
  if (!in.WeeklyBackoffUntil.IsZero() && in.Now.Before(in.WeeklyBackoffUntil)) {
    return reasonf(kWeeklyBackoff, "weekly backoff \u2014 {} remaining",
                   durationText(sub(in.WeeklyBackoffUntil, in.Now)));
  }
  if (auto refused = agentLimit(in)) return *refused;
  return reasonf(kReady, "ready");
}

std::vector<Decision> withAction(const std::vector<Decision>& ds, std::string_view action) {
  std::vector<Decision> out;
  for (const auto& d : ds) {
    if (d.Action == action) out.push_back(d);
  }
  return out;
}

}  // namespace

SharedString::SharedString(std::string s) : p_(std::make_shared<const std::string>(std::move(s))) {}

// Gives default-constructed strings something to refer to, so str() can return a reference without
// a null case for callers.
const std::string& SharedString::emptyString() {
  static const std::string kEmpty;
  return kEmpty;
}

std::ostream& operator<<(std::ostream& os, const SharedString& s) {
  return os << s.str();
}

// Works by exclusion: a new code, or the empty code of a default Reason, blocks unless it is added
// here.
bool Reason::Blocking() const {
  return Code != kReady && Code != kRunning && Code != kQueueEmpty;
}

std::vector<Decision> Plan::Launches() const {
  return withAction(Decisions, kActionLaunch);
}
std::vector<Decision> Plan::Failures() const {
  return withAction(Decisions, kActionFail);
}

// Searches Decisions only; the suspension of a running task sits in Suspend and is not found here.
std::optional<Decision> Plan::For(int64_t taskID) const {
  for (const auto& d : Decisions) {
    if (d.TaskID == taskID) return d;
  }
  return std::nullopt;
}

// The age of the reading plays no part, so a stale one still sets the state.
std::string WindowStateFor(const std::optional<Snapshot>& snap, double sessionThreshold) {
  if (!snap) return std::string(kWindowIdle);
  if (snap->SessionUtil >= sessionThreshold) return std::string(kWindowSaturated);
  if (snap->SessionUtil > 0 || !snap->SessionResetsAt.IsZero()) return std::string(kWindowOpen);
  return std::string(kWindowIdle);
}

Plan Decide(const Input& in) {
  const Policy& p = in.Policy;
  Plan plan;
  plan.WindowState = WindowStateFor(in.Snapshot, p.SessionThreshold);
  plan.Global = globalGate(in);

  // Only a spent session stops work in flight; a spent week lets it finish.
  if (plan.Global.Code == kSessionExhausted) {
    // Walks Running rather than Candidates, so a task in flight is suspended even if it is not
    // among the candidates.
    for (int64_t id : in.Running) {
      plan.Suspend.push_back(
          Decision{id, Action(kActionSuspend), nanoseconds::zero(), plan.Global});
    }
  }

  // Can be zero or negative when more tasks run than Workers allows, which is why the loop tests
  // for > 0. With 3 workers and 1 running, the first two eligible candidates launch and the third
  // gets the busy reason.
  int64_t freeWorkers = p.Workers - static_cast<int64_t>(in.Running.size());
  const bool gateBlocks = plan.Global.Blocking();
  std::optional<Reason> firstBlockingWait;
  bool anyLaunch = false;

  // The reasons that read the same for every candidate are made once and
  // shared by the decisions they hold.
  const Reason running = reasonf(kRunning, "running");
  const Reason byHand = reasonf(kReady, "launched by hand");
  const Reason ready = reasonf(kReady, "ready");
  const Reason capped = reasonf(kAttemptCap, "gave up after {} attempts", p.MaxAttempts);
  const Reason busy = reasonf(kWorkersBusy, "queued \u2014 all {} workers busy", p.Workers);
  // A spent limit usually holds many candidates until the same time.
  const Candidate* lastHeld = nullptr;
  Reason lastHold;
  // Must compare every field candidateHold reads. Now is fixed for the call, so equal fields give
  // the same reason and the text need not be formatted again.
  auto sameHold = [](const Candidate& a, const Candidate& b) {
    return a.HeldUntil == b.HeldUntil && a.HeldBy == b.HeldBy &&
           a.HeldPastReset == b.HeldPastReset && a.RetryAt == b.RetryAt;
  };

  plan.Decisions.reserve(in.Candidates.size());
  for (const auto& c : in.Candidates) {
    Decision d{c.TaskID, Action(kActionWait), nanoseconds::zero(), {}};
    // Branch order sets precedence: a running task is not launched a second time even when forced,
    // and a resumable task at its cap fails even when forced. With MaxAttempts 3, Attempt 3 fails
    // and Attempt 2 goes on.
    if (contains(in.Running, c.TaskID)) {
      d.Reason = running;
    } else if (c.Resume && p.MaxAttempts > 0 && c.Attempt >= p.MaxAttempts) {
      d.Action = Action(kActionFail);
      d.Reason = capped;
    } else if (in.Force.contains(c.TaskID)) {
      // A launch by hand ignores the gate and takes no worker slot.
      d.Action = Action(kActionLaunch);
      d.Timeout = p.RunTimeout;
      d.Reason = byHand;
    } else if (lastHeld && sameHold(*lastHeld, c)) {
      d.Reason = lastHold;
    } else if (auto hold = candidateHold(in, c)) {
      lastHeld = &c;
      lastHold = std::move(*hold);
      d.Reason = lastHold;
    } else if (gateBlocks) {
      d.Reason = plan.Global;
    } else if (auto held = relaunchHold(in, c)) {
      // Tested before the worker slots, so a task held here leaves its slot to a later candidate.
      d.Reason = std::move(*held);
    } else if (freeWorkers > 0) {
      d.Action = Action(kActionLaunch);
      d.Timeout = p.RunTimeout;
      d.Reason = ready;
      --freeWorkers;
    } else {
      d.Reason = busy;
    }
    if (!firstBlockingWait && d.Action == kActionWait && d.Reason.Blocking()) {
      firstBlockingWait = d.Reason;
    }
    if (d.Action == kActionLaunch) anyLaunch = true;
    plan.Decisions.push_back(std::move(d));
  }

  // A closed gate keeps its own reason. If the candidates are all running or failed, neither
  // branch applies and the reason stays "ready".
  if (!gateBlocks && !anyLaunch) {
    if (in.Candidates.empty()) {
      plan.Global = reasonf(kQueueEmpty, "queue empty");
    } else if (firstBlockingWait) {
      plan.Global = *firstBlockingWait;
    }
  }
  return plan;
}

bool ResetDetector::Observe(const Snapshot& snap) {
  // Compared with the previous reading before the fields below are overwritten. The first reading
  // returns false, as there is no earlier reset or use to compare with.
  bool advanced = !lastReset_.IsZero() && !snap.SessionResetsAt.IsZero() &&
                  sub(snap.SessionResetsAt, lastReset_) > kResetAdvanceEpsilon;
  // Catches a new session when no reset time is known: a fall from 95 to 50 counts, one from 95 to
  // exactly 55 does not.
  bool dropped = lastUtil_ > 0 && snap.SessionUtil < lastUtil_ - 40;
  lastUtil_ = snap.SessionUtil;
  // A reading without a reset time keeps the last known one, so the next known reset still has
  // something to be compared with.
  if (!snap.SessionResetsAt.IsZero()) lastReset_ = snap.SessionResetsAt;
  return advanced || dropped;
}

std::string TaskStatusAfterInterruption(bool hasSession) {
  return std::string(hasSession ? domain::kTaskResumable : domain::kTaskFailed);
}

std::string PercentText(double v) {
  // Large enough for any double: the biggest prints 309 digits, plus sign, percent and terminator.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f%%", v);
  return buf;
}

}  // namespace quorlane::scheduling
