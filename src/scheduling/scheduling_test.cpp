/*
 * Runs the planner, Decide, on tables of inputs and compares the whole outcome: window state,
 * global reason, one decision per candidate and the list of suspensions. Small builders make
 * policies, snapshots, candidates and expected decisions, so a row states only what differs from a
 * quiet default. Input times hang off one fixed instant, which lets boundaries be probed to the
 * nanosecond without reading a clock. The later tests check the helpers around the planner: window
 * states, blocking reasons, plan selectors, session-reset detection, which keeps state between
 * readings, and the status after an interruption.
 */
#include "scheduling/scheduling.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace quorlane::scheduling {

// Readable failures for the tables below.
void PrintTo(const Reason& r, std::ostream* os) {
  *os << "{" << r.Code << ", \"" << r.Text << "\"}";
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type and outside the unnamed one below.
void PrintTo(const Decision& d, std::ostream* os) {
  *os << "{task " << d.TaskID << ", " << d.Action << ", " << d.Timeout.count() << "ns, ";
  // The unqualified call picks the overload for Reason above, so a mismatch shows code and text
  // instead of raw bytes.
  PrintTo(d.Reason, os);
  *os << "}";
}

namespace {

using namespace std::chrono;

// Kept as a literal of its own and joined with +, because a hex escape swallows any hex digits
// that follow it: text starting with a letter from a to f would change the last byte.
const char* const kDash = "\xE2\x80\x94";  // U+2014 as UTF-8 bytes

// Dereferences the parse result unchecked, so pass only well-formed RFC 3339 literals.
base::Time at(const char* text) {
  return *base::ParseRFC3339(text);
}
// Initialised at run time, in order of definition within this file. A namespace-scope constant
// that uses fromNow must therefore stand below this one.
const base::Time kNow = at("2025-03-01T12:00:00Z");
base::Time fromNow(nanoseconds d) {
  return base::Time::FromSysNanos(kNow.Nanos() + d);
}

// Shared by policy() and the expected launches, which ties the timeout of a launch decision to the
// policy's RunTimeout. The wait, fail and suspend decisions carry zero instead.
constexpr nanoseconds kTimeout = 75min;

// The baseline that rows vary by changing a copy. Many expected values rest on these numbers:
// busy(2) on Workers, fail(id, 3) on MaxAttempts, and the 90% in the relaunch texts on the session
// threshold. Changing one here shifts rows far below.
Policy policy() {
  Policy p;
  p.Workers = 2;
  p.SessionThreshold = 95;
  p.WeeklyThreshold = 95;
  p.MaxAttempts = 3;
  p.RunTimeout = kTimeout;
  p.MaxSnapshotAge = 15min;
  return p;
}

// A fresh reading, taken one minute ago, well below both thresholds.
Snapshot snap(double session = 40, nanoseconds resetIn = 2h, double weekly = 30) {
  // With the defaults nothing in the reading blocks a launch: the age is 1 minute of the allowed
  // 15, and 40 and 30 lie under the thresholds of 95.
  Snapshot s;
  s.CapturedAt = fromNow(-1min);
  s.SessionUtil = session;
  // Zero stands for an unknown reset and becomes the zero time, not kNow. A reset exactly at the
  // current instant therefore can't be built through this parameter.
  s.SessionResetsAt = resetIn == nanoseconds::zero() ? base::Time::Zero() : fromNow(resetIn);
  s.WeeklyUtil = weekly;
  s.WeeklyResetsAt = fromNow(72h);
  return s;
}

// The fields are filled by position: false marks a task that is not a resume, and 0 is its attempt
// count. Hold, retry and relaunch times keep their defaults, so such a task is eligible at once.
Candidate queued(int64_t id) {
  return Candidate{id, "task " + std::to_string(id), false, 0};
}
// Unlike a queued task, a resume is subject to the attempt cap: under the baseline policy an
// attempt of 3 or more fails and 2 still launches.
Candidate resume(int64_t id, int64_t attempt) {
  return Candidate{id, "task " + std::to_string(id), true, attempt};
}

Reason R(std::string_view code, std::string text) {
  return Reason{ReasonCode(code), text};
}
// Serves twice: as the reason of a scheduled launch and as the global reason when nothing holds
// the plan back.
const Reason kReadyR = R(kReady, "ready");

Decision launch(int64_t id) {
  return Decision{id, Action(kActionLaunch), kTimeout, kReadyR};
}
// Differs from launch() only in the text; code, action and timeout are the same. The text is thus
// what tells a forced launch from a scheduled one in the tables.
Decision byHand(int64_t id) {
  return Decision{id, Action(kActionLaunch), kTimeout, R(kReady, "launched by hand")};
}
Decision wait(int64_t id, Reason r) {
  return Decision{id, Action(kActionWait), 0ns, r};
}
// The text names the cap, not the attempts made: resume(3, 7) under a cap of 3 still reads "gave
// up after 3 attempts".
Decision fail(int64_t id, int64_t cap) {
  return Decision{id, Action(kActionFail), 0ns,
                  R(kAttemptCap, "gave up after " + std::to_string(cap) + " attempts")};
}
// Expected in Plan::Suspend, beside the decisions and not among them. A running task that is also
// a candidate can thus have a wait in one list and a suspend in the other.
Decision suspend(int64_t id, Reason r) {
  return Decision{id, Action(kActionSuspend), 0ns, r};
}

// The number is the policy's worker count, not the number of running tasks. With three running on
// two workers the text still says 2.
Reason busy(int workers) {
  return R(kWorkersBusy,
           std::string("queued ") + kDash + " all " + std::to_string(workers) + " workers busy");
}
const Reason kNoData = R(kNoUsageData, "waiting for first usage reading");
const Reason kRunningR = R(kRunning, "running");

// One planner scenario. The decisions are compared in order and follow the candidate list,
// including entries that only wait.
struct DecideCase {
  const char* name;
  Input in;
  std::string window;
  Reason global;
  std::vector<Decision> decisions;
  // The default does not skip the check: a row that leaves this out asserts that nothing is
  // suspended.
  std::vector<Decision> suspend = {};
};

// Running is an ordered list because suspensions come out in its order, while Force is a set and
// only says which tasks were launched by hand. The default policy is built anew on each call, so
// rows can't affect one another.
Input input(std::optional<Snapshot> s, std::vector<Candidate> cands,
            std::vector<int64_t> running = {}, std::set<int64_t> force = {}, Policy p = policy()) {
  Input in;
  in.Now = kNow;
  in.Snapshot = s;
  in.Policy = p;
  in.Candidates = std::move(cands);
  in.Running = std::move(running);
  in.Force = std::move(force);
  return in;
}

// Taking the array by reference lets N be deduced, so a table can grow without a count to
// maintain.
template <size_t N>
void expectPlans(const DecideCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four comparisons below are non-fatal, so one run shows each part of the plan that is
    // off, labelled with the row's name.
    Plan p = Decide(c.in);
    EXPECT_EQ(p.WindowState, c.window);
    EXPECT_EQ(p.Global, c.global);
    EXPECT_EQ(p.Decisions, c.decisions);
    EXPECT_EQ(p.Suspend, c.suspend);
  }
}

// Ten workers leave slots to spare, so that in these rows the cap alone decides between launch and
// failure.
Policy withAttempts(int64_t cap) {
  Policy p = policy();
  p.Workers = 10;
  p.MaxAttempts = cap;
  return p;
}

TEST(Decide, Plans) {
  // A reading equal to the threshold already counts as spent: 95 against 95 closes the gate.
  const Reason sessionSpentLong =
      R(kSessionExhausted, std::string("session spent (95%) ") + kDash + " new session in 1h0m0s");
  Snapshot spent = snap(95, 1h);
  Snapshot exactlyOld = snap();
  exactlyOld.CapturedAt = fromNow(-15min);
  Snapshot justStale = snap();
  // One nanosecond over the 15 minutes is enough to be stale, yet the reason reads "15m0s old"
  // because the age is rounded to the minute for display only.
  justStale.CapturedAt = fromNow(-15min - 1ns);
  Policy noAgeCheck = policy();
  noAgeCheck.MaxSnapshotAge = 0ns;
  Snapshot ancient = snap();
  ancient.CapturedAt = fromNow(-48h);

  // The reading is at the weekly threshold while a back-off runs too, which shows that the weekly
  // limit is named first. Task 5 is running and must not be suspended, since only a spent session
  // does that.
  Input weeklyWithBackoff = input(snap(40, 2h, 95), {queued(1)}, {5});
  weeklyWithBackoff.WeeklyBackoffUntil = fromNow(3h);
  Input backoff = input(snap(), {queued(1), queued(2)}, {}, {2});
  // 90 seconds is a half minute over one, so the text rounds up to "2m0s remaining".
  backoff.WeeklyBackoffUntil = fromNow(90s);

  Input failedFetch = input(std::nullopt, {queued(1)});
  failedFetch.UsageFailure = "no token found";
  const Reason noDataWhy =
      R(kNoUsageData, std::string("waiting for first usage reading ") + kDash + " no token found");
  // A failure told beside a reading is stale: the reading is what counts.
  Input failedAfterReading = input(snap(), {queued(1)});
  failedAfterReading.UsageFailure = "no token found";

  // Slots are the workers minus the running tasks, never below zero. With two workers and task 10
  // running, one is left: forced task 1 launches without using it, task 2 takes it and task 3
  // waits. The global reason stays ready as long as something launches, forced or not, and turns
  // to workers_busy only when tasks wait for a slot and none launches. Running or failed
  // candidates alone leave it ready. A blocking gate keeps its reason even beside a forced launch.
  DecideCase cases[] = {
      {"no reading after a failed fetch: the reason says why",
       failedFetch,
       "IDLE",
       noDataWhy,
       {wait(1, noDataWhy)}},
      {"a reading held: the last failure is not told",
       failedAfterReading,
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"no reading: queued waits, forced launches, capped resume fails",
       input(std::nullopt, {queued(1), queued(2), resume(3, 3)}, {}, {2}),
       "IDLE",
       kNoData,
       {wait(1, kNoData), byHand(2), fail(3, 3)}},
      {"reading exactly the maximum age is fresh",
       input(exactlyOld, {queued(1)}),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"one nanosecond older is stale",
       input(justStale, {queued(1)}),
       "OPEN",
       R(kStaleUsageData, "usage reading 15m0s old"),
       {wait(1, R(kStaleUsageData, "usage reading 15m0s old"))}},
      {"no maximum age turns the staleness check off",
       input(ancient, {queued(1)}, {}, {}, noAgeCheck),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"session at threshold suspends every running task in list order, forced ones too",
       input(spent, {queued(7), queued(6)}, {6, 5}, {6}),
       "SATURATED",
       sessionSpentLong,
       {wait(7, sessionSpentLong), wait(6, kRunningR)},
       {suspend(6, sessionSpentLong), suspend(5, sessionSpentLong)}},
      {"spent session with a forced candidate: it launches, gate reason stays",
       input(spent, {queued(1), queued(2)}, {}, {2}),
       "SATURATED",
       sessionSpentLong,
       {wait(1, sessionSpentLong), byHand(2)}},
      {"spent session and spent week: session rule first",
       input(snap(99, 0ns, 99), {queued(1)}, {3}),
       "SATURATED",
       R(kSessionExhausted, "session spent (99%)"),
       {wait(1, R(kSessionExhausted, "session spent (99%)"))},
       {suspend(3, R(kSessionExhausted, "session spent (99%)"))}},
      {"spent week beats the back-off and suspends nothing",
       weeklyWithBackoff,
       "OPEN",
       R(kWeeklyExhausted, "weekly limit spent (95%)"),
       {wait(1, R(kWeeklyExhausted, "weekly limit spent (95%)"))}},
      {"weekly back-off blocks all but the forced",
       backoff,
       "OPEN",
       R(kWeeklyBackoff, std::string("weekly backoff ") + kDash + " 2m0s remaining"),
       {wait(1, R(kWeeklyBackoff, std::string("weekly backoff ") + kDash + " 2m0s remaining")),
        byHand(2)}},
      {"all workers busy: workers_busy becomes the global reason",
       input(snap(), {queued(1), queued(10), queued(2)}, {10, 11}),
       "OPEN",
       busy(2),
       {wait(1, busy(2)), wait(10, kRunningR), wait(2, busy(2))}},
      {"one worker free: first eligible launches, next waits",
       input(snap(), {queued(10), queued(1), queued(2)}, {10}),
       "OPEN",
       kReadyR,
       {wait(10, kRunningR), launch(1), wait(2, busy(2))}},
      {"a forced launch takes no worker slot",
       input(snap(), {queued(1), queued(2), queued(3)}, {10}, {1}),
       "OPEN",
       kReadyR,
       {byHand(1), launch(2), wait(3, busy(2))}},
      {"more running than workers: only the forced launches",
       input(snap(), {queued(1), queued(2)}, {10, 11, 12}, {2}),
       "OPEN",
       kReadyR,
       {wait(1, busy(2)), byHand(2)}},
      {"forced but running waits; forced but capped fails",
       input(snap(), {queued(10), resume(2, 3)}, {10}, {10, 2}),
       "OPEN",
       kReadyR,
       {wait(10, kRunningR), fail(2, 3)}},
      {"attempt cap 3: at the cap fails, below launches, queued never capped",
       input(snap(), {resume(1, 3), resume(2, 2), resume(3, 4), Candidate{4, "q", false, 9}}, {},
             {}, withAttempts(3)),
       "OPEN",
       kReadyR,
       {fail(1, 3), launch(2), fail(3, 3), launch(4)}},
      {"attempt cap 0 caps nothing",
       input(snap(), {resume(1, 99)}, {}, {}, withAttempts(0)),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"negative attempt cap caps nothing",
       input(snap(), {resume(1, 99)}, {}, {}, withAttempts(-1)),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"no candidates, open gate", input(snap(), {}), "OPEN", R(kQueueEmpty, "queue empty"), {}},
      {"no candidates, blocking gate", input(std::nullopt, {}), "IDLE", kNoData, {}},
      {"all candidates running keeps ready",
       input(snap(), {queued(1), queued(2)}, {1, 2}),
       "OPEN",
       kReadyR,
       {wait(1, kRunningR), wait(2, kRunningR)}},
      {"all candidates failed keeps ready",
       input(snap(), {resume(1, 5), resume(2, 3)}),
       "OPEN",
       kReadyR,
       {fail(1, 3), fail(2, 3)}},
      {"no workers at all",
       input(snap(), {queued(1)}, {}, {},
             [] {
               Policy p = policy();
               // With no slot from the start and nothing running, the task still gets
               // workers_busy, and the text names 0 workers.
               p.Workers = 0;
               return p;
             }()),
       "OPEN",
       busy(0),
       {wait(1, busy(0))}},
  };
  expectPlans(cases);
}

// What holds launches back beyond the reading: an account that cannot be
// used, a refusal of the whole account by the agent CLI, a task's own limit
// and its retry after an error. A launch by hand passes them all.
TEST(Decide, Holds) {
  // Sets a limit hold of the task's own. An offset of zero puts its end at kNow, which counts as
  // over.
  auto held = [](int64_t id, nanoseconds in, std::string by) {
    Candidate c = queued(id);
    c.HeldUntil = fromNow(in);
    c.HeldBy = std::move(by);
    return c;
  };
  // Takes the candidate by value, so it can add a retry time to a queued task or to a resume
  // alike.
  auto retrying = [](Candidate c, nanoseconds in) {
    c.RetryAt = fromNow(in);
    return c;
  };
  // The caller hands this reason in ready-made through AccountHold, and the plan repeats it
  // unchanged.
  const Reason account = R(kAccountUnusable, "agent CLI not logged in: Invalid API key");
  const Reason refused = R(kAgentLimit, std::string("agent refused: seven_day limit reached ") +
                                            kDash + " resets in 3h0m0s");
  // The limit type "account" is not printed as such; it reads as "usage limit".
  const Reason refusedUnnamed = R(kAgentLimit, std::string("agent refused: usage limit reached ") +
                                                   kDash + " resets in 3h0m0s");
  const Reason opusHold =
      R(kLimitHold, std::string("seven_day_opus limit reached ") + kDash + " resets in 2h0m0s");
  // HeldPastReset changes the wording, not the waiting: the time left is told as the next try
  // instead of as a reset.
  const Reason floorHold = R(kLimitHold, std::string("five_hour limit reached ") + kDash +
                                             " still refused after its reset, next try in 2m0s");
  const Reason refusedAgain =
      R(kAgentLimit, std::string("agent refused: five_hour limit reached ") + kDash +
                         " still refused after its reset, next try in 4m0s");
  const Reason retry = R(kRetryBackoff, "retrying after an error in 4m0s");

  // There is no reading either, so this also shows the account reason winning over no_usage_data.
  // The window state still comes from the reading and stays IDLE.
  Input notLoggedIn = input(std::nullopt, {queued(1), queued(2)}, {}, {2});
  notLoggedIn.AccountHold = account;
  // The reading puts the week at 10%, far from spent, and the refusal holds the launches all the
  // same. Running task 7 is left alone.
  Input weekRefused = input(snap(40, 2h, 10), {queued(1), resume(2, 1), queued(3)}, {7}, {3});
  weekRefused.AgentLimitUntil = fromNow(3h);
  weekRefused.AgentLimitType = "seven_day";
  Input unnamed = input(snap(), {queued(1)});
  unnamed.AgentLimitUntil = fromNow(3h);
  unnamed.AgentLimitType = "account";
  Input refusalOver = input(snap(), {queued(1)});
  // A refusal holds only while its end lies strictly after the current time, so equality releases
  // it.
  refusalOver.AgentLimitUntil = kNow;  // reset reached
  refusalOver.AgentLimitType = "five_hour";
  Candidate floor = held(1, 2min, "five_hour");
  floor.HeldPastReset = true;
  Input sessionSpent = input(snap(95, 1h), {floor}, {});
  Input againPastReset = input(snap(), {queued(1)});
  againPastReset.AgentLimitUntil = fromNow(4min);
  againPastReset.AgentLimitType = "five_hour";
  againPastReset.AgentLimitPastReset = true;

  // For a single task the order is: running, capped, forced, then its holds. A task that is held
  // or retrying takes no slot: with two workers and two such tasks ahead, the third still
  // launches. When nothing launches and the gate is open, the first held task in list order lends
  // its reason to the whole plan.
  DecideCase cases[] = {
      {"an unusable account outranks everything but a launch by hand",
       notLoggedIn,
       "IDLE",
       account,
       {wait(1, account), byHand(2)}},
      {"a refusal of the whole account holds every launch; nothing is suspended",
       weekRefused,
       "OPEN",
       refused,
       {wait(1, refused), wait(2, refused), byHand(3)}},
      {"a refusal naming no limit reads as the usage limit",
       unnamed,
       "OPEN",
       refusedUnnamed,
       {wait(1, refusedUnnamed)}},
      {"a refusal whose reset has come holds nothing", refusalOver, "OPEN", kReadyR, {launch(1)}},
      {"held and retrying tasks wait, the others take the workers",
       input(snap(), {held(1, 2h, "seven_day_opus"), retrying(queued(2), 4min), queued(3)}),
       "OPEN",
       kReadyR,
       {wait(1, opusHold), wait(2, retry), launch(3)}},
      {"the first held task's reason becomes the global one when nothing launches",
       input(snap(), {retrying(resume(2, 1), 4min), held(1, 2h, "seven_day_opus")}),
       "OPEN",
       retry,
       {wait(2, retry), wait(1, opusHold)}},
      {"a hold or retry whose time has come is none",
       input(snap(), {held(1, 0ns, "five_hour"), retrying(queued(2), -1s)}),
       "OPEN",
       kReadyR,
       {launch(1), launch(2)}},
      {"a task's own hold shows before the gate's reason",
       sessionSpent,
       "SATURATED",
       R(kSessionExhausted, std::string("session spent (95%) ") + kDash + " new session in 1h0m0s"),
       {wait(1, floorHold)}},
      {"a refusal at or past its reset holds every launch for its floor",
       againPastReset,
       "OPEN",
       refusedAgain,
       {wait(1, refusedAgain)}},
      {"neighbours held alike read alike; one that differs in any part of its hold reads its own",
       input(snap(), {held(1, 2h, "seven_day_opus"), held(2, 2h, "seven_day_opus"),
                      held(3, 2h, "five_hour"), held(4, 3h, "five_hour"),
                      [&] {
                        Candidate c = held(5, 3h, "five_hour");
                        // Each step from task 2 to task 5 changes one part of the hold: the
                        // limit's name, then the time, then this flag. A reason carried over from
                        // the neighbour by comparing too little would show up here.
                        c.HeldPastReset = true;
                        return c;
                      }(),
                      retrying(queued(6), 4min), retrying(queued(7), 5min), queued(8)}),
       "OPEN",
       kReadyR,
       {wait(1, opusHold), wait(2, opusHold),
        wait(3,
             R(kLimitHold, std::string("five_hour limit reached ") + kDash + " resets in 2h0m0s")),
        wait(4,
             R(kLimitHold, std::string("five_hour limit reached ") + kDash + " resets in 3h0m0s")),
        wait(5, R(kLimitHold, std::string("five_hour limit reached ") + kDash +
                                  " still refused after its reset, next try in 3h0m0s")),
        wait(6, retry), wait(7, R(kRetryBackoff, "retrying after an error in 5m0s")), launch(8)}},
      {"running, capped and forced come before the holds",
       input(snap(),
             {held(1, 2h, "five_hour"),
              [&] {
                Candidate c = resume(2, 3);
                // The retry time is still ahead, yet the task is at the cap of 3. It must fail now
                // and not wait four minutes first.
                c.RetryAt = fromNow(4min);
                return c;
              }(),
              retrying(queued(3), 4min)},
             {1}, {3}),
       "OPEN",
       kReadyR,
       {wait(1, kRunningR), fail(2, 3), byHand(3)}},
  };
  expectPlans(cases);
}

// A task the daemon suspended at the threshold is launched again by the
// readings only once they have clearly moved, and not a third time within
// ten minutes.
TEST(Decide, RelaunchAfterASuspension) {
  // The attempt count is 0, so the cap plays no part. SuspendedReset holds the session reset known
  // at the suspension, which later readings are compared with.
  auto suspended = [](int64_t id, nanoseconds sessionResetIn) {
    Candidate c = resume(id, 0);
    c.SuspendedReset = fromNow(sessionResetIn);
    return c;
  };
  auto relaunchedLately = [](Candidate c, nanoseconds nextIn) {
    c.RelaunchAt = fromNow(nextIn);
    return c;
  };
  // The 90% is the threshold of 95 less a margin of 5 points. The gap keeps a reading that hovers
  // near the threshold from launching and suspending the same task in turn.
  const Reason hovering =
      R(kRelaunchHold, std::string("suspended at the session threshold ") + kDash +
                           " resumes below 90% or with the new session in 2h0m0s");
  // RelaunchAt is when the task may go again, four minutes ahead in these rows.
  const Reason tooOften =
      R(kRelaunchHold, std::string("relaunched twice in 10m0s ") + kDash + " next launch in 4m0s");
  const Reason spent =
      R(kSessionExhausted, std::string("session spent (95%) ") + kDash + " new session in 2h0m0s");

  // Either sign releases a suspended task: a reading strictly below 90, or a new session, meaning
  // a reset more than 2 minutes later than the remembered one. Exactly 2 minutes is still the same
  // session. A RelaunchAt in the future outweighs both. Unlike a limit hold, this hold gives way
  // to a spent session, whose reason is shown instead; a launch by hand ignores it.
  DecideCase cases[] = {
      {"just below the threshold it waits; the queue behind it goes",
       input(snap(94.9), {suspended(1, 2h), queued(2)}),
       "OPEN",
       kReadyR,
       {wait(1, hovering), launch(2)}},
      {"alone, its hold is the global reason",
       input(snap(94), {suspended(1, 2h)}),
       "OPEN",
       hovering,
       {wait(1, hovering)}},
      {"at the margin it still waits",
       input(snap(90), {suspended(1, 2h)}),
       "OPEN",
       hovering,
       {wait(1, hovering)}},
      {"below the margin it goes",
       input(snap(89.9), {suspended(1, 2h)}),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"a reset 2 minutes later is the same session",
       input(snap(94, 2h + 2min), {suspended(1, 2h)}),
       "OPEN",
       hovering,
       {wait(1, hovering)}},
      {"a later reset is a new session",
       input(snap(94, 2h + 2min + 1s), {suspended(1, 2h)}),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"its session's reset has come",
       input(snap(94), {suspended(1, -1s)}),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"relaunched twice lately it waits though the reading fell",
       input(snap(40), {relaunchedLately(suspended(1, 2h), 4min)}),
       "OPEN",
       tooOften,
       {wait(1, tooOften)}},
      {"and in a new session too",
       input(snap(94, 5h), {relaunchedLately(suspended(1, 2h), 4min)}),
       "OPEN",
       tooOften,
       {wait(1, tooOften)}},
      {"the ten minutes over, it goes",
       input(snap(40), {relaunchedLately(suspended(1, 2h), 0ns)}),
       "OPEN",
       kReadyR,
       {launch(1)}},
      {"a spent session shows the gate's reason",
       input(snap(95), {suspended(1, 2h)}),
       "SATURATED",
       spent,
       {wait(1, spent)}},
      {"by hand it goes at once",
       input(snap(94), {suspended(1, 2h)}, {}, {1}),
       "OPEN",
       kReadyR,
       {byHand(1)}},
  };
  expectPlans(cases);
}

// The global reason texts: percentages round halves to even on the binary
// value, durations round to the minute (halves up) and print Go-style.
TEST(Decide, GateTexts) {
  const std::string dash = std::string(" ") + kDash + " ";
  // Halves go to the even neighbour: 96.5 gives 96 and 97.5 gives 98. The row just under 0.5
  // guards against rounding by adding 0.5 and taking the floor, since that sum is already 1.0 in a
  // double and would print 1%.
  struct Case {
    double session, sessionThreshold;
    nanoseconds resetIn;  // 0: unknown
    double weekly;
    nanoseconds backoffIn;  // 0: none
    // A reset that is unknown or past is left out of the text, while one 20 seconds ahead is still
    // told, as "0s". Both 30 and 89 seconds give "1m0s", and 90 gives "2m0s".
    Reason want;
  } cases[] = {
      {0.5, 0.5, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (0%)")},
      {1.5, 1, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (2%)")},
      {2.5, 1, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (2%)")},
      {62.5, 50, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (62%)")},
      {96.5, 95, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (96%)")},
      {97.5, 95, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (98%)")},
      // Not exact halves once in binary: round to the nearer neighbour.
      {2.5000000000000004, 1, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (3%)")},
      {0.49999999999999994, 0.1, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (0%)")},
      {100, 95, -1s, 0, 0ns, R(kSessionExhausted, "session spent (100%)")},
      {100, 95, 0ns, 0, 0ns, R(kSessionExhausted, "session spent (100%)")},
      {100, 95, 20s, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 0s")},
      {100, 95, 30s, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 1m0s")},
      {100, 95, 89s, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 1m0s")},
      {100, 95, 90s, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 2m0s")},
      {100, 95, 65min, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 1h5m0s")},
      {100, 95, 30h + 10s, 0, 0ns,
       R(kSessionExhausted, "session spent (100%)" + dash + "new session in 30h0m0s")},
      {10, 95, 1h, 95.5, 0ns, R(kWeeklyExhausted, "weekly limit spent (96%)")},
      {10, 95, 1h, 50, 45min + 29s, R(kWeeklyBackoff, "weekly backoff" + dash + "45m0s remaining")},
      {10, 95, 1h, 50, -1ns, kReadyR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.Text);
    Policy p = policy();
    // Lowered in some rows so that small percentages such as 0.5 can close the gate and have their
    // rounding seen.
    p.SessionThreshold = c.sessionThreshold;
    Snapshot s = snap(c.session, c.resetIn, c.weekly);
    Input in = input(s, {queued(1)}, {}, {}, p);
    // Zero leaves the field unset. The row with -1ns does set it, to a time just past, and must
    // come out ready.
    if (c.backoffIn != 0ns) in.WeeklyBackoffUntil = fromNow(c.backoffIn);
    Plan plan = Decide(in);
    EXPECT_EQ(plan.Global, c.want);
  }
}

TEST(Decide, TimesInOtherOffsetsCompareByInstant) {
  // The endpoint writes reset times in its own offset; only the instant counts.
  Snapshot s = snap(99);
  s.SessionResetsAt = at("2025-03-01T14:30:00+02:00");  // 30 minutes after kNow
  Input in = input(s, {});
  in.Now = at("2025-03-01T07:00:00-05:00");  // kNow
  // As an instant this is 11:59 UTC, one minute before kNow. Compared by wall clock, 12:59 would
  // lie hours after the 07:00 in Now.
  s.CapturedAt = at("2025-03-01T12:59:00+01:00");
  // The input holds its own copy of the snapshot, so the changed capture time has to be stored
  // again.
  in.Snapshot = s;
  EXPECT_EQ(Decide(in).Global, R(kSessionExhausted, std::string("session spent (99%) ") + kDash +
                                                        " new session in 30m0s"));
}

// The threshold is tested first, so an idle-looking reading of 0 against a threshold of 0 is
// SATURATED. IDLE needs both zero use and an unknown reset; either 0.1% of use or a known reset
// makes the window OPEN.
TEST(WindowStateFor, States) {
  struct Case {
    std::optional<Snapshot> snap;
    double threshold;
    const char* want;
  } cases[] = {
      {std::nullopt, 95, "IDLE"}, {snap(95), 95, "SATURATED"}, {snap(0, 0ns), 0, "SATURATED"},
      {snap(94.9), 95, "OPEN"},   {snap(0, 1h), 95, "OPEN"},   {snap(0.1, 0ns), 95, "OPEN"},
      {snap(0, 0ns), 95, "IDLE"}, {Snapshot{}, 95, "IDLE"},
  };
  for (const auto& c : cases) {
    // A row without a snapshot prints -1 as its utilisation.
    EXPECT_EQ(WindowStateFor(c.snap, c.threshold), c.want)
        << (c.snap ? c.snap->SessionUtil : -1) << " / " << c.threshold;
  }
}

// The text is the same in every row, so only the code can make the difference.
TEST(Reason, Blocking) {
  struct Case {
    std::string_view code;
    bool blocking;
  } cases[] = {
      {kNoUsageData, true},     {kStaleUsageData, true}, {kSessionExhausted, true},
      {kWeeklyExhausted, true}, {kWeeklyBackoff, true},  {kAttemptCap, true},
      {kWorkersBusy, true},     {kReady, false},         {kRunning, false},
      {kQueueEmpty, false},
  };
  for (const auto& c : cases) EXPECT_EQ(R(c.code, "x").Blocking(), c.blocking) << c.code;
}

// Launches and Failures keep the plan's order. For returns the first decision with the id, so task
// 1 yields its failure although a launch for it follows, and an id not in the plan yields nullopt.
TEST(Plan, Selectors) {
  // Task 1 appears twice: as a capped resume and as a queued entry.
  Plan p = Decide(input(snap(), {resume(1, 3), queued(1), queued(2), resume(3, 7), queued(4)}, {},
                        {}, withAttempts(3)));
  EXPECT_EQ(p.Launches(), (std::vector<Decision>{launch(1), launch(2), launch(4)}));
  EXPECT_EQ(p.Failures(), (std::vector<Decision>{fail(1, 3), fail(3, 3)}));
  EXPECT_EQ(p.For(1), fail(1, 3));
  EXPECT_EQ(p.For(4), launch(4));
  EXPECT_EQ(p.For(99), std::nullopt);
}

TEST(ResetDetector, Observe) {
  struct Reading {
    double util;
    const char* reset;  // nullptr: unknown
    bool want;
  };
  // The readings of a row form one sequence. A new session is signalled when a known reset moves
  // forward by more than 2 minutes, or when use drops by more than 40 points from a value above
  // zero: 60 to 19.9 counts, 60 to 20 does not. An unknown reset leaves the remembered one in
  // place, whereas use is remembered each time: in 90, 60, 19 the last drop is 41, measured from
  // 60.
  struct Case {
    const char* name;
    std::vector<Reading> readings;
  } cases[] = {
      {"first reading never counts", {{90, "2025-03-01T10:00:00Z", false}}},
      {"forward by exactly the epsilon is one session",
       {{50, "2025-03-01T10:00:00Z", false}, {50, "2025-03-01T10:02:00Z", false}}},
      {"a nanosecond beyond the epsilon starts a new one",
       {{50, "2025-03-01T10:00:00Z", false}, {50, "2025-03-01T10:02:00.000000001Z", true}}},
      {"moving back is the same session",
       {{50, "2025-03-01T10:00:00Z", false}, {50, "2025-03-01T09:00:00Z", false}}},
      {"same instant in another offset is the same session",
       {{50, "2025-03-01T10:00:00Z", false}, {50, "2025-03-01T15:00:00+05:00", false}}},
      {"repeated reading never signals",
       {{50, "2025-03-01T10:00:00Z", false},
        {50, "2025-03-01T15:00:00Z", true},
        {50, "2025-03-01T15:00:00Z", false}}},
      {"unknown reset keeps the previous one",
       {{50, "2025-03-01T10:00:00Z", false},
        {50, nullptr, false},
        {50, "2025-03-01T10:05:00Z", true}}},
      {"unknown then a close one is the same session",
       {{50, "2025-03-01T10:00:00Z", false},
        {50, nullptr, false},
        {50, "2025-03-01T10:01:00Z", false}}},
      {"reset times first learnt after unknown ones never count",
       {{50, nullptr, false}, {50, "2025-03-01T15:00:00Z", false}}},
      {"drop of more than 40 points", {{60, nullptr, false}, {19.9, nullptr, true}}},
      {"drop of exactly 40 points", {{60, nullptr, false}, {20, nullptr, false}}},
      {"from zero nothing is a drop",
       {{0, nullptr, false}, {-41, nullptr, false}, {0, nullptr, false}}},
      {"utilisation is always remembered",
       {{90, nullptr, false}, {60, nullptr, false}, {19, nullptr, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh detector per row, because it remembers earlier readings.
    ResetDetector d;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      const Reading& r = c.readings[i];
      Snapshot s;
      // The same for each reading, so only the use and the reset time can cause a signal.
      s.CapturedAt = kNow;
      s.SessionUtil = r.util;
      // An unknown reset is the field left as a fresh snapshot has it.
      if (r.reset) s.SessionResetsAt = at(r.reset);
      // Observe both answers and updates the memory, so it must be called exactly once per reading
      // and in order.
      EXPECT_EQ(d.Observe(s), r.want) << "reading " << i;
    }
  }
}

// An interrupted task can be taken up again only if it has a session to continue; without one it
// ends as failed.
TEST(TaskStatusAfterInterruption, BySession) {
  struct Case {
    bool hasSession;
    const char* want;
  } cases[] = {{true, "resumable"}, {false, "failed"}};
  for (const auto& c : cases) EXPECT_EQ(TaskStatusAfterInterruption(c.hasSession), c.want);
}

}  // namespace
}  // namespace quorlane::scheduling
