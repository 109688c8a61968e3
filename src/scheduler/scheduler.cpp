/*
 * Launches, suspends and fails tasks within a usage limit. Start settles leftover runs, then ticks
 * on a timer or a refresh request until told to stop, when it cancels the runs and waits for the
 * workers. A full tick takes a usage reading or falls back on the last one, broadcasts it, has
 * reconcile match the store's active runs to live processes, and ends in evaluate, which plans
 * over the cached candidates and acts on the decisions. mu_ guards the run and back-off state;
 * wake-up flags, hook, candidates and stop flag each have their own lock. Broadcasts here go out
 * with mu_ released, because the hook may call back in.
 */
#include "scheduler/scheduler.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>
#include <unordered_set>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "scheduler/internal.hpp"

namespace quorlane::scheduler {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace internal {

std::string PercentText(double v) {
  // The largest double prints as 309 digits, so with sign and percent mark any value fits without
  // being cut.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.0f%%", v);
  return buf;
}

std::string WholeSeconds(base::Time t) {
  // Drops the fraction rather than rounding: 10:00:00.9 is written as 10:00:00.
  t.nanos = 0;
  return base::FormatRFC3339Nano(t);
}

// Two readings whose reset times differ only in the fraction of a second share one id. Without a
// reading or a reset time the id is empty.
std::string WindowID(const usage::Snapshot* s) {
  if (!s || s->FiveHour.ResetsAt.IsZero()) return "";
  return WholeSeconds(s->FiveHour.ResetsAt);
}

scheduling::Snapshot ToPolicySnapshot(const usage::Snapshot& s) {
  return scheduling::Snapshot{s.CapturedAt, s.FiveHour.Utilization, s.FiveHour.ResetsAt,
                              s.SevenDay.Utilization, s.SevenDay.ResetsAt};
}

std::chrono::seconds PollInterval(const config::Config& cfg) {
  // Zero or a negative setting becomes one second. Start relies on a positive interval: its
  // catch-up loop adds it until the deadline is in the future and would never end with zero.
  return cfg.PollIntervalSec > 0 ? std::chrono::seconds{cfg.PollIntervalSec} : 1s;
}

nanoseconds RunTimeout(const config::Config& cfg) {
  auto it = cfg.SizeEstimates.find("medium");
  // A missing entry and one with no positive timeout are treated alike: both give the 75 minute
  // fallback.
  if (it != cfg.SizeEstimates.end() && it->second.MaxTimeout > 0ns) return it->second.MaxTimeout;
  return kFallbackRunTimeout;
}

}  // namespace internal

namespace {

base::Time toTime(base::Clock::time_point t) {
  return base::Time::FromSysNanos(std::chrono::time_point_cast<nanoseconds>(t));
}

// Go-style rounding to the second, halves away from zero (delays are positive).
nanoseconds roundToSecond(nanoseconds d) {
  // Adding half a second before flooring does the rounding: 29.5 s gives 30 s, 29.4 s gives 29 s.
  return std::chrono::duration_cast<nanoseconds>(
      std::chrono::floor<std::chrono::seconds>(d + 500ms));
}

bool processAlive(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled, so a process this
  // user may not signal counts as not alive. The test for a positive pid matters because kill
  // takes 0 and negative numbers as process groups.
  return pid > 0 && ::kill(pid, 0) == 0;
}

std::string lower(std::string s) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

bool DefaultProcessIsClaude(pid_t pid, int64_t taskID, int64_t runID, const std::string& dataDir) {
  base::Command cmd{{"ps", "-o", "command=", "-p", std::to_string(pid)}};
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPsTimeout);
  auto r = base::RunProcess(cmd);
  // No answer from ps counts as "not the agent", so reconcile then marks the run errored without
  // killing the process.
  if (!r || !r->Success()) return false;
  const std::string command = lower(r->stdout_data);
  if (command.find("claude") == std::string::npos) return false;
  // A run whose MCP file was written names it on the agent's command line;
  // without the file there is nothing more to tell them apart by.
  const std::string file = fmt::format("task-{}-run-{}.json", taskID, runID);
  if (dataDir.empty() || !base::PathExists(base::JoinPath(dataDir, "mcp", file))) return true;
  return command.find(file) != std::string::npos;
}

nanoseconds DefaultJitter(nanoseconds d, int64_t nowNanos) {
  // For d = 30 s, j is 6 s: the result starts at 27 s and the remainder adds 0 to 6 s, so it ends
  // between 27 s and 33 s. With d = 0 the divisor is 1 and the result stays 0.
  const int64_t j = static_cast<int64_t>(0.2 * static_cast<double>(d.count()));
  int64_t m = nowNanos % (j + 1);
  // The remainder takes the sign of the dividend in C++, so a clock before the epoch is lifted
  // back into 0..j.
  if (m < 0) m += j + 1;
  return nanoseconds{d.count() - j / 2 + m};
}

domain::UsageSnapshot UsageSnapshotRecord(const usage::Snapshot& s) {
  auto text = [](const base::Time& t) {
    return t.IsZero() ? std::string() : internal::WholeSeconds(t);
  };
  domain::UsageSnapshot u;
  u.CapturedAt = internal::WholeSeconds(s.CapturedAt);
  u.FiveHourUtil = s.FiveHour.Utilization;
  u.FiveHourResetsAt = text(s.FiveHour.ResetsAt);
  u.SevenDayUtil = s.SevenDay.Utilization;
  u.SevenDayResetsAt = text(s.SevenDay.ResetsAt);
  // Left unset when the reading has no such window, which keeps "not reported" apart from a
  // utilization of 0.
  if (s.SevenDayOpus) u.SevenDayOpusUtil = s.SevenDayOpus->Utilization;
  u.ScopedWeekly = s.ScopedWeekly;
  u.RawJSON = s.Raw;
  return u;
}

Scheduler::Scheduler(store::Store& st, config::Config cfg, usage::Client& client,
                     std::shared_ptr<log::Logger> logger, const base::WallClock& clock,
                     Options opts)
    : st_(st),
      client_(client),
      logger_(std::move(logger)),
      clock_(&clock),
      opts_(std::move(opts)),
      cfg_(std::move(cfg)) {}

Scheduler::~Scheduler() {
  // Runs started by hand without a loop still use this object: end them first.
  cancelAll();
  std::unique_lock lk(mu_);
  // Has no time limit: a worker still uses this object's members, so destruction waits for however
  // long a cancelled run takes to return.
  workersDone_.wait(lk, [&] { return workers_ == 0; });
}

void Scheduler::SetOnBroadcast(BroadcastFunc fn) {
  // An empty function is stored as a null pointer, so broadcast has only the pointer to test.
  auto p = fn ? std::make_shared<const BroadcastFunc>(std::move(fn)) : nullptr;
  std::unique_lock lk(hookMu_);
  onBroadcast_ = std::move(p);
  // The hook being replaced may belong to an object on its way out (the
  // server clears it in its destructor): return only once no call of it runs.
  hookIdle_.wait(lk, [&] { return hookCalls_ == 0; });
}

// Copies the pointer under hookMu_ and calls the hook after letting the lock go. The copy keeps
// the function object alive if SetOnBroadcast swaps it meanwhile, and the count tells
// SetOnBroadcast that a call is still running.
void Scheduler::broadcast(std::string_view event, const BroadcastPayload& payload) {
  std::shared_ptr<const BroadcastFunc> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = onBroadcast_;
    if (!fn) return;
    ++hookCalls_;
  }
  // Counts the call down in a destructor so that a hook that throws does not leave the count above
  // zero, which would block SetOnBroadcast for good.
  struct Done {
    Scheduler& s;
    ~Done() {
      std::lock_guard lk(s.hookMu_);
      if (--s.hookCalls_ == 0) s.hookIdle_.notify_all();
    }
  } done{*this};
  (*fn)(event, payload);
}

