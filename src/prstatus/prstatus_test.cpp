/*
 * Tests the prober at two levels. ShouldProbe and ProbeBackoff are checked as pure functions from
 * tables; the Probing fixture then runs whole sweeps and refreshes against a real store, with a
 * fake gh on the PATH supplying GitHub's answers. A typical test stores records with a chosen
 * state and age, scripts the answers, runs the prober, and compares the stored records, the gh
 * calls, the OnChange count and the log. Time comes from the fixture's clock, which moves when a
 * test advances it, so ages and stamps are exact.
 */
#include "prstatus/prstatus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "support/fake_gh.hpp"
#include "support/git_world.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::prstatus {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using storetest::kFixtureNow;
using storetest::kFixtureStamp;

// The successful answers, used with exit code 0.
constexpr std::string_view kOpen = R"({"state":"OPEN","isDraft":false})";
constexpr std::string_view kOpenDraft = R"({"state":"OPEN","isDraft":true})";
constexpr std::string_view kMerged = R"({"state":"MERGED","isDraft":false})";
// Used with exit code 1. It is the message text that makes this failure count as a missing pull
// request; other failing output is treated as a failed probe.
constexpr std::string_view kDeleted =
    "GraphQL: Could not resolve to a PullRequest with the number of 7. (repository.pullRequest)";

// The number is how a test tells the probes of different records apart.
std::string url(int n) {
  return "https://github.com/acme/widget/pull/" + std::to_string(n);
}

// ---- the rules, without a store ----

TEST(ProbeBackoff, DoublesUpToADay) {
  // From 4 minutes, eight doublings give 1024 minutes, still under the 1440 of a day. The ninth
  // gives 2048 and is cut to 24 hours, so the row with the largest possible count also ends after
  // nine rounds. The 30-hour row shows that the cap holds without any failure, and the last two
  // that a minimum age of zero or less is handed back whatever the count.
  struct Case {
    nanoseconds minAge;
    int64_t failures;
    nanoseconds backoff;
  } cases[] = {
      {4min, 0, 4min},
      {4min, 1, 8min},
      {4min, 3, 32min},
      {4min, 8, 1024min},
      {4min, 9, 24h},
      {4min, 12, 24h},
      {4min, std::numeric_limits<int64_t>::max(), 24h},
      {4min, -3, 4min},
      {1h, 4, 16h},
      {1h, 5, 24h},  // 32 hours, capped
      {30h, 0, 24h},
      {0s, 5, 0s},
      {-1s, 5, -1s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::probeBackoff(c.minAge, c.failures), c.backoff)
        << base::FormatDuration(c.minAge) << " after " << c.failures << " failures";
  }
}

