/*
 * Turns the domain records into JSON, checks status-like texts against their permitted sets and
 * derives a few small values from runs and pull requests. Records that exist only as a tree fill
 * their object by hand in ToJson, while tasks, their pull requests and usage snapshots run through
 * a members() template that feeds either TreeMembers or StreamMembers. Nested records go through
 * the same path: the sink's Objects calls back into members() for each item. Apart from the fixed
 * model list, built on first use, nothing here keeps state between calls.
 */
#include "domain/domain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <concepts>
#include <type_traits>

namespace quorlane::domain {

namespace {

using base::json::PutOmitEmpty;
using base::json::Value;

// A linear scan for an exact, case-sensitive match, with no trimming: a text with a stray space or
// another case is refused. N is deduced, so sets of different lengths share this one template.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

template <class T>
Value arrayOf(const std::vector<T>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Value a = Value::array();
  for (const auto& it : items) a.push_back(ToJson(it));
  return a;
}

// Leaderboard boards are absent, not empty, when they hold nothing.
template <class T>
Value arrayOrNull(const std::vector<T>& items) {
  // The caller still assigns this result to its key, so an empty board is written as a null member
  // and the key itself stays in the object.
  if (items.empty()) return Value(nullptr);
  return arrayOf(items);
}

// Plain strings have no ToJson overload for arrayOf to call, hence this separate loop; an empty
// list gives [] here too.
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

namespace {

// TaskPR, Task and UsageSnapshot go out both as a tree (ToJson) and written
// straight onto a list (WriteJson): one description of each record's
// members, taken by either sink, keeps the two forms the same bytes.
// Whatever a member's presence hangs on is decided in the description.

// Members set on an object of the tree.
class TreeMembers {
 public:
  // Keeps a reference only, so the object must outlive this sink and must not be replaced while
  // members are being added.
  explicit TreeMembers(Value& o) : o_(o) {}

  // The record's object; reserve is room for its members up front.
  template <class R>
  static Value Of(R&& v, size_t reserve = 0) {
    Value o = Value::object();
    // Reaches the object's underlying container, since room has to be made before the first member
    // goes in. With the default of 0 the object simply grows as members arrive.
    if (reserve > 0) o.get_ref<Value::object_t&>().reserve(reserve);
    TreeMembers out(o);
    // members() is declared further down; the call depends on R, so it is looked up when the
    // template is instantiated, through the namespace of its arguments. Forwarding keeps an rvalue
    // an rvalue, which is what lets the Task description move its large texts.
    members(out, std::forward<R>(v));
    return o;
  }

  void Int(const char* key, int64_t n) { o_[key] = n; }
  void Double(const char* key, double d) { o_[key] = d; }
  void Bool(const char* key, bool b) { o_[key] = b; }
  void Text(const char* key, const std::string& s) { o_[key] = s; }
  // Chosen only for an rvalue string, as the description passes for the title and prompt of a
  // moved Task. Other texts arrive as lvalues and take the copying overload above.
  void Text(const char* key, std::string&& s) { o_[key] = std::move(s); }
  template <class R>
  void Objects(const char* key, const std::vector<R>& items) {
    // Items are visited as const, so nested records are copied even when the outer record is being
    // moved. The array is finished first and then moved into place, which avoids copying it whole.
    Value a = Value::array();
    for (const R& it : items) a.push_back(Of(it));
    o_[key] = std::move(a);
  }

 private:
  Value& o_;
};

// The same members written as they come. Keys are views, so that a key's
// length is known where the description names it.
class StreamMembers {
 public:
  explicit StreamMembers(base::json::Writer& w) : w_(w) {}

  // Begins and ends the object itself, so a description must only add members and never open or
  // close the enclosing object.
  template <class R>
  static void Write(base::json::Writer& w, const R& v) {
    w.BeginObject();
    StreamMembers out(w);
    members(out, v);
    w.EndObject();
  }