// Sets a flag rather than adding to a count, so several requests made before the loop looks are
// served by one. It is set under sigMu_ so that the loop cannot miss it between testing its
// condition and going to sleep.
void Scheduler::RequestRefresh() {
  {
    std::lock_guard lk(sigMu_);
    refreshPending_ = true;
  }
  sigCv_.notify_all();
}

// The flag is never cleared again, so calls after the stop return at once, while a call on a
// scheduler that was never started blocks.
void Scheduler::Wait() {
  std::unique_lock lk(stopMu_);
  stoppedCv_.wait(lk, [&] { return stopped_; });
}

void Scheduler::Start(std::stop_token stop) {
  const base::CancelToken ctx = base::CancelToken::FromStopToken(stop);
  config::Config cfg = Config();
  logger_->Infof("scheduler starting (poll={}s, parallel={}, threshold={})", cfg.PollIntervalSec,
                 cfg.ParallelN, internal::PercentText(cfg.UtilThreshold));
  // Settles the runs left by an earlier daemon before the first tick, whose usage fetch may take a
  // while.
  reconcile();
  tick(ctx, false);

  using Steady = std::chrono::steady_clock;
  auto interval = internal::PollInterval(cfg);
  auto next = Steady::now() + interval;
  enum class Wake { Reload, Refresh, Tick };
  while (!stop.stop_requested()) {
    Wake wake;
    {
      std::unique_lock lk(sigMu_);
      // Wakes on a stop request, at the deadline, or as soon as a flag is set. A flag set while a
      // tick ran makes it return at once.
      sigCv_.wait_until(lk, stop, next, [&] { return refreshPending_ || cfgReloadPending_; });
      if (stop.stop_requested()) break;
      // One reason is served per round and the others are kept: a refresh flag stays set behind a
      // reload, and a due tick stays due behind both because a refresh does not move the deadline.
      if (cfgReloadPending_) {
        cfgReloadPending_ = false;
        wake = Wake::Reload;
      } else if (refreshPending_) {
        refreshPending_ = false;
        wake = Wake::Refresh;
      } else if (Steady::now() >= next) {
        wake = Wake::Tick;
      } else {
        continue;
      }
    }
    switch (wake) {
      case Wake::Reload:
        cfg = Config();
        interval = internal::PollInterval(cfg);
        // Counts the new interval from now, so the old deadline no longer applies: going from 60 s
        // to 10 s brings the next tick 10 s after the reload.
        next = Steady::now() + interval;
        break;
      case Wake::Refresh: {
        std::optional<TimePoint> last;
        {
          std::lock_guard lk(mu_);
          last = lastFetchAt_;
        }
        // During a 429 back-off this tick makes no fetch but still reconciles and plans.
        if (!last || clock_->Now() - *last >= kRefreshSpacing) tick(ctx, true);
        break;
      }
      case Wake::Tick: {
        tick(ctx, false);
        // Ticks missed while a tick ran are dropped, as a ticker drops them.
        const auto now = Steady::now();
        while (next <= now) next += interval;
        break;
      }
    }
  }

  logger_->Infof("scheduler stopping");
  // Must come before the wait below, which would otherwise last until the runs ended by
  // themselves.
  cancelAll();
  {
    std::unique_lock lk(mu_);
    workersDone_.wait(lk, [&] { return workers_ == 0; });
  }
  {
    std::lock_guard lk(stopMu_);
    // Set only after the last worker has returned, which is what Wait promises its callers.
    // Notifying under the lock keeps a thread leaving Wait from destroying the condition variable
    // before the notify is done.
    stopped_ = true;
    stoppedCv_.notify_all();
  }
}