// Many rows set values that a later rule would answer the other way, which pins the order of the
// rules: the record without a URL is forced and still not due, and "GONE" with a minimum age of 0
// is not due either.
TEST(ShouldProbe, FirstRuleThatApplies) {
  const auto now = kFixtureNow;
  // Rounds down to a whole second, so a stamp is never younger than asked for. A negative d gives
  // a stamp in the future.
  auto ago = [&](nanoseconds d) {
    return base::FormatStamp(std::chrono::floor<std::chrono::seconds>(now - d));
  };
  // The back-off rows sit on both sides of the limit. Three failures stretch 4 minutes to 32, so
  // 20 minutes is too early and exactly 32 is due; twelve failures reach the cap, so 23 hours is
  // too early and 25 is due.
  struct Case {
    std::string name;
    std::string url;
    std::string state;
    std::string checkedAt;
    int64_t failures;
    nanoseconds minAge;
    bool force;
    bool due;
  } cases[] = {
      {"no url", "", "", "", 0, 4min, true, false},
      {"merged", url(1), "MERGED", "", 0, 4min, false, false},
      {"merged, forced", url(1), "MERGED", "", 0, 0s, true, false},
      {"closed, forced", url(1), "CLOSED", ago(48h), 0, 4min, true, false},
      {"gone", url(1), "GONE", ago(48h), 0, 4min, false, false},
      {"gone, minimum age 0", url(1), "GONE", ago(48h), 0, 0s, false, false},
      {"gone, forced", url(1), "GONE", ago(0s), 0, 4min, true, true},
      {"forced, checked just now", url(1), "OPEN", ago(0s), 9, 4min, true, true},
      {"minimum age 0", url(1), "OPEN", ago(0s), 9, 0s, false, true},
      {"negative minimum age", url(1), "OPEN", ago(0s), 0, -1min, false, true},
      {"never checked", url(1), "", "", 0, 4min, false, true},
      {"check time unreadable", url(1), "OPEN", "yesterday", 0, 4min, false, true},
      {"checked 3 minutes ago", url(1), "OPEN", ago(3min), 0, 4min, false, false},
      {"checked 4 minutes ago", url(1), "OPEN", ago(4min), 0, 4min, false, true},
      {"checked 5 minutes ago", url(1), "OPEN", ago(5min), 0, 4min, false, true},
      {"3 failures, 20 minutes ago", url(1), "OPEN", ago(20min), 3, 4min, false, false},
      {"3 failures, 32 minutes ago", url(1), "OPEN", ago(32min), 3, 4min, false, true},
      {"12 failures, 23 hours ago", url(1), "", ago(23h), 12, 4min, false, false},
      {"12 failures, 25 hours ago", url(1), "", ago(25h), 12, 4min, false, true},
      {"checked in the future", url(1), "OPEN", ago(-1h), 0, 4min, false, false},
  };
  for (const auto& c : cases) {
    // The fields left at their defaults, such as the id and the draft flag, play no part in the
    // decision.
    domain::TaskPR pr;
    pr.PRURL = c.url;
    pr.PRState = c.state;
    pr.PRCheckedAt = c.checkedAt;
    pr.PRProbeFailures = c.failures;
    EXPECT_EQ(internal::shouldProbe(pr, now, c.minAge, c.force), c.due) << c.name;
  }
}

// ---- against a real store and the fake gh ----

// Lets a test make the store's writes fail while its reads still work.
class FailingWrites final : public Store {
 public:
  // Keeps a reference, so the store must outlive this object.
  explicit FailingWrites(store::Store& s) : s_(s) {}
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> AllTaskPRs() override {
    return s_.AllTaskPRs();
  }
  base::Result<std::vector<domain::TaskPR>> ListTaskPRs(int64_t taskID) override {
    return s_.ListTaskPRs(taskID);
  }
  // The text turns up at the end of the expected log lines.
  base::Status RecordTaskPRProbeFailure(int64_t, base::Clock::time_point) override {
    return base::Fail("disk full");
  }
  base::Status SetTaskPRState(int64_t, std::string_view, bool, base::Clock::time_point) override {
    return base::Fail("disk full");
  }

 private:
  store::Store& s_;
};

