/*
 * Turns the queue and the account's limits into a plan and carries its decisions out by starting,
 * suspending, cancelling or failing work. Planning gathers candidates, settings, retry delays and
 * holds into one input for scheduling::Decide; a launch decision then becomes a detached thread
 * that runs one job. How that job ends feeds back as a retry delay or an account hold, which the
 * next plan reads. mu_ guards the state shared with the workers, and it is released before store
 * reads, credential look-ups and log calls. A task counts as in flight from its launch until its
 * worker has noted the outcome.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "base/hash.hpp"
#include "base/paths.hpp"
#include "claude/claude.hpp"
#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

using namespace std::chrono_literals;

namespace {

// Whether an executable "claude" is on this process's PATH.
bool claudeOnPath() {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry means the current directory, so "/usr/bin::/bin" tries /usr/bin, "." and
    // /bin. Directories usually pass the X_OK test too, hence the second check.
    const std::string candidate = base::JoinPath(dir.empty() ? "." : dir, "claude");
    if (::access(candidate.c_str(), X_OK) == 0 && !base::IsDir(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The cause for a stop that is neither a suspension nor a user's cancel.
base::Error cancelledPlain() {
  return base::MakeError("cancelled", base::ErrorKind::Cancelled);
}

}  // namespace

// Everything one worker needs, owned by the worker.
struct Scheduler::Job {
  int64_t taskID = 0;
  // Copies share one cancellation state: inflight_ holds one, so cancelling that copy reaches the
  // token the run watches.
  base::CancelSource source;
  // Cancelled when the caller's loop stops; RunNow passes an empty token, so its runs do not
  // follow the request.
  base::CancelToken parent;
  runner::RunFunc run;
  // Copied at launch, so a later SetConfig does not alter a run already started.
  config::Config cfg;
  domain::Task task;
  std::optional<domain::Run> resume;
  runner::Params params;
};

PlanResult Scheduler::Plan(const std::set<int64_t>& force) {
  return planAt(force, clock_->Now());
}

// The time is a parameter so that a caller, such as the status record, can plan for the very
// instant it shows.
PlanResult Scheduler::planAt(const std::set<int64_t>& force, TimePoint now) {
  PlanResult out;
  out.candidates = fetchCandidates();
  scheduling::Input in;
  in.Candidates.reserve(out.candidates->Size());
  auto add = [&](const domain::Task& task, const std::optional<domain::Run>& resume) {
    in.Candidates.push_back(
        scheduling::Candidate{task.ID, task.Title, resume.has_value(),
                              domain::EffectiveAttempt(task.AttemptResetRunID, resume)});
  };
  // Resumable tasks go in first, then queued ones. applyLimitHolds maps an index back to its task
  // by this order, so both must change together.
  for (const auto& c : out.candidates->resumable) add(c.task, c.resume);
  static const std::optional<domain::Run> kNone;
  for (const auto& q : out.candidates->queued) {
    in.Candidates.push_back(scheduling::Candidate{
        q->ID, q->Title, false, domain::EffectiveAttempt(q->AttemptResetRunID, kNone)});
  }
  std::string model;
  {
    // One lock for all of this, so that settings, snapshot and running tasks belong to the same
    // moment.
    std::lock_guard lk(mu_);
    in.Now = base::Time::FromSysNanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
    model = cfg_.Model;
    if (accountHold_) {
      in.AccountHold =
          scheduling::Reason{std::string(scheduling::kAccountUnusable), accountHold_->reason};
    }
    // Entries are not dropped here once their time passes, so RetryAt may lie in the past.
    if (!retry_.empty()) {
      for (auto& c : in.Candidates) {
        if (auto it = retry_.find(c.TaskID); it != retry_.end()) {
          c.RetryAt = base::Time::FromSysNanos(
              std::chrono::time_point_cast<std::chrono::nanoseconds>(it->second.at));
        }
      }
    }
    if (lastSnap_) in.Snapshot = internal::ToPolicySnapshot(*lastSnap_);
    in.Policy.Workers = cfg_.ParallelN;
    in.Policy.SessionThreshold = cfg_.UtilThreshold;
    in.Policy.WeeklyThreshold = cfg_.SevenDayThreshold;
    in.Policy.MaxAttempts = cfg_.MaxAttempts;
    in.Policy.RunTimeout = runTimeoutLocked();
    in.Policy.MaxSnapshotAge = kMaxSnapshotAge;
    in.Running.reserve(inflight_.size());
    for (const auto& [id, _] : inflight_) in.Running.push_back(id);
    if (backoff_) in.WeeklyBackoffUntil = *backoff_;
  }
  // Reads the store, so it runs after mu_ is released and works on the copied model name.
  applyLimitHolds(in, *out.candidates, model, now);
  in.Force = force;
  out.plan = scheduling::Decide(in);
  return out;
}

// Adds the holds that rate-limit refusals recorded in the store put on single tasks, on a model
// family or on the whole agent account. If they cannot be read, the plan is made without them.
void Scheduler::applyLimitHolds(scheduling::Input& in, const Candidates& cands,
                                const std::string& model, base::Clock::time_point now) {
  auto holds = st_.RateLimitHolds(base::FormatStamp(now));
  if (!holds) {
    logger_->Errorf("launch holds: {}", holds.error().message);
    return;
  }
  if (holds->empty()) return;
  // Keeps the latest reset and tells whether it moved, so the limit type is replaced only along
  // with its time. With 14:00 held, 13:00 or another 14:00 changes nothing and returns false; a
  // zero time counts as no hold.
  auto later = [](base::Time& held, const base::Time& t) {
    if (held.IsZero() || held.Before(t)) {
      held = t;
      return true;
    }
    return false;
  };
  // With two resumable tasks, index 1 is resumable[1] and index 3 is queued[1]. A task without a
  // model falls back to the configured one, which may be empty as well.
  auto modelOf = [&](size_t i) -> const std::string& {
    const std::string& m = i < cands.resumable.size()
                               ? cands.resumable[i].task.Model
                               : cands.queued[i - cands.resumable.size()]->Model;
    return m.empty() ? model : m;
  };
  for (const domain::RateLimitHold& h : *holds) {
    auto reset = base::ParseRFC3339(h.ResetAt);
    if (!reset) continue;
    const std::string family = claude::LimitModelFamily(h.RateLimitType);
    // A run that got through since, on what the limit covers, shows it lifted.
    bool lifted = false;
    // Without a family any later success counts; with one, only a success on a model of that
    // family does.
    for (const std::string& m : h.SucceededSince)
      if (family.empty() || claude::ModelInFamily(m, family)) lifted = true;
    // A hold with no recorded type is not spread to the account; it can only hold its own task.
    const bool wholeAccount = !h.RateLimitType.empty() && family.empty();
    // later() changes the held time, so it must stay the last condition.
    if (wholeAccount && !lifted && later(in.AgentLimitUntil, *reset))
      in.AgentLimitType = h.RateLimitType;
    for (size_t i = 0; i < in.Candidates.size(); ++i) {
      scheduling::Candidate& c = in.Candidates[i];
      // The refused task itself waits for the reset even when another run has shown the limit
      // lifted.
      const bool own = h.Newest && c.TaskID == h.TaskID;
      // A model's own limit holds every task that would run on it; one
      // whose model is left to the agent may well.
      const bool sameModel = !family.empty() && !lifted &&
                             (modelOf(i).empty() || claude::ModelInFamily(modelOf(i), family));
      if ((own || sameModel) && later(c.HeldUntil, *reset)) c.HeldBy = h.RateLimitType;
    }
  }
}

// Sorts a run's outcome into what the next plan must know. The order matters: success first, then
// cancellation, unusable credentials, a timed limit, and only what remains counts as a failure of
// the task.
void Scheduler::noteRunEnd(int64_t taskID, const base::Status& st, const base::CancelToken& token) {
  if (st) {
    // A suspended run may end without error, yet it has not finished its task, so its failure
    // count stays.
    if (!runner::SuspendCause(token)) {
      std::lock_guard lk(mu_);
      retry_.erase(taskID);
    }
    return;
  }
  // A run someone stopped says nothing about the task or the account.
  if (token.Cancelled()) return;
  const base::Error& err = st.error();
  // Blamed on the account, not the task: no retry delay is set.
  if (err.Is(base::ErrorKind::Unauthenticated)) {
    std::string reason = err.As<claude::ErrAgentError>() != nullptr
                             ? "agent CLI not logged in: " + err.message
                             : "agent credentials unusable: " + err.message;
    // Taken before the lock below, as credentialFingerprint locks mu_ itself.
    std::string fingerprint = credentialFingerprint();
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      // Several workers can fail on the same credentials; the first sets the hold and is the only
      // one to log it.
      if (!accountHold_) {
        accountHold_ = AccountHold{reason, std::move(fingerprint)};
        fresh = true;
      }
    }
    if (fresh) {
      logger_->Warnf("launches held until the agent account's credentials change: {}", reason);
    }
    return;
  }
  // A refusal with its reset time holds the task in the store until then.
  if (const auto* limit = err.As<claude::ErrRateLimited>(); limit && !limit->ResetAt.IsZero())
    return;
  int failures = 0;
  std::chrono::nanoseconds delay{0};
  {
    std::lock_guard lk(mu_);
    Retry& r = retry_[taskID];
    failures = ++r.failures;
    delay = kRetryInitialDelay;
    // Doubles per failure in a row: the first waits the initial delay, the second twice that, the
    // third four times. Stopping at the maximum also keeps a long streak from overflowing.
    for (int i = 1; i < failures && delay < kRetryMaxDelay; ++i) delay *= 2;
    delay = std::min<std::chrono::nanoseconds>(delay, kRetryMaxDelay);
    r.at = clock_->Now() + std::chrono::duration_cast<base::Clock::duration>(delay);
  }
  logger_->Infof("task {}: next launch in {} ({} failed run(s) in a row)", taskID,
                 base::FormatDuration(delay), failures);
}

// Identifies the credentials in use, so that a change can be noticed. The NUL separators keep
// field borders distinct: "ab" and "c" do not hash like "a" and "bc".
std::string Scheduler::credentialFingerprint() {
  std::string dir, keychain, pwFile;
  {
    std::lock_guard lk(mu_);
    dir = cfg_.ClaudeConfigDir;
    keychain = cfg_.SandboxKeychain;
    pwFile = cfg_.SandboxKeychainPasswordFile;
  }
  auto bundle = usage::BundleForAccount(dir, keychain, pwFile);
  // Never equal to a hex digest, so a hold taken while nothing could be read ends once credentials
  // can be.
  if (!bundle) return "none";
  // A digest only: the document holds the tokens.
  return base::Sha256Hex(bundle->Source + '\0' + bundle->KeychainItem + '\0' +
                         bundle->KeychainPath + '\0' + bundle->RawJSON);
}

void Scheduler::recheckAccountHold() {
  std::string held;
  {
    std::lock_guard lk(mu_);
    if (!accountHold_) return;
    held = accountHold_->fingerprint;
  }
  std::string now = credentialFingerprint();
  if (now == held) return;
  {
    std::lock_guard lk(mu_);
    // The look-up ran unlocked, and meanwhile SetAccount may have cleared the hold or another may
    // have replaced it; only the one compared is lifted.
    if (!accountHold_ || accountHold_->fingerprint != held) return;
    accountHold_.reset();
  }
  logger_->Infof("agent account credentials changed; launches resume");
}

// The caller must hold mu_, as cfg_ is read here.
std::chrono::nanoseconds Scheduler::runTimeoutLocked() const {
  return internal::RunTimeout(cfg_);
}

void Scheduler::launch(const base::CancelToken& parent, const scheduling::Decision& d,
                       const Candidate& c) {
  auto job = std::make_unique<Job>();
  {
    std::lock_guard lk(mu_);
    // Check and insert share one lock, so two callers launching the same task cannot both start
    // it.
    if (inflight_.contains(c.task.ID)) return;
    inflight_.emplace(c.task.ID, job->source);
    // Counts threads, not tasks: it drops at the very end of runJob, later than the inflight_
    // entry goes.
    ++workers_;
    job->cfg = cfg_;
    job->params.WindowID = internal::WindowID(lastSnap_.get());
  }
  job->taskID = c.task.ID;
  job->parent = parent;
  job->run = opts_.LaunchFunc ? opts_.LaunchFunc : runner::RunFunc(runner::Run);
  job->task = c.task;
  job->resume = c.resume;
  job->params.Timeout = d.Timeout;
  // This callback and the detached thread use the scheduler itself, so it must outlive them;
  // workers_ and workersDone_ let a stop wait for that.
  job->params.OnRunMutation = [this](int64_t taskID) {
    broadcast(kEventRunUpdate, taskID);
    RequestRefresh();
  };
  logger_->Infof("launching task {} ({}), timeout={}, resume={} \u2014 {}", c.task.ID, c.task.Title,
                 base::FormatDuration(d.Timeout), c.resume.has_value(), d.Reason.Text);
  try {
    std::thread([this, job = std::move(job)]() mutable { runJob(std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    // The lambda never ran; the job went with it.
    logger_->Errorf("task {}: start worker: {}", c.task.ID, e.what());
    std::lock_guard lk(mu_);
    // Undoes the claim made above; otherwise the task would stay in flight with no worker to end
    // it.
    inflight_.erase(c.task.ID);
    --workers_;
    workersDone_.notify_all();
  }
}

// The worker's whole life. The outcome is noted first, then the task leaves inflight_, then
// listeners and the loop are told, and last the worker is counted out.
void Scheduler::runJob(std::unique_ptr<Job> job) {
  const int64_t taskID = job->taskID;
  // A copy, because the source is still needed after the job is freed.
  base::CancelSource source = job->source;
  {
    // The loop's stop reaches the run as a plain cancellation.
    base::CancelCallback chain(job->parent,
                               [source]() mutable { source.Cancel(cancelledPlain()); });
    base::Status st;
    try {
      // A queued candidate was read without its prompt.
      if (auto full = st_.GetTask(taskID)) {
        job->task = std::move(*full);
        st = job->run(source.Token(), st_, job->cfg, job->task, job->resume, job->params, logger_);
      } else {
        st = base::Wrap("read task", full.error());
      }
    } catch (const std::exception& e) {
      // Errors are values; this only keeps the exit path below for a run that broke that rule.
      st = base::Fail(e.what());
    }
    if (!st) logger_->Warnf("task {} finished with error: {}", taskID, st.error().message);
    // Before the task leaves the in-flight map, so the next plan sees it.
    noteRunEnd(taskID, st, source.Token());
  }
  job.reset();
  {
    std::lock_guard lk(mu_);
    // Done before the broadcast, so whoever reacts to it no longer finds the task in flight.
    inflight_.erase(taskID);
  }
  source.Cancel(cancelledPlain());  // releases the run's token; an earlier cause stays
  broadcast(kEventRunComplete, taskID);
  RequestRefresh();
  std::lock_guard lk(mu_);
  --workers_;
  // Notified with mu_ held: a waiter cannot go on until this thread has finished with the
  // condition variable.
  workersDone_.notify_all();
}

void Scheduler::suspend(const scheduling::Decision& d) {
  std::optional<base::CancelSource> source;
  base::Time resetAt;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(d.TaskID); it != inflight_.end()) source = it->second;
    if (lastSnap_) resetAt = lastSnap_->FiveHour.ResetsAt;
  }
  // The run may have ended since the plan was made; then there is nothing to suspend.
  if (!source) return;
  logger_->Infof("suspending task {}: {}", d.TaskID, d.Reason.Text);
  // The cause carries the window's reset time, or a zero time when there is no snapshot.
  source->Cancel(runner::MakeSuspended(resetAt));
}

void Scheduler::fail(const scheduling::Decision& d, const Candidate& c) {
  logger_->Warnf("task {} ({}): {}, marking failed", d.TaskID, c.task.Title, d.Reason.Text);
  (void)st_.SetTaskStatus(d.TaskID, "failed");
  broadcast(kEventRunUpdate, d.TaskID);
  // Only a task with an earlier run can have left a worktree behind.
  if (!c.resume || c.resume->WorktreePath.empty()) return;
  // Detached and not counted: shutdown does not wait for it, so it owns
  // copies of everything it touches.
  std::string worktree = c.resume->WorktreePath;
  std::string repo = c.resume->RepoPath;
  const int64_t runID = c.resume->ID;
  std::shared_ptr<log::Logger> logger = logger_;
  runner::WorkspaceRoots roots;
  {
    std::lock_guard lk(mu_);
    roots = runner::WorkspaceRoots::Of(cfg_);
  }
  try {
    std::thread([worktree = std::move(worktree), repo = std::move(repo), runID,
                 roots = std::move(roots), logger = std::move(logger)] {
      // The token expires by itself at the deadline, which bounds the clean-up.
      base::CancelSource limit(std::chrono::steady_clock::now() + kFailCleanupLimit);
      runner::CheckpointAndRemove(limit.Token(), worktree, repo, runID, roots, logger);
      limit.Cancel(cancelledPlain());
    }).detach();
  } catch (const std::system_error& e) {
    logger_->Errorf("task {}: start worktree clean-up: {}", d.TaskID, e.what());
  }
}

// Only asks the runs to stop; each entry stays until its own worker removes it.
void Scheduler::cancelAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, source] : inflight_) source.Cancel(cancelledPlain());
}

// Launches one task on request, yet through the same plan as the loop, with the task marked as
// forced. Each refusal comes back as an error with its reason.
base::Status Scheduler::RunNow(int64_t taskID) {
  auto task = st_.GetTask(taskID);
  if (!task) return base::Wrap("task not found", task.error());
  if (task->Status != "queued" && task->Status != "resumable")
    return base::Fail(fmt::format("task status is {}, must be queued or resumable", task->Status),
                      base::ErrorKind::Conflict);
  if (!Config().DryRun && !claudeOnPath()) return base::Fail("claude binary not found");
  // Gives the caller a clear answer early; launch repeats the check under the lock, since the task
  // may start in between.
  if (IsInflight(taskID))
    return base::Fail(fmt::format("task {} is already running", taskID), base::ErrorKind::Conflict);

  PlanResult pr = Plan({taskID});
  const auto d = pr.plan.For(taskID);
  const auto notLaunchable = [&] {
    return base::Fail(fmt::format("task {} is not launchable", taskID), base::ErrorKind::Conflict);
  };
  if (!d) return notLaunchable();
  // Only reported here: the task is not marked failed by this call.
  if (d->Action == scheduling::kActionFail)
    return base::Fail(fmt::format("task {} {}", taskID, d->Reason.Text), base::ErrorKind::Conflict);
  if (d->Action == scheduling::kActionLaunch) {
    auto c = pr.Find(taskID);
    if (!c) return notLaunchable();
    // A parent of its own: the request ending must not end the run.
    launch(base::CancelToken(), *d, *c);
    return {};
  }
  return base::Fail(fmt::format("task {} cannot launch: {}", taskID, d->Reason.Text),
                    base::ErrorKind::Conflict);
}

bool Scheduler::IsInflight(int64_t taskID) {
  std::lock_guard lk(mu_);
  return inflight_.contains(taskID);
}

// True means the cancel was delivered, not that the run has ended; false means the task was not in
// flight.
bool Scheduler::CancelTask(int64_t taskID) {
  std::optional<base::CancelSource> source;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(taskID); it != inflight_.end()) source = it->second;
  }
  if (!source) return false;
  source->Cancel(runner::MakeCancelledByUser());
  return true;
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
    // The account fields are kept from the current settings, whatever the caller passed;
    // SetAccount is the way to change them.
    cfg.ClaudeConfigDir = cfg_.ClaudeConfigDir;
    cfg.SandboxKeychain = cfg_.SandboxKeychain;
    cfg.SandboxKeychainPasswordFile = cfg_.SandboxKeychainPasswordFile;
    // Compared before the move below replaces the old settings.
    intervalChanged = internal::PollInterval(cfg) != internal::PollInterval(cfg_);
    cfg_ = std::move(cfg);
  }
  if (!intervalChanged) return;
  {
    std::lock_guard lk(sigMu_);
    // Set under sigMu_, so a waiter that checks the flag under that lock cannot miss the wake-up.
    cfgReloadPending_ = true;
  }
  sigCv_.notify_all();
}

void Scheduler::SetAccount(std::string configDir, std::string sandboxKeychain,
                           std::string sandboxKeychainPasswordFile) {
  {
    std::lock_guard lk(mu_);
    // Copied here, because the same strings are moved into the client below.
    cfg_.ClaudeConfigDir = configDir;
    cfg_.SandboxKeychain = sandboxKeychain;
    cfg_.SandboxKeychainPasswordFile = sandboxKeychainPasswordFile;
    // Readings and rate-limit waits belong to the old account and must not steer launches on the
    // new one.
    lastSnap_.reset();
    lastFetchAt_.reset();
    lastIdleFetchAt_.reset();
    rateLimitDelay_ = 0ns;
    rateLimitBackoffUntil_.reset();
    rateLimitConsecutive_ = 0;
    accountHold_.reset();  // another account's credentials
  }
  client_.SetAccount(std::move(configDir), std::move(sandboxKeychain),
                     std::move(sandboxKeychainPasswordFile));
  // Comes last, so the refresh it asks for finds the client already switched.
  RequestRefresh();
}

}  // namespace quorlane::scheduler