// Doubles the previous delay, jitter included, up to the cap; without jitter a streak waits 30 s,
// then 1, 2, 4, 8 and 10 minutes. tick calls this with mu_ held, so a replaced Jitter must not
// call anything that takes mu_.
nanoseconds Scheduler::nextRateLimitDelay(nanoseconds current, nanoseconds retryAfter) {
  nanoseconds base = current == 0ns ? nanoseconds{kRateLimitInitialDelay} : 2 * current;
  // The cap applies before the jitter, so with the default jitter a 10 minute base can come out as
  // up to 11 minutes.
  if (base > kRateLimitMaxDelay) base = kRateLimitMaxDelay;
  // A longer wait asked for by the service replaces the doubled one, but is cut to the same cap:
  // 20 minutes becomes 10.
  if (retryAfter > base) base = std::min<nanoseconds>(retryAfter, kRateLimitMaxDelay);
  if (opts_.Jitter) return opts_.Jitter(base);
  return DefaultJitter(
      base, std::chrono::time_point_cast<nanoseconds>(clock_->Now()).time_since_epoch().count());
}

void Scheduler::tick(const base::CancelToken& ctx, bool forceRefresh) {
  const TimePoint started = clock_->Now();
  bool inBackoff, idleThrottle;
  int64_t running;
  {
    std::lock_guard lk(mu_);
    inBackoff = rateLimitBackoffUntil_ && started < *rateLimitBackoffUntil_;
    running = static_cast<int64_t>(inflight_.size());
    // Applies when nothing is in flight and the last fetch made while idle is under 60 s old. A
    // forced refresh gets past it.
    idleThrottle = !forceRefresh && running == 0 && lastIdleFetchAt_ &&
                   started - *lastIdleFetchAt_ < kIdlePollInterval;
  }

  // Being idle is not enough to skip the fetch: a waiting candidate needs a current reading. The
  // candidates are asked for last because that may read the store.
  if (idleThrottle && !inBackoff && fetchCandidates()->Size() == 0) {
    std::shared_ptr<const usage::Snapshot> snap;
    {
      std::lock_guard lk(mu_);
      snap = lastSnap_;
    }
    if (snap) broadcast(kEventUsage, UsageSnapshotRecord(*snap));
    // Leaves out reconcile and evaluate too; listeners still got the last reading again.
    return;
  }

  std::shared_ptr<const usage::Snapshot> snap;
  if (!inBackoff) {
    auto r = client_.Fetch(ctx.StopToken());
    if (r) {
      snap = std::make_shared<const usage::Snapshot>(std::move(*r));
      const TimePoint now = clock_->Now();
      {
        std::lock_guard lk(mu_);
        // Puts in a new object instead of changing the old one, so a reader that copied the
        // pointer under the lock can go on using it unlocked.
        lastSnap_ = snap;
        lastFetchAt_ = now;
        rateLimitDelay_ = 0ns;
        rateLimitBackoffUntil_.reset();
        rateLimitConsecutive_ = 0;
        // Uses the count taken when the tick began. A reading made with runs in flight clears the
        // idle mark, so the first tick after they end is not throttled.
        if (running == 0)
          lastIdleFetchAt_ = now;
        else
          lastIdleFetchAt_.reset();
      }
      (void)st_.InsertUsageSnapshot(UsageSnapshotRecord(*snap));
      (void)st_.TrimUsageSnapshots(now - kSnapshotRetention);
    } else if (usage::IsRateLimited429(r.error())) {
      int64_t attempt;
      nanoseconds delay;
      {
        std::lock_guard lk(mu_);
        rateLimitDelay_ = nextRateLimitDelay(rateLimitDelay_, usage::RetryAfterFrom(r.error()));
        rateLimitBackoffUntil_ =
            clock_->Now() + std::chrono::duration_cast<base::Clock::duration>(rateLimitDelay_);
        // Copied out together with the delay so that the message is formatted and written without
        // the lock.
        attempt = ++rateLimitConsecutive_;
        delay = rateLimitDelay_;
      }
      const std::string text =
          fmt::format("usage API rate limited (429), attempt {}, backing off {}", attempt,
                      base::FormatDuration(roundToSecond(delay)));
      logger_->Write(attempt < kRateLimitErrorAttempt ? "WARN" : "ERROR", text);
    } else {
      // Other failures start no back-off and leave the 429 count as it is, so the next tick may
      // fetch again.
      logger_->Warnf("usage fetch failed: {}", r.error().message);
    }
  }
  // During a back-off or after a failed fetch the last reading stands in. It can still be null
  // when none was ever kept, and the tick then goes on to reconcile and evaluate without one.
  if (!snap) {
    std::lock_guard lk(mu_);
    snap = lastSnap_;
  }

  if (snap) {
    broadcast(kEventUsage, UsageSnapshotRecord(*snap));
    bool newSession;
    {
      std::lock_guard lk(mu_);
      newSession = resets_.Observe(internal::ToPolicySnapshot(*snap));
      // A new session drops the weekly back-off; evaluate runs later in this tick and sets it
      // again if the weekly utilization is still at the threshold.
      if (newSession) backoff_.reset();
    }
    if (newSession) logger_->Infof("new session detected");
  }

  // Goes before evaluate so that a task whose lost run is settled here can be planned in the same
  // tick.
  reconcile();
  evaluate(ctx);
  // What a tick read (the whole queue after a change, a giant title) is
  // given back to the system rather than kept as free heap: the page
  // cache's unused pages, then the free pages of every heap.
  st_.ReleaseMemory();
  ::malloc_trim(0);
}

