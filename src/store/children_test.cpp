/*
 * Tests the store's comment, attachment, human request and capture methods against a real SQLite
 * schema, constraints included. Each test starts with two tasks, acts through store_ and checks
 * what a later read returns. The second connection, raw_, reaches the same rows to set stamps or
 * odd values and to read columns as stored. Time comes from a fixture clock that stands still
 * until a test advances it, so stamps can be compared exactly. Several tests put their calls or
 * expectations in a table and loop over it, with the case name printed on failure.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "store/store.hpp"
#include "support/store_fixture.hpp"

namespace quorlane::store {
namespace {

// Two tasks to hang rows on; the raw connection sets what the API cannot,
// such as distinct created_at stamps without waiting a second.
class ChildrenTest : public storetest::StoreTest {
 protected:
  // The base class goes first because the tasks are created in the store it sets up. A fatal
  // assertion in SetUp keeps the test body from running, so no test goes on with a task id of 0.
  void SetUp() override {
    storetest::StoreTest::SetUp();
    taskA_ = MustCreateTask("a");
    taskB_ = MustCreateTask("b");
    ASSERT_GT(taskA_, 0);
    ASSERT_GT(taskB_, 0);
  }

  // The table name is formatted into the statement because SQL cannot bind an identifier; callers
  // pass literals. The stamp and id are bound as values.
  void setCreatedAt(const char* table, int64_t id, const std::string& stamp) {
    storetest::Exec(raw_, fmt::format("UPDATE {} SET created_at = ? WHERE id = ?", table), stamp,
                    id);
  }

  int64_t taskA_ = 0;
  int64_t taskB_ = 0;
};

// Reduces rows to their ids, so one vector comparison checks which rows came back, how many, and
// in what order.
template <class T>
std::vector<int64_t> ids(const std::vector<T>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// Compares the record built by each add method with the one scanned from its row. Encoding both as
// JSON checks all encoded fields at once, so a swapped column or a record default that differs
// from the column's default shows up as a difference.
TEST_F(ChildrenTest, AddedRecordsEqualWhatIsReadBack) {
  auto c = store_->AddComment(taskA_, "looks <good> & done", "agent");
  ASSERT_OK(c);
  EXPECT_GT(c->ID, 0);
  EXPECT_EQ(c->ConsumedByRun, 0);
  EXPECT_EQ(c->CreatedAt, storetest::kFixtureStamp);
  auto gc = store_->GetComment(c->ID);
  ASSERT_OK(gc);
  EXPECT_EQ(base::json::Encode(domain::ToJson(*gc)), base::json::Encode(domain::ToJson(*c)));

  auto a = store_->AddAttachment(taskA_, "image.png", "image/png", 2048);
  ASSERT_OK(a);
  auto ga = store_->GetAttachment(a->ID);
  ASSERT_OK(ga);
  EXPECT_EQ(base::json::Encode(domain::ToJson(*ga)), base::json::Encode(domain::ToJson(*a)));

  auto h = store_->CreateHumanRequest(taskA_, 0, "question", "Which?", "details");
  ASSERT_OK(h);
  EXPECT_EQ(h->Status, "pending");
  EXPECT_FALSE(h->Live);
  // No answer yet: the unset column must read back as the same empty string that the new record
  // holds.
  EXPECT_EQ(h->AnsweredAt, "");
  auto gh = store_->GetHumanRequest(h->ID);
  ASSERT_OK(gh);
  EXPECT_EQ(base::json::Encode(domain::ToJson(*gh)), base::json::Encode(domain::ToJson(*h)));

  // Passes the id of the request made above, so that the request link also has a value other than
  // zero to carry through the round trip.
  auto cap = store_->CreateCapture(taskA_, h->ID, "agent", "the login page", "video");
  ASSERT_OK(cap);
  EXPECT_EQ(cap->Status, "processing");
  auto gcap = store_->GetCapture(cap->ID);
  ASSERT_OK(gcap);
  EXPECT_EQ(base::json::Encode(domain::ToJson(*gcap)), base::json::Encode(domain::ToJson(*cap)));
}

TEST_F(ChildrenTest, MissingRowsAndRejectedInserts) {
  struct Case {
    const char* name;
    base::Error err;
    std::string prefix;
    bool notFound;
  };
  // Lets results of different types share one table by keeping just the error. A call that
  // succeeds by mistake becomes an empty message, which then fails the prefix check below.
  auto errOf = [](auto r) { return r.has_value() ? base::MakeError("") : r.error(); };
  std::vector<Case> cases = {
      {"comment", errOf(store_->GetComment(404)), "get comment 404: ", true},
      {"attachment", errOf(store_->GetAttachment(405)), "get attachment 405: ", true},
      {"request", errOf(store_->GetHumanRequest(406)), "get human request 406: ", true},
      {"capture", errOf(store_->GetCapture(407)), "get capture 407: ", true},
      {"comment on a missing task", errOf(store_->AddComment(9999, "x", "user")),
       "add comment: ", false},
      {"attachment on a missing task", errOf(store_->AddAttachment(9999, "f", "image/png", 1)),
       "add attachment: ", false},
      {"request of an unknown kind", errOf(store_->CreateHumanRequest(taskA_, 0, "poll", "t", "")),
       "create human request: ", false},
      {"capture of an unknown mode", errOf(store_->CreateCapture(taskA_, 0, "human", "t", "audio")),
       "create capture: ", false},
      {"capture of an unknown initiator",
       errOf(store_->CreateCapture(taskA_, 0, "robot", "t", "video")), "create capture: ", false},
  };
  for (const auto& c : cases) {
    // The message must go on after the prefix, so that the wrap is shown to keep the cause and not
    // replace it.
    EXPECT_TRUE(c.err.message.starts_with(c.prefix) && c.err.message.size() > c.prefix.size())
        << c.name << ": " << c.err.message;
    // Reads of a missing row keep the NotFound kind through the wrap. The refused inserts must not
    // have it, even when the reason is a missing task.
    EXPECT_EQ(c.err.Is(base::ErrorKind::NotFound), c.notFound) << c.name;
    if (c.notFound) {
      EXPECT_EQ(c.err.message, c.prefix + "no rows in result set") << c.name;
    }
  }
  // A status outside the schema's list is the database's error, unwrapped.
  auto cap = store_->CreateCapture(taskA_, 0, "human", "t", "screenshot");
  ASSERT_OK(cap);
  auto bad = store_->SetCaptureStatus(cap->ID, "done");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("CHECK constraint failed"), std::string::npos)
      << bad.error().message;
}

// An UPDATE or DELETE that matches no row is not an error in SQLite, and the store passes that on
// as success. The calls run while the table is being built; the loop only looks at their results.
TEST_F(ChildrenTest, UpdatesOfMissingRowsSucceed) {
  struct Case {
    const char* name;
    base::Status st;
  } cases[] = {
      {"delete attachment", store_->DeleteAttachment(77)},
      {"mark comment", store_->MarkCommentConsumed(77, 3)},
      {"mark comments", store_->MarkCommentsConsumed(77, 3)},
      {"request status", store_->SetHumanRequestStatus(77, "denied")},
      {"request live", store_->SetHumanRequestLive(77, true)},
      {"request response", store_->SetHumanRequestResponse(77, 5)},
      {"cancel requests", store_->CancelTaskRequests(77)},
      {"capture notes", store_->SetCaptureNotes(77, "n")},
      {"capture video path", store_->SetCaptureVideoPath(77, "")},
      {"finish capture", store_->FinishCapture(77, "/v", "t", 1.5)},
  };
  for (const auto& c : cases) {
    EXPECT_OK(c.st) << c.name;
  }
}

TEST_F(ChildrenTest, CommentConsumption) {
  auto c1 = store_->AddComment(taskA_, "one", "user");
  auto c2 = store_->AddComment(taskA_, "two", "user");
  auto c3 = store_->AddComment(taskA_, "three", "user");
  auto c4 = store_->AddComment(taskA_, "four", "user");
  auto other = store_->AddComment(taskB_, "other task", "user");
  ASSERT_TRUE(c1 && c2 && c3 && c4 && other);
  // Distinct stamps, inserted out of order, to see the created_at order.
  setCreatedAt("task_comments", c1->ID, "2025-01-01T00:00:04Z");
  setCreatedAt("task_comments", c2->ID, "2025-01-01T00:00:01Z");
  setCreatedAt("task_comments", c3->ID, "2025-01-01T00:00:03Z");
  setCreatedAt("task_comments", c4->ID, "2025-01-01T00:00:02Z");

  // c1: answered during a wait of no run; c2: answered during run 3; then
  // run 7 ends and takes what is left of task A.
  ASSERT_OK(store_->MarkCommentConsumed(c1->ID, 0));
  ASSERT_OK(store_->MarkCommentConsumed(c2->ID, 3));
  auto un = store_->UnconsumedComments(taskA_);
  ASSERT_OK(un);
  // The marks -1 and 3 both count as consumed, which leaves c4 at :02 ahead of c3 at :03.
  EXPECT_EQ(ids(*un), (std::vector<int64_t>{c4->ID, c3->ID}));

  ASSERT_OK(store_->MarkCommentsConsumed(taskA_, 7));
  auto all = store_->CommentsForTask(taskA_);
  ASSERT_OK(all);
  // CommentsForTask ignores consumption, so all four come back, oldest stamp first.
  EXPECT_EQ(ids(*all), (std::vector<int64_t>{c2->ID, c4->ID, c3->ID, c1->ID}));
  std::map<int64_t, int64_t> consumed;
  for (const auto& c : *all) consumed[c.ID] = c.ConsumedByRun;
  // Run 7 gets just the two comments still at 0. The -1 and 3 written earlier must survive the
  // bulk mark.
  EXPECT_EQ(consumed,
            (std::map<int64_t, int64_t>{{c1->ID, -1}, {c2->ID, 3}, {c3->ID, 7}, {c4->ID, 7}}));
  auto left = store_->UnconsumedComments(taskA_);
  ASSERT_OK(left);
  EXPECT_TRUE(left->empty());
  // The other task's comment is untouched.
  auto b = store_->UnconsumedComments(taskB_);
  ASSERT_OK(b);
  EXPECT_EQ(ids(*b), (std::vector<int64_t>{other->ID}));

  // A single mark overrides whatever the comment held before.
  struct Case {
    int64_t runID;
    int64_t want;
  } marks[] = {{9, 9}, {0, -1}, {7, 7}};
  // The marks build on each other: c1 goes from -1 to 9, back to -1 for run 0, and then to 7.
  for (const auto& m : marks) {
    ASSERT_OK(store_->MarkCommentConsumed(c1->ID, m.runID));
    auto got = store_->GetComment(c1->ID);
    ASSERT_OK(got);
    EXPECT_EQ(got->ConsumedByRun, m.want) << "run " << m.runID;
  }
}

TEST_F(ChildrenTest, AttachmentsInIDOrder) {
  auto a1 = store_->AddAttachment(taskA_, "a.png", "image/png", 1);
  auto a2 = store_->AddAttachment(taskA_, "b.jpg", "image/jpeg", 2);
  auto b1 = store_->AddAttachment(taskB_, "c.png", "image/png", 3);
  ASSERT_TRUE(a1 && a2 && b1);
  // Stamps that would reverse the order if it were by time.
  setCreatedAt("task_attachments", a2->ID, "2020-01-01T00:00:00Z");
  // a2 now carries a stamp years older than a1's, yet has to stay second because the list follows
  // ids.
  auto list = store_->ListAttachments(taskA_);
  ASSERT_OK(list);
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{a1->ID, a2->ID}));
  ASSERT_OK(store_->DeleteAttachment(a1->ID));
  list = store_->ListAttachments(taskA_);
  ASSERT_OK(list);
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{a2->ID}));
  EXPECT_FALSE(store_->GetAttachment(a1->ID).has_value());
}

// Takes one request down each path: answered with a comment, denied, cancelled, and left alone
// under the other task. All four are created before the clock moves, so a created_at changed by an
// update would be noticed.
TEST_F(ChildrenTest, HumanRequestLifecycle) {
  auto answered = store_->CreateHumanRequest(taskA_, 0, "question", "q1", "");
  auto denied = store_->CreateHumanRequest(taskA_, 0, "demo", "d", "");
  auto pending = store_->CreateHumanRequest(taskA_, 0, "capture_approval", "c", "");
  auto otherTask = store_->CreateHumanRequest(taskB_, 0, "question", "q2", "");
  ASSERT_TRUE(answered && denied && pending && otherTask);
  auto comment = store_->AddComment(taskA_, "yes", "user");
  ASSERT_OK(comment);

  // Answered a minute after they were made.
  clock_.Advance(std::chrono::minutes{1});
  ASSERT_OK(store_->SetHumanRequestResponse(answered->ID, comment->ID));
  ASSERT_OK(store_->SetHumanRequestStatus(denied->ID, "denied"));
  auto count = store_->PendingRequestCount();
  ASSERT_OK(count);
  // Answered and denied requests no longer count. The one left on task A and the one on task B
  // remain.
  EXPECT_EQ(*count, 2);

  // Task A has all three states at this point, so this shows that cancelling reaches the pending
  // request and leaves the answered and denied ones as they were.
  ASSERT_OK(store_->CancelTaskRequests(taskA_));
  struct Case {
    const char* name;
    int64_t id;
    std::string status;
    bool stamped;
    int64_t responseComment;
  } cases[] = {
      {"answered by a response", answered->ID, "answered", true, comment->ID},
      {"denied is stamped like an answer", denied->ID, "denied", true, 0},
      {"cancel changes pending and never stamps", pending->ID, "canceled", false, 0},
      {"other task untouched", otherTask->ID, "pending", false, 0},
  };
  for (const auto& c : cases) {
    auto h = store_->GetHumanRequest(c.id);
    ASSERT_OK(h) << c.name;
    EXPECT_EQ(h->Status, c.status) << c.name;
    EXPECT_EQ(h->CreatedAt, storetest::kFixtureStamp) << c.name;
    // The fixture's start time plus the minute added above. The cancelled request stays empty
    // although it was changed after the clock moved.
    EXPECT_EQ(h->AnsweredAt, c.stamped ? "2026-03-04T12:01:00Z" : "") << c.name;
    EXPECT_EQ(h->ResponseCommentID, c.responseComment) << c.name;
  }
  count = store_->PendingRequestCount();
  ASSERT_OK(count);
  EXPECT_EQ(*count, 1);
}

TEST_F(ChildrenTest, ListHumanRequestsOrderAndFilter) {
  auto old1 = store_->CreateHumanRequest(taskA_, 0, "question", "old", "");
  auto newer = store_->CreateHumanRequest(taskA_, 0, "question", "new live", "");
  auto mid = store_->CreateHumanRequest(taskB_, 0, "demo", "mid", "");
  ASSERT_TRUE(old1 && newer && mid);
  setCreatedAt("human_requests", old1->ID, "2025-01-01T00:00:01Z");
  setCreatedAt("human_requests", newer->ID, "2025-01-01T00:00:09Z");
  setCreatedAt("human_requests", mid->ID, "2025-01-01T00:00:05Z");
  // The live request has the latest stamp, :09, so it can only come first because of its flag.
  ASSERT_OK(store_->SetHumanRequestLive(newer->ID, true));
  ASSERT_OK(store_->SetHumanRequestStatus(mid->ID, "answered"));

  struct Case {
    const char* name;
    std::string status;
    std::vector<int64_t> want;
  } cases[] = {
      {"all: live first, then oldest first", "", {newer->ID, old1->ID, mid->ID}},
      {"pending only", "pending", {newer->ID, old1->ID}},
      {"answered only", "answered", {mid->ID}},
      {"a status nobody has", "expired", {}},
      // The filter is a bound value, never part of the statement.
      {"quote in the filter", "pending' OR '1'='1", {}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListHumanRequests(c.status);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(ids(*got), c.want) << c.name;
  }
  auto live = store_->GetHumanRequest(newer->ID);
  ASSERT_OK(live);
  EXPECT_TRUE(live->Live);
}

TEST_F(ChildrenTest, ClearHumanRequestLive) {
  // With nothing live the call succeeds and reports 0.
  auto none = store_->ClearHumanRequestLive();
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);

  auto r1 = store_->CreateHumanRequest(taskA_, 0, "question", "a", "");
  auto r2 = store_->CreateHumanRequest(taskA_, 0, "question", "b", "");
  auto r3 = store_->CreateHumanRequest(taskB_, 0, "question", "c", "");
  ASSERT_TRUE(r1 && r2 && r3);
  ASSERT_OK(store_->SetHumanRequestLive(r1->ID, true));
  // Any non-zero value counts as live, also one an older writer left.
  storetest::Exec(raw_, "UPDATE human_requests SET live = 5 WHERE id = ?", r3->ID);
  // The value 5 has to go in through the raw connection, because SetHumanRequestLive takes a bool.
  // Reading it back as true shows that the scan and the clearing statement agree on what live
  // means.
  auto r3read = store_->GetHumanRequest(r3->ID);
  ASSERT_OK(r3read);
  EXPECT_TRUE(r3read->Live);

  auto cleared = store_->ClearHumanRequestLive();
  ASSERT_OK(cleared);
  // r1 and r3 are counted; r2 was never live, so it must not add to the number.
  EXPECT_EQ(*cleared, 2);
  EXPECT_EQ(storetest::Scalar(raw_, "SELECT COUNT(*) FROM human_requests WHERE live != 0"), "0");
  auto again = store_->ClearHumanRequestLive();
  ASSERT_OK(again);
  // The first call left no row with a non-zero flag, so a repeat changes nothing and says so.
  EXPECT_EQ(*again, 0);

  ASSERT_OK(store_->SetHumanRequestLive(r2->ID, true));
  ASSERT_OK(store_->SetHumanRequestLive(r2->ID, false));
  // Read through raw_ to see the stored value itself and not its conversion to bool; Scalar gives
  // it as text, hence the quotes.
  EXPECT_EQ(storetest::Scalar(raw_, "SELECT live FROM human_requests WHERE id = ?", r2->ID), "0");
}

// Run 11 gets three requests, one answered, one denied and one untouched, so its total is 3 and
// its pending count 1. Run 12 checks that another run's rows are not mixed in.
TEST_F(ChildrenTest, RequestCountsForRun) {
  auto a = store_->CreateHumanRequest(taskA_, 11, "question", "a", "");
  auto b = store_->CreateHumanRequest(taskA_, 11, "question", "b", "");
  auto c = store_->CreateHumanRequest(taskA_, 11, "demo", "c", "");
  auto d = store_->CreateHumanRequest(taskA_, 12, "question", "d", "");
  ASSERT_TRUE(a && b && c && d);
  ASSERT_OK(store_->SetHumanRequestStatus(a->ID, "answered"));
  ASSERT_OK(store_->SetHumanRequestStatus(b->ID, "denied"));
  ASSERT_OK(store_->SetHumanRequestStatus(d->ID, "answered"));

  struct Case {
    const char* name;
    int64_t runID;
    int64_t total, pending;
  } cases[] = {
      {"run with one still pending", 11, 3, 1},
      {"run with all answered", 12, 1, 0},
      {"run with no requests", 13, 0, 0},
  };
  for (const auto& cs : cases) {
    auto got = store_->RequestCountsForRun(cs.runID);
    ASSERT_OK(got) << cs.name;
    EXPECT_EQ(got->Total, cs.total) << cs.name;
    EXPECT_EQ(got->Pending, cs.pending) << cs.name;
  }
}

TEST_F(ChildrenTest, CapturesNewestFirstAndFinish) {
  auto c1 = store_->CreateCapture(taskA_, 0, "human", "one", "screenshot");
  auto c2 = store_->CreateCapture(taskB_, 0, "agent", "two", "video");
  auto c3 = store_->CreateCapture(taskA_, 0, "human", "three", "video");
  ASSERT_TRUE(c1 && c2 && c3);
  // The stamps fall as the ids rise, so newest first gives c1, c2, c3. Sorting by descending id
  // would give the reverse and fail.
  setCreatedAt("captures", c1->ID, "2025-01-01T00:00:03Z");
  setCreatedAt("captures", c2->ID, "2025-01-01T00:00:02Z");
  setCreatedAt("captures", c3->ID, "2025-01-01T00:00:01Z");

  // Zero and -3 both take the unfiltered branch of ListCaptures, while an unknown positive task is
  // filtered and finds nothing.
  struct Case {
    const char* name;
    int64_t taskID;
    std::vector<int64_t> want;
  } cases[] = {
      {"task 0 lists every task", 0, {c1->ID, c2->ID, c3->ID}},
      {"negative task lists every task", -3, {c1->ID, c2->ID, c3->ID}},
      {"one task", taskA_, {c1->ID, c3->ID}},
      {"task without captures", 9999, {}},
  };
  for (const auto& c : cases) {
    auto got = store_->ListCaptures(c.taskID);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(ids(*got), c.want) << c.name;
  }

  // Notes are written before the capture is finished, so the later check proves that FinishCapture
  // does not overwrite them.
  ASSERT_OK(store_->SetCaptureNotes(c3->ID, "keep this"));
  ASSERT_OK(store_->FinishCapture(c3->ID, "/data/v.mp4", "hello there", 12.5));
  auto done = store_->GetCapture(c3->ID);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, "ready");
  EXPECT_EQ(done->VideoPath, "/data/v.mp4");
  EXPECT_EQ(done->Transcript, "hello there");
  // Exact comparison of doubles works here because 12.5, like 3.25 below, has an exact binary form
  // and is not rounded on its way through the database.
  EXPECT_EQ(done->DurationSec, 12.5);
  EXPECT_EQ(done->Notes, "keep this");
  EXPECT_TRUE(done->Keyframes.empty());

  // The pruner clears the path; transcript and notes stay.
  ASSERT_OK(store_->SetCaptureVideoPath(c3->ID, ""));
  // c1 was never finished, so this shows that the single setters need no particular status and
  // that each changes just its own column.
  ASSERT_OK(store_->SetCaptureStatus(c1->ID, "failed"));
  ASSERT_OK(store_->SetCaptureDuration(c1->ID, 3.25));
  ASSERT_OK(store_->SetCaptureTranscript(c1->ID, "said"));
  auto pruned = store_->GetCapture(c3->ID);
  auto failed = store_->GetCapture(c1->ID);
  ASSERT_TRUE(pruned && failed);
  EXPECT_EQ(pruned->VideoPath, "");
  EXPECT_EQ(pruned->Transcript, "hello there");
  EXPECT_EQ(pruned->Notes, "keep this");
  EXPECT_EQ(failed->Status, "failed");
  EXPECT_EQ(failed->DurationSec, 3.25);
  EXPECT_EQ(failed->Transcript, "said");
}

// Gives task A one row of each kind and then deletes the task. The asserts on the inserts matter:
// had one failed, its empty list at the end would prove nothing.
TEST_F(ChildrenTest, TaskDeletionCascadesToChildren) {
  ASSERT_OK(store_->AddComment(taskA_, "c", "user"));
  ASSERT_OK(store_->AddAttachment(taskA_, "f.png", "image/png", 1));
  ASSERT_OK(store_->CreateHumanRequest(taskA_, 0, "question", "q", ""));
  ASSERT_OK(store_->CreateCapture(taskA_, 0, "human", "t", "screenshot"));
  ASSERT_OK(store_->DeleteTask(taskA_));
  auto comments = store_->CommentsForTask(taskA_);
  auto attachments = store_->ListAttachments(taskA_);
  // ListHumanRequests has no task filter, and ListCaptures is called with 0, so both look across
  // all tasks. Empty results are right only because task B was given no rows.
  auto requests = store_->ListHumanRequests("");
  auto captures = store_->ListCaptures(0);
  ASSERT_TRUE(comments && attachments && requests && captures);
  EXPECT_TRUE(comments->empty());
  EXPECT_TRUE(attachments->empty());
  EXPECT_TRUE(requests->empty());
  EXPECT_TRUE(captures->empty());
}

}  // namespace
}  // namespace quorlane::store
