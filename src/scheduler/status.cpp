#include <fmt/format.h>

#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

namespace {

std::vector<ForecastEntry> forecastFrom(const scheduling::Plan& plan) {
  std::vector<ForecastEntry> out;
  out.reserve(plan.Decisions.size());
  for (const auto& d : plan.Decisions)
    out.push_back(ForecastEntry{d.TaskID, d.Action, d.Reason.Code, d.Reason.Text});
  return out;
}

std::string accountLabel(const std::string& configDir) {
  if (configDir.empty()) return "inherited environment";
  return configDir + " (keychain " + usage::ConfigDirSuffix(configDir) + ")";
}

}  // namespace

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

StatusInfo Scheduler::Status() {
  const PlanResult pr = Plan({});
  StatusInfo s;
  std::vector<int64_t> inflight;
  std::string configDir, keychain, keychainPw;
  const base::Clock::time_point now = clock_->Now();
  {
    std::lock_guard lk(mu_);
    configDir = cfg_.ClaudeConfigDir;
    keychain = cfg_.SandboxKeychain;
    keychainPw = cfg_.SandboxKeychainPasswordFile;
    s.Account = accountLabel(configDir);
    s.WindowState = pr.plan.WindowState;
    s.RunningCount = static_cast<int64_t>(inflight_.size());
    s.BackoffUntil = backoff_;
    if (rateLimitBackoffUntil_ && now < *rateLimitBackoffUntil_) {
      s.RateLimitUntil = base::LocalTime(*rateLimitBackoffUntil_);
      s.RateLimitAttempt = rateLimitConsecutive_;
    }
    if (lastSnap_) {
      s.FiveHourUtil = lastSnap_->FiveHour.Utilization;
      s.SevenDayUtil = lastSnap_->SevenDay.Utilization;
      s.ResetsAt = lastSnap_->FiveHour.ResetsAt;
      if (!lastSnap_->SevenDay.ResetsAt.IsZero()) s.SevenDayResetsAt = lastSnap_->SevenDay.ResetsAt;
      s.CapturedAt = lastSnap_->CapturedAt;
      s.Limits = lastSnap_->Limits;
    }
    inflight.reserve(inflight_.size());
    for (const auto& [id, _] : inflight_) inflight.push_back(id);
  }
  // The keychain may take its time: read it on the copy, not under the lock.
  if (!configDir.empty())
    s.TokenFreshness = TokenFreshnessText(configDir, keychain, keychainPw, now);

  for (int64_t id : inflight) {
    auto run = st_.LatestRunForTask(id);
    if (!run || !*run) continue;
    auto task = st_.GetTask(id);
    if (!task) continue;
    s.RunningRuns.push_back(
        RunSummary{(*run)->ID, id, task->Title, (*run)->Attempt, (*run)->StartedAt});
  }
  if (pr.plan.Global.Blocking()) {
    s.BlockedReason = pr.plan.Global.Text;
    s.BlockedReasonCode = pr.plan.Global.Code;
  }
  const auto launches = pr.plan.Launches();
  if (!launches.empty()) {
    if (auto c = pr.Find(launches.front().TaskID)) s.NextCandidate = c->task.Title;
  }
  s.Forecast = forecastFrom(pr.plan);
  s.Batch = batchInfo();
  return s;
}

base::json::Value ToJson(const RunSummary& r) {
  base::json::Value v = base::json::Value::object();
  v["run_id"] = r.RunID;
  v["task_id"] = r.TaskID;
  v["title"] = r.Title;
  v["attempt"] = r.Attempt;
  v["started_at"] = r.StartedAt;
  return v;
}

base::json::Value ToJson(const ForecastEntry& f) {
  base::json::Value v = base::json::Value::object();
  v["task_id"] = f.TaskID;
  v["action"] = f.Action;
  v["reason_code"] = f.ReasonCode;
  v["reason"] = f.Reason;
  return v;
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

base::json::Value ToJson(const StatusInfo& s) {
  auto time = [](const base::Time& t) { return base::FormatRFC3339Nano(t); };
  base::json::Value v = base::json::Value::object();
  v["window_state"] = s.WindowState;
  v["five_hour_util"] = s.FiveHourUtil;
  v["seven_day_util"] = s.SevenDayUtil;
  v["resets_at"] = time(s.ResetsAt);
  if (s.SevenDayResetsAt) v["seven_day_resets_at"] = time(*s.SevenDayResetsAt);
  if (s.CapturedAt) v["captured_at"] = time(*s.CapturedAt);
  v["running_count"] = s.RunningCount;
  if (s.RunningRuns.empty()) {
    v["running_runs"] = nullptr;
  } else {
    base::json::Value runs = base::json::Value::array();
    for (const auto& r : s.RunningRuns) runs.push_back(ToJson(r));
    v["running_runs"] = std::move(runs);
  }
  base::json::PutOmitEmpty(v, "next_candidate", s.NextCandidate);
  base::json::PutOmitEmpty(v, "blocked_reason", s.BlockedReason);
  base::json::PutOmitEmpty(v, "blocked_reason_code", s.BlockedReasonCode);
  if (s.BackoffUntil) v["backoff_until"] = time(*s.BackoffUntil);
  if (s.RateLimitUntil) v["rate_limit_until"] = time(*s.RateLimitUntil);
  base::json::PutOmitEmpty(v, "rate_limit_attempt", s.RateLimitAttempt);
  base::json::Value forecast = base::json::Value::array();
  for (const auto& f : s.Forecast) forecast.push_back(ToJson(f));
  v["forecast"] = std::move(forecast);
  if (s.Batch) v["batch"] = ToJson(*s.Batch);
  if (!s.Limits.empty()) {
    base::json::Value limits = base::json::Value::array();
    for (const auto& l : s.Limits) limits.push_back(usage::ToJson(l));
    v["limits"] = std::move(limits);
  }
  v["account"] = s.Account;
  base::json::PutOmitEmpty(v, "token_freshness", s.TokenFreshness);
  return v;
}

}  // namespace quorlane::scheduler