// Sets the weekly back-off at the threshold and clears it only when a reading is below the
// threshold and the recorded end has passed. With a threshold of 90, a reading of 92 sets it, and
// a later 85 leaves it standing until that end.
void Scheduler::recordWeeklyBackoff() {
  std::string warning;
  {
    std::lock_guard lk(mu_);
    if (!lastSnap_) return;
    const usage::Window& week = lastSnap_->SevenDay;
    if (week.Utilization >= cfg_.SevenDayThreshold) {
      // An existing back-off is left alone, so its end does not move and the warning is logged
      // once rather than on every tick.
      if (!backoff_) {
        backoff_ = week.ResetsAt;
        warning = fmt::format("7-day utilization {} >= {}, backing off until {}",
                              internal::PercentText(week.Utilization),
                              internal::PercentText(cfg_.SevenDayThreshold),
                              internal::WholeSeconds(week.ResetsAt));
      }
    } else if (backoff_ && !toTime(clock_->Now()).Before(*backoff_)) {
      backoff_.reset();
    }
  }
  if (!warning.empty()) logger_->Write("WARN", warning);
}

void Scheduler::evaluate(const base::CancelToken& ctx) {
  recordWeeklyBackoff();
  recheckAccountHold();
  // The empty set forces no task past the usage gate.
  PlanResult pr = Plan({});
  {
    // A task that is no candidate now (done, failed, deleted) starts afresh
    // when it comes back.
    std::lock_guard lk(mu_);
    // A task in flight keeps its entry although it is no candidate while it runs; its failures in
    // a row would otherwise be forgotten at each launch.
    for (auto it = retry_.begin(); it != retry_.end();) {
      if (!pr.plan.For(it->first) && !inflight_.contains(it->first))
        it = retry_.erase(it);
      else
        ++it;
    }
  }
  // Suspensions come first, then all failures, then the launches. Separate passes keep that order
  // wherever the actions stand in the decision list, and index i names the same task in both
  // lists.
  for (const auto& d : pr.plan.Suspend) suspend(d);
  const auto& decisions = pr.plan.Decisions;
  for (size_t i = 0; i < decisions.size(); ++i)
    if (decisions[i].Action == scheduling::kActionFail) fail(decisions[i], pr.candidates->At(i));
  for (size_t i = 0; i < decisions.size(); ++i)
    if (decisions[i].Action == scheduling::kActionLaunch)
      launch(ctx, decisions[i], pr.candidates->At(i));
}

