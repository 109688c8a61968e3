// Runs of the agent.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

using internal::ExecBound;
using internal::ForEachRow;
using internal::QueryAll;
using internal::QueryOne;
using internal::Statement;

namespace {

// The columns every run read uses, in the order scanRun expects.
std::string runCols(std::string_view prefix = "") {
  static constexpr std::string_view kCols[] = {
      "id",         "task_id",     "session_id",    "worktree_path",   "branch",
      "repo_path",  "pid",         "status",        "attempt",         "cost_usd",
      "num_turns",  "pr_url",      "error",         "window_id",       "rate_limit_reset_at",
      "started_at", "ended_at",    "agent_repo",    "agent_worked_in", "result_text",
      "model",      "lines_added", "lines_removed", "rate_limit_type"};
  std::string out;
  for (auto c : kCols) {
    if (!out.empty()) out += ", ";
    out += prefix;
    out += c;
  }
  return out;
}

domain::Run scanRun(const Statement& st) {
  domain::Run r;
  r.ID = st.Int(0);
  r.TaskID = st.Int(1);
  r.SessionID = st.Text(2);
  r.WorktreePath = st.Text(3);
  r.Branch = st.Text(4);
  r.RepoPath = st.Text(5);
  r.PID = st.Int(6);
  r.Status = st.Text(7);
  r.Attempt = st.Int(8);
  r.CostUSD = st.Double(9);
  r.NumTurns = st.Int(10);
  r.PRURL = st.Text(11);
  r.Error = st.Text(12);
  r.WindowID = st.Text(13);
  r.RateLimitResetAt = st.Text(14);
  r.StartedAt = st.Text(15);
  r.EndedAt = st.Text(16);
  r.AgentRepo = st.Text(17);
  r.AgentWorkedIn = st.Text(18);
  r.ResultText = st.Text(19);
  r.Model = st.Text(20);
  r.LinesAdded = st.Int(21);
  r.LinesRemoved = st.Int(22);
  r.RateLimitType = st.Text(23);
  return r;
}

}  // namespace

base::Result<domain::Run> Store::CreateRun(int64_t taskID, const std::string& worktreePath,
                                           const std::string& branch, const std::string& repoPath,
                                           const std::string& windowID, int64_t attempt) {
  std::lock_guard lock(mu_);
  auto st = ExecBound(*db_,
                      "INSERT INTO runs (task_id, worktree_path, branch, repo_path, window_id, "
                      "attempt, started_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      taskID, worktreePath, branch, repoPath, windowID, attempt, nowStamp());
  if (!st) return base::Wrap("create run", st.error());
  return getRunLocked(db_->LastInsertRowID());
}

base::Result<domain::Run> Store::GetRun(int64_t id) {
  std::lock_guard lock(mu_);
  return getRunLocked(id);
}

base::Result<domain::Run> Store::getRunLocked(int64_t id) {
  auto run = QueryOne<domain::Run>(*db_, fmt::format("SELECT {} FROM runs WHERE id = ?", runCols()),
                                   scanRun, id);
  if (!run) return base::Wrap(fmt::format("get run {}", id), run.error());
  return run;
}

base::Status Store::FinishRun(int64_t id, std::string_view status, double costUSD, int64_t numTurns,
                              const std::string& prURL, const std::string& errMsg,
                              const std::string& resultText) {
  std::lock_guard lock(mu_);
  // Outcome and end time in one statement: no reader sees one without the other.
  return ExecBound(*db_,
                   "UPDATE runs SET status = ?, cost_usd = ?, num_turns = ?, pr_url = ?, "
                   "error = ?, result_text = ?, ended_at = ? WHERE id = ?",
                   status, costUSD, numTurns, prURL, errMsg, resultText, nowStamp(), id);
}

base::Result<std::optional<domain::Run>> Store::LatestRunForTask(int64_t taskID) {
  std::lock_guard lock(mu_);
  auto st = TRY(Statement::Prepare(
      *db_,
      fmt::format("SELECT {} FROM runs WHERE task_id = ? ORDER BY id DESC LIMIT 1", runCols())));
  st.Bind(1, taskID);
  if (!TRY(st.Step())) return std::optional<domain::Run>();
  return std::optional<domain::Run>(scanRun(st));
}

base::Result<std::vector<domain::Run>> Store::ListRuns(int64_t taskID, int64_t limit) {
  std::lock_guard lock(mu_);
  // The task filter is a parameter too: 0 or less lists every task's runs.
  // A negative limit means no limit to SQLite.
  return QueryAll<domain::Run>(*db_,
                               fmt::format("SELECT {} FROM runs WHERE (?1 <= 0 OR task_id = ?1) "
                                           "ORDER BY id DESC LIMIT ?2",
                                           runCols()),
                               scanRun, taskID, limit);
}

base::Result<std::vector<domain::Run>> Store::RunsByStatus(std::vector<std::string> statuses) {
  if (statuses.empty()) return std::vector<domain::Run>();
  std::lock_guard lock(mu_);
  // The whole list is one bound parameter, a JSON array.
  // Invalid UTF-8 cannot name a status; replacing it keeps dump() from throwing.
  return QueryAll<domain::Run>(
      *db_,
      fmt::format("SELECT {} FROM runs WHERE status IN (SELECT value FROM json_each(?)) "
                  "ORDER BY id DESC",
                  runCols()),
      scanRun,
      nlohmann::json(statuses).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

base::Result<std::vector<domain::Run>> Store::ResumableRuns() {
  std::lock_guard lock(mu_);
  // Only a newest run counts: an older run's session does not make a task
  // resumable.
  return QueryAll<domain::Run>(
      *db_,
      fmt::format("SELECT {} FROM tasks t JOIN runs r ON r.id = "
                  "(SELECT id FROM runs WHERE task_id = t.id ORDER BY id DESC LIMIT 1) "
                  "WHERE t.status = ? AND r.session_id != '' "
                  "ORDER BY t.sort_order, t.id",
                  runCols("r.")),
      scanRun, domain::kTaskResumable);
}

base::Status Store::SetRunAgentRepo(int64_t id, const std::string& repo) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET agent_repo = ? WHERE id = ?", repo, id);
}

base::Status Store::SetRunAgentWorkedIn(int64_t id, const std::string& workedIn) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET agent_worked_in = ? WHERE id = ?", workedIn, id);
}

base::Status Store::SetRunBranch(int64_t id, const std::string& branch) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET branch = ? WHERE id = ?", branch, id);
}