  // Here and in the methods below the key goes out immediately before its value; a key written
  // without a value, or the reverse, would break the output.
  void Int(std::string_view key, int64_t n) {
    w_.Key(key);
    w_.Int(n);
  }
  void Double(std::string_view key, double d) {
    w_.Key(key);
    w_.Double(d);
  }
  void Bool(std::string_view key, bool b) {
    w_.Key(key);
    w_.Bool(b);
  }
  // Takes a view, so the text reaches the writer without a temporary string, whichever way the
  // description hands it over.
  void Text(std::string_view key, std::string_view s) {
    w_.Key(key);
    w_.String(s);
  }
  template <class R>
  void Objects(std::string_view key, const std::vector<R>& items) {
    w_.Key(key);
    w_.BeginArray();
    // Recurses through Write, so each item becomes a complete object inside the array. An empty
    // list would give [], which is why descriptions that want the key left out test for emptiness
    // before calling.
    for (const R& it : items) Write(w_, it);
    w_.EndArray();
  }

 private:
  base::json::Writer& w_;
};

// The order of these calls is the order of the members in the streamed text. A member added here
// reaches both the tree and the stream with no other change in this code.
template <class Out>
void members(Out& out, const TaskPR& v) {
  out.Int("id", v.ID);
  out.Int("task_id", v.TaskID);
  out.Int("run_id", v.RunID);
  out.Text("repo", v.Repo);
  out.Text("branch", v.Branch);
  out.Text("pr_url", v.PRURL);
  out.Text("worked_in", v.WorkedIn);
  out.Text("created_at", v.CreatedAt);
  out.Int("lines_added", v.LinesAdded);
  out.Int("lines_removed", v.LinesRemoved);
  out.Text("pr_state", v.PRState);
  out.Bool("pr_is_draft", v.PRIsDraft);
  out.Text("pr_checked_at", v.PRCheckedAt);
  out.Int("pr_probe_failures", v.PRProbeFailures);
}

// T is const Task& (texts copied) or Task (title and prompt moved, since
// either may be tens of megabytes).
template <class Out, class T>
void members(Out& out, T&& v) requires std::same_as<std::remove_cvref_t<T>, Task> {
  // Thirteen members are written every time and four only when they hold something, which makes
  // the 17 of kTaskMembers. Adding a member means raising that constant, or the tree's object may
  // have to grow while it already holds the title and prompt.
  out.Int("id", v.ID);
  out.Text("display_id", v.DisplayID);
  // For a moved Task, Title and Prompt hold unspecified text after these two calls, so nothing
  // later in this function may read them. The cast applies only to the one field named after it;
  // the rest of v stays intact.
  out.Text("title", std::forward<T>(v).Title);
  out.Text("prompt", std::forward<T>(v).Prompt);
  out.Text("repo_path", v.RepoPath);
  out.Text("size", v.Size);
  out.Text("model", v.Model);
  out.Double("sort_order", v.SortOrder);
  out.Text("status", v.Status);
  out.Text("created_at", v.CreatedAt);
  out.Text("updated_at", v.UpdatedAt);
  out.Int("attempt_reset_run_id", v.AttemptResetRunID);
  if (!v.Summary.empty()) out.Text("summary", v.Summary);
  if (!v.LatestRunStatus.empty()) out.Text("latest_run_status", v.LatestRunStatus);
  if (!v.LatestRunPRURL.empty()) out.Text("latest_run_pr_url", v.LatestRunPRURL);
  out.Bool("has_session", v.HasSession);
  // Each pull request goes through its own members() above, so its form inside a task is the same
  // as when it is written alone.
  if (!v.PRs.empty()) out.Objects("prs", v.PRs);
}

// Every member of a task: the tree's object is a vector whose growth copies
// the members already in it (their keys are const), a title of tens of
// megabytes among them.
constexpr size_t kTaskMembers = 17;

template <class Out>
void members(Out& out, const ScopedWeekly& v) {
  out.Text("model", v.Model);
  out.Double("percent", v.Percent);
}

template <class Out>
void members(Out& out, const UsageSnapshot& v) {
  out.Text("captured_at", v.CapturedAt);
  out.Double("five_hour_util", v.FiveHourUtil);
  out.Text("five_hour_resets_at", v.FiveHourResetsAt);
  out.Double("seven_day_util", v.SevenDayUtil);
  out.Text("seven_day_resets_at", v.SevenDayResetsAt);
  // Omitted only when the reading had no figure; a stored 0 is written.
  if (v.SevenDayOpusUtil) out.Double("seven_day_opus_util", *v.SevenDayOpusUtil);
  if (!v.ScopedWeekly.empty()) out.Objects("scoped_weekly", v.ScopedWeekly);
  // Written as a JSON string, so the stored text is escaped and not embedded as nested JSON; a
  // reader has to parse it a second time.
  out.Text("raw_json", v.RawJSON);
}

}  // namespace

Value ToJson(const TaskPR& v) {
  return TreeMembers::Of(v);
}

Value ToJson(const Task& v) {
  return TreeMembers::Of(v, kTaskMembers);
}

// Leaves the caller's Task without a usable title and prompt, while its other fields are only
// copied. Inside, v is a named lvalue, so without std::move the copying form would be instantiated
// instead.
Value ToJson(Task&& v) {
  return TreeMembers::Of(std::move(v), kTaskMembers);
}

void WriteJson(base::json::Writer& w, const TaskPR& v) {
  StreamMembers::Write(w, v);
}

// Writes straight from the task without building a tree, so a large title or prompt is not first
// copied into a Value.
void WriteJson(base::json::Writer& w, const Task& v) {
  StreamMembers::Write(w, v);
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
  // textArray would turn an empty list into [], so this test is what keeps the key out of the
  // object.
  if (!v.Keyframes.empty()) o["keyframes"] = textArray(v.Keyframes);
  return o;
}

Value ToJson(const ScopedWeekly& v) {
  return TreeMembers::Of(v);
}

Value ToJson(const UsageSnapshot& v) {
  return TreeMembers::Of(v);
}

void WriteJson(base::json::Writer& w, const UsageSnapshot& v) {
  StreamMembers::Write(w, v);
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
  // The four boards keep their keys even when empty, with null as the value, whereas the today
  // entries below are left out altogether when unset. A reader must handle both forms. The keys
  // also differ from the field names in places: MaxQuorlanes goes out as max_burn_rates.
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
  // An empty list stays [] here, unlike the leaderboard's boards. The two figures after it are
  // copied as stored and not counted from the list, so whoever fills the record must keep them in
  // step.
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
  // This and the two ratios below are copied as stored. Nothing is divided here, so a day with no
  // tasks or no lines has to be dealt with where the point is filled in.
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

// Gives the number of attempts that count so far. Runs up to and including the reset id are
// forgotten: with a reset at run 10, a prior run 10 gives 0, while a prior run 11 with Attempt 3
// gives 3, or 2 if it never ran.
int64_t EffectiveAttempt(int64_t attemptResetRunID, const std::optional<Run>& prior) {
  if (!prior || prior->ID <= attemptResetRunID) return 0;
  // Refused by a limit, or suspended before the agent had a session: it
  // never ran.
  const bool neverRan = !prior->RateLimitType.empty() ||
                        (prior->Status == kRunRateLimited && prior->SessionID.empty());
  // Takes back the one attempt that was charged for a run that did no work. The test keeps an
  // Attempt of 0 from becoming -1.
  if (neverRan) return prior->Attempt > 0 ? prior->Attempt - 1 : 0;
  return prior->Attempt;
}

// Compares the stored state exactly; any state other than these two counts as not terminal.
bool Terminal(const TaskPR& pr) {
  return pr.PRState == kPRMerged || pr.PRState == kPRClosed;
}

// The total churn, not the net growth: 12 added and 5 removed give 17.
int64_t LinesChanged(const Run& r) {
  return r.LinesAdded + r.LinesRemoved;
}

// The number is neither padded nor checked: task 42 becomes "QL42".
std::string DisplayID(int64_t taskID) {
  return fmt::format("QL{}", taskID);
}

const std::vector<ModelInfo>& AvailableModels() {
  // Built once, on the first call, which the language makes thread-safe for a local static. The
  // returned reference therefore stays valid for later callers, and the models keep the order
  // listed here.
  static const std::vector<ModelInfo> models = {
      {"claude-opus-5", "Opus 5"},     {"claude-opus-4-6", "Opus 4.6"},
      {"claude-sonnet-5", "Sonnet 5"}, {"claude-sonnet-4-6", "Sonnet 4.6"},
      {"claude-fable-5", "Fable 5"},   {"claude-haiku-4-5-20251001", "Haiku 4.5"},
  };
  return models;
}

}  // namespace quorlane::domain
