// Tasks and their pull-request records.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "base/text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

using internal::ExecBound;
using internal::ForEachRow;
using internal::QueryAll;
using internal::QueryOne;
using internal::Statement;
using internal::Transaction;

namespace {

// The task columns scanPlainTask reads, in its order.
constexpr std::string_view kTaskCols =
    "id, title, prompt, repo_path, size, model, sort_order, status, created_at, updated_at, "
    "attempt_reset_run_id";

// The twelve task columns followed by the newest run's status, address and
// session, for a query that joins the newest run as r.
constexpr std::string_view kTaskJoinedCols =
    "t.id, t.title, t.prompt, t.repo_path, t.size, t.model, t.sort_order, t.status, "
    "t.created_at, t.updated_at, t.attempt_reset_run_id, t.summary, "
    "r.status, r.pr_url, r.session_id";

constexpr std::string_view kTaskPRCols =
    "id, task_id, run_id, repo, branch, pr_url, worked_in, created_at, lines_added, "
    "lines_removed, pr_state, pr_is_draft, pr_checked_at, pr_probe_failures";

// Reads columns 0..10 (id .. attempt_reset_run_id) of a task row.
domain::Task scanPlainTask(const Statement& st) {
  domain::Task t;
  t.ID = st.Int(0);
  t.Title = st.Text(1);
  t.Prompt = st.Text(2);
  t.RepoPath = st.Text(3);
  t.Size = st.Text(4);
  t.Model = st.Text(5);
  t.SortOrder = st.Double(6);
  t.Status = st.Text(7);
  t.CreatedAt = st.Text(8);
  t.UpdatedAt = st.Text(9);
  t.AttemptResetRunID = st.Int(10);
  return t;
}

// A plain task row followed by its summary (column 11).
domain::Task scanTaskWithSummary(const Statement& st) {
  domain::Task t = scanPlainTask(st);
  t.Summary = st.Text(11);
  return t;
}

// Reads a row of kTaskJoinedCols, with the derived fields filled.
domain::Task scanJoinedTask(const Statement& st) {
  domain::Task t = scanTaskWithSummary(st);
  t.DisplayID = domain::DisplayID(t.ID);
  if (!st.IsNull(12)) {
    t.LatestRunStatus = st.Text(12);
    t.LatestRunPRURL = st.Text(13);
    t.HasSession = !st.Text(14).empty();
  }
  return t;
}

domain::TaskPR scanTaskPR(const Statement& st) {
  domain::TaskPR p;
  p.ID = st.Int(0);
  p.TaskID = st.Int(1);
  p.RunID = st.Int(2);
  p.Repo = st.Text(3);
  p.Branch = st.Text(4);
  p.PRURL = st.Text(5);
  p.WorkedIn = st.Text(6);
  p.CreatedAt = st.Text(7);
  p.LinesAdded = st.Int(8);
  p.LinesRemoved = st.Int(9);
  p.PRState = st.Text(10);
  p.PRIsDraft = st.Bool(11);
  p.PRCheckedAt = st.Text(12);
  p.PRProbeFailures = st.Int(13);
  return p;
}

}  // namespace

base::Result<domain::Task> Store::CreateTask(const std::string& title, const std::string& prompt,
                                             const std::string& repoPath, const std::string& size,
                                             const std::string& model, const std::string& status) {
  std::string effective = status.empty() ? std::string(domain::kTaskQueued) : status;
  if (effective != domain::kTaskQueued && effective != domain::kTaskBacklog) {
    return base::Fail(fmt::format("create task: status must be 'queued' or 'backlog', got {}",
                                  base::QuoteText(effective)),
                      base::ErrorKind::Validation);
  }

  std::lock_guard lock(mu_);
  std::string now = nowStamp();
  // The queue place is read and taken in the one statement, so two tasks
  // created at once never share it. A subquery in VALUES, not INSERT ...
  // SELECT FROM tasks: that form has SQLite copy the row through a temporary
  // table first, which for a large title is a file.
  auto st = ExecBound(*db_,
                      "INSERT INTO tasks (title, prompt, repo_path, size, model, sort_order, "
                      "status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, "
                      "(SELECT COALESCE(MAX(sort_order), 0) + 10 FROM tasks), ?, ?, ?)",
                      title, prompt, repoPath, size, model, effective, now, now);
  if (!st) return base::Wrap("create task", st.error());
  return getTaskLocked(db_->LastInsertRowID());
}