base::Status Store::SetRunPID(int64_t id, int64_t pid) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET pid = ? WHERE id = ?", pid, id);
}

base::Status Store::SetRunRateLimitResetAt(int64_t id, const std::string& resetAt) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET rate_limit_reset_at = ? WHERE id = ?", resetAt, id);
}

base::Status Store::SetRunRateLimitType(int64_t id, const std::string& limitType) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET rate_limit_type = ? WHERE id = ?", limitType, id);
}

base::Result<std::vector<domain::RateLimitHold>> Store::RateLimitHolds(
    const std::string& now, const std::string& endedAfter) {
  std::lock_guard lock(mu_);
  // Two partial indexes find the few refusals still ahead of their reset
  // and those that ended lately; the task index whether a run of the same
  // task came after each, and how many refusals of the task came in a row.
  auto holds = TRY(QueryAll<domain::RateLimitHold>(
      *db_,
      "WITH h(id) AS (SELECT id FROM runs WHERE status = 'rate_limited' AND "
      "rate_limit_reset_at > ?1 UNION SELECT id FROM runs WHERE status = 'rate_limited' AND "
      "rate_limit_type != '' AND ended_at > ?2) "
      "SELECT r.id, r.task_id, r.rate_limit_reset_at, r.rate_limit_type, r.model, "
      "NOT EXISTS (SELECT 1 FROM runs n WHERE n.task_id = r.task_id AND n.id > r.id), "
      "r.ended_at, "
      "(SELECT COUNT(*) FROM runs p WHERE p.task_id = r.task_id AND p.id <= r.id AND p.id > "
      "COALESCE((SELECT MAX(o.id) FROM runs o WHERE o.task_id = r.task_id AND o.id < r.id AND "
      "(o.status != 'rate_limited' OR o.rate_limit_type = '')), 0)) "
      "FROM h JOIN runs r ON r.id = h.id WHERE r.rate_limit_type != ''",
      [](const Statement& st) {
        return domain::RateLimitHold{st.Int(0),      st.Int(1), st.Text(2), st.Text(3), st.Text(4),
                                     st.Int(5) != 0, {},        st.Text(6), st.Int(7)};
      },
      now, endedAfter));
  if (holds.empty()) return holds;
  // Sorted here: an ORDER BY would have SQLite walk the whole table in id
  // order rather than take the index.
  std::sort(holds.begin(), holds.end(),
            [](const auto& a, const auto& b) { return a.RunID < b.RunID; });
  // Only a run launched once the refusal was known shows the limit lifted:
  // a sibling launched before it ended may have got its answer from the
  // service before the limit was reached. The refusal is known when its run
  // ended; a start in the same second may have come before it. Such runs
  // came after the oldest hold, so one pass over the runs since finds the
  // latest start of a success on each model.
  struct LastSuccess {
    std::string model;
    std::string startedAt;
  };
  auto successes = TRY(QueryAll<LastSuccess>(
      *db_,
      "SELECT model, MAX(started_at) FROM runs WHERE id > ? AND status = 'succeeded' "
      "GROUP BY model",
      [](const Statement& st) {
        return LastSuccess{st.Text(0), st.Text(1)};
      },
      holds.front().RunID));
  for (auto& h : holds) {
    if (h.EndedAt.empty()) continue;
    for (const auto& s : successes)
      if (s.startedAt > h.EndedAt) h.SucceededSince.push_back(s.model);
  }
  return holds;
}

