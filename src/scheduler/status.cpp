// The status record (what the scheduler sees and would do next), shared by
// its readers while nothing it is made from changed, and its wire form.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json_writer.hpp"
#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

namespace {

std::string accountLabel(const std::string& configDir) {
  if (configDir.empty()) return "inherited environment";
  return configDir + " (keychain " + usage::ConfigDirSuffix(configDir) + ")";
}

void addReading(StatusInfo& s, const usage::Snapshot& snap) {
  s.FiveHourUtil = snap.FiveHour.Utilization;
  s.SevenDayUtil = snap.SevenDay.Utilization;
  s.ResetsAt = snap.FiveHour.ResetsAt;
  if (!snap.SevenDay.ResetsAt.IsZero()) s.SevenDayResetsAt = snap.SevenDay.ResetsAt;
  s.CapturedAt = snap.CapturedAt;
  s.Limits = snap.Limits;
}

// What the plan says: the reason work is held back, the next launch and a
// decision per candidate.
void addPlan(StatusInfo& s, PlanResult& pr) {
  if (pr.plan.Global.Blocking()) {
    s.BlockedReason = pr.plan.Global.Text;
    s.BlockedReasonCode = pr.plan.Global.Code;
  }
  const auto& ds = pr.plan.Decisions;
  if (auto first = std::ranges::find(ds, scheduling::kActionLaunch, &scheduling::Decision::Action);
      first != ds.end()) {
    s.NextCandidate = pr.candidates->At(static_cast<size_t>(first - ds.begin())).task.Title;
  }
  // The plan is made for this record alone: its texts are moved, not copied.
  s.Forecast.reserve(pr.plan.Decisions.size());
  for (auto& d : pr.plan.Decisions)
    s.Forecast.push_back(ForecastEntry{d.TaskID, std::move(d.Action), std::move(d.Reason.Code),
                                       std::move(d.Reason.Text)});
}

// The runs of the tasks in flight; a task whose run or record cannot be
// read is left out.
std::vector<RunSummary> runningRuns(store::Store& st, const std::vector<int64_t>& inflight) {
  std::vector<RunSummary> out;
  for (int64_t id : inflight) {
    auto run = st.LatestRunForTask(id);
    if (!run || !*run) continue;
    auto task = st.GetTask(id);
    if (!task) continue;
    out.push_back(RunSummary{(*run)->ID, id, task->Title, (*run)->Attempt, (*run)->StartedAt});
  }
  return out;
}

}  // namespace

std::shared_ptr<const StatusInfo> Scheduler::CurrentStatus() {
  auto secondOf = [&] {
    return std::chrono::time_point_cast<TimePoint::duration>(
        std::chrono::floor<std::chrono::seconds>(clock_->Now()));
  };
  // Read on arrival: a record made from these, or from what was read later,
  // shows every write made before this call.
  const StatusInputs in = statusInputs(secondOf());
  std::unique_lock lk(statusMu_);
  // Without a queue version nothing tells whether the queue moved.
  const bool comparable = in.queue.has_value();
  if (comparable && status_ && statusInputs_ == in) return status_;
  // The build under way serves this reader when it read the same inputs;
  // any later build does, as it reads them after this arrival.
  uint64_t enough = statusStarted_ + 1;
  if (statusBuilding_ && comparable && statusBuildingInputs_ == in) enough = statusStarted_;
  while (statusBuilding_ && statusBuilt_ < enough) statusCv_.wait(lk);
  if (statusBuilt_ >= enough || (comparable && status_ && statusInputs_ == in)) return status_;

  // Nobody builds one: this reader makes the next for everyone waiting. Its
  // inputs are read under the lock, so a reader that finds them is one that
  // asked before they were read, or after with nothing moved.
  statusBuilding_ = true;
  const uint64_t number = ++statusStarted_;
  const TimePoint second = secondOf();
  statusBuildingInputs_ = statusInputs(second);
  StatusInputs inputs = *statusBuildingInputs_;
  lk.unlock();
  // However the build ends, the waiters are let go.
  struct Done {
    Scheduler& s;
    std::shared_ptr<const StatusInfo> replaced;
    ~Done() {
      {
        std::lock_guard lk(s.statusMu_);
        s.statusBuilding_ = false;
        s.statusBuildingInputs_.reset();
      }
      s.statusCv_.notify_all();
      // The record it replaced goes only now: a long queue's takes a while
      // to free.
      replaced.reset();
    }
  } done{*this, nullptr};
  auto built = buildStatus(inputs, second);
  std::lock_guard relock(statusMu_);
  done.replaced = std::exchange(status_, built);
  statusInputs_ = std::move(inputs);
  statusBuilt_ = number;
  return built;
}