base::Result<domain::Task> Store::GetTask(int64_t id) {
  std::lock_guard lock(mu_);
  return getTaskLocked(id);
}

base::Result<domain::Task> Store::getTaskLocked(int64_t id) {
  auto t = QueryOne<domain::Task>(
      *db_,
      fmt::format("SELECT {} FROM tasks t "
                  "LEFT JOIN runs r ON r.id = "
                  "(SELECT id FROM runs WHERE task_id = t.id ORDER BY id DESC LIMIT 1) "
                  "WHERE t.id = ?",
                  kTaskJoinedCols),
      scanJoinedTask, id);
  if (!t) return base::Wrap(fmt::format("get task {}", id), t.error());
  if (auto prs = listTaskPRsLocked(id)) t->PRs = std::move(*prs);
  return t;
}

namespace {

// The fields a task takes from its newest run.
struct NewestRun {
  std::string status, prURL;
  bool hasSession = false;
};

// The columns scanNewest reads, and the task's id last.
constexpr std::string_view kNewestRunCols =
    "SELECT status, pr_url, session_id != '', task_id FROM runs";

NewestRun scanNewest(const Statement& row) {
  return NewestRun{row.Text(0), row.Text(1), row.Bool(2)};
}

void takeNewest(domain::Task& t, NewestRun&& run) {
  t.LatestRunStatus = std::move(run.status);
  t.LatestRunPRURL = std::move(run.prURL);
  t.HasSession = run.hasSession;
}

// A row of kTaskCols and the summary, as the task list shows it.
domain::Task scanListed(const Statement& row) {
  domain::Task t = scanTaskWithSummary(row);
  t.DisplayID = domain::DisplayID(t.ID);
  return t;
}

// Every task's newest run, by task id.
base::Result<std::unordered_map<int64_t, NewestRun>> newestRuns(const internal::Database& db) {
  std::unordered_map<int64_t, NewestRun> newest;
  static const std::string kAll = fmt::format("{} ORDER BY id", kNewestRunCols);
  auto st = TRY(Statement::Prepare(db, kAll));
  // Rowid order: a task's later run overwrites its earlier one.
  TRY(ForEachRow(st, [&](const Statement& row) { newest[row.Int(3)] = scanNewest(row); }));
  return newest;
}

// Queue order; the records are large, so sort their positions and move each
// record once.
std::vector<domain::Task> inQueueOrder(std::vector<domain::Task> tasks) {
  std::vector<size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&tasks](size_t a, size_t b) { return QueueOrder{}(tasks[a], tasks[b]); });
  std::vector<domain::Task> out;
  out.reserve(order.size());
  for (size_t i : order) out.push_back(std::move(tasks[i]));
  return out;
}

}  // namespace

base::Result<std::vector<domain::Task>> Store::ListTasks() {
  std::lock_guard lock(mu_);
  // Three statements whatever the number of tasks: every pull-request record,
  // the newest run of every task, then the tasks. Each is read to the end
  // before the next starts, and the joining and the queue sort happen here:
  // joining a grouped subquery and sorting wide rows in SQLite cost several
  // times more.
  std::map<int64_t, std::vector<domain::TaskPR>> prs;
  if (auto all = allTaskPRsLocked()) prs = std::move(*all);
  auto newest = TRY(newestRuns(*db_));
  auto tasks = TRY(QueryAll<domain::Task>(
      *db_, fmt::format("SELECT {}, summary FROM tasks", kTaskCols), scanListed));
  for (auto& t : tasks) {
    if (auto it = newest.find(t.ID); it != newest.end()) takeNewest(t, std::move(it->second));
    if (auto it = prs.find(t.ID); it != prs.end()) t.PRs = std::move(it->second);
  }
  return inQueueOrder(std::move(tasks));
}

