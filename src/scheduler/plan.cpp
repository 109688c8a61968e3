// The plan: the candidates read from the store (kept between ticks while the
// queue stays the same), the policy's input made from them and the loop's
// state, and the holds earlier runs left (a retry delay, an account that
// cannot be used, the store's limit holds).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/hash.hpp"
#include "claude/claude.hpp"
#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

namespace {

std::shared_ptr<const store::QueuedTaskHead> headOf(store::QueuedTaskHead&& t) {
  return std::make_shared<const store::QueuedTaskHead>(std::move(t));
}

// The policy's view of the candidates, in the same order. The attempts the
// cap weighs are the failed runs: the daemon's own stops and the agent
// CLI's refusals cost none, whatever attempt numbers the runs show.
std::vector<scheduling::Candidate> policyCandidates(const Candidates& cands) {
  std::vector<scheduling::Candidate> out;
  out.reserve(cands.Size());
  for (const auto& c : cands.resumable) {
    out.push_back(
        scheduling::Candidate{c.task.ID, c.task.Title, c.resume.has_value(), c.failedRuns});
  }
  for (const auto& q : cands.queued) {
    // The title is the kept record's, not a copy.
    out.push_back(scheduling::Candidate{
        q->ID, scheduling::SharedString(std::shared_ptr<const std::string>(q, &q->Title)), false,
        0});
  }
  return out;
}

}  // namespace

PlanResult Scheduler::Plan(const std::set<int64_t>& force) {
  return planAt(force, clock_->Now());
}