std::shared_ptr<const StatusInfo> Scheduler::buildStatus(const StatusInputs& in, TimePoint second) {
  // The keychain look-up starts a child process on macOS: never under the
  // record's lock.
  const std::string freshness =
      in.cfg.ClaudeConfigDir.empty()
          ? std::string()
          : TokenFreshnessText(in.cfg.ClaudeConfigDir, in.cfg.SandboxKeychain,
                               in.cfg.SandboxKeychainPasswordFile, second);
  return std::make_shared<const StatusInfo>(makeStatus(second, freshness));
}

Scheduler::StatusInputs Scheduler::statusInputs(TimePoint second) {
  StatusInputs in;
  in.second = second;
  if (auto v = st_.CurrentQueueVersion()) in.queue = *v;
  std::lock_guard lk(mu_);
  in.cfg = cfg_;
  in.snap = lastSnap_;
  in.inflight = inflightLocked();
  in.backoff = backoff_;
  in.rateLimitUntil = rateLimitBackoffUntil_;
  in.rateLimitConsecutive = rateLimitConsecutive_;
  in.accountHold = accountHold_;
  in.unrecorded = unrecorded_;
  in.usageFailure = usageFailureText_;
  return in;
}

StatusInfo Scheduler::makeStatus(TimePoint now, const std::string& tokenFreshness) {
  PlanResult pr = planAt({}, now);
  StatusInfo s;
  s.WindowState = pr.plan.WindowState;
  std::vector<int64_t> inflight;
  std::string configDir;
  {
    std::lock_guard lk(mu_);
    configDir = cfg_.ClaudeConfigDir;
    s.RunningCount = static_cast<int64_t>(inflight_.size());
    s.BackoffUntil = backoff_;
    if (rateLimitBackoffUntil_ && now < *rateLimitBackoffUntil_) {
      s.RateLimitUntil = base::LocalTime(*rateLimitBackoffUntil_);
      s.RateLimitAttempt = rateLimitConsecutive_;
    }
    if (lastSnap_) addReading(s, *lastSnap_);
    inflight = inflightLocked();
  }
  s.Account = accountLabel(configDir);
  s.TokenFreshness = tokenFreshness;
  s.RunningRuns = runningRuns(st_, inflight);
  addPlan(s, pr);
  s.Batch = batchInfo();
  return s;
}

std::optional<BatchInfo> Scheduler::batchInfo() {
  std::shared_ptr<const usage::Snapshot> snap;
  int64_t running;
  {
    std::lock_guard lk(mu_);
    if (!lastSnap_) return std::nullopt;
    snap = lastSnap_;
    running = static_cast<int64_t>(inflight_.size());
  }
  BatchInfo b;
  b.RunningCount = running;
  b.CurrentUtil = snap->FiveHour.Utilization;
  const std::string windowID = internal::WindowID(snap.get());
  if (!windowID.empty()) {
    if (auto agg = st_.WindowAggregate(windowID)) {
      b.LaunchedThisWindow = agg->Count;
      b.WindowCost = agg->CostSum;
    }
  }
  std::lock_guard lk(mu_);
  b.RunTimeoutMin = std::chrono::duration_cast<std::chrono::minutes>(runTimeoutLocked()).count();
  b.ParallelN = cfg_.ParallelN;
  b.UtilThreshold = cfg_.UtilThreshold;
  b.MaxAttempts = cfg_.MaxAttempts;
  b.Model = cfg_.Model;
  return b;
}