base::Result<std::vector<domain::Task>> Store::ListTasksOf(const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  static const std::string kTask =
      fmt::format("SELECT {}, summary FROM tasks WHERE id = ?", kTaskCols);
  static const std::string kNewest =
      fmt::format("{} WHERE task_id = ? ORDER BY id DESC LIMIT 1", kNewestRunCols);
  std::vector<domain::Task> out;
  for (int64_t id : ids) {
    auto task = TRY(Statement::Prepare(*db_, kTask));
    task.BindAll(id);
    if (!TRY(task.Step())) continue;
    domain::Task t = scanListed(task);
    auto run = TRY(Statement::Prepare(*db_, kNewest));
    run.BindAll(id);
    if (TRY(run.Step())) takeNewest(t, scanNewest(run));
    t.PRs = TRY(listTaskPRsLocked(id));
    out.push_back(std::move(t));
  }
  return inQueueOrder(std::move(out));
}

base::Result<std::vector<domain::Task>> Store::QueuedTasksByOrder() {
  std::lock_guard lock(mu_);
  return QueryAll<domain::Task>(
      *db_, fmt::format("SELECT {} FROM tasks WHERE status = ? {}", kTaskCols, QueueOrderBy()),
      scanPlainTask, domain::kTaskQueued);
}

namespace {

constexpr std::string_view kHeadCols =
    "SELECT id, title, model, sort_order, attempt_reset_run_id FROM tasks";

QueuedTaskHead scanHead(const Statement& row) {
  QueuedTaskHead t;
  t.ID = row.Int(0);
  t.Title = row.Text(1);
  t.Model = row.Text(2);
  t.SortOrder = row.Double(3);
  t.AttemptResetRunID = row.Int(4);
  return t;
}

}  // namespace

base::Result<std::vector<QueuedTaskHead>> Store::QueuedTaskHeads() {
  std::lock_guard lock(mu_);
  // Counted first (from the index alone): growing a vector of records this
  // large one doubling at a time moves each of them a dozen times.
  auto count = TRY(Statement::Prepare(*db_, "SELECT count(*) FROM tasks WHERE status = ?"));
  count.BindAll(domain::kTaskQueued);
  std::vector<QueuedTaskHead> out;
  if (TRY(count.Step())) out.reserve(static_cast<size_t>(count.Int(0)));
  static const std::string kQuery = std::string(kHeadCols) + " WHERE status = ? " + QueueOrderBy();
  auto st = TRY(Statement::Prepare(*db_, kQuery));
  st.BindAll(domain::kTaskQueued);
  TRY(ForEachRow(st, [&](const Statement& row) { out.push_back(scanHead(row)); }));
  return out;
}

base::Result<std::vector<QueuedTaskHead>> Store::QueuedTaskHeadsOf(
    const std::vector<int64_t>& ids) {
  std::lock_guard lock(mu_);
  static const std::string kQuery = std::string(kHeadCols) + " WHERE id = ? AND status = ?";
  std::vector<QueuedTaskHead> out;
  for (int64_t id : ids) {
    auto st = TRY(Statement::Prepare(*db_, kQuery));
    st.BindAll(id, domain::kTaskQueued);
    if (TRY(st.Step())) out.push_back(scanHead(st));
  }
  std::ranges::sort(out, QueueOrder{});
  return out;
}

// Plain records like QueuedTasksByOrder, with the summary, in queue order.
base::Result<std::vector<domain::Task>> Store::TasksByStatus(std::string_view status) {
  std::lock_guard lock(mu_);
  return QueryAll<domain::Task>(
      *db_,
      fmt::format("SELECT {}, summary FROM tasks WHERE status = ? {}", kTaskCols, QueueOrderBy()),
      scanTaskWithSummary, status);
}

base::Result<domain::Task> Store::UpdateTask(int64_t id, const std::string& title,
                                             const std::string& prompt, const std::string& repoPath,
                                             const std::string& size, const std::string& model) {
  std::lock_guard lock(mu_);
  auto st = ExecBound(*db_,
                      "UPDATE tasks SET title = ?, prompt = ?, repo_path = ?, size = ?, model = ?, "
                      "updated_at = ? WHERE id = ?",
                      title, prompt, repoPath, size, model, nowStamp(), id);
  if (!st) return base::Wrap(fmt::format("update task {}", id), st.error());
  return getTaskLocked(id);
}

base::Status Store::SetTaskSummary(int64_t id, const std::string& summary) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE tasks SET summary = ? WHERE id = ?", summary, id);
}

