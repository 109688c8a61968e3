// The loop: what starts, wakes and stops it, then one tick's steps in the
// order a tick takes them (the usage reading, the reconciliation of the
// store's active runs, acting on the plan). The reconciliation, the plan,
// the launches and the status record have files of their own.

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

namespace {

using Steady = std::chrono::steady_clock;

// PollIntervalSec seconds; 1 s when it is 0 or below.
std::chrono::seconds pollInterval(const config::Config& cfg) {
  return cfg.PollIntervalSec > 0 ? std::chrono::seconds{cfg.PollIntervalSec} : 1s;
}

// Go-style rounding to the second, halves away from zero (delays are positive).
nanoseconds roundToSecond(nanoseconds d) {
  // 1.499 s gives 1 s, 1.5 s gives 2 s.
  return std::chrono::duration_cast<nanoseconds>(
      std::chrono::floor<std::chrono::seconds>(d + 500ms));
}

}  // namespace

// Members are initialised in declaration order: logger_ has to be declared ahead of the failure
// logs built from it.
Scheduler::Scheduler(store::Store& st, config::Config cfg, usage::Client& client,
                     std::shared_ptr<log::Logger> logger, const base::WallClock& clock,
                     Options opts)
    : st_(st),
      client_(client),
      logger_(std::move(logger)),
      clock_(&clock),
      opts_(std::move(opts)),
      usageFailure_(logger_, "WARN", "usage fetch", clock),
      reconcileFailure_(logger_, "ERROR", "reconcile: list runs", clock),
      strandedFailure_(logger_, "WARN", "reconcile: settle running tasks", clock),
      snapshotFailure_(logger_, "WARN", "store usage snapshot", clock),
      trimFailure_(logger_, "WARN", "trim usage snapshots", clock),
      cfg_(std::move(cfg)) {}

Scheduler::~Scheduler() {
  // Runs started by hand without a loop still use this object: end them first.
  endRuns();
}