// Gives each test a log file it can read back and probers whose OnChange is counted. The probers
// point into the fixture through the callback, the clock and the borrowed store, so they must not
// outlive it.
class Probing : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    logPath_ = dir_.File("quorlane.log");
    // Writes to a file rather than standard error, so that logLines can compare the messages.
    logger_ = log::New(logPath_, false, clock_);
  }

  // Without an argument the prober borrows the fixture's store. Each call makes a new prober, but
  // all of them add to the same changes_, so a test that builds several sees a running total.
  std::unique_ptr<Prober> prober(std::unique_ptr<Store> st = nullptr) {
    auto p = New(st ? std::move(st) : Adapt(*store_), logger_, clock_);
    p->OnChange = [this] { ++changes_; };
    return p;
  }

  // A pull-request record of the task in a branch of its own, as a probe
  // left it: state and draft flag checked `ago` before now with `failures`
  // failed probes since; never checked without ago.
  int64_t record(int64_t task, const std::string& prURL, const std::string& state = "",
                 bool draft = false, std::optional<nanoseconds> ago = std::nullopt,
                 int64_t failures = 0) {
    // The counter gives a name not used before in this test, so the upsert has no earlier record
    // to overwrite.
    const std::string branch = "quorlane/b" + std::to_string(++branches_);
    EXPECT_OK(store_->UpsertTaskPR(task, 0, "/repo", branch, prURL, "/wt"));
    auto prs = store_->ListTaskPRs(task);
    EXPECT_OK(prs);
    // A helper that returns a value cannot use the ASSERT macros, so it notes the failure and
    // gives up with id 0.
    if (!prs || prs->empty()) return 0;
    // Takes the last record listed as the one just added, which relies on the store listing a
    // task's records in the order they were created.
    const int64_t id = prs->back().ID;
    if (ago) {
      const auto at = clock_.Now() - *ago;
      // The state must be written before the failures, because storing a state sets the failure
      // count back to zero. Both use the same time, so the record keeps the age asked for. Without
      // ago this block is skipped, and state, draft and failures are ignored.
      EXPECT_OK(store_->SetTaskPRState(id, state, draft, at));
      for (int64_t i = 0; i < failures; ++i) EXPECT_OK(store_->RecordTaskPRProbeFailure(id, at));
    }
    return id;
  }

  // Reads the store afresh on each call, so a copy taken before a sweep can be compared with one
  // taken after it.
  domain::TaskPR stored(int64_t task, int64_t id) {
    auto prs = store_->ListTaskPRs(task);
    EXPECT_OK(prs);
    if (prs) {
      for (const auto& pr : *prs)
        if (pr.ID == id) return pr;
    }
    ADD_FAILURE() << "no record " << id;
    return {};
  }

  std::vector<std::string> logLines() const { return testutil::LogMessages(logPath_); }

  // The URL of each gh run so far, in order.
  static std::vector<std::string> probedURLs(const testutil::FakeGh& gh) {
    // Runs are numbered from 1. The URL is the third argument, after "pr" and "view"; a run with
    // fewer arguments gives "?", which keeps the list as long as the number of runs.
    std::vector<std::string> out;
    for (int n = 1; n <= gh.Calls(); ++n) {
      auto args = gh.Call(n).args;
      out.push_back(args.size() > 2 ? args[2] : "?");
    }
    return out;
  }

  std::string logPath_;
  std::shared_ptr<log::Logger> logger_;
  // Counts calls of OnChange, not changed records: three changes in one sweep add 1.
  int changes_ = 0;
  int branches_ = 0;
};