base::Result<std::vector<domain::SuspensionHold>> Store::SuspensionHolds(
    const std::string& now, const std::string& startedAfter, int64_t n) {
  std::lock_guard lock(mu_);
  // The limit-hold index finds the suspensions whose reset is ahead, the
  // start index the runs started lately; the task index each task's newest
  // run and its latest starts.
  return QueryAll<domain::SuspensionHold>(
      *db_,
      "WITH s(task_id) AS (SELECT task_id FROM runs WHERE status = 'rate_limited' AND "
      "rate_limit_reset_at > ?1 AND rate_limit_type = '' UNION SELECT task_id FROM runs WHERE "
      "started_at > ?2) "
      "SELECT r.task_id, r.rate_limit_reset_at, COALESCE((SELECT p.started_at FROM runs p WHERE "
      "p.task_id = r.task_id AND p.started_at > ?2 ORDER BY p.id DESC LIMIT 1 OFFSET ?3), '') "
      "FROM s JOIN runs r ON r.id = (SELECT MAX(m.id) FROM runs m WHERE m.task_id = s.task_id) "
      "WHERE r.status = 'rate_limited' AND r.rate_limit_type = ''",
      [](const Statement& st) {
        return domain::SuspensionHold{st.Int(0), st.Text(1), st.Text(2)};
      },
      now, startedAfter, n - 1);
}

base::Status Store::SetRunErrorBackoff(int64_t id) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET error_backoff = 1 WHERE id = ?", id);
}

namespace {

// The failed runs r (of tasks t) since their task's last success and its
// attempts' reset: those that make it wait, and that its attempt cap counts.
constexpr std::string_view kFailedSince =
    "r.error_backoff = 1 AND r.id > t.attempt_reset_run_id AND r.id > "
    "COALESCE((SELECT MAX(s.id) FROM runs s WHERE s.task_id = r.task_id AND "
    "s.status = 'succeeded'), 0)";

}  // namespace

base::Result<std::vector<domain::ErrorBackoff>> Store::ErrorBackoffs(
    const std::string& endedAfter) {
  std::lock_guard lock(mu_);
  // The partial index finds the few tasks with such a run lately; each of
  // them is counted through the task index.
  return QueryAll<domain::ErrorBackoff>(
      *db_,
      fmt::format("SELECT r.task_id, COUNT(*), MAX(r.ended_at) FROM runs r JOIN tasks t ON t.id = "
                  "r.task_id WHERE r.task_id IN (SELECT task_id FROM runs WHERE error_backoff = 1 "
                  "AND ended_at > ?) AND {} GROUP BY r.task_id",
                  kFailedSince),
      [](const Statement& st) {
        return domain::ErrorBackoff{st.Int(0), st.Int(1), st.Text(2)};
      },
      endedAfter);
}

base::Result<std::map<int64_t, int64_t>> Store::FailedRunCounts(
    const std::vector<int64_t>& taskIDs) {
  std::map<int64_t, int64_t> out;
  if (taskIDs.empty()) return out;
  std::lock_guard lock(mu_);
  struct Count {
    int64_t taskID = 0;
    int64_t failed = 0;
  };
  auto counts = TRY(QueryAll<Count>(
      *db_,
      fmt::format("SELECT r.task_id, COUNT(*) FROM runs r JOIN tasks t ON t.id = r.task_id "
                  "WHERE r.task_id IN (SELECT value FROM json_each(?)) AND {} GROUP BY r.task_id",
                  kFailedSince),
      [](const Statement& st) {
        return Count{st.Int(0), st.Int(1)};
      },
      nlohmann::json(taskIDs).dump()));
  for (const Count& c : counts) out.emplace(c.taskID, c.failed);
  return out;
}

base::Status Store::SetRunSessionID(int64_t id, const std::string& sessionID) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET session_id = ? WHERE id = ?", sessionID, id);
}

base::Status Store::SetRunStatus(int64_t id, std::string_view status) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET status = ? WHERE id = ?", status, id);
}

base::Status Store::SetRunModel(int64_t id, const std::string& model) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET model = ? WHERE id = ?", model, id);
}

