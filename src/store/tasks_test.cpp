/*
 * Checks the store's task and pull-request functions against a real SQLite database, and its
 * journal of queue changes. A typical test creates rows through store_, bends columns with raw SQL
 * on raw_ where the public calls cannot, runs one operation, and then reads the result back
 * through the store or raw_. Many tests are tables of cases; some put the row back before each
 * case, while others run their steps on the same row, so there the order of the table matters. The
 * last tests open two stores on one file and write from several threads, and compare the journal's
 * answer with the writes just made.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "support/store_fixture.hpp"

namespace quorlane::store {
namespace {

using storetest::Column;
using storetest::Exec;
using storetest::Scalar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using namespace std::chrono_literals;

// Far older than the fixture's clock, so a row that still holds this stamp was not touched by the
// operation under test.
const std::string kOld = "2000-01-01T00:00:00Z";

// Keeps the order of the input, so comparing the result checks the order of a list as well as its
// members.
std::vector<int64_t> ids(const std::vector<domain::Task>& tasks) {
  std::vector<int64_t> out;
  for (const auto& t : tasks) out.push_back(t.ID);
  return out;
}

class TaskStore : public storetest::StoreTest {};

TEST_F(TaskStore, CreateTaskQueuePlaceAndStatus) {
  struct Case {
    std::string status;
    std::string wantStatus;  // "" means refused
    // Compared only for accepted cases; the refused ones carry 0 as filler.
    double wantSort;
  };
  // The cases share one table, so the places build up: an empty table gives 0 + 10 = 10, then 20,
  // then 30. The backlog task takes a place like a queued one. The match on status is exact, which
  // is why "QUEUED" is refused.
  const Case cases[] = {
      {"", "queued", 10}, {"backlog", "backlog", 20}, {"queued", "queued", 30},
      {"done", "", 0},    {"running", "", 0},         {"QUEUED", "", 0},
  };
  for (const auto& c : cases) {
    auto before = Scalar(raw_, "SELECT COUNT(*) FROM tasks");
    auto t = store_->CreateTask("title", "prompt", "/r", "small", "claude-opus-5", c.status);
    if (c.wantStatus.empty()) {
      ASSERT_FALSE(t.has_value()) << c.status;
      EXPECT_EQ(t.error().message,
                "create task: status must be 'queued' or 'backlog', got \"" + c.status + "\"");
      // The status is checked before the INSERT, so a refused call must leave the row count as it
      // was.
      EXPECT_EQ(Scalar(raw_, "SELECT COUNT(*) FROM tasks"), before) << c.status;
      continue;
    }
    ASSERT_OK(t) << c.status;
    EXPECT_EQ(t->Status, c.wantStatus);
    EXPECT_EQ(t->SortOrder, c.wantSort) << c.status;
    EXPECT_EQ(t->DisplayID, "QL" + std::to_string(t->ID));
    EXPECT_EQ(t->Title, "title");
    EXPECT_EQ(t->Prompt, "prompt");
    EXPECT_EQ(t->RepoPath, "/r");
    EXPECT_EQ(t->Size, "small");
    EXPECT_EQ(t->Model, "claude-opus-5");
    EXPECT_EQ(t->CreatedAt, storetest::kFixtureStamp);
    // Both columns are bound from a single reading of the clock, so a new task counts as never
    // updated.
    EXPECT_EQ(t->UpdatedAt, t->CreatedAt);
    EXPECT_EQ(t->AttemptResetRunID, 0);
    EXPECT_EQ(t->Summary, "");
    EXPECT_FALSE(t->HasSession);
    EXPECT_THAT(t->PRs, IsEmpty());
  }
}

// The highest place is taken over the whole table whatever the status, and it need not be a
// multiple of ten: the finished task at 55.5 puts the new one at 55.5 + 10 = 65.5.
TEST_F(TaskStore, NewTaskGoesBehindTheHighestPlace) {
  int64_t a = MustCreateTask("a");
  Exec(raw_, "UPDATE tasks SET sort_order = 55.5, status = 'done' WHERE id = ?", a);
  auto t = store_->CreateTask("b", "p", "", "medium", "", "backlog");
  ASSERT_OK(t);
  EXPECT_EQ(t->SortOrder, 65.5);
}

// An empty status passes as queued, so the call gets as far as the INSERT. The size has no check
// in CreateTask; the table's CHECK constraint refuses it, and the message gains the "create task"
// prefix on its way out.
TEST_F(TaskStore, CreateTaskDatabaseRefusal) {
  auto t = store_->CreateTask("t", "p", "", "huge", "", "");
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().message, StartsWith("create task: CHECK constraint failed"));
  EXPECT_EQ(Scalar(raw_, "SELECT COUNT(*) FROM tasks"), "0");
}

TEST_F(TaskStore, GetTaskMissing) {
  auto t = store_->GetTask(99);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "get task 99: no rows in result set");
  // The kind has to survive the wrapping that adds "get task 99", since callers can tell a missing
  // row from other failures by it.
  EXPECT_TRUE(t.error().Is(base::ErrorKind::NotFound));
}

// The newest run supplies the derived fields even while it has nothing to show. The older run has
// a session and an address, and neither may shine through once a newer run exists.
TEST_F(TaskStore, NewestRunDecidesDerivedFields) {
  int64_t id = MustCreateTask("t");
  int64_t older = MustCreateRun(id);
  ASSERT_OK(store_->SetRunSessionID(older, "sess-old"));
  ASSERT_OK(store_->FinishRun(older, "succeeded", 1, 2, "https://gh/pr/1", "", "done"));
  int64_t newer = MustCreateRun(id);

  struct Step {
    const char* name;
    std::function<void()> act;
    std::string wantStatus, wantPR;
    bool wantSession;
  };
  // Each step adds to what the ones before it left on the newer run, so they cannot be reordered
  // or run alone.
  const Step steps[] = {
      {"newest run without session", [] {}, "starting", "", false},
      {"newest run gets a session", [&] { ASSERT_OK(store_->SetRunSessionID(newer, "sess-new")); },
       "starting", "", true},
      {"newest run finishes with an address",
       [&] { ASSERT_OK(store_->FinishRun(newer, "errored", 0, 0, "https://gh/pr/2", "boom", "")); },
       "errored", "https://gh/pr/2", true},
  };
  for (const auto& s : steps) {
    s.act();
    auto got = store_->GetTask(id);
    ASSERT_OK(got) << s.name;
    auto listed = store_->ListTasks();
    ASSERT_OK(listed) << s.name;
    ASSERT_EQ(listed->size(), 1u);
    // GetTask joins the newest run in SQL, while ListTasks reads the runs separately and merges
    // them in memory. The same expectations on both keep the two paths in agreement.
    for (const auto& t : {*got, listed->front()}) {
      EXPECT_EQ(t.LatestRunStatus, s.wantStatus) << s.name;
      EXPECT_EQ(t.LatestRunPRURL, s.wantPR) << s.name;
      EXPECT_EQ(t.HasSession, s.wantSession) << s.name;
    }
  }
}

TEST_F(TaskStore, ListTasksEmpty) {
  auto tasks = store_->ListTasks();
  ASSERT_OK(tasks);
  EXPECT_THAT(*tasks, IsEmpty());
}

TEST_F(TaskStore, ListTasksInQueueOrderWithOwnRecords) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b", "backlog");
  int64_t c = MustCreateTask("c");
  // The tasks start at 10, 20 and 30. The two listed ones share out places 10 and 30 in the order
  // given, so c gets 10 and a gets 30, while b stays at 20: the queue becomes c, b, a.
  ASSERT_OK(store_->ReorderTasks({c, a}));
  int64_t runA = MustCreateRun(a);
  ASSERT_OK(store_->UpsertTaskPR(a, runA, "o/r", "b1", "https://gh/1", ""));
  // This record is written between the two of task a, so the listing has to group records by task
  // rather than rely on neighbouring rows.
  ASSERT_OK(store_->UpsertTaskPR(c, 0, "o/r", "b3", "https://gh/3", ""));
  ASSERT_OK(store_->UpsertTaskPR(a, runA, "o/r", "b2", "https://gh/2", ""));

  auto tasks = store_->ListTasks();
  ASSERT_OK(tasks);
  EXPECT_EQ(ids(*tasks), (std::vector<int64_t>{c, b, a}));
  std::map<int64_t, std::vector<std::string>> branches;
  for (const auto& t : *tasks) {
    EXPECT_EQ(t.DisplayID, "QL" + std::to_string(t.ID));
    for (const auto& p : t.PRs) {
      EXPECT_EQ(p.TaskID, t.ID);
      branches[t.ID].push_back(p.Branch);
    }
  }
  // Task b has no records, so the loop above never makes an entry for it.
  EXPECT_EQ(branches,
            (std::map<int64_t, std::vector<std::string>>{{a, {"b1", "b2"}}, {c, {"b3"}}}));
  EXPECT_EQ(tasks->back().LatestRunStatus, "starting");
  // Task c, now first, has no run at all, and its run fields keep their defaults instead of the
  // task dropping out of the list.
  EXPECT_EQ(tasks->front().LatestRunStatus, "");

  auto one = store_->GetTask(a);
  ASSERT_OK(one);
  ASSERT_EQ(one->PRs.size(), 2u);
  EXPECT_EQ(one->PRs[0].Branch, "b1");
  EXPECT_EQ(one->PRs[1].Branch, "b2");
}

TEST_F(TaskStore, QueuedTasksByOrderArePlain) {
  int64_t a = MustCreateTask("a");
  MustCreateTask("b", "backlog");
  int64_t c = MustCreateTask("c");
  ASSERT_OK(store_->ReorderTasks({c, a}));
  // The summary, run, session and pull request given to task a are there to be left out: the plain
  // query reads none of them, and a plain record has no display id either.
  ASSERT_OK(store_->SetTaskSummary(a, "did things"));
  int64_t run = MustCreateRun(a);
  ASSERT_OK(store_->SetRunSessionID(run, "s"));
  ASSERT_OK(store_->UpsertTaskPR(a, run, "o/r", "b", "https://gh/1", ""));

  auto tasks = store_->QueuedTasksByOrder();
  ASSERT_OK(tasks);
  // Task b is missing because it is in the backlog; c comes first because the reorder gave it
  // place 10.
  EXPECT_EQ(ids(*tasks), (std::vector<int64_t>{c, a}));
  const auto& t = tasks->back();
  EXPECT_EQ(t.Title, "a");
  EXPECT_EQ(t.Prompt, "prompt of a");
  EXPECT_EQ(t.Status, "queued");
  EXPECT_EQ(t.DisplayID, "");
  EXPECT_EQ(t.Summary, "");
  EXPECT_EQ(t.LatestRunStatus, "");
  EXPECT_FALSE(t.HasSession);
  EXPECT_THAT(t.PRs, IsEmpty());

  // The heads are the same tasks in the same order, with their fields as the
  // whole records hold them.
  auto heads = store_->QueuedTaskHeads();
  ASSERT_OK(heads);
  // Must stop the test on a mismatch, because the loop indexes both lists by the same position.
  ASSERT_EQ(heads->size(), tasks->size());
  for (size_t i = 0; i < heads->size(); ++i) {
    const store::QueuedTaskHead& h = (*heads)[i];
    const domain::Task& want = (*tasks)[i];
    SCOPED_TRACE(want.Title);
    EXPECT_EQ(h.ID, want.ID);
    EXPECT_EQ(h.Title, want.Title);
    EXPECT_EQ(h.Model, want.Model);
    EXPECT_EQ(h.SortOrder, want.SortOrder);
    EXPECT_EQ(h.AttemptResetRunID, want.AttemptResetRunID);
  }
}

TEST_F(TaskStore, TasksByStatusAndCounts) {
  int64_t a = MustCreateTask("a");
  MustCreateTask("b", "backlog");
  int64_t c = MustCreateTask("c");
  MustCreateTask("d");
  // The later task is finished first, so a result in order of change would be c, a. The expected
  // a, c shows that places 10 and 30 decide.
  ASSERT_OK(store_->SetTaskStatus(c, "done"));
  ASSERT_OK(store_->SetTaskStatus(a, "done"));

  auto done = store_->TasksByStatus("done");
  ASSERT_OK(done);
  EXPECT_EQ(ids(*done), (std::vector<int64_t>{a, c}));
  // A status that matches no task gives an empty list, not an error.
  auto none = store_->TasksByStatus("running");
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());

  auto counts = store_->TaskCountsByStatus();
  ASSERT_OK(counts);
  // The counts come from a GROUP BY, so a status without tasks has no key at all; a reader of the
  // map must take a missing key as zero.
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{"backlog", 1}, {"done", 2}, {"queued", 1}}));
}

TEST_F(TaskStore, UpdateTask) {
  int64_t id = MustCreateTask("old");
  ASSERT_OK(store_->SetTaskStatus(id, "paused"));
  ASSERT_OK(store_->SetTaskSummary(id, "sum"));
  // Gives the columns outside the UPDATE values that differ from their defaults, so that a wrongly
  // reset one would show below.
  Exec(raw_, "UPDATE tasks SET updated_at = ?, attempt_reset_run_id = 4 WHERE id = ?", kOld, id);

  // Without this step the new stamp would equal the creation time, and the check on UpdatedAt
  // could not tell the two apart.
  clock_.Advance(std::chrono::minutes{5});
  auto t = store_->UpdateTask(id, "new", "p2", "/other", "large", "claude-haiku-4-5-20251001");
  ASSERT_OK(t);
  EXPECT_EQ(t->Title, "new");
  EXPECT_EQ(t->Prompt, "p2");
  EXPECT_EQ(t->RepoPath, "/other");
  EXPECT_EQ(t->Size, "large");
  EXPECT_EQ(t->Model, "claude-haiku-4-5-20251001");
  EXPECT_EQ(t->CreatedAt, storetest::kFixtureStamp);
  EXPECT_EQ(t->UpdatedAt, "2026-03-04T12:05:00Z");
  EXPECT_EQ(t->Status, "paused");
  EXPECT_EQ(t->SortOrder, 10);
  EXPECT_EQ(t->Summary, "sum");
  EXPECT_EQ(t->AttemptResetRunID, 4);
  EXPECT_EQ(t->DisplayID, "QL" + std::to_string(id));

  struct Case {
    int64_t id;
    std::string size;
    std::string wantPrefix;
  };
  // The prefixes show which statement failed. An UPDATE for an unknown id matches no row and still
  // succeeds, so the error comes from the read that follows it. A bad size is refused by the
  // UPDATE itself.
  const Case failures[] = {
      {42, "medium", "get task 42: no rows in result set"},
      {id, "tiny", "update task " + std::to_string(id) + ": CHECK constraint failed"},
  };
  for (const auto& c : failures) {
    auto r = store_->UpdateTask(c.id, "x", "y", "", c.size, "");
    ASSERT_FALSE(r.has_value()) << c.wantPrefix;
    EXPECT_THAT(r.error().message, StartsWith(c.wantPrefix));
  }
}

// A summary is not an edit of the task: storing one leaves updated_at alone, unlike UpdateTask and
// SetTaskStatus.
TEST_F(TaskStore, SetTaskSummaryKeepsUpdatedAt) {
  int64_t id = MustCreateTask("t");
  Exec(raw_, "UPDATE tasks SET updated_at = ? WHERE id = ?", kOld, id);
  ASSERT_OK(store_->SetTaskSummary(id, "the summary"));
  ASSERT_OK(store_->SetTaskSummary(999, "nobody"));  // no row: nothing to report
  auto t = store_->GetTask(id);
  ASSERT_OK(t);
  EXPECT_EQ(t->Summary, "the summary");
  EXPECT_EQ(t->UpdatedAt, kOld);
}

TEST_F(TaskStore, SetTaskStatus) {
  int64_t id = MustCreateTask("t");
  struct Case {
    int64_t id;
    std::string status;
    bool ok;
    std::string wantStored;
  };
  // The cases run on one row in turn. The refused "finished" and the unknown id must both leave
  // the "done" stored by the second case.
  const Case cases[] = {
      {id, "awaiting_human", true, "awaiting_human"},
      {id, "done", true, "done"},
      {id, "finished", false, "done"},
      {12345, "queued", true, "done"},  // no such row: nothing changes, no error
  };
  for (const auto& c : cases) {
    // Put back before each case, so that the check at the end sees only what this one call did to
    // the stamp.
    Exec(raw_, "UPDATE tasks SET updated_at = ? WHERE id = ?", kOld, id);
    auto st = store_->SetTaskStatus(c.id, c.status);
    EXPECT_EQ(st.has_value(), c.ok) << c.status;
    if (!st) {
      // SetTaskStatus hands on the database's error without a prefix of its own.
      EXPECT_THAT(st.error().message, StartsWith("CHECK constraint failed"));
    }
    EXPECT_EQ(Scalar(raw_, "SELECT status FROM tasks WHERE id = ?", id), c.wantStored);
    bool touched = c.ok && c.id == id;
    // SQLite yields 1 while the stamp is still the old one, so "0" stands for a row that was
    // written.
    EXPECT_EQ(Scalar(raw_, "SELECT updated_at = ? FROM tasks WHERE id = ?", kOld, id),
              touched ? "0" : "1")
        << c.status;
  }
}

TEST_F(TaskStore, DeleteTaskRemovesEverythingOfIt) {
  int64_t keep = MustCreateTask("keep");
  int64_t gone = MustCreateTask("gone");
  int64_t keepRun = MustCreateRun(keep);
  int64_t r1 = MustCreateRun(gone);
  int64_t r2 = MustCreateRun(gone);
  ASSERT_OK(store_->UpsertTaskPR(gone, r2, "o/r", "b", "https://gh/1", ""));
  ASSERT_OK(store_->UpsertTaskPR(keep, keepRun, "o/r", "k", "https://gh/2", ""));
  // Both tasks get a row in each child table, so the check can catch a delete that leaves rows
  // behind as well as one that takes too many.
  for (int64_t t : {keep, gone}) {
    Exec(raw_, "INSERT INTO task_comments (task_id, body) VALUES (?, 'c')", t);
    Exec(raw_, "INSERT INTO task_attachments (task_id, filename) VALUES (?, 'a.png')", t);
    Exec(raw_, "INSERT INTO human_requests (task_id, kind) VALUES (?, 'question')", t);
    Exec(raw_, "INSERT INTO captures (task_id, initiator) VALUES (?, 'agent')", t);
  }

  ASSERT_OK(store_->DeleteTask(gone));
  // Deleting an id that does not exist is a success that changes nothing.
  ASSERT_OK(store_->DeleteTask(4242));

  for (const char* table :
       {"runs", "task_comments", "task_attachments", "task_prs", "human_requests", "captures"}) {
    // One distinct id proves both halves: the deleted task's rows are gone and the kept task's
    // rows are still there.
    EXPECT_THAT(Column(raw_, std::string("SELECT DISTINCT task_id FROM ") + table),
                ElementsAre(std::to_string(keep)))
        << table;
  }
  EXPECT_FALSE(store_->GetTask(gone).has_value());
  EXPECT_OK(store_->GetTask(keep));
  // Run ids of the deleted runs are not handed out again.
  EXPECT_GT(MustCreateRun(keep), r2);
  (void)r1;
}

TEST_F(TaskStore, DeletingTaskRowDirectlyIsRefusedWhileRunsRemain) {
  int64_t id = MustCreateTask("t");
  MustCreateRun(id);
  // SQLite enforces foreign keys per connection, so this handle needs the setting itself before
  // the refusal can be seen.
  ASSERT_OK(raw_.Exec("PRAGMA foreign_keys=ON"));
  // The runs do not cascade from their task, which is why DeleteTask removes them before the task
  // row; in the other order it would fail like this.
  auto st = internal::ExecBound(raw_, "DELETE FROM tasks WHERE id = ?", id);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "FOREIGN KEY constraint failed");
}

TEST_F(TaskStore, ReorderTasks) {
  int64_t t1 = MustCreateTask("1");
  int64_t t2 = MustCreateTask("2");
  int64_t t3 = MustCreateTask("3");
  // The cases below name tasks by literal id, so they hold only if the ids start at 1 and run on.
  ASSERT_EQ(std::vector<int64_t>({t1, t2, t3}), (std::vector<int64_t>{1, 2, 3}));

  struct Case {
    std::vector<int64_t> ids;
    std::string wantErr;
    std::vector<std::string> wantSort;  // "id:sort_order:touched" in id order
  };
  // For {3, 1} the places held are 10 and 30; task 3 takes 10, task 1 takes 30 and task 2 is not
  // written. For {1, 1} one place is found for two ids, so the sizes differ and the call is
  // refused, just as for an unknown id.
  const Case cases[] = {
      {{3, 1}, "", {"1:30.0:1", "2:20.0:0", "3:10.0:1"}},
      {{3, 2, 1}, "", {"1:30.0:1", "2:20.0:1", "3:10.0:1"}},
      {{2, 1}, "", {"1:20.0:1", "2:10.0:1", "3:30.0:0"}},
      {{1, 99}, "reorder: some task ids not found", {"1:10.0:0", "2:20.0:0", "3:30.0:0"}},
      {{1, 1}, "reorder: some task ids not found", {"1:10.0:0", "2:20.0:0", "3:30.0:0"}},
      {{}, "", {"1:10.0:0", "2:20.0:0", "3:30.0:0"}},
  };
  for (const auto& c : cases) {
    // Starts each case from places 10, 20 and 30 and an old stamp, independent of what the case
    // before it did.
    Exec(raw_, "UPDATE tasks SET sort_order = id * 10, updated_at = ?", kOld);
    auto st = store_->ReorderTasks(c.ids);
    if (c.wantErr.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, c.wantErr);
    }
    EXPECT_EQ(Column(raw_,
                     "SELECT id || ':' || sort_order || ':' || (updated_at != ?) FROM tasks "
                     "ORDER BY id",
                     kOld),
              c.wantSort)
        << ::testing::PrintToString(c.ids);
  }
  EXPECT_FALSE(raw_.InTransaction());
}

// A statement refused half-way through DeleteTask or ReorderTasks leaves
// every row as it was: the earlier steps are rolled back with it.
TEST_F(TaskStore, RefusedStepUndoesTheWholeOperation) {
  int64_t t1 = MustCreateTask("1");
  int64_t t2 = MustCreateTask("2");
  int64_t t3 = MustCreateTask("3");
  // The runs give DeleteTask something to remove before its second statement is refused; the count
  // in the snapshot shows whether they came back.
  MustCreateRun(t1);
  MustCreateRun(t1);

  struct Case {
    const char* name;
    std::string trigger;
    std::function<base::Status()> op;
    std::string wantErr;
  };
  // Each trigger lets earlier statements through first. The delete has already removed the runs
  // when the task row is refused, and the reorder has already moved task 3 to place 10 when task
  // 1, listed last, is refused.
  const Case cases[] = {
      {"delete: the task row is refused after its runs went",
       "CREATE TRIGGER refuse BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] { return store_->DeleteTask(t1); }, "refused"},
      {"reorder: the last listed task is refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF sort_order ON tasks WHEN NEW.id = " +
           std::to_string(t1) + " BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] {
         return store_->ReorderTasks({t3, t2, t1});
       },
       "reorder: refused"},
  };
  // The run count sits next to the task columns, so one comparison covers both tables the
  // operations write.
  const auto state = [&] {
    return Column(raw_,
                  "SELECT id || ':' || sort_order || ':' || updated_at || ':' || "
                  "(SELECT COUNT(*) FROM runs WHERE task_id = tasks.id) FROM tasks ORDER BY id");
  };
  for (const auto& c : cases) {
    const auto before = state();
    Exec(raw_, c.trigger);
    auto st = c.op();
    // Dropped before the next case, which creates a trigger of the same name.
    Exec(raw_, "DROP TRIGGER refuse");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.wantErr) << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }
}

TEST_F(TaskStore, ResetTaskAttempts) {
  int64_t bare = MustCreateTask("no runs");
  int64_t id = MustCreateTask("with runs");
  int64_t other = MustCreateTask("other");
  int64_t r1 = MustCreateRun(id);
  MustCreateRun(other);
  int64_t r2 = MustCreateRun(id);
  // Gives another task the highest run id in the table, so a lookup that forgot to filter by task
  // would return the wrong run.
  MustCreateRun(other);
  ASSERT_GT(r2, r1);

  struct Case {
    const char* name;
    int64_t task;
    int64_t storedBefore;
    int64_t wantReturned, wantStored;
  };
  // The call returns the task's newest run id, or 0 without runs, but stores the larger of that
  // and the present value. So with 3 stored and no runs it returns 0 and keeps 3, and a stored 100
  // outlives a smaller run id.
  const Case cases[] = {
      {"no runs keeps the value", bare, 3, 0, 3},
      {"sets the newest run id", id, 0, r2, r2},
      {"again without a new run", id, r2, r2, r2},
      {"never lowers", id, 100, r2, 100},
  };
  for (const auto& c : cases) {
    Exec(raw_, "UPDATE tasks SET attempt_reset_run_id = ?, updated_at = ? WHERE id = ?",
         c.storedBefore, kOld, c.task);
    auto got = store_->ResetTaskAttempts(c.task);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(*got, c.wantReturned) << c.name;
    EXPECT_EQ(Scalar(raw_, "SELECT attempt_reset_run_id FROM tasks WHERE id = ?", c.task),
              std::to_string(c.wantStored))
        << c.name;
    // Resetting the attempts does not count as an edit of the task.
    EXPECT_EQ(Scalar(raw_, "SELECT updated_at FROM tasks WHERE id = ?", c.task), kOld) << c.name;
  }
}

// --- pull-request records ---

class TaskPRStore : public storetest::StoreTest {
 protected:
  void SetUp() override {
    // The parent goes first, because creating a task needs the store it sets up.
    storetest::StoreTest::SetUp();
    task_ = MustCreateTask("t");
  }
  // Fetches the fixture task's record for a branch afresh from the store. A missing record marks
  // the test as failed and yields an empty one, so the caller's checks still run.
  domain::TaskPR only(const std::string& branch) {
    auto prs = store_->ListTaskPRs(task_);
    EXPECT_OK(prs);
    for (const auto& p : *prs) {
      if (p.Branch == branch) return p;
    }
    ADD_FAILURE() << "no record for " << branch;
    return {};
  }
  int64_t task_ = 0;
};

TEST_F(TaskPRStore, FirstUpsertKeepsOnlyHttpAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/o/r/pull/1", "https://github.com/o/r/pull/1"},
      {"http://host/pull/2", "http://host/pull/2"},
      {"httpx", "httpx"},
      {"HTTPS://host/pull/3", ""},
      {"ftp://host/4", ""},
      {"git@github.com:o/r", ""},
      {"", ""},
  };
  int i = 0;
  for (const auto& [url, want] : cases) {
    // A new branch per case makes each call an insert; on a repeated branch an empty address would
    // keep the earlier one and hide the result.
    const std::string branch = fmt::format("b{}", i++);
    ASSERT_OK(store_->UpsertTaskPR(task_, 7, "o/r", branch, url, "/w"));
    auto p = only(branch);
    EXPECT_EQ(p.PRURL, want) << url;
    EXPECT_EQ(p.RunID, 7);
    EXPECT_EQ(p.Repo, "o/r");
    EXPECT_EQ(p.WorkedIn, "/w");
    EXPECT_EQ(p.CreatedAt, storetest::kFixtureStamp);
    EXPECT_EQ(p.PRState, "");
    EXPECT_EQ(p.PRProbeFailures, 0);
  }
}

TEST_F(TaskPRStore, UpsertResetsProbeStateOnlyForANewAddress) {
  // The branch is recorded before any address is known.
  ASSERT_OK(store_->UpsertTaskPR(task_, 1, "o/r", "b", "", "/w1"));
  // Sets columns that an upsert of an existing record must leave alone; they are checked after
  // each step.
  Exec(raw_, "UPDATE task_prs SET created_at = ?, lines_added = 9, lines_removed = 4", kOld);
  const auto checked = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h + 5min + 9s;

  struct Step {
    int64_t run;
    std::string url, workedIn;
    std::string wantURL, wantWorkedIn;
    bool wantReset;
  };
  // The steps build on one record. Going from no address to a first one counts as a change and
  // resets the probe state. An empty address, the same address, or one without the "http" prefix
  // keeps both the stored address and the state.
  const Step steps[] = {
      {2, "https://gh/pr/1", "", "https://gh/pr/1", "/w1", true},
      {3, "", "", "https://gh/pr/1", "/w1", false},
      {4, "https://gh/pr/1", "/w4", "https://gh/pr/1", "/w4", false},
      {5, "git@github.com:o/r", "", "https://gh/pr/1", "/w4", false},
      {6, "https://gh/pr/2", "", "https://gh/pr/2", "/w4", true},
  };
  for (const auto& s : steps) {
    auto id = only("b").ID;
    // Gives the record a probe state to lose before each step. The order matters: storing a state
    // sets the failure count to 0, and the failure after it raises the count to 1 and moves the
    // check time on an hour, from 14:05:09 to 15:05:09.
    ASSERT_OK(store_->SetTaskPRState(id, "OPEN", true, checked));
    ASSERT_OK(store_->RecordTaskPRProbeFailure(id, checked + 1h));

    ASSERT_OK(store_->UpsertTaskPR(task_, s.run, "o/r", "b", s.url, s.workedIn));
    auto p = only("b");
    // The conflict on task, repo and branch updates the row in place, so its id stays valid for
    // callers that hold it.
    EXPECT_EQ(p.ID, id) << s.url;
    EXPECT_EQ(p.RunID, s.run);
    EXPECT_EQ(p.PRURL, s.wantURL) << s.url;
    EXPECT_EQ(p.WorkedIn, s.wantWorkedIn) << s.url;
    EXPECT_EQ(p.CreatedAt, kOld);
    EXPECT_EQ(p.LinesAdded, 9);
    EXPECT_EQ(p.LinesRemoved, 4);
    if (s.wantReset) {
      EXPECT_EQ(p.PRState, "") << s.url;
      EXPECT_FALSE(p.PRIsDraft) << s.url;
      EXPECT_EQ(p.PRCheckedAt, "") << s.url;
      EXPECT_EQ(p.PRProbeFailures, 0) << s.url;
    } else {
      EXPECT_EQ(p.PRState, "OPEN") << s.url;
      EXPECT_TRUE(p.PRIsDraft) << s.url;
      EXPECT_EQ(p.PRCheckedAt, "2025-03-01T15:05:09Z") << s.url;
      EXPECT_EQ(p.PRProbeFailures, 1) << s.url;
    }
  }
  auto all = store_->ListTaskPRs(task_);
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(TaskPRStore, UpsertFailure) {
  // No task has this id; the store's own connection enforces foreign keys, so the insert is
  // refused.
  auto st = store_->UpsertTaskPR(9999, 1, "o/r", "b", "https://gh/1", "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "upsert task pr: FOREIGN KEY constraint failed");
}

TEST_F(TaskPRStore, RecordLinesReturnsIncreases) {
  ASSERT_OK(store_->UpsertTaskPR(task_, 1, "o/r", "b", "", ""));
  struct Case {
    int64_t storedAdded, storedRemoved, added, removed;
    int64_t wantAdded, wantRemoved;
  };
  // The result holds increases only. From 60 added and 30 removed to 100 and 20, it is 40 and 0,
  // because a drop of 10 is cut off at zero. The new totals are stored either way, so the next
  // increase counts from 20.
  const Case cases[] = {
      {60, 30, 100, 20, 40, 0},
      {0, 0, 10, 5, 10, 5},
      {50, 50, 50, 50, 0, 0},
      {80, 10, 20, 90, 0, 80},
  };
  for (const auto& c : cases) {
    Exec(raw_, "UPDATE task_prs SET lines_added = ?, lines_removed = ?", c.storedAdded,
         c.storedRemoved);
    auto d = store_->RecordTaskPRLines(task_, "o/r", "b", c.added, c.removed);
    ASSERT_OK(d);
    EXPECT_EQ(d->Added, c.wantAdded);
    EXPECT_EQ(d->Removed, c.wantRemoved);
    auto p = only("b");
    EXPECT_EQ(p.LinesAdded, c.added);
    EXPECT_EQ(p.LinesRemoved, c.removed);
  }

  // The prior totals are read before anything is written, so an unknown branch fails there and no
  // record is created for it.
  auto missing = store_->RecordTaskPRLines(task_, "o/r", "nope", 1, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "read prior lines for o/r@nope: no rows in result set");
  // Still the total from the last case: the failed call did not reach the other branch.
  EXPECT_EQ(only("b").LinesAdded, 20);
}

TEST_F(TaskPRStore, ProbeFailuresCountUpUntilAnAnswer) {
  ASSERT_OK(store_->UpsertTaskPR(task_, 1, "o/r", "b", "https://gh/1", ""));
  int64_t id = only("b").ID;
  // The odd milliseconds show that stamps hold whole seconds and are cut, not rounded: two minutes
  // after 03:04:05.678 is stored as 03:06:05.
  auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s + 678ms;
  ASSERT_OK(store_->SetTaskPRState(id, "MERGED", false, t0));
  ASSERT_OK(store_->RecordTaskPRProbeFailure(id, t0 + 1min));
  ASSERT_OK(store_->RecordTaskPRProbeFailure(id, t0 + 2min));
  auto p = only("b");
  EXPECT_EQ(p.PRProbeFailures, 2);
  // A failed probe moves the check time and the count but keeps the last known state.
  EXPECT_EQ(p.PRState, "MERGED");
  EXPECT_EQ(p.PRCheckedAt, "2025-01-02T03:06:05Z");

  // An answer ends the run of failures, whatever state it reports.
  ASSERT_OK(store_->SetTaskPRState(id, "GONE", true, t0 + 3min));
  p = only("b");
  EXPECT_EQ(p.PRProbeFailures, 0);
  EXPECT_EQ(p.PRState, "GONE");
  EXPECT_TRUE(p.PRIsDraft);
  EXPECT_EQ(p.PRCheckedAt, "2025-01-02T03:07:05Z");
}

TEST_F(TaskPRStore, ListsInIdOrder) {
  int64_t other = MustCreateTask("other");
  ASSERT_OK(store_->UpsertTaskPR(task_, 1, "o/r", "z", "", ""));
  ASSERT_OK(store_->UpsertTaskPR(other, 1, "o/r", "y", "", ""));
  // An empty repo is accepted and forms a key of its own.
  ASSERT_OK(store_->UpsertTaskPR(task_, 1, "", "a", "", ""));
  // Repeats the first record's key, so that row is updated and keeps its id; z therefore stays
  // ahead of a in the lists below.
  ASSERT_OK(store_->UpsertTaskPR(task_, 2, "o/r", "z", "", ""));

  auto mine = store_->ListTaskPRs(task_);
  ASSERT_OK(mine);
  ASSERT_EQ(mine->size(), 2u);
  EXPECT_EQ((*mine)[0].Branch, "z");
  EXPECT_EQ((*mine)[1].Branch, "a");

  auto all = store_->AllTaskPRs();
  ASSERT_OK(all);
  std::map<int64_t, std::vector<std::string>> got;
  for (const auto& [task, prs] : *all) {
    for (const auto& p : prs) got[task].push_back(p.Branch);
  }
  EXPECT_EQ(got,
            (std::map<int64_t, std::vector<std::string>>{{task_, {"z", "a"}}, {other, {"y"}}}));
  // An unknown task gives an empty list, not an error.
  auto none = store_->ListTaskPRs(4242);
  ASSERT_OK(none);
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace quorlane::store

namespace quorlane::store {
namespace {

// Two stores on one file stand for two processes of the daemon's command
// line: their writes wait for each other instead of failing as busy.
TEST(TwoStores, WritersWaitForEachOther) {
  // Declared before the stores, so it is destroyed after them.
  testutil::TempDir dir;
  std::string path = dir.File("quorlane.db");
  auto a = Store::Open(path);
  ASSERT_OK(a);
  auto b = Store::Open(path);
  ASSERT_OK(b);

  std::vector<std::string> failures;
  // Guards failures, which the four threads share.
  std::mutex mu;
  auto work = [&](Store* s, int n) {
    for (int i = 0; i < n; ++i) {
      auto t = s->CreateTask("t", "p", "", "medium", "", "");
      if (!t) {
        std::lock_guard lock(mu);
        failures.push_back("create: " + t.error().message);
        continue;
      }
      std::vector<base::Status> steps;
      // A list of one task gives it back its own place: a full write transaction that leaves the
      // order unchanged.
      steps.push_back(s->ReorderTasks({t->ID}));
      auto r = s->CreateRun(t->ID, "", "", "", "", 1);
      if (r) steps.push_back(s->FinishRun(r->ID, "succeeded", 0.5, 1, "", "", ""));
      // Of the rounds 0 to 14 this deletes the tasks of 0, 3, 6, 9 and 12, so each thread leaves
      // 10 of its 15.
      if (i % 3 == 0) steps.push_back(s->DeleteTask(t->ID));
      // Taken only after the round's store calls, so that the threads meet in the database rather
      // than queue up here.
      std::lock_guard lock(mu);
      if (!r) failures.push_back("run: " + r.error().message);
      for (const auto& st : steps) {
        if (!st) failures.push_back(st.error().message);
      }
    }
  };
  {
    // The inner block joins the threads at its closing brace, so failures can be read below
    // without the lock.
    std::vector<std::jthread> threads;
    // Two threads per store: those on one store meet at its mutex, and those on different stores
    // meet at the database file.
    for (Store* s : {a->get(), b->get(), a->get(), b->get()}) threads.emplace_back(work, s, 15);
  }
  EXPECT_THAT(failures, IsEmpty());
  auto tasks = (*a)->ListTasks();
  ASSERT_OK(tasks);
  // Four threads with 10 remaining tasks each.
  EXPECT_EQ(tasks->size(), 40u);
  // Queue places were taken atomically: no two tasks share one.
  std::set<double> places;
  // Equal places would collapse into one entry. Only the remaining tasks are compared, because a
  // place freed by deleting the last task in the queue may be given out again.
  for (const auto& t : *tasks) places.insert(t.SortOrder);
  EXPECT_EQ(places.size(), tasks->size());
}

// The journal tells the tasks written since a version while it holds every
// write after it, and says it cannot tell once they are more.
class SmallJournalStore : public storetest::StoreTest {
 protected:
  // Set in the constructor so that the small size is in place before SetUp runs.
  SmallJournalStore() { storeOptions_.queueJournal = 4; }
};

TEST_F(SmallJournalStore, TellsChangesUpToItsSizeAndNoneBeyond) {
  const int64_t a = MustCreateTask("alpha");
  const int64_t b = MustCreateTask("beta");
  // One and four writes fit the journal of four; five and nine do not.
  for (int writes : {1, 4, 5, 9}) {
    SCOPED_TRACE(writes);
    // Read anew in each round, so the writes of earlier rounds do not count towards this one.
    ASSERT_OK_AND_ASSIGN(auto since, store_->CurrentQueueVersion());
    // Even rounds write a and odd ones b. The texts repeat between the outer rounds, but
    // SetTaskSummary updates the row regardless, so each call is still a write.
    for (int i = 0; i < writes; ++i)
      ASSERT_OK(store_->SetTaskSummary(i % 2 ? b : a, "summary " + std::to_string(i)));
    ASSERT_OK_AND_ASSIGN(auto changes, store_->QueueChangesSince(since));
    if (writes > 4) {
      // Too many writes is not an error: the call succeeds and the optional inside it is empty.
      EXPECT_FALSE(changes.has_value());
      continue;
    }
    ASSERT_TRUE(changes.has_value());
    std::vector<int64_t> ids = changes->taskIDs;
    std::ranges::sort(ids);
    // A single write touches only a. Four writes touch each task twice, yet each id is expected
    // once; a was created first, so the sorted order is a, b.
    const std::vector<int64_t> want = writes == 1 ? std::vector<int64_t>{a} : std::vector{a, b};
    EXPECT_EQ(ids, want);
  }
}

}  // namespace
}  // namespace quorlane::store