// One record, one sweep: whether it is probed, what is stored afterwards and
// whether that counts as a change.
TEST_F(Probing, SweepOfOneRecord) {
  // All rows can share one address because each deletes its task at the end.
  const std::string u = url(7);
  // The ages are picked against the back-off: two failures mean a wait of 16 minutes, so a check
  // 20 minutes old is due, while three mean 32 and the same age is not. A failed probe keeps the
  // state and raises the count, from 1 to 2 in the 502 row, and still stamps the check. Rows that
  // leave out log expect an empty one.
  struct Case {
    std::string name;
    std::string state;
    bool draft;
    std::optional<nanoseconds> ago;
    int64_t failures;
    std::string answer;  // gh's output; unused when not probed
    int exitCode;
    bool probed;
    std::string stateAfter;
    bool draftAfter;
    int64_t failuresAfter;
    bool stamped;  // the check time is now
    bool change;
    std::vector<std::string> log;
  } cases[] = {
      {"checked 3 minutes ago", "OPEN", false, 3min, 0, "", 0, false, "OPEN", false, 0, false,
       false},
      {"checked 5 minutes ago, confirmed", "OPEN", false, 5min, 0, std::string(kOpen), 0, true,
       "OPEN", false, 0, true, false},
      {"confirmation clears the failures", "OPEN", true, 20min, 2, std::string(kOpenDraft), 0, true,
       "OPEN", true, 0, true, false},
      {"3 failures 20 minutes ago", "OPEN", false, 20min, 3, "", 0, false, "OPEN", false, 3, false,
       false},
      {"12 failures 25 hours ago, merged since", "", false, 25h, 12, std::string(kMerged), 0, true,
       "MERGED", false, 0, true, true},
      {"never probed", "", false, std::nullopt, 0, std::string(kOpenDraft), 0, true, "OPEN", true,
       0, true, true},
      {"draft flag changed", "OPEN", true, 1h, 0, std::string(kOpen), 0, true, "OPEN", false, 0,
       true, true},
      {"merged is never probed", "MERGED", false, 72h, 0, "", 0, false, "MERGED", false, 0, false,
       false},
      {"closed is never probed", "CLOSED", false, 72h, 0, "", 0, false, "CLOSED", false, 0, false,
       false},
      {"gone is left alone", "GONE", false, 72h, 0, "", 0, false, "GONE", false, 0, false, false},
      {"deleted on GitHub",
       "OPEN",
       true,
       10min,
       1,
       std::string(kDeleted),
       1,
       true,
       "GONE",
       false,
       0,
       true,
       true,
       {"[WARN] probe " + u + ": no such PR on GitHub \u2014 marking gone, not probing again"}},
      {"other failure",
       "OPEN",
       false,
       10min,
       1,
       "HTTP 502: Bad Gateway",
       1,
       true,
       "OPEN",
       false,
       2,
       true,
       false,
       {"[WARN] probe " + u + ": gh pr view " + u + ": exit status 1 (HTTP 502: Bad Gateway)"}},
      {"unexpected output",
       "",
       false,
       std::nullopt,
       0,
       "Welcome to gh!",
       0,
       true,
       "",
       false,
       1,
       true,
       false,
       {"[WARN] probe " + u + ": gh pr view " + u + ": unexpected output \"Welcome to gh!\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.Answer(c.answer, c.exitCode);
    // The log and the counter belong to the fixture and would otherwise carry over from the row
    // before.
    testutil::WriteFile(logPath_, "");
    changes_ = 0;
    const int64_t task = MustCreateTask(c.name);
    const int64_t id = record(task, u, c.state, c.draft, c.ago, c.failures);
    // Needed for the rows that are not probed, whose check time must stay exactly what it was.
    const domain::TaskPR before = stored(task, id);

    prober()->Sweep();

    EXPECT_EQ(gh.Calls(), c.probed ? 1 : 0);
    const domain::TaskPR after = stored(task, id);
    EXPECT_EQ(after.PRState, c.stateAfter);
    EXPECT_EQ(after.PRIsDraft, c.draftAfter);
    EXPECT_EQ(after.PRProbeFailures, c.failuresAfter);
    EXPECT_EQ(after.PRCheckedAt, c.stamped ? std::string(kFixtureStamp) : before.PRCheckedAt);
    EXPECT_EQ(changes_, c.change ? 1 : 0);
    EXPECT_EQ(logLines(), c.log);
    // A sweep covers all tasks in the store, so a record left behind could be probed in the next
    // row and upset its call count.
    ASSERT_OK(store_->DeleteTask(task));
  }
}

TEST_F(Probing, SweepCoversEveryTaskInOrderAndReportsOnce) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  const int64_t t1 = MustCreateTask("one");
  const int64_t t2 = MustCreateTask("two");
  // Of the five records three are due: a is 10 minutes old against a wait of 4, c is 30 minutes
  // old against 16 after two failures, and e was never checked. b has no address and d is merged.
  const int64_t a = record(t1, url(1), "OPEN", false, 10min, 0);
  const int64_t b = record(t1, "", "", false);  // no address yet
  const int64_t c = record(t1, url(3), "OPEN", true, 30min, 2);
  const int64_t d = record(t2, url(4), "MERGED", false, 30min, 0);
  const int64_t e = record(t2, url(5), "", false);

  // Every probe confirms what is stored: no change, yet every check is
  // stamped and every failure count cleared.
  gh.AnswerOnCall(1, kOpen);
  gh.AnswerOnCall(2, kOpenDraft);
  // The third run is for e. Its count goes from 0 to 1 and its state stays empty, so this is not a
  // change either.
  gh.AnswerOnCall(3, "boom", 1);
  auto p = prober();
  p->Sweep();
  // The first task's records come before the second's, because the listing is a map ordered by
  // task id.
  EXPECT_EQ(probedURLs(gh), (std::vector<std::string>{url(1), url(3), url(5)}));
  EXPECT_EQ(changes_, 0);
  for (auto [task, id] : {std::pair{t1, a}, std::pair{t1, c}}) {
    auto pr = stored(task, id);
    EXPECT_EQ(pr.PRCheckedAt, kFixtureStamp) << id;
    EXPECT_EQ(pr.PRProbeFailures, 0) << id;
  }
  EXPECT_EQ(stored(t1, b).PRCheckedAt, "");
  // A record that is passed over keeps its old stamp.
  EXPECT_EQ(stored(t2, d).PRCheckedAt, base::FormatStamp(kFixtureNow - 30min));
  EXPECT_EQ(stored(t2, e).PRProbeFailures, 1);

  // Three changes in one sweep make one call. The failed record is due again
  // after 8 minutes, the others after 4.
  clock_.Advance(8min);
  gh.AnswerOnCall(4, kMerged);
  gh.AnswerOnCall(5, kOpen);
  gh.AnswerOnCall(6, kOpenDraft);
  p->Sweep();
  // A total over both sweeps, three runs in each.
  EXPECT_EQ(probedURLs(gh).size(), 6u);
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(stored(t1, a).PRState, "MERGED");
  EXPECT_FALSE(stored(t1, c).PRIsDraft);
  EXPECT_EQ(stored(t2, e).PRState, "OPEN");
}

TEST_F(Probing, GoneUntilRefreshedByHand) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  const int64_t task = MustCreateTask("t");
  const int64_t id = record(task, url(7), "OPEN", false, 1h, 0);
  auto p = prober();

  gh.AnswerOnCall(1, kDeleted, 1);
  p->Sweep();
  EXPECT_EQ(stored(task, id).PRState, "GONE");
  EXPECT_EQ(changes_, 1);

  // Far beyond the 24-hour cap, so age cannot be what holds the sweep back; the "GONE" state is.
  clock_.Advance(72h);
  p->Sweep();
  EXPECT_EQ(gh.Calls(), 1) << "a sweep leaves it alone";

  // Still gone: stamped again, but not a change.
  gh.AnswerOnCall(2, kDeleted, 1);
  ASSERT_OK_AND_ASSIGN(auto prs, p->RefreshTask({}, task));
  EXPECT_EQ(gh.Calls(), 2);
  EXPECT_EQ(changes_, 1);
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0].PRCheckedAt, base::FormatStamp(kFixtureNow + 72h));

  // Back to life.
  gh.AnswerOnCall(3, kOpenDraft);
  ASSERT_OK_AND_ASSIGN(prs, p->RefreshTask({}, task));
  EXPECT_EQ(gh.Calls(), 3);
  // Leaving "GONE" counts like any other change of state.
  EXPECT_EQ(changes_, 2);
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0].PRState, "OPEN");
  EXPECT_TRUE(prs[0].PRIsDraft);
}