Candidate Candidates::At(size_t i) const {
  if (i < resumable.size()) return resumable[i];
  // Queued tasks are numbered after the resumable ones: with two resumable tasks, i = 3 is
  // queued[1].
  const QueuedTask& q = *queued[i - resumable.size()];
  Candidate c;
  c.task.ID = q.ID;
  c.task.Title = q.Title;
  c.task.Model = q.Model;
  c.task.SortOrder = q.SortOrder;
  c.task.Status = std::string(domain::kTaskQueued);
  c.task.AttemptResetRunID = q.AttemptResetRunID;
  return c;
}

std::optional<Candidate> PlanResult::Find(int64_t taskID) const {
  for (size_t i = 0; i < plan.Decisions.size(); ++i)
    if (plan.Decisions[i].TaskID == taskID) return candidates->At(i);
  return std::nullopt;
}

// Returns the cached list when the queue version is unchanged, patches it when the store can name
// the changed tasks, and reads everything otherwise. The lock is held across the store reads, so
// callers arriving together share one read. Lists already handed out are never altered.
std::shared_ptr<const Candidates> Scheduler::fetchCandidates() {
  std::lock_guard lk(candidatesMu_);
  // Read before the queue: a write in between only makes the next plan read
  // it again.
  auto version = st_.CurrentQueueVersion();
  // Without a version there is no telling when this list goes stale, so the next call reads it
  // anew.
  if (!version) {
    candidatesVersion_.reset();
    candidates_ = std::make_shared<const Candidates>(readCandidates());
    return candidates_;
  }
  if (candidates_ && candidatesVersion_) {
    if (*candidatesVersion_ == *version) return candidates_;
    // Usually one task or one run changed: only those are read again.
    auto changes = st_.QueueChangesSince(*candidatesVersion_);
    // An error and an empty answer both fall through to the full read below.
    if (changes && *changes) {
      candidates_ =
          std::make_shared<const Candidates>(patchCandidates(*candidates_, (*changes)->taskIDs));
      // Keeps the version read at the start, not a newer one, so a write made during the patch
      // shows up as a change next time.
      candidatesVersion_ = *version;
      return candidates_;
    }
  }
  candidates_ = std::make_shared<const Candidates>(readCandidates());
  candidatesVersion_ = *version;
  return candidates_;
}

