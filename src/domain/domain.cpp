#include "domain/domain.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorlane::domain {

namespace {

using base::json::PutOmitEmpty;
using base::json::Value;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <class T>
Value arrayOf(const std::vector<T>& items) {
  Value a = Value::array();
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

// Leaderboard boards are absent, not empty, when they hold nothing.
template <class T>
Value arrayOrNull(const std::vector<T>& items) {
  if (items.empty()) return Value(nullptr);
  return arrayOf(items);
}

Value textArray(const std::vector<std::string>& items) {
  Value a = Value::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

}  // namespace

bool IsValidTaskStatus(std::string_view s) {
  return contains(kTaskStatuses, s);
}
bool IsValidRunStatus(std::string_view s) {
  return contains(kRunStatuses, s);
}
bool IsValidTaskSize(std::string_view s) {
  return contains(kTaskSizes, s);
}
bool IsValidRequestKind(std::string_view s) {
  return contains(kRequestKinds, s);
}
bool IsValidRequestStatus(std::string_view s) {
  return contains(kRequestStatuses, s);
}
bool IsValidCaptureInitiator(std::string_view s) {
  return contains(kCaptureInitiators, s);
}
bool IsValidCaptureMode(std::string_view s) {
  return contains(kCaptureModes, s);
}
bool IsValidCaptureStatus(std::string_view s) {
  return contains(kCaptureStatuses, s);
}

Value ToJson(const TaskPR& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  o["run_id"] = v.RunID;
  o["repo"] = v.Repo;
  o["branch"] = v.Branch;
  o["pr_url"] = v.PRURL;
  o["worked_in"] = v.WorkedIn;
  o["created_at"] = v.CreatedAt;
  o["lines_added"] = v.LinesAdded;
  o["lines_removed"] = v.LinesRemoved;
  o["pr_state"] = v.PRState;
  o["pr_is_draft"] = v.PRIsDraft;
  o["pr_checked_at"] = v.PRCheckedAt;
  o["pr_probe_failures"] = v.PRProbeFailures;
  return o;
}

namespace {

// T is const Task& (texts copied) or Task (title and prompt moved).
template <class T>
Value taskJson(T&& v) {
  Value o = Value::object();
  // Room for every member up front: the object is a vector whose growth
  // copies the members already in it (their keys are const), a title of
  // tens of megabytes among them.
  constexpr size_t kMembers = 17;
  o.get_ref<Value::object_t&>().reserve(kMembers);
  o["id"] = v.ID;
  o["display_id"] = v.DisplayID;
  o["title"] = std::forward<T>(v).Title;
  o["prompt"] = std::forward<T>(v).Prompt;
  o["repo_path"] = v.RepoPath;
  o["size"] = v.Size;
  o["model"] = v.Model;
  o["sort_order"] = v.SortOrder;
  o["status"] = v.Status;
  o["created_at"] = v.CreatedAt;
  o["updated_at"] = v.UpdatedAt;
  o["attempt_reset_run_id"] = v.AttemptResetRunID;
  PutOmitEmpty(o, "summary", v.Summary);
  PutOmitEmpty(o, "latest_run_status", v.LatestRunStatus);
  PutOmitEmpty(o, "latest_run_pr_url", v.LatestRunPRURL);
  o["has_session"] = v.HasSession;
  if (!v.PRs.empty()) o["prs"] = arrayOf(v.PRs);
  return o;
}

}  // namespace

Value ToJson(const Task& v) {
  return taskJson(v);
}

void WriteJson(base::json::Writer& w, const TaskPR& v) {
  w.BeginObject();
  w.Key("id");
  w.Int(v.ID);
  w.Key("task_id");
  w.Int(v.TaskID);
  w.Key("run_id");
  w.Int(v.RunID);
  w.Key("repo");
  w.String(v.Repo);
  w.Key("branch");
  w.String(v.Branch);
  w.Key("pr_url");
  w.String(v.PRURL);
  w.Key("worked_in");
  w.String(v.WorkedIn);
  w.Key("created_at");
  w.String(v.CreatedAt);
  w.Key("lines_added");
  w.Int(v.LinesAdded);
  w.Key("lines_removed");
  w.Int(v.LinesRemoved);
  w.Key("pr_state");
  w.String(v.PRState);
  w.Key("pr_is_draft");
  w.Bool(v.PRIsDraft);
  w.Key("pr_checked_at");
  w.String(v.PRCheckedAt);
  w.Key("pr_probe_failures");
  w.Int(v.PRProbeFailures);
  w.EndObject();
}

void WriteJson(base::json::Writer& w, const Task& v) {
  auto textUnlessEmpty = [&](std::string_view key, const std::string& text) {
    if (text.empty()) return;
    w.Key(key);
    w.String(text);
  };
  w.BeginObject();
  w.Key("id");
  w.Int(v.ID);
  w.Key("display_id");
  w.String(v.DisplayID);
  w.Key("title");
  w.String(v.Title);
  w.Key("prompt");
  w.String(v.Prompt);
  w.Key("repo_path");
  w.String(v.RepoPath);
  w.Key("size");
  w.String(v.Size);
  w.Key("model");
  w.String(v.Model);
  w.Key("sort_order");
  w.Double(v.SortOrder);
  w.Key("status");
  w.String(v.Status);
  w.Key("created_at");
  w.String(v.CreatedAt);
  w.Key("updated_at");
  w.String(v.UpdatedAt);
  w.Key("attempt_reset_run_id");
  w.Int(v.AttemptResetRunID);
  textUnlessEmpty("summary", v.Summary);
  textUnlessEmpty("latest_run_status", v.LatestRunStatus);
  textUnlessEmpty("latest_run_pr_url", v.LatestRunPRURL);
  w.Key("has_session");
  w.Bool(v.HasSession);
  if (!v.PRs.empty()) {
    w.Key("prs");
    w.BeginArray();
    for (const TaskPR& pr : v.PRs) WriteJson(w, pr);
    w.EndArray();
  }
  w.EndObject();
}

Value ToJson(Task&& v) {
  return taskJson(std::move(v));
}

Value ToJson(const Run& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  o["session_id"] = v.SessionID;
  o["worktree_path"] = v.WorktreePath;
  o["branch"] = v.Branch;
  o["repo_path"] = v.RepoPath;
  o["pid"] = v.PID;
  o["status"] = v.Status;
  o["attempt"] = v.Attempt;
  o["cost_usd"] = v.CostUSD;
  o["num_turns"] = v.NumTurns;
  o["pr_url"] = v.PRURL;
  o["error"] = v.Error;
  o["window_id"] = v.WindowID;
  o["rate_limit_reset_at"] = v.RateLimitResetAt;
  o["started_at"] = v.StartedAt;
  o["ended_at"] = v.EndedAt;
  o["agent_repo"] = v.AgentRepo;
  o["agent_worked_in"] = v.AgentWorkedIn;
  PutOmitEmpty(o, "result_text", v.ResultText);
  o["model"] = v.Model;
  o["lines_added"] = v.LinesAdded;
  o["lines_removed"] = v.LinesRemoved;
  return o;
}

Value ToJson(const Comment& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  o["author"] = v.Author;
  o["body"] = v.Body;
  o["created_at"] = v.CreatedAt;
  o["consumed_by_run"] = v.ConsumedByRun;
  return o;
}

Value ToJson(const Attachment& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  o["filename"] = v.Filename;
  o["content_type"] = v.ContentType;
  o["size_bytes"] = v.SizeBytes;
  o["created_at"] = v.CreatedAt;
  return o;
}

Value ToJson(const HumanRequest& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  o["run_id"] = v.RunID;
  o["kind"] = v.Kind;
  o["title"] = v.Title;
  o["body"] = v.Body;
  o["status"] = v.Status;
  o["live"] = v.Live;
  o["created_at"] = v.CreatedAt;
  o["answered_at"] = v.AnsweredAt;
  PutOmitEmpty(o, "response_comment_id", v.ResponseCommentID);
  return o;
}

Value ToJson(const Capture& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["task_id"] = v.TaskID;
  PutOmitEmpty(o, "request_id", v.RequestID);
  o["initiator"] = v.Initiator;
  o["target_desc"] = v.TargetDesc;
  o["mode"] = v.Mode;
  o["status"] = v.Status;
  PutOmitEmpty(o, "video_path", v.VideoPath);
  PutOmitEmpty(o, "transcript", v.Transcript);
  PutOmitEmpty(o, "notes", v.Notes);
  o["duration_sec"] = v.DurationSec;
  o["created_at"] = v.CreatedAt;
  if (!v.Keyframes.empty()) o["keyframes"] = textArray(v.Keyframes);
  return o;
}

Value ToJson(const ScopedWeekly& v) {
  Value o = Value::object();
  o["model"] = v.Model;
  o["percent"] = v.Percent;
  return o;
}

Value ToJson(const UsageSnapshot& v) {
  Value o = Value::object();
  o["captured_at"] = v.CapturedAt;
  o["five_hour_util"] = v.FiveHourUtil;
  o["five_hour_resets_at"] = v.FiveHourResetsAt;
  o["seven_day_util"] = v.SevenDayUtil;
  o["seven_day_resets_at"] = v.SevenDayResetsAt;
  // Omitted only when the reading had no figure; a stored 0 is written.
  if (v.SevenDayOpusUtil) o["seven_day_opus_util"] = *v.SevenDayOpusUtil;
  if (!v.ScopedWeekly.empty()) o["scoped_weekly"] = arrayOf(v.ScopedWeekly);
  o["raw_json"] = v.RawJSON;
  return o;
}

void WriteJson(base::json::Writer& w, const UsageSnapshot& v) {
  w.BeginObject();
  w.Key("captured_at");
  w.String(v.CapturedAt);
  w.Key("five_hour_util");
  w.Double(v.FiveHourUtil);
  w.Key("five_hour_resets_at");
  w.String(v.FiveHourResetsAt);
  w.Key("seven_day_util");
  w.Double(v.SevenDayUtil);
  w.Key("seven_day_resets_at");
  w.String(v.SevenDayResetsAt);
  if (v.SevenDayOpusUtil) {
    w.Key("seven_day_opus_util");
    w.Double(*v.SevenDayOpusUtil);
  }
  if (!v.ScopedWeekly.empty()) {
    w.Key("scoped_weekly");
    w.BeginArray();
    for (const ScopedWeekly& s : v.ScopedWeekly) {
      w.BeginObject();
      w.Key("model");
      w.String(s.Model);
      w.Key("percent");
      w.Double(s.Percent);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("raw_json");
  w.String(v.RawJSON);
  w.EndObject();
}

Value ToJson(const WindowAggregate& v) {
  Value o = Value::object();
  o["count"] = v.Count;
  o["cost_sum"] = v.CostSum;
  return o;
}

Value ToJson(const TaskStats& v) {
  Value o = Value::object();
  o["task_id"] = v.TaskID;
  o["runs"] = v.Runs;
  o["cost_usd"] = v.CostUSD;
  o["lines_added"] = v.LinesAdded;
  o["lines_removed"] = v.LinesRemoved;
  o["duration_sec"] = v.DurationSec;
  o["model"] = v.Model;
  return o;
}

Value ToJson(const ModelInfo& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  return o;
}

Value ToJson(const FastestBurnEntry& v) {
  Value o = Value::object();
  o["rank"] = v.Rank;
  o["started_at"] = v.StartedAt;
  o["reached_at"] = v.ReachedAt;
  o["duration_s"] = v.DurationS;
  o["start_util"] = v.StartUtil;
  o["peak_util"] = v.PeakUtil;
  PutOmitEmpty(o, "is_today", v.IsToday);
  return o;
}

Value ToJson(const HighestDailyEntry& v) {
  Value o = Value::object();
  o["rank"] = v.Rank;
  o["date"] = v.Date;
  o["peak_spend"] = v.PeakSpend;
  PutOmitEmpty(o, "is_today", v.IsToday);
  return o;
}

Value ToJson(const MaxQuorlaneEntry& v) {
  Value o = Value::object();
  o["rank"] = v.Rank;
  o["date"] = v.Date;
  o["task_id"] = v.TaskID;
  o["cost_usd"] = v.CostUSD;
  o["rate_per_h"] = v.RatePerH;
  PutOmitEmpty(o, "is_today", v.IsToday);
  return o;
}

Value ToJson(const MostTasksDailyEntry& v) {
  Value o = Value::object();
  o["rank"] = v.Rank;
  o["date"] = v.Date;
  o["count"] = v.Count;
  PutOmitEmpty(o, "is_today", v.IsToday);
  return o;
}

Value ToJson(const LeaderboardData& v) {
  Value o = Value::object();
  o["fastest_burns"] = arrayOrNull(v.FastestBurns);
  o["highest_daily_spend"] = arrayOrNull(v.HighestDailySpend);
  o["max_burn_rates"] = arrayOrNull(v.MaxQuorlanes);
  o["most_tasks_daily"] = arrayOrNull(v.MostTasksDaily);
  if (v.TodayFastestBurn) o["today_fastest_burn"] = ToJson(*v.TodayFastestBurn);
  if (v.TodayDailySpend) o["today_daily_spend"] = ToJson(*v.TodayDailySpend);
  if (v.TodayMaxQuorlane) o["today_max_burn_rate"] = ToJson(*v.TodayMaxQuorlane);
  if (v.TodayMostTasks) o["today_most_tasks"] = ToJson(*v.TodayMostTasks);
  return o;
}

Value ToJson(const StreakData& v) {
  Value o = Value::object();
  o["current_streak"] = v.CurrentStreak;
  o["longest_streak"] = v.LongestStreak;
  PutOmitEmpty(o, "longest_start", v.LongestStart);
  PutOmitEmpty(o, "longest_end", v.LongestEnd);
  o["active_days"] = v.ActiveDays;
  PutOmitEmpty(o, "first_day", v.FirstDay);
  o["total_runs"] = v.TotalRuns;
  o["total_tasks"] = v.TotalTasks;
  o["total_cost_usd"] = v.TotalCostUSD;
  o["lines_added"] = v.LinesAdded;
  o["lines_removed"] = v.LinesRemoved;
  return o;
}

Value ToJson(const Achievement& v) {
  Value o = Value::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["description"] = v.Description;
  o["icon"] = v.Icon;
  o["unlocked"] = v.Unlocked;
  PutOmitEmpty(o, "unlocked_at", v.UnlockedAt);
  PutOmitEmpty(o, "progress", v.Progress);
  PutOmitEmpty(o, "progress_text", v.ProgressText);
  return o;
}

Value ToJson(const AchievementsData& v) {
  Value o = Value::object();
  o["achievements"] = arrayOf(v.Achievements);
  o["unlocked"] = v.Unlocked;
  o["total"] = v.Total;
  return o;
}

Value ToJson(const CostEfficiencyPoint& v) {
  Value o = Value::object();
  o["date"] = v.Date;
  o["model"] = v.Model;
  o["runs"] = v.Runs;
  o["tasks"] = v.Tasks;
  o["cost_usd"] = v.CostUSD;
  o["lines_added"] = v.LinesAdded;
  o["lines_removed"] = v.LinesRemoved;
  o["lines_changed"] = v.LinesChanged;
  o["cost_per_task"] = v.CostPerTask;
  o["cost_per_line"] = v.CostPerLine;
  return o;
}

Value ToJson(const CostEfficiency& v) {
  Value o = Value::object();
  o["days"] = v.Days;
  o["models"] = textArray(v.Models);
  o["points"] = arrayOf(v.Points);
  o["totals"] = arrayOf(v.Totals);
  return o;
}

int64_t EffectiveAttempt(int64_t attemptResetRunID, const std::optional<Run>& prior) {
  if (!prior || prior->ID <= attemptResetRunID) return 0;
  // Refused by a limit, or suspended before the agent had a session: it
  // never ran.
  const bool neverRan = !prior->RateLimitType.empty() ||
                        (prior->Status == kRunRateLimited && prior->SessionID.empty());
  if (neverRan) return prior->Attempt > 0 ? prior->Attempt - 1 : 0;
  return prior->Attempt;
}

bool Terminal(const TaskPR& pr) {
  return pr.PRState == kPRMerged || pr.PRState == kPRClosed;
}

int64_t LinesChanged(const Run& r) {
  return r.LinesAdded + r.LinesRemoved;
}

std::string DisplayID(int64_t taskID) {
  return fmt::format("QL{}", taskID);
}

const std::vector<ModelInfo>& AvailableModels() {
  static const std::vector<ModelInfo> models = {
      {"claude-opus-5", "Opus 5"},     {"claude-opus-4-6", "Opus 4.6"},
      {"claude-sonnet-5", "Sonnet 5"}, {"claude-sonnet-4-6", "Sonnet 4.6"},
      {"claude-fable-5", "Fable 5"},   {"claude-haiku-4-5-20251001", "Haiku 4.5"},
  };
  return models;
}

}  // namespace quorlane::domain