base::Status Store::DeleteTask(int64_t id) {
  std::lock_guard lock(mu_);
  auto tx = TRY(Transaction::Begin(*db_));
  // Runs have no cascade; the other child tables go with the task row.
  TRY(ExecBound(*db_, "DELETE FROM runs WHERE task_id = ?", id));
  TRY(ExecBound(*db_, "DELETE FROM tasks WHERE id = ?", id));
  return tx.Commit();
}

base::Status Store::ReorderTasks(const std::vector<int64_t>& orderedIDs) {
  if (orderedIDs.empty()) return {};
  std::lock_guard lock(mu_);
  auto tx = TRY(Transaction::Begin(*db_));

  // The listed tasks swap the places they already hold among themselves.
  auto places = QueryAll<double>(
      *db_,
      "SELECT sort_order FROM tasks "
      "WHERE id IN (SELECT value FROM json_each(?)) ORDER BY sort_order",
      [](const Statement& s) { return s.Double(0); }, nlohmann::json(orderedIDs).dump());
  if (!places) return base::Wrap("reorder", places.error());
  // A missing id or one listed twice both leave fewer places than ids.
  if (places->size() != orderedIDs.size()) return base::Fail("reorder: some task ids not found");

  auto st =
      Statement::Prepare(*db_, "UPDATE tasks SET sort_order = ?, updated_at = ? WHERE id = ?");
  if (!st) return base::Wrap("reorder", st.error());
  std::string now = nowStamp();
  for (size_t i = 0; i < orderedIDs.size(); ++i) {
    st->Reset();
    st->BindAll((*places)[i], now, orderedIDs[i]);
    if (auto r = st->Run(); !r) return base::Wrap("reorder", r.error());
  }
  st = Statement();
  return tx.Commit();
}

base::Result<int64_t> Store::ResetTaskAttempts(int64_t id) {
  std::lock_guard lock(mu_);
  auto wrap = [id](const base::Error& e) {
    return base::Wrap(fmt::format("reset attempts for task {}", id), e);
  };
  auto newest = QueryOne<int64_t>(
      *db_, "SELECT COALESCE(MAX(id), 0) FROM runs WHERE task_id = ?",
      [](const Statement& s) { return s.Int(0); }, id);
  if (!newest) return wrap(newest.error());
  auto st = ExecBound(*db_,
                      "UPDATE tasks SET attempt_reset_run_id = MAX(attempt_reset_run_id, ?) "
                      "WHERE id = ?",
                      *newest, id);
  if (!st) return wrap(st.error());
  return newest;
}

base::Status Store::SetTaskStatus(int64_t id, std::string_view status) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?", status,
                   nowStamp(), id);
}

base::Result<std::map<std::string, int64_t>> Store::TaskCountsByStatus() {
  std::lock_guard lock(mu_);
  auto st = TRY(Statement::Prepare(*db_, "SELECT status, COUNT(*) FROM tasks GROUP BY status"));
  std::map<std::string, int64_t> out;
  TRY(ForEachRow(st, [&](const Statement& row) { out[row.Text(0)] = row.Int(1); }));
  return out;
}

// --- task pull-request records ---

base::Status Store::UpsertTaskPR(int64_t taskID, int64_t runID, const std::string& repo,
                                 const std::string& branch, const std::string& prURL,
                                 const std::string& workedIn) {
  std::string url = prURL.starts_with("http") ? prURL : std::string();
  std::lock_guard lock(mu_);
  // A new, different address is a different pull request on the same branch:
  // its cached probe state no longer applies. SET expressions all see the
  // row as it was before the update.
  auto st = ExecBound(
      *db_,
      "INSERT INTO task_prs (task_id, run_id, repo, branch, pr_url, worked_in, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (task_id, repo, branch) DO UPDATE SET "
      "run_id = excluded.run_id, "
      "pr_url = CASE WHEN excluded.pr_url != '' THEN excluded.pr_url ELSE task_prs.pr_url END, "
      "worked_in = CASE WHEN excluded.worked_in != '' THEN excluded.worked_in "
      "ELSE task_prs.worked_in END, "
      "pr_state = CASE WHEN excluded.pr_url != '' AND excluded.pr_url != task_prs.pr_url "
      "THEN '' ELSE task_prs.pr_state END, "
      "pr_is_draft = CASE WHEN excluded.pr_url != '' AND excluded.pr_url != task_prs.pr_url "
      "THEN 0 ELSE task_prs.pr_is_draft END, "
      "pr_checked_at = CASE WHEN excluded.pr_url != '' AND excluded.pr_url != task_prs.pr_url "
      "THEN '' ELSE task_prs.pr_checked_at END, "
      "pr_probe_failures = CASE WHEN excluded.pr_url != '' AND excluded.pr_url != task_prs.pr_url "
      "THEN 0 ELSE task_prs.pr_probe_failures END",
      taskID, runID, repo, branch, url, workedIn, nowStamp());
  if (!st) return base::Wrap("upsert task pr", st.error());
  return {};
}