namespace {

// Moves the title and model out of the task, which must not be used for them afterwards.
std::shared_ptr<const QueuedTask> headOf(domain::Task&& t) {
  return std::make_shared<const QueuedTask>(
      QueuedTask{t.ID, std::move(t.Title), std::move(t.Model), t.SortOrder, t.AttemptResetRunID});
}

}  // namespace

std::vector<Candidate> Scheduler::readResumable() {
  std::vector<Candidate> out;
  auto resumable = st_.ResumableRuns();
  if (!resumable) {
    logger_->Errorf("fetchCandidates: resumable runs: {}", resumable.error().message);
    return out;
  }
  for (auto& run : *resumable) {
    auto task = st_.GetTask(run.TaskID);
    // A run whose task cannot be read is left out, and the others still become candidates.
    if (!task) continue;
    out.push_back(Candidate{std::move(*task), std::move(run)});
  }
  return out;
}

Candidates Scheduler::readCandidates() {
  Candidates out;
  out.resumable = readResumable();
  // Planned every tick over the whole queue: without the prompts, which only
  // the launched task needs (runJob reads it whole).
  auto queued = st_.QueuedTaskHeads();
  if (!queued) {
    logger_->Errorf("fetchCandidates: queued tasks: {}", queued.error().message);
    return out;
  }
  out.queued.reserve(queued->size());
  for (auto& t : *queued) out.queued.push_back(headOf(std::move(t)));
  return out;
}

// Merges two ordered lists instead of sorting. With tasks A, B, C at sort orders 10, 20, 30 and A
// moved to 25, A is dropped from the kept list, B is copied, and A goes in before C: B, A, C. This
// needs the fresh heads in the same order as the kept ones.
Candidates Scheduler::patchCandidates(const Candidates& kept, const std::vector<int64_t>& ids) {
  Candidates out;
  // Few and cheap to read whole; a task row that changed may have made its
  // run resumable or not.
  out.resumable = readResumable();
  // With no task named, the queued part is unchanged and only its pointers are copied.
  if (ids.empty()) {
    out.queued = kept.queued;
    return out;
  }
  auto fresh = st_.QueuedTaskHeadsOf(ids);
  if (!fresh) {
    logger_->Errorf("fetchCandidates: queued tasks: {}", fresh.error().message);
    // The kept list is known to be out of date here, so everything is read again.
    return readCandidates();
  }
  const std::unordered_set<int64_t> changed(ids.begin(), ids.end());
  auto before = [](const domain::Task& a, const QueuedTask& b) {
    return a.SortOrder < b.SortOrder || (a.SortOrder == b.SortOrder && a.ID < b.ID);
  };
  // The kept order with the changed rows taken out, merged with those of
  // them still queued: the order of the store's queue query.
  out.queued.reserve(kept.queued.size() + fresh->size());
  auto next = fresh->begin();
  for (const auto& t : kept.queued) {
    // Skipped whether or not the task is still queued: if it is, its new head comes from the fresh
    // list.
    if (changed.contains(t->ID)) continue;
    for (; next != fresh->end() && before(*next, *t); ++next)
      out.queued.push_back(headOf(std::move(*next)));
    out.queued.push_back(t);
  }
  // Fresh tasks that sort after the last kept one, or all of them when nothing was kept.
  for (; next != fresh->end(); ++next) out.queued.push_back(headOf(std::move(*next)));
  return out;
}