void Scheduler::Start(std::stop_token stop) {
  const base::CancelToken ctx = base::CancelToken::FromStopToken(stop);
  const config::Config cfg = Config();
  logger_->Infof("scheduler starting (poll={}s, parallel={}, threshold={})", cfg.PollIntervalSec,
                 cfg.ParallelN, scheduling::PercentText(cfg.UtilThreshold));
  // tick reconciles too, but only after its usage fetch; this pass does not wait for one.
  reconcile();
  tick(ctx, false);

  auto interval = pollInterval(cfg);
  auto next = Steady::now() + interval;
  while (const auto wake = nextWake(stop, next)) {
    switch (*wake) {
      case Wake::Reload:
        interval = pollInterval(Config());
        next = Steady::now() + interval;
        break;
      case Wake::Refresh:
        // A refresh that comes too soon is dropped, not put off. Either way next is not moved by
        // it.
        if (refreshDue()) tick(ctx, true);
        break;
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
  // Ahead of stopped_, so that Wait returns only when no worker is left.
  endRuns();
  std::lock_guard lk(stopMu_);
  stopped_ = true;
  stoppedCv_.notify_all();
}

void Scheduler::Wait() {
  std::unique_lock lk(stopMu_);
  stoppedCv_.wait(lk, [&] { return stopped_; });
}

void Scheduler::RequestRefresh() {
  {
    std::lock_guard lk(sigMu_);
    // A flag, not a count: requests made while the loop is busy with a tick merge into one wake.
    refreshPending_ = true;
  }
  sigCv_.notify_all();
}

// Sleeps until there is something to do and returns one cause per call, in the order stop, reload,
// refresh, tick. With reload and refresh both pending, the first call gives Reload and leaves
// refreshPending_ for the next.
std::optional<Scheduler::Wake> Scheduler::nextWake(std::stop_token stop, SteadyPoint next) {
  std::unique_lock lk(sigMu_);
  while (true) {
    sigCv_.wait_until(lk, stop, next, [&] { return refreshPending_ || cfgReloadPending_; });
    if (stop.stop_requested()) return std::nullopt;
    if (cfgReloadPending_) {
      cfgReloadPending_ = false;
      return Wake::Reload;
    }
    if (refreshPending_) {
      refreshPending_ = false;
      return Wake::Refresh;
    }
    if (Steady::now() >= next) return Wake::Tick;
  }
}

bool Scheduler::refreshDue() {
  std::optional<TimePoint> last;
  {
    std::lock_guard lk(mu_);
    last = lastFetchAt_;
  }
  // Only a successful fetch sets this time, so before the first reading, or once SetAccount has
  // cleared it, a refresh is due at once.
  return !last || clock_->Now() - *last >= kRefreshSpacing;
}

config::Config Scheduler::Config() {
  std::lock_guard lk(mu_);
  return cfg_;
}

std::string Scheduler::ActiveConfigDir() {
  std::lock_guard lk(mu_);
  return cfg_.ClaudeConfigDir;
}

void Scheduler::SetConfig(config::Config cfg) {
  bool intervalChanged;
  {
    std::lock_guard lk(mu_);
    // The account fields are SetAccount's to change: a new config keeps the ones in use.
    cfg.ClaudeConfigDir = cfg_.ClaudeConfigDir;
    cfg.SandboxKeychain = cfg_.SandboxKeychain;
    cfg.SandboxKeychainPasswordFile = cfg_.SandboxKeychainPasswordFile;
    intervalChanged = pollInterval(cfg) != pollInterval(cfg_);
    cfg_ = std::move(cfg);
  }
  if (!intervalChanged) return;
  {
    std::lock_guard lk(sigMu_);
    cfgReloadPending_ = true;
  }
  sigCv_.notify_all();
}

void Scheduler::SetAccount(std::string configDir, std::string sandboxKeychain,
                           std::string sandboxKeychainPasswordFile) {
  {
    std::lock_guard lk(mu_);
    cfg_.ClaudeConfigDir = configDir;
    cfg_.SandboxKeychain = sandboxKeychain;
    cfg_.SandboxKeychainPasswordFile = sandboxKeychainPasswordFile;
    // The reading, the fetch times and the rate-limit state belong to the account left behind.
    // With lastFetchAt_ empty, the refresh requested below passes refreshDue.
    lastSnap_.reset();
    lastFetchAt_.reset();
    lastIdleFetchAt_.reset();
    rateLimitDelay_ = 0ns;
    rateLimitBackoffUntil_.reset();
    rateLimitConsecutive_ = 0;
    accountHold_.reset();  // another account's credentials
    usageFailureText_.clear();
  }
  client_.SetAccount(std::move(configDir), std::move(sandboxKeychain),
                     std::move(sandboxKeychainPasswordFile));
  RequestRefresh();
}

// An empty fn clears the hook. Must not be called from within the hook: that call is itself
// counted in hookCalls_, so the wait would never end.
void Scheduler::SetOnBroadcast(BroadcastFunc fn) {
  auto p = fn ? std::make_shared<const BroadcastFunc>(std::move(fn)) : nullptr;
  std::unique_lock lk(hookMu_);
  onBroadcast_ = std::move(p);
  // The hook being replaced may belong to an object on its way out (the
  // server clears it in its destructor): return only once no call of it runs.
  hookIdle_.wait(lk, [&] { return hookCalls_ == 0; });
}

// Calls the hook without holding hookMu_, so a slow hook does not block other broadcasts. The
// shared pointer keeps the function alive should SetOnBroadcast swap it meanwhile.
void Scheduler::broadcast(std::string_view event, const BroadcastPayload& payload) {
  std::shared_ptr<const BroadcastFunc> fn;
  {
    std::lock_guard lk(hookMu_);
    fn = onBroadcast_;
    if (!fn) return;
    ++hookCalls_;
  }
  // Counts the call out even when the hook throws; otherwise SetOnBroadcast would wait for ever.
  struct Done {
    Scheduler& s;
    ~Done() {
      std::lock_guard lk(s.hookMu_);
      if (--s.hookCalls_ == 0) s.hookIdle_.notify_all();
    }
  } done{*this};
  (*fn)(event, payload);
}

// One round: get a reading, or fall back on the held one, then reconcile and act on the plan.
// forceRefresh lifts the idle throttle but not the 429 back-off.
void Scheduler::tick(const base::CancelToken& ctx, bool forceRefresh) {
  const TimePoint started = clock_->Now();
  bool inBackoff, idleThrottle;
  int64_t running;
  {
    std::lock_guard lk(mu_);
    inBackoff = rateLimitBackoffUntil_ && started < *rateLimitBackoffUntil_;
    running = static_cast<int64_t>(inflight_.size());
    idleThrottle = !forceRefresh && running == 0 && lastIdleFetchAt_ &&
                   started - *lastIdleFetchAt_ < kIdlePollInterval;
  }
  // Nothing runs, no candidate waits and the last idle fetch is recent: the held reading is sent
  // again and the round ends. A back-off skips this shortcut, as it already rules out the fetch.
  if (idleThrottle && !inBackoff && fetchCandidates()->Size() == 0) {
    if (auto snap = lastSnapshot()) broadcast(kEventUsage, UsageSnapshotRecord(*snap));
    return;
  }

  std::shared_ptr<const usage::Snapshot> snap;
  if (!inBackoff) snap = fetchUsage(ctx, running == 0);
  if (!snap) snap = lastSnapshot();
  if (snap) noteReading(*snap);
  reconcile();
  evaluate(ctx);
  // What a tick read (the whole queue after a change, a giant title) is
  // given back to the system rather than kept as free heap: the page
  // cache's unused pages, then the free pages of every heap.
  st_.ReleaseMemory();
  ::malloc_trim(0);
}

std::shared_ptr<const usage::Snapshot> Scheduler::lastSnapshot() {
  std::lock_guard lk(mu_);
  return lastSnap_;
}

std::shared_ptr<const usage::Snapshot> Scheduler::fetchUsage(const base::CancelToken& ctx,
                                                             bool idle) {
  auto r = client_.Fetch(ctx.StopToken());
  if (!r) {
    noteFetchFailure(r.error());
    return nullptr;
  }
  usageFailure_.Succeeded();
  auto snap = std::make_shared<const usage::Snapshot>(std::move(*r));
  const TimePoint now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    lastSnap_ = snap;
    lastFetchAt_ = now;
    rateLimitDelay_ = 0ns;
    rateLimitBackoffUntil_.reset();
    rateLimitConsecutive_ = 0;
    usageFailureText_.clear();
    // Only a fetch with no run in flight starts the idle throttle; one made during a run clears
    // it, so the first idle tick afterwards may fetch again.
    if (idle)
      lastIdleFetchAt_ = now;
    else
      lastIdleFetchAt_.reset();
  }
  log::BestEffort(snapshotFailure_, st_.InsertUsageSnapshot(UsageSnapshotRecord(*snap)),
                  "failed to store usage snapshot");
  log::BestEffort(trimFailure_, st_.TrimUsageSnapshots(now - kSnapshotRetention),
                  "failed to trim usage snapshots");
  return snap;
}

void Scheduler::noteFetchFailure(const base::Error& err) {
  {
    // Told by the status while no reading is held.
    std::lock_guard lk(mu_);
    usageFailureText_ = err.message;
  }
  if (!usage::IsRateLimited429(err)) {
    // Told apart by kind: a held refresh counts its wait down, a time-out
    // the milliseconds it waited, and each is the same failure every tick.
    usageFailure_.Failed(usage::FailureKind(err),
                         fmt::format("usage fetch failed: {}", err.message));
    return;
  }
  int64_t attempt;
  nanoseconds delay;
  {
    std::lock_guard lk(mu_);
    rateLimitDelay_ = nextRateLimitDelay(rateLimitDelay_, usage::RetryAfterFrom(err));
    rateLimitBackoffUntil_ =
        clock_->Now() + std::chrono::duration_cast<base::Clock::duration>(rateLimitDelay_);
    attempt = ++rateLimitConsecutive_;
    delay = rateLimitDelay_;
  }
  const std::string text = fmt::format("usage API rate limited (429), attempt {}, backing off {}",
                                       attempt, base::FormatDuration(roundToSecond(delay)));
  logger_->Write(attempt < kRateLimitErrorAttempt ? "WARN" : "ERROR", text);
}

// Doubles the delay up to kRateLimitMaxDelay; the server's retryAfter can only raise it, within
// the same maximum. Where the maximum allows, 40 s becomes 80 s: a retryAfter of 60 s then changes
// nothing, one of 100 s gives 100 s. Jitter comes last, so the result can pass the maximum
// slightly.
nanoseconds Scheduler::nextRateLimitDelay(nanoseconds current, nanoseconds retryAfter) {
  nanoseconds base = current == 0ns ? nanoseconds{kRateLimitInitialDelay} : 2 * current;
  if (base > kRateLimitMaxDelay) base = kRateLimitMaxDelay;
  if (retryAfter > base) base = std::min<nanoseconds>(retryAfter, kRateLimitMaxDelay);
  if (opts_.Jitter) return opts_.Jitter(base);
  return DefaultJitter(
      base, std::chrono::time_point_cast<nanoseconds>(clock_->Now()).time_since_epoch().count());
}

// Spreads d by about a tenth either way, using the clock as the source of chance. For d = 100 and
// nowNanos = 47, j is 20, m is 47 % 21 = 5 and the result is 100 - 10 + 5 = 95. Dividing by j + 1
// keeps a d of 0 valid.
nanoseconds DefaultJitter(nanoseconds d, int64_t nowNanos) {
  const int64_t j = static_cast<int64_t>(0.2 * static_cast<double>(d.count()));
  int64_t m = nowNanos % (j + 1);
  // The remainder of a negative time is negative; this brings m back into 0..j.
  if (m < 0) m += j + 1;
  return nanoseconds{d.count() - j / 2 + m};
}

// Also gets the held reading again when a tick has no new one. A new session drops the weekly
// back-off, but recordWeeklyBackoff sets it again in the same tick if the week is still over its
// threshold.
void Scheduler::noteReading(const usage::Snapshot& snap) {
  bool newSession;
  {
    std::lock_guard lk(mu_);
    newSession = resets_.Observe(internal::ToPolicySnapshot(snap));
    if (newSession) backoff_.reset();
  }
  if (newSession) logger_->Infof("new session detected");
  // After the back-off is cleared: the status sent with the reading is read
  // then.
  broadcast(kEventUsage, UsageSnapshotRecord(snap));
}

// An unknown reset time becomes an empty string rather than a formatted zero time. Without an Opus
// window its field keeps its default.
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
  if (s.SevenDayOpus) u.SevenDayOpusUtil = s.SevenDayOpus->Utilization;
  u.ScopedWeekly = s.ScopedWeekly;
  u.RawJSON = s.Raw;
  return u;
}

