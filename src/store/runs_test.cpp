/*
 * Checks the run and settings queries of Store against a SQLite database that the fixture
 * provides. A typical test creates tasks and runs through the store, moves them on with setters or
 * FinishRun, then compares what a query returns with hand-computed values. raw_ reads and plants
 * rows with plain SQL, bypassing the Store methods under test. Time comes from clock_, which
 * starts at 2026-03-04T12:00:00Z and moves when a test advances it, so the order of creations and
 * advances decides the stamps, and with them many expectations. Stamps are fixed-width text and
 * compare in time order as strings.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "support/store_fixture.hpp"

namespace quorlane::store {
namespace {

using storetest::Exec;
using storetest::Scalar;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Keeps the order of the input, so comparing the result with a literal list checks a query's ORDER
// BY as well as which rows it chose.
std::vector<int64_t> ids(const std::vector<domain::Run>& runs) {
  std::vector<int64_t> out;
  for (const auto& r : runs) out.push_back(r.ID);
  return out;
}

// Adds nothing of its own: store_, raw_, clock_ and the MustCreate helpers are inherited from the
// fixture, and the class gives these tests their suite name.
class RunStore : public storetest::StoreTest {};

// CreateRun's INSERT names seven columns. Status, PID, cost and the empty texts checked here come
// from the table's defaults, so changing a default in the schema shows up in this test.
TEST_F(RunStore, CreateRunStartsFresh) {
  int64_t task = MustCreateTask("t");
  auto r = store_->CreateRun(task, "/wt/1", "quorlane/1-t", "/repo", "2025-03-01T15:00:00Z", 3);
  ASSERT_OK(r);
  EXPECT_GT(r->ID, 0);
  EXPECT_EQ(r->TaskID, task);
  EXPECT_EQ(r->WorktreePath, "/wt/1");
  EXPECT_EQ(r->Branch, "quorlane/1-t");
  EXPECT_EQ(r->RepoPath, "/repo");
  EXPECT_EQ(r->WindowID, "2025-03-01T15:00:00Z");
  EXPECT_EQ(r->Attempt, 3);
  EXPECT_EQ(r->Status, "starting");
  EXPECT_EQ(r->PID, 0);
  EXPECT_EQ(r->CostUSD, 0);
  EXPECT_EQ(r->SessionID, "");
  EXPECT_EQ(r->StartedAt, storetest::kFixtureStamp);
  EXPECT_EQ(r->EndedAt, "");
  EXPECT_EQ(r->Model, "");

  // CreateRun returns the row it read back after the insert. A second read must give the same
  // start, since the stamp is stored at creation and not worked out on reading.
  auto again = store_->GetRun(r->ID);
  ASSERT_OK(again);
  EXPECT_EQ(again->StartedAt, r->StartedAt);
}

// Each operation drops the run and keeps just success or error, so one loop can check calls
// whatever their result type. The wanted text includes the context that Wrap puts before the
// cause.
TEST_F(RunStore, Failures) {
  struct Case {
    const char* name;
    std::function<base::Status()> op;
    std::string want;
  };
  const Case cases[] = {
      {"create run for a missing task",
       [&]() -> base::Status {
         // No task has been created in this test, so the task id breaks the foreign key and the
         // insert fails.
         auto r = store_->CreateRun(4242, "", "", "", "", 1);
         if (r) return {};
         return base::Fail(r.error());
       },
       "create run: FOREIGN KEY constraint failed"},
      {"get a missing run",
       [&]() -> base::Status {
         auto r = store_->GetRun(77);
         if (r) return {};
         return base::Fail(r.error());
       },
       "get run 77: no rows in result set"},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    // This has to be an ASSERT: the next line reads error(), which a successful result does not
    // hold.
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
  }
  // Wrapping adds text to the message but must keep the error's kind, because callers tell a
  // missing run from a real failure by it.
  EXPECT_TRUE(store_->GetRun(77).error().Is(base::ErrorKind::NotFound));
}

TEST_F(RunStore, SettersTouchOnlyTheirColumns) {
  int64_t task = MustCreateTask("t");
  int64_t id = MustCreateRun(task);
  // The second run belongs to the same task, so a setter that matched on the task instead of the
  // run id would be caught.
  int64_t bystander = MustCreateRun(task);
  // Joins the columns the setters below write, and both time stamps, into one string, so a single
  // comparison covers them. A new setter's column belongs here too. In SQL a NULL in one part
  // would make the whole result NULL.
  auto snapshot = [&](int64_t runID) {
    return Scalar(raw_,
                  "SELECT session_id || '|' || pid || '|' || rate_limit_reset_at || '|' || "
                  "status || '|' || branch || '|' || agent_repo || '|' || agent_worked_in || '|' "
                  "|| model || '|' || lines_added || '|' || lines_removed || '|' || started_at "
                  "|| '|' || ended_at || '|' || rate_limit_type FROM runs WHERE id = ?",
                  runID);
  };
  const std::string bystanderBefore = snapshot(bystander);
  const std::string started = Scalar(raw_, "SELECT started_at FROM runs WHERE id = ?", id);

  struct Case {
    const char* name;
    std::function<base::Status(int64_t)> set;
    // The column is pasted into the SELECT as text, so it may be an expression. The lines case
    // uses this to check two columns at once: 12 and 3 joined around a slash read "12/3", with no
    // division.
    std::string column, want;
  };
  const Case cases[] = {
      {"session", [&](int64_t r) { return store_->SetRunSessionID(r, "sess-1"); }, "session_id",
       "sess-1"},
      {"pid", [&](int64_t r) { return store_->SetRunPID(r, 4321); }, "pid", "4321"},
      {"rate limit",
       [&](int64_t r) { return store_->SetRunRateLimitResetAt(r, "2025-03-01T18:00:00Z"); },
       "rate_limit_reset_at", "2025-03-01T18:00:00Z"},
      {"status", [&](int64_t r) { return store_->SetRunStatus(r, "resuming"); }, "status",
       "resuming"},
      {"branch", [&](int64_t r) { return store_->SetRunBranch(r, "quorlane/9-x"); }, "branch",
       "quorlane/9-x"},
      {"agent repo", [&](int64_t r) { return store_->SetRunAgentRepo(r, "o/r"); }, "agent_repo",
       "o/r"},
      {"agent folder", [&](int64_t r) { return store_->SetRunAgentWorkedIn(r, "/w/x"); },
       "agent_worked_in", "/w/x"},
      {"model", [&](int64_t r) { return store_->SetRunModel(r, "claude-sonnet-5"); }, "model",
       "claude-sonnet-5"},
      {"lines", [&](int64_t r) { return store_->SetRunLines(r, 12, 3); },
       "lines_added || '/' || lines_removed", "12/3"},
      {"refusing limit", [&](int64_t r) { return store_->SetRunRateLimitType(r, "seven_day"); },
       "rate_limit_type", "seven_day"},
  };
  // The cases run in turn on the same row, and each column is read right after its own setter. An
  // UPDATE whose WHERE matches no row is a success to SQLite, which is why the unknown id gives no
  // error.
  for (const auto& c : cases) {
    ASSERT_OK(c.set(id)) << c.name;
    EXPECT_EQ(Scalar(raw_, "SELECT " + c.column + " FROM runs WHERE id = ?", id), c.want) << c.name;
    // A run that does not exist: no error, nothing changes.
    EXPECT_OK(c.set(99999)) << c.name;
  }
  EXPECT_EQ(snapshot(bystander), bystanderBefore);
  // Nothing follows the bar because ended_at is still empty: changing the status does not end a
  // run, FinishRun does.
  EXPECT_EQ(Scalar(raw_, "SELECT started_at || '|' || ended_at FROM runs WHERE id = ?", id),
            started + "|");

  // The table itself limits the statuses through a CHECK constraint. SetRunStatus passes the error
  // on without adding context, so the message starts with SQLite's own words.
  auto bad = store_->SetRunStatus(id, "exploded");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, StartsWith("CHECK constraint failed"));
}

TEST_F(RunStore, FinishRunWritesTheOutcome) {
  int64_t task = MustCreateTask("t");
  int64_t id = MustCreateRun(task);
  // Separates the end from the start: 12:00:00 plus 90 minutes gives the 13:30:00 expected below,
  // while StartedAt must stay at the fixture's stamp.
  clock_.Advance(std::chrono::minutes{90});
  ASSERT_OK(store_->FinishRun(id, "succeeded", 1.25, 7, "https://gh/pr/1", "", "all done"));
  auto r = store_->GetRun(id);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, "succeeded");
  EXPECT_EQ(r->CostUSD, 1.25);
  EXPECT_EQ(r->NumTurns, 7);
  EXPECT_EQ(r->PRURL, "https://gh/pr/1");
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->ResultText, "all done");
  EXPECT_EQ(r->StartedAt, storetest::kFixtureStamp);
  EXPECT_EQ(r->EndedAt, "2026-03-04T13:30:00Z");

  // Exactly the values given: an empty address clears the earlier one.
  ASSERT_OK(store_->FinishRun(id, "errored", 0, 0, "", "boom", ""));
  // FinishRun does not look at the current status, so finishing a finished run replaces the whole
  // outcome, including the fields passed as empty.
  r = store_->GetRun(id);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, "errored");
  EXPECT_EQ(r->PRURL, "");
  EXPECT_EQ(r->Error, "boom");
  EXPECT_EQ(r->ResultText, "");

  // An unknown status fails the whole UPDATE, so none of the other values passed with it are
  // written either.
  EXPECT_FALSE(store_->FinishRun(id, "great", 0, 0, "", "", "").has_value());
}

// The runs alternate between the tasks, so newest first across tasks differs from a list grouped
// by task.
TEST_F(RunStore, ListRunsNewestFirst) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b");
  int64_t r1 = MustCreateRun(a);
  int64_t r2 = MustCreateRun(b);
  int64_t r3 = MustCreateRun(a);

  struct Case {
    int64_t task, limit;
    std::vector<int64_t> want;
  };
  // The limit applies after filtering and sorting: {0, 2} drops r1, the oldest, and {a, 1} keeps
  // r3, the newest of that task. A limit of 0 gives an empty list and must not be taken for no
  // limit. An unknown task is an empty list, not an error.
  const Case cases[] = {
      {0, 2, {r3, r2}},  {0, 0, {}},    {0, -1, {r3, r2, r1}}, {-5, 10, {r3, r2, r1}},
      {a, 10, {r3, r1}}, {b, -1, {r2}}, {a, 1, {r3}},          {9999, 10, {}},
  };
  for (const auto& c : cases) {
    auto runs = store_->ListRuns(c.task, c.limit);
    ASSERT_OK(runs);
    EXPECT_EQ(ids(*runs), c.want) << "task " << c.task << " limit " << c.limit;
  }
}

TEST_F(RunStore, RunsByStatus) {
  int64_t t = MustCreateTask("t");
  int64_t r1 = MustCreateRun(t);
  int64_t r2 = MustCreateRun(t);
  int64_t r3 = MustCreateRun(t);
  int64_t r4 = MustCreateRun(t);
  // r2 and r4 are left in "starting", the status a new run has.
  ASSERT_OK(store_->SetRunStatus(r1, "running"));
  ASSERT_OK(store_->SetRunStatus(r3, "succeeded"));

  struct Case {
    std::vector<std::string> statuses;
    std::vector<int64_t> want;
  };
  // A repeated status does not repeat rows, since IN tests membership. The text with a quote and
  // OR stays a single value inside the bound JSON array and matches no status. In the last case
  // the invalid bytes are replaced, and the valid name beside them still finds r1.
  const Case cases[] = {
      {{"running", "starting"}, {r4, r2, r1}},
      {{}, {}},
      {{"succeeded"}, {r3}},
      {{"starting", "starting"}, {r4, r2}},
      {{"abandoned"}, {}},
      {{"running') OR 1=1 --"}, {}},
      {{"\xff\xfe", "running"}, {r1}},
  };
  for (const auto& c : cases) {
    auto runs = store_->RunsByStatus(c.statuses);
    ASSERT_OK(runs);
    EXPECT_EQ(ids(*runs), c.want) << ::testing::PrintToString(c.statuses);
  }
}

TEST_F(RunStore, LatestRunForTask) {
  int64_t t = MustCreateTask("t");
  int64_t other = MustCreateTask("other");
  // Having no runs is a success holding an empty optional, unlike GetRun, which reports a missing
  // row as an error. Hence the two checks, first of the result and then of the optional inside it.
  auto none = store_->LatestRunForTask(t);
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());

  MustCreateRun(t);
  int64_t newest = MustCreateRun(t);
  // This run has the highest id in the table, so the query must filter by task before it takes the
  // newest.
  MustCreateRun(other);
  auto got = store_->LatestRunForTask(t);
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->ID, newest);
}

TEST_F(RunStore, ResumableRunsAreNewestRunsWithASessionInQueueOrder) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b");
  int64_t c = MustCreateTask("c");
  int64_t d = MustCreateTask("d");
  int64_t aOld = MustCreateRun(a);
  int64_t aNew = MustCreateRun(a);
  int64_t bOld = MustCreateRun(b);
  // Task b's newest run gets no session, so b is left out below although it is resumable and its
  // older run has one.
  MustCreateRun(b);
  int64_t cRun = MustCreateRun(c);
  int64_t dRun = MustCreateRun(d);
  for (int64_t r : {aOld, aNew, bOld, cRun, dRun}) {
    ASSERT_OK(store_->SetRunSessionID(r, fmt::format("s{}", r)));
  }
  for (int64_t t : {a, b, d}) ASSERT_OK(store_->SetTaskStatus(t, "resumable"));
  // Task c has a newest run with a session, and its status alone keeps it out.
  ASSERT_OK(store_->SetTaskStatus(c, "paused"));
  // Puts d before a, the reverse of their creation, so the expected order can come from sort_order
  // and not from the ids.
  ASSERT_OK(store_->ReorderTasks({d, a}));

  auto runs = store_->ResumableRuns();
  ASSERT_OK(runs);
  EXPECT_EQ(ids(*runs), (std::vector<int64_t>{dRun, aNew}));
  EXPECT_EQ(runs->back().SessionID, fmt::format("s{}", aNew));
}

// The runs the agent CLI refused whose reset is still ahead, or that ended
// lately; whether each is its task's newest run, what succeeded after it and
// how many refusals of its task came in a row. A suspension holds nothing.
TEST_F(RunStore, RateLimitHolds) {
  // This moment is passed to the query and is independent of clock_, which stands three days later
  // and supplies the start and end stamps.
  const std::string now = "2026-03-01T12:00:00Z";
  // Every run here ends within seconds of the fixture's moment, long after
  // now: only the reset decides until the end of the test.
  const std::string longAfter = "2026-03-05T00:00:00Z";
  int64_t a = MustCreateTask("a"), b = MustCreateTask("b"), c = MustCreateTask("c");
  // Leaves the run unfinished, so a test can choose when it succeeds. The helpers use EXPECT_OK
  // because a fatal ASSERT returns without a value, which a lambda returning an id cannot do.
  auto onModel = [&](int64_t task, const std::string& model) {
    const int64_t id = MustCreateRun(task);
    EXPECT_OK(store_->SetRunModel(id, model));
    return id;
  };
  // Launched before the refusals below came: its success shows nothing.
  const int64_t launchedBefore = onModel(c, "claude-opus-4-6");
  // The refusals below therefore start and end at 12:00:01, one second after launchedBefore
  // started.
  clock_.Advance(std::chrono::seconds(1));
  // An empty type makes the run a suspension; any other type makes it a refusal that can hold.
  auto limited = [&](int64_t task, const std::string& reset, const std::string& type) {
    int64_t id = MustCreateRun(task);
    EXPECT_OK(store_->FinishRun(id, "rate_limited", 0, 0, "", "limited", ""));
    EXPECT_OK(store_->SetRunRateLimitResetAt(id, reset));
    EXPECT_OK(store_->SetRunRateLimitType(id, type));
    EXPECT_OK(store_->SetRunModel(id, "claude-opus-4-6"));
    return id;
  };
  // Not a hold itself, yet it still counts in the row of refusals, which is why the next one has
  // RefusedInARow 2.
  limited(a, "2026-03-01T11:59:59Z", "five_hour");  // reset passed
  const int64_t aHeld = limited(a, "2026-03-01T15:00:00Z", "seven_day");
  const int64_t bOld = limited(b, "2026-03-02T00:00:00Z", "account");
  // An errored run after bOld means that bOld is no longer its task's newest. It would also break
  // a row of refusals for any later one.
  const int64_t bLater = MustCreateRun(b);
  ASSERT_OK(store_->FinishRun(bLater, "errored", 0, 0, "", "boom", ""));
  // Its reset is ahead, so the first part of the query picks it up; the final filter on the type
  // then drops it.
  limited(b, "2026-03-02T00:00:00Z", "");  // suspended until then
  limited(c, now, "five_hour");            // resets exactly now: not ahead
  const std::string refusedAt = base::FormatStamp(clock_.Now());
  auto succeeded = [&](int64_t id) {
    EXPECT_OK(store_->FinishRun(id, "succeeded", 0, 0, "", "", ""));
  };
  // In the refusals' second: it may have been launched before they came.
  succeeded(onModel(c, "claude-haiku-4-5"));
  // Starts from here on are stamped 12:00:02, strictly later than the refusals' end at 12:00:01,
  // as the comparison requires.
  clock_.Advance(std::chrono::seconds(1));
  // It finishes after the refusals, but its start decides, so its model must not appear in
  // SucceededSince.
  succeeded(launchedBefore);
  // Two successes on one model give a single entry, because the query groups by model. The run
  // without a model after them forms a group of its own, the empty string.
  succeeded(onModel(c, "claude-sonnet-4-5"));
  succeeded(onModel(c, "claude-sonnet-4-5"));
  succeeded(onModel(c, ""));

  auto holds = store_->RateLimitHolds(now, longAfter);
  ASSERT_OK(holds);
  ASSERT_EQ(holds->size(), 2u);
  // Holds come back sorted by run id, so they can be checked by position.
  EXPECT_EQ((*holds)[0].RunID, aHeld);
  EXPECT_EQ((*holds)[0].TaskID, a);
  EXPECT_EQ((*holds)[0].ResetAt, "2026-03-01T15:00:00Z");
  EXPECT_EQ((*holds)[0].RateLimitType, "seven_day");
  EXPECT_EQ((*holds)[0].Model, "claude-opus-4-6");
  EXPECT_EQ((*holds)[0].EndedAt, refusedAt);
  EXPECT_EQ((*holds)[0].RefusedInARow, 2);
  EXPECT_TRUE((*holds)[0].Newest);
  // The order of the models is left open because the query that groups them has no ORDER BY.
  EXPECT_THAT((*holds)[0].SucceededSince, ::testing::UnorderedElementsAre("claude-sonnet-4-5", ""))
      << "only runs launched after the refusal ended show the limit lifted";
  EXPECT_EQ((*holds)[1].RunID, bOld);
  EXPECT_EQ((*holds)[1].RefusedInARow, 1);
  EXPECT_FALSE((*holds)[1].Newest) << "task b ran again after it";

  // Third refusal of task a in a row, since no run of another kind came between. It ends at
  // 12:00:02, the same second in which the latest successes started, so none of them counts as
  // later.
  const int64_t fresh = limited(a, "2026-03-05T00:00:00Z", "seven_day_opus");
  auto last = store_->RateLimitHolds(now, longAfter);
  ASSERT_OK(last);
  ASSERT_EQ(last->size(), 3u);
  EXPECT_EQ(last->back().RunID, fresh);
  EXPECT_EQ(last->back().RefusedInARow, 3);
  EXPECT_THAT(last->back().SucceededSince, IsEmpty()) << "nothing got through after it";
  EXPECT_FALSE(last->front().Newest);

  // Refusals that ended after the given moment come whatever their reset.
  auto recent = store_->RateLimitHolds(now, "2026-03-04T11:59:59Z");
  // Five are expected: the three of task a, bOld and the one of task c. Those that also have their
  // reset ahead match both halves of the UNION but appear once.
  ASSERT_OK(recent);
  std::vector<int64_t> refusedOfC;
  for (const auto& h : *recent)
    if (h.TaskID == c) refusedOfC.push_back(h.RunID);
  EXPECT_EQ(recent->size(), 5u) << "every refusal, no suspension";
  EXPECT_EQ(refusedOfC.size(), 1u);
}

// The tasks whose newest run the daemon suspended, while that suspension's
// session is ahead or they started runs lately, with the start of the
// second newest of those.
TEST_F(RunStore, SuspensionHolds) {
  using std::chrono::minutes;
  // Starts and finishes the run at the clock's current moment. With the default empty type,
  // "rate_limited" means a suspension.
  auto run = [&](int64_t task, const std::string& status, const std::string& reset,
                 const std::string& type = "") {
    const int64_t id = MustCreateRun(task);
    EXPECT_OK(store_->FinishRun(id, status, 0, 0, "", "x", ""));
    EXPECT_OK(store_->SetRunRateLimitResetAt(id, reset));
    EXPECT_OK(store_->SetRunRateLimitType(id, type));
    return id;
  };
  // Relative to the 13:00 passed to the query below: one reset is an hour ahead, the other half an
  // hour past.
  const std::string ahead = "2026-03-04T14:00:00Z", passed = "2026-03-04T12:30:00Z";
  const int64_t a = MustCreateTask("a"), b = MustCreateTask("b"), c = MustCreateTask("c"),
                d = MustCreateTask("d"), e = MustCreateTask("e"), f = MustCreateTask("f");
  run(a, "rate_limited", ahead);  // started at 12:00
  // Found by neither route: the reset is over and the start at 12:00 is before the 12:50 bound.
  run(b, "rate_limited", passed);
  run(d, "rate_limited", ahead);
  run(e, "rate_limited", ahead, "five_hour");  // the agent's refusal
  // The clock now reads 12:52, and the next two advances bring it to 12:55 and 12:58. All three
  // fall after the 12:50 bound.
  clock_.Advance(minutes(52));
  run(c, "rate_limited", passed);
  clock_.Advance(minutes(3));
  run(c, "rate_limited", passed);
  // The new run becomes d's newest and is not a suspension, so d drops out although its earlier
  // reset is still ahead.
  MustCreateRun(d);  // running again
  clock_.Advance(minutes(3));
  run(f, "rate_limited", ahead);

  ASSERT_OK_AND_ASSIGN(auto holds,
                       store_->SuspensionHolds("2026-03-04T13:00:00Z", "2026-03-04T12:50:00Z", 2));
  // Keyed by task because the query promises no order.
  std::map<int64_t, domain::SuspensionHold> by;
  for (const auto& h : holds) by[h.TaskID] = h;
  EXPECT_EQ(by.size(), 3u) << "b's session is over, d runs again, e was refused";
  EXPECT_EQ(by[a].ResetAt, ahead);
  // Task a is found through its reset alone. It has no start after 12:50, and the missing value
  // comes back as an empty string.
  EXPECT_EQ(by[a].NthStartedAt, "");
  EXPECT_EQ(by[c].ResetAt, passed);
  // With n = 2 the query skips one start: c's are 12:55 and 12:52, so the second newest is 12:52.
  // Its reset has passed, and those recent starts are what bring it in.
  EXPECT_EQ(by[c].NthStartedAt, "2026-03-04T12:52:00Z");
  EXPECT_EQ(by[f].NthStartedAt, "") << "one start lately";
}

// The tasks whose errors make them wait: counted since the last success and
// the attempts' reset, found only while the newest of them ended lately.
TEST_F(RunStore, ErrorBackoffs) {
  const int64_t a = MustCreateTask("a"), b = MustCreateTask("b"), c = MustCreateTask("c"),
                d = MustCreateTask("d");
  // The back-off mark is set separately from the status, and it is the mark that the query counts;
  // an errored run without it is ignored.
  auto ended = [&](int64_t task, const std::string& status, bool backsOff) {
    const int64_t id = MustCreateRun(task);
    EXPECT_OK(store_->FinishRun(id, status, 0, 0, "", status == "succeeded" ? "" : "boom", ""));
    if (backsOff) {
      EXPECT_OK(store_->SetRunErrorBackoff(id));
    }
    return id;
  };
  ended(a, "errored", true);
  ended(a, "errored", false);  // cancelled, say: no wait, no break either
  ended(a, "timed_out", true);
  ended(b, "errored", true);
  // A later success clears the errors before it, so b has nothing left to count and gets no row.
  ended(b, "succeeded", false);
  ended(c, "errored", true);
  const int64_t cLater = ended(c, "errored", true);
  // Moves the point from which c's runs count past both errors above, leaving the one that
  // follows.
  ASSERT_OK(store_->ResetTaskAttempts(c));
  (void)cLater;
  ended(c, "errored", true);
  ended(d, "errored", true);
  // Gives d errors at 12:00 and 13:00, on either side of the 12:30 bound used later.
  clock_.Advance(std::chrono::hours(1));
  ended(d, "errored", true);

  const std::string before = "2026-03-04T11:59:59Z";
  auto got = store_->ErrorBackoffs(before);
  ASSERT_OK(got);
  std::map<int64_t, domain::ErrorBackoff> by;
  for (const auto& e : *got) by[e.TaskID] = e;
  EXPECT_EQ(by.size(), 3u) << "b succeeded since";
  EXPECT_EQ(by[a].Errors, 2);
  EXPECT_EQ(by[a].LastEndedAt, std::string(storetest::kFixtureStamp));
  EXPECT_EQ(by[c].Errors, 1) << "counted from the attempts' reset";
  EXPECT_EQ(by[d].Errors, 2);
  EXPECT_EQ(by[d].LastEndedAt, "2026-03-04T13:00:00Z");

  // The bound selects tasks, not the runs to count: d's error at 13:00 brings the task in, then
  // both its errors are counted.
  auto lately = store_->ErrorBackoffs("2026-03-04T12:30:00Z");
  ASSERT_OK(lately);
  ASSERT_EQ(lately->size(), 1u);
  EXPECT_EQ(lately->front().TaskID, d);
  EXPECT_EQ(lately->front().Errors, 2) << "an older error of the task still counts";

  // The same runs are the attempts a cap counts, however long ago they ended.
  ASSERT_OK_AND_ASSIGN(auto failed, store_->FailedRunCounts({a, b, c, d, 999}));
  // Tasks with nothing to count, such as b and the unknown 999, are absent and not mapped to 0, so
  // a caller must read a missing key as zero.
  EXPECT_EQ(failed, (std::map<int64_t, int64_t>{{a, 2}, {c, 1}, {d, 2}}));
  ASSERT_OK_AND_ASSIGN(auto none, store_->FailedRunCounts({}));
  EXPECT_THAT(none, IsEmpty());
}

TEST_F(RunStore, WindowAggregate) {
  int64_t t = MustCreateTask("t");
  // The empty window is a value like any other: it matches runs stored with an empty window id,
  // not every run.
  for (auto [window, cost] : std::vector<std::pair<std::string, double>>{
           {"w1", 1.5}, {"w1", 2.25}, {"w2", 0.5}, {"", 4}}) {
    auto r = store_->CreateRun(t, "", "", "", window, 1);
    ASSERT_OK(r);
    ASSERT_OK(store_->FinishRun(r->ID, "succeeded", cost, 1, "", "", ""));
  }
  struct Case {
    std::string window;
    int64_t count;
    double sum;
  };
  // The costs are exact in binary, as in 1.5 + 2.25 = 3.75, so plain equality works. For w9 the
  // aggregate still yields one row, and COALESCE turns its NULL sum into 0, so an unknown window
  // is no error.
  const Case cases[] = {{"w1", 2, 3.75}, {"w2", 1, 0.5}, {"", 1, 4}, {"w9", 0, 0}};
  for (const auto& c : cases) {
    auto agg = store_->WindowAggregate(c.window);
    ASSERT_OK(agg);
    EXPECT_EQ(agg->Count, c.count) << c.window;
    EXPECT_EQ(agg->CostSum, c.sum) << c.window;
  }
}

TEST_F(RunStore, TaskStatsMap) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b");
  // Has no runs and so must be missing from the map.
  int64_t c = MustCreateTask("c");
  int64_t d = MustCreateTask("d");
  (void)c;

  // Rows are planted with SQL because CreateRun stamps the start from the clock, while these cases
  // need chosen or empty stamps.
  struct Planted {
    int64_t task;
    std::string started, ended, model;
    double cost;
    int64_t added, removed;
  };
  // 14:05:09 to 14:06:09 is one minute; a Julian-day difference makes it 59.
  const Planted runs[] = {
      {a, "2025-03-01T14:05:09Z", "2025-03-01T14:06:09Z", "claude-opus-5", 1.5, 10, 2},
      {a, "2025-03-01T15:00:00Z", "2025-03-01T18:00:07Z", "claude-sonnet-5", 0.25, 5, 1},
      {a, "2025-03-02T10:00:00Z", "", "", 0, 0, 0},
      {b, "2025-03-01T00:00:00Z", "2025-03-01T00:00:07Z", "", 2, 0, 0},
      {b, "", "2025-03-01T00:00:07Z", "", 0, 0, 0},
      {d, "2025-03-01T00:00:00Z", "2025-03-01T00:00:30Z", "claude-haiku-4-5-20251001", 0, 1, 1},
      {d, "2025-03-01T01:00:00Z", "2025-03-01T01:00:30Z", "", 0, 0, 0},
  };
  for (const auto& r : runs) {
    Exec(raw_,
         "INSERT INTO runs (task_id, started_at, ended_at, model, cost_usd, lines_added, "
         "lines_removed) VALUES (?, ?, ?, ?, ?, ?, ?)",
         r.task, r.started, r.ended, r.model, r.cost, r.added, r.removed);
  }

  auto stats = store_->TaskStatsMap();
  ASSERT_OK(stats);
  // Renders a whole row as text, so a mismatch shows every field at once. fmt prints a whole
  // double without a fraction, hence "cost=2".
  auto row = [](const domain::TaskStats& s) {
    return fmt::format("{} runs={} cost={} +{} -{} dur={} model={}", s.TaskID, s.Runs, s.CostUSD,
                       s.LinesAdded, s.LinesRemoved, s.DurationSec, s.Model);
  };
  std::map<int64_t, std::string> got;
  for (const auto& [task, s] : *stats) {
    EXPECT_EQ(task, s.TaskID);
    got[task] = row(s);
  }
  // For a, 60 s plus 3 h 0 min 7 s is 10867; the run without an end adds nothing to the time but
  // still counts as a run. Models come from the newest run that recorded one, so a and d look past
  // their last run, and b has none.
  EXPECT_EQ(
      got, (std::map<int64_t, std::string>{
               {a, fmt::format("{} runs=3 cost=1.75 +15 -3 dur=10867 model=claude-sonnet-5", a)},
               {b, fmt::format("{} runs=2 cost=2 +0 -0 dur=7 model=", b)},
               {d, fmt::format("{} runs=2 cost=0 +1 -1 dur=60 model=claude-haiku-4-5-20251001", d)},
           }));
}

// --- settings ---

TEST_F(RunStore, Settings) {
  EXPECT_EQ(store_->GetSetting("missing"), std::nullopt);
  auto empty = store_->AllSettings();
  ASSERT_OK(empty);
  EXPECT_THAT(*empty, IsEmpty());

  // The second write to the same key replaces the value instead of failing on the duplicate.
  ASSERT_OK(store_->SetSetting("max_concurrent", "2"));
  ASSERT_OK(store_->SetSetting("max_concurrent", "5"));
  ASSERT_OK(store_->SetSetting("model", ""));
  ASSERT_OK(store_->SetSetting("quote's", "va'lue"));

  EXPECT_EQ(store_->GetSetting("max_concurrent"), std::optional<std::string>("5"));
  // An empty value is stored as such and must stay distinct from a key that was never set.
  EXPECT_EQ(store_->GetSetting("model"), std::optional<std::string>(""));
  auto all = store_->AllSettings();
  ASSERT_OK(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"max_concurrent", "5"}, {"model", ""}, {"quote's", "va'lue"}}));

  // A read failure looks like a missing key.
  ASSERT_OK(store_->Close());
  EXPECT_EQ(store_->GetSetting("max_concurrent"), std::nullopt);
}

TEST_F(RunStore, SetSettingsStoresAllOrNone) {
  ASSERT_OK(store_->SetSetting("a", "old"));
  // Replaces the existing key and adds two, so b already exists later and writing it again is an
  // UPDATE, which the trigger below watches for.
  ASSERT_OK(store_->SetSettings({{"a", "1"}, {"b", ""}, {"c", "3"}}));
  ASSERT_OK_AND_ASSIGN(auto all, store_->AllSettings());
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "3"}}));

  // The second key in map order is refused after the first was written: the
  // first must go back to what it was, the third never be written.
  Exec(raw_,
       "CREATE TRIGGER refuse BEFORE UPDATE ON settings WHEN NEW.key = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes just the failing statement. That a returns to "1" therefore depends on
  // SetSettings rolling back its earlier writes as well.
  auto st = store_->SetSettings({{"a", "2"}, {"b", "x"}, {"c", "4"}, {"d", "new"}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "refused");
  ASSERT_OK_AND_ASSIGN(auto after, store_->AllSettings());
  // Compares with the map read before the failed call, which also proves that the new key d was
  // not left behind.
  EXPECT_EQ(after, all);
}

}  // namespace
}  // namespace quorlane::store