base::Result<LineDelta> Store::RecordTaskPRLines(int64_t taskID, const std::string& repo,
                                                 const std::string& branch, int64_t added,
                                                 int64_t removed) {
  std::lock_guard lock(mu_);
  auto prior = QueryOne<LineDelta>(
      *db_,
      "SELECT lines_added, lines_removed FROM task_prs "
      "WHERE task_id = ? AND repo = ? AND branch = ?",
      [](const Statement& s) {
        return LineDelta{s.Int(0), s.Int(1)};
      },
      taskID, repo, branch);
  if (!prior) {
    return base::Wrap(fmt::format("read prior lines for {}@{}", repo, branch), prior.error());
  }
  auto st = ExecBound(*db_,
                      "UPDATE task_prs SET lines_added = ?, lines_removed = ? "
                      "WHERE task_id = ? AND repo = ? AND branch = ?",
                      added, removed, taskID, repo, branch);
  if (!st) return base::Wrap(fmt::format("record lines for {}@{}", repo, branch), st.error());
  return LineDelta{std::max<int64_t>(0, added - prior->Added),
                   std::max<int64_t>(0, removed - prior->Removed)};
}

base::Status Store::SetTaskPRState(int64_t id, std::string_view state, bool isDraft,
                                   base::Clock::time_point checkedAt) {
  std::lock_guard lock(mu_);
  // A row it would leave as it is is not written: the write alone would move
  // the queue version, and with it everything kept against it.
  auto st = ExecBound(*db_,
                      "UPDATE task_prs SET pr_state = ?1, pr_is_draft = ?2, pr_checked_at = ?3, "
                      "pr_probe_failures = 0 WHERE id = ?4 AND (pr_state IS NOT ?1 OR "
                      "pr_is_draft IS NOT ?2 OR pr_checked_at IS NOT ?3 OR pr_probe_failures != 0)",
                      state, isDraft, base::FormatStamp(checkedAt), id);
  if (!st) return base::Wrap("set task pr state", st.error());
  return {};
}

base::Status Store::RecordTaskPRProbeFailure(int64_t id, base::Clock::time_point checkedAt) {
  std::lock_guard lock(mu_);
  auto st = ExecBound(*db_,
                      "UPDATE task_prs SET pr_checked_at = ?, "
                      "pr_probe_failures = pr_probe_failures + 1 WHERE id = ?",
                      base::FormatStamp(checkedAt), id);
  if (!st) return base::Wrap("record task pr probe failure", st.error());
  return {};
}

base::Result<std::vector<domain::TaskPR>> Store::ListTaskPRs(int64_t taskID) {
  std::lock_guard lock(mu_);
  return listTaskPRsLocked(taskID);
}

base::Result<std::vector<domain::TaskPR>> Store::listTaskPRsLocked(int64_t taskID) {
  return QueryAll<domain::TaskPR>(
      *db_, fmt::format("SELECT {} FROM task_prs WHERE task_id = ? ORDER BY id", kTaskPRCols),
      scanTaskPR, taskID);
}

base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> Store::AllTaskPRs() {
  std::lock_guard lock(mu_);
  return allTaskPRsLocked();
}

base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> Store::allTaskPRsLocked() {
  auto all = TRY(QueryAll<domain::TaskPR>(
      *db_, fmt::format("SELECT {} FROM task_prs ORDER BY id", kTaskPRCols), scanTaskPR));
  std::map<int64_t, std::vector<domain::TaskPR>> out;
  for (auto& p : all) out[p.TaskID].push_back(std::move(p));
  return out;
}

}  // namespace quorlane::store