TEST_F(Probing, RefreshTaskProbesTheTaskNow) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  const int64_t task = MustCreateTask("t");
  const int64_t other = MustCreateTask("other");
  record(task, url(1), "MERGED", false, 1h, 0);
  record(task, url(2), "CLOSED", false, 1h, 0);
  // Four failures mean a wait of 64 minutes, and this record was checked just now, so a sweep
  // would pass it over.
  const int64_t fresh = record(task, url(3), "OPEN", false, 0s, 4);  // due only when forced
  record(task, "", "", false);
  const int64_t gone = record(task, url(5), "GONE", false, 0s, 0);
  // Never checked and therefore due, but it belongs to another task; its empty check time at the
  // end of the first refresh shows it was left alone.
  const int64_t elsewhere = record(other, url(6), "", false);

  gh.AnswerOnCall(1, kOpen);
  gh.AnswerOnCall(2, kDeleted, 1);
  auto p = prober();
  ASSERT_OK_AND_ASSIGN(auto prs, p->RefreshTask({}, task));
  EXPECT_EQ(probedURLs(gh), (std::vector<std::string>{url(3), url(5)}));
  EXPECT_EQ(changes_, 0) << "both confirmed what was stored";
  // The result holds all five records, including the three that were not probed. Indexes 2 and 4
  // below are the third and fifth ones added.
  ASSERT_EQ(prs.size(), 5u);
  EXPECT_EQ(prs[2].ID, fresh);
  EXPECT_EQ(prs[2].PRProbeFailures, 0) << "the returned records are the stored ones";
  EXPECT_EQ(prs[4].ID, gone);
  EXPECT_EQ(stored(other, elsewhere).PRCheckedAt, "");

  gh.AnswerOnCall(3, kMerged);
  gh.AnswerOnCall(4, kOpen);
  ASSERT_OK_AND_ASSIGN(prs, p->RefreshTask({}, task));
  // Two records change in this refresh, yet OnChange is called once.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(prs[2].PRState, "MERGED");
  EXPECT_EQ(prs[4].PRState, "OPEN");

  // A task without pull requests gives an empty list rather than an error, and gh is not run.
  ASSERT_OK_AND_ASSIGN(prs, p->RefreshTask({}, MustCreateTask("none")));
  EXPECT_TRUE(prs.empty());
  EXPECT_EQ(gh.Calls(), 4);
}