// Brings the weekly back-off and the account hold up to date, then plans once and acts on that
// plan: suspensions, failures, launches. Launched runs get ctx as parent, so the loop's stop ends
// them, unlike those RunNow starts.
void Scheduler::evaluate(const base::CancelToken& ctx) {
  recordWeeklyBackoff();
  recheckAccountHold();
  PlanResult pr = Plan({});
  for (const auto& d : pr.plan.Suspend) suspend(d);
  const auto& decisions = pr.plan.Decisions;
  // Decisions and candidates match by position, so neither list may be reordered on its own.
  for (size_t i = 0; i < decisions.size(); ++i)
    if (decisions[i].Action == scheduling::kActionFail) fail(decisions[i], pr.candidates->At(i));
  for (size_t i = 0; i < decisions.size(); ++i)
    if (decisions[i].Action == scheduling::kActionLaunch)
      launch(ctx, decisions[i], pr.candidates->At(i));
}

void Scheduler::recordWeeklyBackoff() {
  std::string warning;
  {
    std::lock_guard lk(mu_);
    if (!lastSnap_) return;
    const usage::Window& week = lastSnap_->SevenDay;
    if (week.Utilization >= cfg_.SevenDayThreshold) {
      // Only the first reading over the threshold sets the time and warns; later ones neither
      // repeat the warning nor move the time.
      if (!backoff_) {
        backoff_ = week.ResetsAt;
        warning = fmt::format("7-day utilization {} >= {}, backing off until {}",
                              scheduling::PercentText(week.Utilization),
                              scheduling::PercentText(cfg_.SevenDayThreshold),
                              internal::WholeSeconds(week.ResetsAt));
      }
    } else if (backoff_ && !internal::ToTime(clock_->Now()).Before(*backoff_)) {
      // Takes both a reading under the threshold and the recorded reset time reached. With a
      // threshold of 80, a reading of 85 followed by one of 40 before that time leaves the
      // back-off in place.
      backoff_.reset();
    }
  }
  // Written after mu_ is released, so logging does not hold up other users of the state.
  if (!warning.empty()) logger_->Write("WARN", warning);
}

}  // namespace quorlane::scheduler