Candidate Candidates::At(size_t i) const {
  if (i < resumable.size()) return resumable[i];
  const store::QueuedTaskHead& q = *queued[i - resumable.size()];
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

PlanResult Scheduler::planAt(const std::set<int64_t>& force, TimePoint now) {
  PlanResult out;
  out.candidates = fetchCandidates();
  scheduling::Input in;
  in.Candidates = policyCandidates(*out.candidates);
  std::string model;
  {
    std::lock_guard lk(mu_);
    addLoopState(in, now);
    model = cfg_.Model;
  }
  applyLimitHolds(in, *out.candidates, model, now);
  applyRelaunchHolds(in, now);
  if (const auto retries = retryTimes(now); !retries.empty()) {
    for (auto& c : in.Candidates)
      if (auto it = retries.find(c.TaskID); it != retries.end()) c.RetryAt = it->second;
  }
  in.Force = force;
  out.plan = scheduling::Decide(in);
  return out;
}

void Scheduler::addLoopState(scheduling::Input& in, TimePoint now) {
  in.Now = internal::ToTime(now);
  if (accountHold_) {
    in.AccountHold =
        scheduling::Reason{std::string(scheduling::kAccountUnusable), accountHold_->reason};
  }
  if (lastSnap_) in.Snapshot = internal::ToPolicySnapshot(*lastSnap_);
  in.UsageFailure = usageFailureText_;
  in.Policy.Workers = cfg_.ParallelN;
  in.Policy.SessionThreshold = cfg_.UtilThreshold;
  in.Policy.WeeklyThreshold = cfg_.SevenDayThreshold;
  in.Policy.MaxAttempts = cfg_.MaxAttempts;
  in.Policy.RunTimeout = runTimeoutLocked();
  in.Policy.MaxSnapshotAge = kMaxSnapshotAge;
  in.Running = inflightLocked();
  if (backoff_) in.WeeklyBackoffUntil = *backoff_;
}

std::chrono::nanoseconds Scheduler::runTimeoutLocked() const {
  auto it = cfg_.SizeEstimates.find("medium");
  if (it != cfg_.SizeEstimates.end() && it->second.MaxTimeout > std::chrono::nanoseconds::zero())
    return it->second.MaxTimeout;
  return kFallbackRunTimeout;
}

std::vector<int64_t> Scheduler::inflightLocked() const {
  std::vector<int64_t> ids;
  ids.reserve(inflight_.size());
  for (const auto& [id, _] : inflight_) ids.push_back(id);
  return ids;
}

std::shared_ptr<const Candidates> Scheduler::fetchCandidates() {
  std::lock_guard lk(candidatesMu_);
  // Read before the queue: a write in between only makes the next plan read
  // it again.
  auto version = st_.CurrentQueueVersion();
  if (!version) {
    candidatesVersion_.reset();
    candidates_ = std::make_shared<const Candidates>(readCandidates());
    return candidates_;
  }
  if (candidates_ && candidatesVersion_) {
    if (*candidatesVersion_ == *version) return candidates_;
    // Usually one task or one run changed: only those are read again.
    auto changes = st_.QueueChangesSince(*candidatesVersion_);
    if (changes && *changes) {
      candidates_ =
          std::make_shared<const Candidates>(patchCandidates(*candidates_, (*changes)->taskIDs));
      candidatesVersion_ = *version;
      return candidates_;
    }
  }
  candidates_ = std::make_shared<const Candidates>(readCandidates());
  candidatesVersion_ = *version;
  return candidates_;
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

std::vector<Candidate> Scheduler::readResumable() {
  std::vector<Candidate> out;
  auto resumable = st_.ResumableRuns();
  if (!resumable) {
    logger_->Errorf("fetchCandidates: resumable runs: {}", resumable.error().message);
    return out;
  }
  for (auto& run : *resumable) {
    auto task = st_.GetTask(run.TaskID);
    if (!task) continue;
    out.push_back(Candidate{std::move(*task), std::move(run)});
  }
  if (out.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(out.size());
  for (const Candidate& c : out) ids.push_back(c.task.ID);
  auto failed = st_.FailedRunCounts(ids);
  if (!failed) {
    // Nothing is capped on a count that could not be read.
    logger_->Errorf("fetchCandidates: failed runs: {}", failed.error().message);
    return out;
  }
  for (Candidate& c : out)
    if (auto it = failed->find(c.task.ID); it != failed->end()) c.failedRuns = it->second;
  return out;
}

Candidates Scheduler::patchCandidates(const Candidates& kept, const std::vector<int64_t>& ids) {
  Candidates out;
  // Few and cheap to read whole; a task row that changed may have made its
  // run resumable or not.
  out.resumable = readResumable();
  if (ids.empty()) {
    out.queued = kept.queued;
    return out;
  }
  auto fresh = st_.QueuedTaskHeadsOf(ids);
  if (!fresh) {
    logger_->Errorf("fetchCandidates: queued tasks: {}", fresh.error().message);
    return readCandidates();
  }
  const std::unordered_set<int64_t> changed(ids.begin(), ids.end());
  constexpr store::QueueOrder before{};
  // The kept order with the changed rows taken out, merged with those of
  // them still queued: the order of the store's queue query.
  out.queued.reserve(kept.queued.size() + fresh->size());
  auto next = fresh->begin();
  for (const auto& t : kept.queued) {
    if (changed.contains(t->ID)) continue;
    for (; next != fresh->end() && before(*next, *t); ++next)
      out.queued.push_back(headOf(std::move(*next)));
    out.queued.push_back(t);
  }
  for (; next != fresh->end(); ++next) out.queued.push_back(headOf(std::move(*next)));
  return out;
}

namespace {

base::Time plus(const base::Time& t, std::chrono::nanoseconds d) {
  return base::Time::FromSysNanos(t.Nanos() + d);
}

// first for the first of n in a row, doubling with each further one, at
// most cap.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds first, int64_t n,
                                 std::chrono::nanoseconds cap) {
  for (int64_t i = 1; i < n && first < cap; ++i) first *= 2;
  return std::min(first, cap);
}

// A refusal holds until the reset it reports, or, when that is less than
// kRefusalResetMargin ahead of the refusal (a clock ahead of the service's,
// a limit lifted late), for a floor that grows with the task's refusals in
// a row: relaunching at once would only be refused again.
struct RefusalHold {
  base::Time until;
  bool pastReset = false;
};
std::optional<RefusalHold> refusalHold(const domain::RateLimitHold& h) {
  auto reset = base::ParseRFC3339(h.ResetAt);
  auto ended = base::ParseRFC3339(h.EndedAt);
  if (!ended) return reset ? std::optional<RefusalHold>({*reset, false}) : std::nullopt;
  if (reset && !reset->Before(plus(*ended, kRefusalResetMargin))) return RefusalHold{*reset, false};
  return RefusalHold{plus(*ended, doubled(kRefusalFloorInitial, h.RefusedInARow, kRefusalFloorMax)),
                     true};
}

// The wait after n errors in a row: 1 min, doubling, at most 30 min.
std::chrono::nanoseconds retryDelay(int64_t n) {
  return doubled(kRetryInitialDelay, n, kRetryMaxDelay);
}

}  // namespace

void Scheduler::applyLimitHolds(scheduling::Input& in, const Candidates& cands,
                                const std::string& model, base::Clock::time_point now) {
  // A floor ends at most kRefusalFloorMax after its refusal.
  auto holds =
      st_.RateLimitHolds(base::FormatStamp(now), base::FormatStamp(now - kRefusalFloorMax));
  if (!holds) {
    logger_->Errorf("launch holds: {}", holds.error().message);
    return;
  }
  if (holds->empty()) return;
  const base::Time at = internal::ToTime(now);
  auto modelOf = [&](size_t i) -> const std::string& {
    const std::string& m = i < cands.resumable.size()
                               ? cands.resumable[i].task.Model
                               : cands.queued[i - cands.resumable.size()]->Model;
    return m.empty() ? model : m;
  };
  for (const domain::RateLimitHold& h : *holds) {
    const auto hold = refusalHold(h);
    if (!hold || !at.Before(hold->until)) continue;
    const std::string family = claude::LimitModelFamily(h.RateLimitType);
    // A run launched after the refusal that got through, on what the limit
    // covers, shows it lifted, for the refused task too.
    bool lifted = false;
    for (const std::string& m : h.SucceededSince)
      if (family.empty() || claude::ModelInFamily(m, family)) lifted = true;
    if (lifted) continue;
    if (family.empty() && (in.AgentLimitUntil.IsZero() || in.AgentLimitUntil.Before(hold->until))) {
      in.AgentLimitUntil = hold->until;
      in.AgentLimitType = h.RateLimitType;
      in.AgentLimitPastReset = hold->pastReset;
    }
    for (size_t i = 0; i < in.Candidates.size(); ++i) {
      scheduling::Candidate& c = in.Candidates[i];
      const bool own = h.Newest && c.TaskID == h.TaskID;
      // A model's own limit holds every task that would run on it; one
      // whose model is left to the agent may well.
      const bool sameModel =
          !family.empty() && (modelOf(i).empty() || claude::ModelInFamily(modelOf(i), family));
      if ((own || sameModel) && (c.HeldUntil.IsZero() || c.HeldUntil.Before(hold->until))) {
        c.HeldUntil = hold->until;
        c.HeldBy = h.RateLimitType;
        c.HeldPastReset = hold->pastReset;
      }
    }
  }
}

void Scheduler::applyRelaunchHolds(scheduling::Input& in, base::Clock::time_point now) {
  // What holds a suspended task back lives in its runs, so a restart keeps
  // it: the session it was suspended in, and its launches lately.
  auto holds = st_.SuspensionHolds(base::FormatStamp(now),
                                   base::FormatStamp(now - scheduling::kRelaunchWindow),
                                   scheduling::kRelaunchesPerWindow);
  if (!holds) {
    logger_->Errorf("launch holds: {}", holds.error().message);
    return;
  }
  if (holds->empty()) return;
  std::map<int64_t, const domain::SuspensionHold*> byTask;
  for (const auto& h : *holds) byTask.emplace(h.TaskID, &h);
  const base::Time at = internal::ToTime(now);
  for (scheduling::Candidate& c : in.Candidates) {
    auto it = byTask.find(c.TaskID);
    if (it == byTask.end()) continue;
    if (auto reset = base::ParseRFC3339(it->second->ResetAt); reset && at.Before(*reset))
      c.SuspendedReset = *reset;
    if (auto started = base::ParseRFC3339(it->second->NthStartedAt))
      c.RelaunchAt = plus(*started, scheduling::kRelaunchWindow);
  }
}

std::map<int64_t, base::Time> Scheduler::retryTimes(base::Clock::time_point now) {
  std::map<int64_t, base::Time> out;
  {
    std::lock_guard lk(mu_);
    const base::Time at = internal::ToTime(now);
    for (const auto& [task, u] : unrecorded_)
      if (at.Before(u.until)) out.emplace(task, u.until);
  }
  // A wait ends at most kRetryMaxDelay after the error that began it.
  auto backoffs = st_.ErrorBackoffs(base::FormatStamp(now - kRetryMaxDelay));
  if (!backoffs) {
    logger_->Errorf("launch holds: {}", backoffs.error().message);
    return out;
  }
  for (const domain::ErrorBackoff& b : *backoffs) {
    auto ended = base::ParseRFC3339(b.LastEndedAt);
    if (!ended) continue;
    const base::Time until = plus(*ended, retryDelay(b.Errors));
    if (auto [it, added] = out.emplace(b.TaskID, until); !added && it->second.Before(until))
      it->second = until;
  }
  return out;
}

bool Scheduler::noteRunEnd(int64_t taskID, const base::Status& st, const base::CancelToken& token,
                           int64_t runBefore) {
  // A run someone stopped says nothing about the task or the account.
  if (token.Cancelled()) return false;
  if (st) {
    std::lock_guard lk(mu_);
    unrecorded_.erase(taskID);
    return false;
  }
  const base::Error& err = st.error();
  if (err.Is(base::ErrorKind::Unauthenticated)) {
    holdAccount(err);
    return false;
  }
  // A failure the store could not take (no run row, or one never ended)
  // leaves nothing that holds the task: without this it would be launched
  // again at once, again and again, for as long as the disk stays full.
  if (!endRecorded(taskID, runBefore)) {
    holdUnrecorded(taskID, err);
    return false;
  }
  std::lock_guard lk(mu_);
  unrecorded_.erase(taskID);
  return true;
}

bool Scheduler::endRecorded(int64_t taskID, int64_t runBefore) {
  auto latest = st_.LatestRunForTask(taskID);
  if (!latest || !*latest || (*latest)->ID <= runBefore) return false;
  const std::string& status = (*latest)->Status;
  return status != domain::kRunStarting && status != domain::kRunRunning &&
         status != domain::kRunResuming;
}

void Scheduler::holdUnrecorded(int64_t taskID, const base::Error& err) {
  std::chrono::nanoseconds wait;
  {
    std::lock_guard lk(mu_);
    UnrecordedEnds& u = unrecorded_[taskID];
    ++u.inARow;
    wait = retryDelay(u.inARow);
    u.until = plus(internal::ToTime(clock_->Now()), wait);
  }
  logger_->Warnf("task {}: the end of its run could not be recorded ({}); next launch in {}",
                 taskID, err.message, base::FormatDuration(wait));
}

void Scheduler::holdAccount(const base::Error& err) {
  std::string reason = err.As<claude::ErrAgentError>() != nullptr
                           ? "agent CLI not logged in: " + err.message
                           : "agent credentials unusable: " + err.message;
  std::string fingerprint = credentialFingerprint();
  {
    std::lock_guard lk(mu_);
    if (accountHold_) return;
    accountHold_ = AccountHold{reason, std::move(fingerprint)};
  }
  logger_->Warnf("launches held until the agent account's credentials change: {}", reason);
}

void Scheduler::sayNextLaunch(int64_t taskID) {
  // Only a task the plan would launch again: one that is no candidate, or
  // that it gives up on (the attempt cap), has no next launch.
  const PlanResult pr = Plan({});
  const auto d = pr.plan.For(taskID);
  if (!d || d->Action == scheduling::kActionFail) return;
  auto backoffs = st_.ErrorBackoffs(base::FormatStamp(clock_->Now() - kRetryMaxDelay));
  if (!backoffs) return;
  for (const domain::ErrorBackoff& b : *backoffs) {
    if (b.TaskID != taskID) continue;
    logger_->Infof("task {}: next launch in {} ({} failed run(s) in a row)", taskID,
                   base::FormatDuration(retryDelay(b.Errors)), b.Errors);
  }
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
    if (!accountHold_ || accountHold_->fingerprint != held) return;
    accountHold_.reset();
  }
  logger_->Infof("agent account credentials changed; launches resume");
}

std::string Scheduler::credentialFingerprint() {
  std::string dir, keychain, pwFile;
  {
    std::lock_guard lk(mu_);
    dir = cfg_.ClaudeConfigDir;
    keychain = cfg_.SandboxKeychain;
    pwFile = cfg_.SandboxKeychainPasswordFile;
  }
  auto bundle = usage::BundleForAccount(dir, keychain, pwFile);
  if (!bundle) return "none";
  // A digest only: the document holds the tokens.
  return base::Sha256Hex(bundle->Source + '\0' + bundle->KeychainItem + '\0' +
                         bundle->KeychainPath + '\0' + bundle->RawJSON);
}

}  // namespace quorlane::scheduler