std::string TokenFreshnessText(const std::string& configDir, const std::string& sandboxKeychain,
                               const std::string& sandboxKeychainPasswordFile,
                               base::Clock::time_point now) {
  auto bundle = usage::BundleForAccount(configDir, sandboxKeychain, sandboxKeychainPasswordFile);
  if (!bundle) return "error";
  if (bundle->ExpiresAt <= 0) return "valid (no expiry info)";
  const auto expiry = base::Clock::time_point{std::chrono::milliseconds{bundle->ExpiresAt}};
  const auto remaining = expiry - now;
  if (remaining <= base::Clock::duration::zero()) return "expired (will refresh on next use)";
  const int64_t m = std::chrono::duration_cast<std::chrono::minutes>(remaining).count();
  if (m < 60) return fmt::format("valid {}m", m);
  return fmt::format("valid {}h{}m", m / 60, m % 60);
}

base::json::Value ToJson(const BatchInfo& b) {
  base::json::Value v = base::json::Value::object();
  v["parallel_n"] = b.ParallelN;
  v["running_count"] = b.RunningCount;
  v["util_threshold"] = b.UtilThreshold;
  v["current_util"] = b.CurrentUtil;
  v["launched_this_window"] = b.LaunchedThisWindow;
  v["window_cost"] = b.WindowCost;
  v["max_attempts"] = b.MaxAttempts;
  v["run_timeout_min"] = b.RunTimeoutMin;
  v["model"] = b.Model;
  return v;
}

void WriteJson(base::json::Writer& w, const ForecastEntry& f) {
  w.BeginObject();
  w.Key("task_id");
  w.Int(f.TaskID);
  w.Key("action");
  w.String(f.Action);
  w.Key("reason_code");
  w.String(f.ReasonCode);
  w.Key("reason");
  w.String(f.Reason);
  w.EndObject();
}

void WriteJsonMembers(base::json::Writer& w, const StatusInfo& s,
                      const std::function<void()>& forecast) {
  auto time = [&](const char* key, const base::Time& t) {
    w.Key(key);
    w.String(base::FormatRFC3339Nano(t));
  };
  auto text = [&](const char* key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  w.Key("window_state");
  w.String(s.WindowState);
  w.Key("five_hour_util");
  w.Double(s.FiveHourUtil);
  w.Key("seven_day_util");
  w.Double(s.SevenDayUtil);
  time("resets_at", s.ResetsAt);
  if (s.SevenDayResetsAt) time("seven_day_resets_at", *s.SevenDayResetsAt);
  if (s.CapturedAt) time("captured_at", *s.CapturedAt);
  w.Key("running_count");
  w.Int(s.RunningCount);
  w.Key("running_runs");
  if (s.RunningRuns.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const RunSummary& r : s.RunningRuns) {
      w.BeginObject();
      w.Key("run_id");
      w.Int(r.RunID);
      w.Key("task_id");
      w.Int(r.TaskID);
      w.Key("title");
      w.String(r.Title);
      w.Key("attempt");
      w.Int(r.Attempt);
      w.Key("started_at");
      w.String(r.StartedAt);
      w.EndObject();
    }
    w.EndArray();
  }
  text("next_candidate", s.NextCandidate);
  text("blocked_reason", s.BlockedReason);
  text("blocked_reason_code", s.BlockedReasonCode);
  if (s.BackoffUntil) time("backoff_until", *s.BackoffUntil);
  if (s.RateLimitUntil) time("rate_limit_until", *s.RateLimitUntil);
  if (s.RateLimitAttempt != 0) {
    w.Key("rate_limit_attempt");
    w.Int(s.RateLimitAttempt);
  }
  w.Key("forecast");
  w.BeginArray();
  if (forecast) {
    forecast();
  } else {
    for (const ForecastEntry& f : s.Forecast) WriteJson(w, f);
  }
  w.EndArray();
  if (s.Batch) {
    w.Key("batch");
    w.Raw(base::json::Encode(ToJson(*s.Batch)));
  }
  if (!s.Limits.empty()) {
    w.Key("limits");
    w.BeginArray();
    for (const auto& l : s.Limits) w.Raw(base::json::Encode(usage::ToJson(l)));
    w.EndArray();
  }
  w.Key("account");
  w.String(s.Account);
  text("token_freshness", s.TokenFreshness);
}

base::json::Value ToJson(const StatusInfo& s) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  WriteJsonMembers(w, s);
  w.EndObject();
  return base::json::Value::parse(out);
}

}  // namespace quorlane::scheduler