// A probe moves the queue version, which the kept task list is read
// against, exactly when it changes what the list shows.
TEST_F(Probing, QueueVersionMovesOnlyWithTheList) {
  // The refresh is forced, so even a record checked at this very second is probed. A confirmation
  // then writes the stamp it already had and nothing visible moves, whereas one second of age is
  // enough to alter the list. Clearing two failures, or adding one after a failed probe, alters it
  // as well, although neither counts as a change for OnChange.
  struct Case {
    std::string name;
    std::string state;
    bool draft;
    nanoseconds ago;
    int64_t failures;
    std::string_view answer;
    int exitCode;
    bool listChanges;
  } cases[] = {
      {"confirmed in the same second", "OPEN", false, 0s, 0, kOpen, 0, false},
      {"draft confirmed in the same second", "OPEN", true, 0s, 0, kOpenDraft, 0, false},
      {"gone again in the same second", "GONE", false, 0s, 0, kDeleted, 1, false},
      {"confirmed a second later", "OPEN", false, 1s, 0, kOpen, 0, true},
      {"draft flag changed", "OPEN", false, 0s, 0, kOpenDraft, 0, true},
      {"merged", "OPEN", false, 0s, 0, kMerged, 0, true},
      {"confirmation clears the failures", "OPEN", false, 0s, 2, kOpen, 0, true},
      {"deleted on GitHub", "OPEN", false, 0s, 0, kDeleted, 1, true},
      {"failed probe", "OPEN", false, 0s, 0, "HTTP 502: Bad Gateway", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.Answer(c.answer, c.exitCode);
    const int64_t task = MustCreateTask(c.name);
    record(task, url(7), c.state, c.draft, c.ago, c.failures);
    const std::string before = WholeTaskList();
    // Read after the record has been set up, so that the comparison sees the writes of the refresh
    // alone.
    ASSERT_OK_AND_ASSIGN(auto version, store_->CurrentQueueVersion());

    ASSERT_OK(prober()->RefreshTask({}, task));

    EXPECT_EQ(gh.Calls(), 1);
    // Checked together with the version below. A list that changed under an unmoved version would
    // leave the kept copy stale; a version that moved without a change would discard a copy that
    // is still good.
    EXPECT_EQ(WholeTaskList() != before, c.listChanges);
    ASSERT_OK_AND_ASSIGN(auto after, store_->CurrentQueueVersion());
    EXPECT_EQ(after != version, c.listChanges);
    ASSERT_OK(store_->DeleteTask(task));
  }
}

TEST_F(Probing, StoreFailuresAreLoggedAndChangeNothing) {
  const std::string u = url(7);
  // Log lines with {0} for the record id and {1} for the address.
  struct Case {
    // An answer of gh and the lines it must leave in the log when the write that follows fails.
    // The deleted pull request and the failed probe log two lines: one for the probe and one for
    // the store.
    std::string answer;
    int exitCode;
    std::vector<std::string> log;
  } cases[] = {
      {std::string(kMerged), 0, {"[WARN] record pr state {0}: disk full"}},
      {std::string(kDeleted),
       1,
       {"[WARN] probe {1}: no such PR on GitHub \u2014 marking gone, not probing again",
        "[WARN] mark pr gone {0}: disk full"}},
      {"HTTP 502",
       1,
       {"[WARN] probe {1}: gh pr view {1}: exit status 1 (HTTP 502)",
        "[WARN] record pr probe failure {0}: disk full"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log.back());
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.Answer(c.answer, c.exitCode);
    testutil::WriteFile(logPath_, "");
    changes_ = 0;
    const int64_t task = MustCreateTask("t");
    const int64_t id = record(task, u, "OPEN", false, 1h, 0);

    // The record was set up through the real store; the failing writes are met by the sweep alone.
    prober(std::make_unique<FailingWrites>(*store_))->Sweep();
    EXPECT_EQ(gh.Calls(), 1);
    // "MERGED" and "GONE" both differ from the stored "OPEN", but a change counts only once it has
    // been written.
    EXPECT_EQ(changes_, 0);
    std::vector<std::string> want;
    // The record's id is known only now, so the pattern is filled in at run time; fmt::runtime is
    // needed because the format string is not a compile-time constant.
    for (const auto& line : c.log) want.push_back(fmt::format(fmt::runtime(line), id, u));
    EXPECT_EQ(logLines(), want);
    ASSERT_OK(store_->DeleteTask(task));
  }
}

TEST_F(Probing, ListingFailures) {
  auto p = prober();
  ASSERT_OK(store_->Close());
  // Logged when it starts, not again at the next sweep.
  p->Sweep();
  p->Sweep();
  EXPECT_EQ(logLines(), std::vector<std::string>{"[WARN] pr status sweep: database is closed"});
  // RefreshTask hands the store's error to its caller, unlike a sweep, which can only log it.
  auto r = p->RefreshTask({}, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "database is closed");
  EXPECT_EQ(changes_, 0);
}

TEST_F(Probing, CancelStopsBeforeTheNextProbe) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  gh.Answer(kMerged);
  const int64_t task = MustCreateTask("t");
  for (int n = 1; n <= 3; ++n) record(task, url(n), "OPEN", false, 1h, 0);

  // Both rounds work on the same three records. The sweep merges the first, so the refresh passes
  // over it and probes the second, and the third is left untouched by both.
  for (const std::string how : {"sweep", "refresh"}) {
    SCOPED_TRACE(how);
    base::CancelSource cancel;
    auto p = prober();
    // Cancelling after the real probe has answered puts the cancellation exactly between two
    // records. The answer in hand must still be stored.
    p->Probe = [&](const base::CancelToken& t, const std::string& u) {
      auto r = git::ProbePR(t, u);
      (void)cancel.Cancel(base::MakeError("shutting down", base::ErrorKind::Cancelled));
      return r;
    };
    const int callsBefore = gh.Calls();
    if (how == "sweep") {
      p->Sweep(cancel.Token());
    } else {
      // A cancelled refresh is not an error: the loop ends early and the records are returned as
      // stored so far.
      EXPECT_OK(p->RefreshTask(cancel.Token(), task));
    }
    EXPECT_EQ(gh.Calls(), callsBefore + 1);
    // The count runs on from the first round to the second, one call in each.
    EXPECT_EQ(changes_, how == "sweep" ? 1 : 2) << "the probe that ran still counts";
  }
  auto prs = store_->ListTaskPRs(task);
  ASSERT_OK(prs);
  // Left for the next sweep, untouched.
  EXPECT_EQ((*prs)[2].PRState, "OPEN");
  EXPECT_EQ((*prs)[2].PRCheckedAt, base::FormatStamp(kFixtureNow - 1h));
  EXPECT_EQ((*prs)[2].PRProbeFailures, 0);
  // Stopping early is not a failure and leaves nothing in the log.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(Probing, StartSweepsAtOnceThenEveryInterval) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  // The answer has to stay "OPEN": after "MERGED" the record would not be due again, and the loop
  // would have nothing more to probe.
  gh.Answer(kOpen);
  const int64_t task = MustCreateTask("t");
  record(task, url(1), "OPEN", false, 1h, 0);
  // Counted here: the fake's own count cannot be read while it runs.
  std::atomic<int> probes{0};
  // Raised while a probe runs and lowered when it has returned, so a value of 0 means that none is
  // under way. Both counters are atomic because the loop's thread writes them while the test reads
  // them.
  std::atomic<int> probing{0};
  auto counted = [&](std::unique_ptr<Prober> p) {
    p->Probe = [&probes, &probing](const base::CancelToken& t, const std::string& u) {
      ++probing;
      auto r = git::ProbePR(t, u);
      ++probes;
      --probing;
      return r;
    };
    // The fixture's clock stands still here, so after the first sweep the record's age stays 0 and
    // a positive minimum age would leave it undue for good.
    p->MinAge = 0s;  // every sweep finds the record due
    return p;
  };
  auto waitForProbes = [&](int n) {
    return testutil::Eventually([&] { return probes >= n; }, fmt::format("{} probes", n));
  };

  auto p = counted(prober());
  p->Interval = 20ms;
  // A sanitizer's runtime starts a thread of its own with the first one.
  std::thread([] {}).join();
  const int threads = testutil::ThreadCount();
  {
    std::jthread loop([&](std::stop_token stop) { p->Start(stop); });
    // Three probes of a single record need three sweeps: the one at the start and two after an
    // interval.
    EXPECT_TRUE(waitForProbes(3));
  }  // stops and joins
  // Nothing runs once Start has returned: no probe, and no thread of the
  // loop's that could start one later. The stop may have cancelled a probe
  // before or after gh started: from here on both counts hold still.
  EXPECT_EQ(probing, 0) << "a probe still ran after Start had returned";
  ASSERT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= threads; },
                                   "the loop's threads to end"));
  // Taken as baselines, since more than three probes may have run by now, and a cancelled one may
  // have been counted without gh having started.
  const int calls = probes;
  const int ghCalls = gh.Calls();

  // A stop during the wait ends it without waiting for the next tick.
  auto slow = counted(prober());
  // This prober keeps the default interval of five minutes. If the stop did not cut the wait
  // short, the join below would block for about that long.
  std::jthread loop([&](std::stop_token stop) { slow->Start(stop); });
  ASSERT_TRUE(waitForProbes(calls + 1)) << "the first sweep runs at once";
  loop.request_stop();
  loop.join();
  // One probe more than before: the sweep at the start ran and no second one followed the stop.
  EXPECT_EQ(probes, calls + 1);
  EXPECT_EQ(gh.Calls(), ghCalls + 1);
}

}  // namespace
}  // namespace quorlane::prstatus