// Reads cfg_ without locking, so the caller must hold mu_, as reconcile does. A replaced check
// runs under that lock and must not take it again.
bool Scheduler::processIsClaude(pid_t pid, const domain::Run& run) {
  if (opts_.ProcessIsClaude) return opts_.ProcessIsClaude(pid, run);
  return DefaultProcessIsClaude(pid, run.TaskID, run.ID, cfg_.DataDir);
}

void Scheduler::reconcile() {
  auto runs = st_.RunsByStatus({"starting", "running", "resuming"});
  if (!runs) {
    logger_->Errorf("reconcile: list runs: {}", runs.error().message);
    return;
  }
  std::vector<int64_t> changed;
  {
    // Held across ps and the writes, so no launch slips in between the
    // in-flight check and the task's new status.
    std::unique_lock lk(mu_);
    for (const domain::Run& run : *runs) {
      // A run of this scheduler has its own worker to finish it; only runs nobody here holds are
      // settled.
      if (inflight_.contains(run.TaskID)) continue;
      const pid_t pid = static_cast<pid_t>(run.PID);
      std::string errText;
      if (processAlive(pid) && processIsClaude(pid, run)) {
        logger_->Warnf("reconcile: run {} (task {}) has orphaned claude pid {} \u2014 killing",
                       run.ID, run.TaskID, pid);
        // Ending the orphan can take the whole grace period, and other users of mu_ should not
        // wait for it. The in-flight map may change meanwhile, hence the second check further
        // down.
        lk.unlock();
        killOrphan(pid);
        lk.lock();
        errText = "orphaned claude from previous daemon killed; will resume";
      } else if (processAlive(pid)) {
        logger_->Warnf(
            "reconcile: run {} (task {}) pid {} is alive but not claude (recycled pid), marking "
            "errored",
            run.ID, run.TaskID, pid);
        errText = "daemon lost track (pid recycled)";
      } else {
        logger_->Infof("reconcile: run {} (task {}) is dead, marking recoverable", run.ID,
                       run.TaskID);
        errText = "process died";
      }
      (void)st_.FinishRun(run.ID, "errored", run.CostUSD, run.NumTurns, "", errText, "");
      changed.push_back(run.TaskID);
      // A launch made while the orphan was dying owns the task's status now.
      if (inflight_.contains(run.TaskID)) continue;
      (void)st_.SetTaskStatus(run.TaskID,
                              scheduling::TaskStatusAfterInterruption(!run.SessionID.empty()));
    }
  }
  // Sent after mu_ is released, since the hook may call Status, which needs that lock.
  for (int64_t id : changed) broadcast(kEventRunUpdate, id);
}

void Scheduler::killOrphan(pid_t pid) {
  // Read before any signal is sent, because the lookup fails once the process is gone. A failed
  // lookup gives -1, and then only the pid itself is signalled.
  const pid_t pgid = ::getpgid(pid);
  // Never our own group: that would end the daemon with it.
  const bool group = pgid > 0 && pgid != ::getpgrp();
  auto send = [&](int sig) {
    if (group)
      (void)base::SignalGroup(pgid, sig);
    else
      ::kill(pid, sig);
  };
  send(SIGTERM);
  // Uses the steady clock so that a change of the system time cannot stretch or cut the grace
  // period.
  const auto deadline = std::chrono::steady_clock::now() + kOrphanGrace;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kOrphanPoll);
    if (!processAlive(pid)) return;
  }
  // Reached only when the process outlived the 5 s of grace; the method returns without waiting
  // for it to disappear.
  send(SIGKILL);
}

}  // namespace quorlane::scheduler