base::Status Store::SetRunLines(int64_t id, int64_t added, int64_t removed) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE runs SET lines_added = ?, lines_removed = ? WHERE id = ?", added,
                   removed, id);
}

base::Result<domain::WindowAggregate> Store::WindowAggregate(const std::string& windowID) {
  std::lock_guard lock(mu_);
  return QueryOne<domain::WindowAggregate>(
      *db_, "SELECT COUNT(*), COALESCE(SUM(cost_usd), 0) FROM runs WHERE window_id = ?",
      [](const Statement& st) {
        return domain::WindowAggregate{st.Int(0), st.Double(1)};
      },
      windowID);
}

namespace {

domain::TaskStats scanTaskStats(const Statement& st) {
  domain::TaskStats s;
  s.TaskID = st.Int(0);
  s.Runs = st.Int(1);
  s.CostUSD = st.Double(2);
  s.LinesAdded = st.Int(3);
  s.LinesRemoved = st.Int(4);
  s.DurationSec = st.Int(5);
  return s;
}

constexpr std::string_view kStatsColumns =
    "SELECT task_id, COUNT(*), COALESCE(SUM(cost_usd), 0), COALESCE(SUM(lines_added), 0), "
    "COALESCE(SUM(lines_removed), 0), "
    "COALESCE(SUM(CASE WHEN started_at != '' AND ended_at != '' "
    "THEN unixepoch(ended_at) - unixepoch(started_at) END), 0) FROM runs ";

// Best effort: the model of each task's newest run that recorded one. SQLite
// takes the bare column from the row that holds MAX(id). False when it could
// not be read.
bool fillNewestModels(const internal::Database& db, std::map<int64_t, domain::TaskStats>& out) {
  auto st = Statement::Prepare(
      db, "SELECT task_id, model, MAX(id) FROM runs WHERE model != '' GROUP BY task_id");
  if (!st) return false;
  return bool(ForEachRow(*st, [&](const Statement& row) {
    if (auto it = out.find(row.Int(0)); it != out.end()) it->second.Model = row.Text(1);
  }));
}

}  // namespace

base::Result<std::map<int64_t, domain::TaskStats>> Store::TaskStatsMap() {
  std::lock_guard lock(mu_);
  auto version = TRY(Statement::Prepare(*db_, "PRAGMA data_version"));
  if (!TRY(version.Step())) return base::Fail("data_version: no row");
  const QueueVersion now{version.Int(0), queueWrites_};
  auto& kept = taskStats_;
  if (kept && kept->version == now) return kept->stats;
  // Only runs rows count: the tasks whose runs (or pull requests) were
  // written since are read again, unless the journal cannot name them.
  if (kept) {
    if (auto changes = queueChangesLocked(now.dataVersion, kept->version);
        changes && changes->ownersKnown) {
      if (patchTaskStatsLocked(kept->stats, changes->ownerIDs)) {
        kept->version = now;
        return kept->stats;
      }
    }
    kept.reset();
  }
  std::map<int64_t, domain::TaskStats> out;
  {
    // Whole seconds from unixepoch(): exact, where a difference of Julian
    // day numbers loses a second to rounding.
    auto st = Statement::Prepare(*db_, std::string(kStatsColumns) + "GROUP BY task_id");
    if (!st) return base::Wrap("task stats map", st.error());
    // The first step runs the query, so its failure is the query's and takes
    // the context; a failure between rows comes back as it is.
    auto row = st->Step();
    if (!row) return base::Wrap("task stats map", row.error());
    for (bool more = *row; more; more = TRY(st->Step())) {
      domain::TaskStats s = scanTaskStats(*st);
      out[s.TaskID] = std::move(s);
    }
  }
  // Kept only whole: totals without their models are not kept.
  if (fillNewestModels(*db_, out)) kept = KeptTaskStats{now, out};
  return out;
}

bool Store::patchTaskStatsLocked(std::map<int64_t, domain::TaskStats>& stats,
                                 const std::vector<int64_t>& taskIDs) {
  static const std::string kOne = std::string(kStatsColumns) + "WHERE task_id = ? GROUP BY task_id";
  for (int64_t id : taskIDs) {
    auto rows = QueryAll<domain::TaskStats>(*db_, kOne, scanTaskStats, id);
    if (!rows) return false;
    if (rows->empty()) {
      stats.erase(id);
      continue;
    }
    domain::TaskStats s = std::move(rows->front());
    auto model = QueryAll<std::string>(
        *db_, "SELECT model FROM runs WHERE task_id = ? AND model != '' ORDER BY id DESC LIMIT 1",
        [](const Statement& m) { return m.Text(0); }, id);
    if (!model) return false;
    if (!model->empty()) s.Model = model->front();
    stats[id] = std::move(s);
  }
  return true;
}

}  // namespace quorlane::store
