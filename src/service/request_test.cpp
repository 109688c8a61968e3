/*
 * Follows human requests from creation through reply, approval, denial or cancellation to the long
 * wait that hands an answer to a blocked caller. Text and clamping rules are checked first with
 * plain tables; the rest drives RequestService over the fixture's store and compares the stored
 * row, the count of change callbacks and the notifications raised. Store failures come from two
 * forwarding wrappers, each put in place of one repository argument of the service. Tests that
 * must act during a wait run it on a second thread and first poll for the live flag, which shows
 * that the wait has begun.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "notify/notify.hpp"
#include "service/service.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::service {
namespace {

using base::ErrorKind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// The real store with chosen calls failing.

class FaultyRequests final : public domain::HumanRequestRepository {
 public:
  explicit FaultyRequests(domain::HumanRequestRepository& inner) : in_(inner) {}

  base::Status CancelTaskRequests(int64_t taskID) override {
    return in_.CancelTaskRequests(taskID);
  }
  base::Result<domain::HumanRequest> CreateHumanRequest(int64_t taskID, int64_t runID,
                                                        std::string_view kind,
                                                        const std::string& title,
                                                        const std::string& body) override {
    return in_.CreateHumanRequest(taskID, runID, kind, title, body);
  }
  // Reads fail once goodReads of them have succeeded.
  base::Result<domain::HumanRequest> GetHumanRequest(int64_t id) override {
    // fetch_sub returns the value before the decrement: with goodReads at 3, the reads that see 3,
    // 2 and 1 pass and the one that sees 0 fails. The counter keeps falling, so later reads fail
    // too, and a negative value tells a test that a read was refused.
    if (goodReads.fetch_sub(1) <= 0) return base::Fail("get human request: disk I/O error");
    return in_.GetHumanRequest(id);
  }
  base::Result<std::vector<domain::HumanRequest>> ListHumanRequests(
      std::string_view status) override {
    return in_.ListHumanRequests(status);
  }
  base::Result<int64_t> PendingRequestCount() override { return in_.PendingRequestCount(); }
  base::Status SetHumanRequestLive(int64_t id, bool live) override {
    return in_.SetHumanRequestLive(id, live);
  }
  base::Status SetHumanRequestResponse(int64_t id, int64_t commentID) override {
    return in_.SetHumanRequestResponse(id, commentID);
  }
  base::Status SetHumanRequestStatus(int64_t id, std::string_view status) override {
    // Fails before the inner store is touched, so the row keeps its old status and a test can read
    // that back through the real store.
    if (failSetStatus) return base::Fail("set request status: database is locked");
    return in_.SetHumanRequestStatus(id, status);
  }

  // High enough that reads succeed until a test lowers it. Atomic, so that it may be read and
  // changed from different threads.
  std::atomic<int> goodReads{1 << 30};
  std::atomic<bool> failSetStatus{false};

 private:
  // Not owned: the inner repository must outlive this wrapper.
  domain::HumanRequestRepository& in_;
};

// Refuses each new comment and forwards the other calls, so a reply breaks at its comment write
// while status writes and reads would still work.
class FailingAddComment final : public domain::CommentRepository {
 public:
  explicit FailingAddComment(domain::CommentRepository& inner) : in_(inner) {}

  base::Result<domain::Comment> AddComment(int64_t, const std::string&,
                                           const std::string&) override {
    return base::Fail("add comment: disk is full");
  }
  base::Result<std::vector<domain::Comment>> CommentsForTask(int64_t taskID) override {
    return in_.CommentsForTask(taskID);
  }
  base::Result<domain::Comment> GetComment(int64_t id) override { return in_.GetComment(id); }
  base::Status MarkCommentConsumed(int64_t commentID, int64_t runID) override {
    return in_.MarkCommentConsumed(commentID, runID);
  }
  base::Status MarkCommentsConsumed(int64_t taskID, int64_t runID) override {
    return in_.MarkCommentsConsumed(taskID, runID);
  }
  base::Result<std::vector<domain::Comment>> UnconsumedComments(int64_t taskID) override {
    return in_.UnconsumedComments(taskID);
  }

 private:
  domain::CommentRepository& in_;
};

// A refusal's kind, text and detail record.
void ExpectRefusal(const base::Error& err, ErrorKind kind, const std::string& text,
                   const std::string& entityOrField = "") {
  // The text is compared for equality, so the exact wording of a refusal is part of what these
  // tests hold fixed.
  EXPECT_EQ(err.message, text);
  EXPECT_EQ(err.kind, kind) << err.message;
  switch (kind) {
    case ErrorKind::Validation: {
      const auto* d = err.As<ValidationError>();
      // A failed ASSERT leaves this helper but not the calling test. It has to come before the
      // next line, which reads through the pointer.
      ASSERT_NE(d, nullptr) << err.message;
      EXPECT_EQ(d->Field, entityOrField);
      break;
    }
    case ErrorKind::NotFound: {
      const auto* d = err.As<NotFoundError>();
      ASSERT_NE(d, nullptr) << err.message;
      EXPECT_EQ(d->Entity, entityOrField);
      break;
    }
    case ErrorKind::Conflict:
      // Only the presence of the record is checked here; entityOrField is ignored for a conflict.
      EXPECT_NE(err.As<ConflictError>(), nullptr) << err.message;
      break;
    default:
      EXPECT_EQ(err.detail, nullptr) << "a store error carries no service record";
  }
}

// Ends a test's waits when it returns early, so a failed assertion does not
// leave a future blocking for the whole wait. Declared after the future.
struct CancelOnExit {
  base::CancelSource& source;
  // A future from std::async blocks in its destructor until its thread has finished. Locals are
  // destroyed in reverse order, so a guard declared after the future cancels the wait first, and
  // the future's destructor then has little left to wait for.
  ~CancelOnExit() { source.Cancel(base::MakeError("test over", ErrorKind::Cancelled)); }
};

// ---------------------------------------------------------------------------
// Rules that need no store.

TEST(RequestRules, ClampWait) {
  struct Case {
    int64_t requested, configured, want;
  };
  // A request counts only when it is positive and below the configured value; otherwise the
  // configured value is used. The 5 second floor is applied last: 55 of 600 stays 55, 2 of 600
  // becomes 5, 900 of 600 becomes 600, and 30 with 3 configured still gives 5 because the floor
  // beats the setting.
  const std::vector<Case> cases = {
      {0, 600, 600},   {-1, 600, 600},  {55, 600, 55},   {2, 600, 5}, {5, 600, 5},
      {600, 600, 600}, {601, 600, 600}, {900, 600, 600}, {0, 3, 5},   {4, 3, 5},
      {30, 3, 5},      {0, 0, 5},       {0, -10, 5},     {7, 10, 7},  {10, 10, 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClampWait(c.requested, c.configured), c.want)
        << "requested " << c.requested << ", configured " << c.configured;
}

// Tests the writer and the reader of the marker as a pair: the text built from a body and a result
// is fed straight back to the parser.
TEST(RequestRules, AnswerCommentTextAndItsMarker) {
  struct Case {
    std::string body, result, wantText, wantResult;
  };
  // An empty result adds no marker at all, while an empty body still leaves the two line feeds
  // after it. The result is written as given, blanks and further lines included; trimming and the
  // cut to one line happen only on reading.
  const std::vector<Case> cases = {
      {"looks good", "yes", "**Result:** yes\n\nlooks good", "yes"},
      {"", "yes", "**Result:** yes\n\n", "yes"},
      {"just a body", "", "just a body", ""},
      {"", "", "", ""},
      // Only the first line of a result counts as the result.
      {"b", "first\nsecond", "**Result:** first\nsecond\n\nb", "first"},
      {"b", "  padded \t", "**Result:**   padded \t\n\nb", "padded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("body '" + c.body + "' result '" + c.result + "'");
    std::string text = AnswerCommentText(c.body, c.result);
    EXPECT_EQ(text, c.wantText);
    EXPECT_EQ(ParseResultMarker(text), c.wantResult);
  }
}

TEST(RequestRules, ParseResultMarker) {
  struct Case {
    std::string text, want;
  };
  // The marker must open the text, in this exact case and with its trailing blank, so
  // "**Result:**x" gives nothing. What follows is taken up to the first line feed and trimmed,
  // carriage return included: "  spaced out \r" after the colon yields "spaced out".
  const std::vector<Case> cases = {
      {"**Result:** approve", "approve"},
      {"**Result:**  spaced out \r\nrest", "spaced out"},
      {"**Result:** one\ntwo\nthree", "one"},
      {"**Result:** ", ""},
      {"**Result:** \nbody", ""},
      {"**Result:**", ""},  // shorter than the marker
      {"**Result:**x", ""},
      {"**result:** no", ""},
      {" **Result:** no", ""},
      {"text **Result:** no", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseResultMarker(c.text), c.want) << c.text;
}

// ---------------------------------------------------------------------------
// The service over a fresh store.

class RequestTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The service below takes references to the store, so set-up must stop here when there is
    // none.
    ASSERT_TRUE(store_);
    // One store fills all five repository roles. Tests of failures build a service of their own
    // with a wrapper in one of these places.
    svc_ = std::make_unique<RequestService>(*store_, *store_, *store_, *store_, *store_);
    // Short, so that a wait notices changes quickly. Tests that depend on a slow tick set their
    // own before they start waiting.
    svc_->Tick = milliseconds(5);
    svc_->SetOnChange([this] { changes_.fetch_add(1); });
    notify::SetNotifyFunc([this](const notify::Notification& n) -> base::Status {
      // The note is recorded before the handler fails, so tests can count notifications although
      // each delivery is refused.
      std::lock_guard lock(notesMu_);
      notes_.push_back(n);
      return base::Fail("handler refused");  // the service must not care
    });
  }
  // The handler captures this fixture and is installed outside it, so it has to be removed before
  // the fixture is destroyed, or a later notification would call into a dead object.
  void TearDown() override { notify::SetNotifyFunc({}); }

  // Returns a copy made under the lock, so a test can inspect it while the handler goes on adding.
  std::vector<notify::Notification> Notes() {
    std::lock_guard lock(notesMu_);
    return notes_;
  }

  int64_t NewTask(const std::string& status = "queued") {
    // Only "queued" and "backlog" are given at creation. For another status, such as "paused", the
    // task is created queued and the status is then written directly.
    int64_t id = MustCreateTask("task", status == "backlog" ? "backlog" : "queued");
    if (status != "queued" && status != "backlog") {
      EXPECT_OK(store_->SetTaskStatus(id, status));
    }
    return id;
  }

  // Writes to the store directly, past the service. Neither the callback nor a notification fires,
  // so a test's counts cover only the service calls it makes itself.
  int64_t NewRequest(int64_t taskID, int64_t runID = 0, const std::string& kind = "question") {
    auto r = store_->CreateHumanRequest(taskID, runID, kind, "title", "body");
    EXPECT_OK(r);
    return r ? r->ID : 0;
  }

  domain::HumanRequest Stored(int64_t id) {
    auto r = store_->GetHumanRequest(id);
    EXPECT_OK(r);
    // An empty record on failure, so that callers compare fields and fail instead of dereferencing
    // an error.
    return r ? *r : domain::HumanRequest{};
  }

  // Blocks until the request's live flag reads want.
  ::testing::AssertionResult LiveBecomes(int64_t id, bool want) {
    return testutil::Eventually([&] { return Stored(id).Live == want; },
                                want ? "the live flag to go up" : "the live flag to go down");
  }

  base::CancelToken ctx_;
  // Holds references to the store, which belongs to the base class. Members of the derived class
  // are destroyed before the base, so the service goes first.
  std::unique_ptr<RequestService> svc_;
  // Atomic, because a test may run the service, and with it the callback, on another thread.
  std::atomic<int> changes_{0};
  std::mutex notesMu_;
  std::vector<notify::Notification> notes_;
};

TEST_F(RequestTest, HumanRequestWaitSec) {
  struct Case {
    std::optional<std::string> setting;
    int64_t want;
  };
  // Blanks around the number are stripped, and then the whole text must be a positive integer.
  // Zero, negatives, "12s", "4 2" and a value too large for 64 bits fall back to 600, just as a
  // missing setting does.
  const std::vector<Case> cases = {
      {std::nullopt, 600},
      {"42", 42},
      {" 42 ", 42},
      {"\t7\n", 7},
      {"0", 600},
      {"-1", 600},
      {"abc", 600},
      {"4 2", 600},
      {"", 600},
      {"12s", 600},
      {"99999999999999999999", 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    // The unset case must stay first in the table: each later case leaves its value in the store,
    // and nothing here removes it again.
    if (c.setting) {
      ASSERT_OK(store_->SetSetting(std::string(kHumanRequestWaitSetting), *c.setting));
    }
    EXPECT_EQ(svc_->HumanRequestWaitSec(), c.want);
  }
}

TEST_F(RequestTest, CreateChecksKindAndTask) {
  int64_t task = NewTask();
  // Kinds are matched exactly, so a capital letter or a trailing blank is enough for a refusal.
  for (std::string kind : {"Question", "DEMO", "Capture_Approval", "", "poll", "question "}) {
    auto got = svc_->Create(task, 0, kind, "t", "b");
    ASSERT_FALSE(got) << kind;
    ExpectRefusal(got.error(), ErrorKind::Validation,
                  "kind must be question, demo, or capture_approval", "kind");
  }
  auto missing = svc_->Create(999, 0, "question", "t", "b");
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), ErrorKind::NotFound, "task not found", "task");

  // An empty status lists requests in any state, so an empty result shows that nothing was stored
  // at all.
  auto all = store_->ListHumanRequests("");
  ASSERT_OK(all);
  EXPECT_TRUE(all->empty()) << "a refused create stored a request";
  EXPECT_EQ(changes_.load(), 0);
  EXPECT_TRUE(Notes().empty());
}

TEST_F(RequestTest, CreateStoresPendingAndNotifies) {
  int64_t task = NewTask();
  struct Case {
    std::string kind;
    int64_t run;
    std::string title, wantBody;
  };
  // The body is "QL" with the task's id, a blank, the title, and a phrase chosen by kind. With an
  // empty title both blanks remain, hence the two before the dash in the last case. The run ids
  // need no stored run for the create to succeed.
  const std::vector<Case> cases = {
      {"question", 3, "Which port?",
       "QL" + std::to_string(task) + " Which port? \u2014 needs your input"},
      {"demo", 0, "Show it", "QL" + std::to_string(task) + " Show it \u2014 needs your input"},
      {"capture_approval", 3, "Grab the window",
       "QL" + std::to_string(task) + " Grab the window \u2014 agent wants to capture screen"},
      {"question", 0, "", "QL" + std::to_string(task) + "  \u2014 needs your input"},
  };
  int calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.title);
    ASSERT_OK_AND_ASSIGN(auto got, svc_->Create(task, c.run, c.kind, c.title, "details"));
    EXPECT_EQ(got.Status, "pending");
    EXPECT_EQ(got.Kind, c.kind);
    EXPECT_EQ(got.RunID, c.run);
    domain::HumanRequest stored = Stored(got.ID);
    EXPECT_EQ(stored.Status, "pending");
    EXPECT_EQ(stored.Title, c.title);
    EXPECT_EQ(stored.Body, "details");
    EXPECT_EQ(changes_.load(), ++calls);
    auto notes = Notes();
    // Must stop the test on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(notes.size(), static_cast<size_t>(calls));
    EXPECT_EQ(notes.back().Body, c.wantBody);
    EXPECT_EQ(notes.back().TaskID, task);
    EXPECT_EQ(notes.back().RequestID, got.ID);
  }
}

TEST_F(RequestTest, RunGrantAnswersLaterCaptureApprovals) {
  int64_t task = NewTask();
  // A question on purpose: approving it with scope "run" still grants later capture approvals, so
  // the kind of the approved request does not matter.
  int64_t question = NewRequest(task, 7);
  EXPECT_FALSE(svc_->HasRunGrant(7));
  ASSERT_OK(svc_->Approve(question, "run"));
  EXPECT_EQ(Stored(question).Status, "answered");
  EXPECT_TRUE(svc_->HasRunGrant(7));
  // Taken after the approval, which counted a change of its own; from here on the granted create
  // must add nothing.
  int changesBefore = changes_.load();
  size_t notesBefore = Notes().size();

  ASSERT_OK_AND_ASSIGN(auto granted, svc_->Create(task, 7, "capture_approval", "cap", ""));
  EXPECT_EQ(granted.Status, "answered");
  const domain::HumanRequest stored = Stored(granted.ID);
  EXPECT_EQ(stored.Status, "answered");
  // The create returns the row as it stands after the automatic answer, not as first inserted, so
  // its answer time is already filled in.
  EXPECT_NE(granted.AnsweredAt, "");
  EXPECT_EQ(granted.AnsweredAt, stored.AnsweredAt) << "the record as stored";
  EXPECT_EQ(changes_.load(), changesBefore) << "a granted approval told the callback";
  EXPECT_EQ(Notes().size(), notesBefore) << "a granted approval raised a notification";

  // The grant covers capture approvals of that run only.
  ASSERT_OK_AND_ASSIGN(auto question7, svc_->Create(task, 7, "question", "q", ""));
  EXPECT_EQ(question7.Status, "pending");
  ASSERT_OK_AND_ASSIGN(auto other, svc_->Create(task, 8, "capture_approval", "cap", ""));
  EXPECT_EQ(other.Status, "pending");
}

TEST_F(RequestTest, ApproveGrantsOnlyScopeRunOfARealRun) {
  int64_t task = NewTask();
  struct Case {
    int64_t run;
    std::string scope;
  };
  // Every one answers the request; none grants.
  const std::vector<Case> cases = {
      {11, ""}, {12, "Run"}, {13, "task"}, {14, " run"}, {0, "run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("run " + std::to_string(c.run) + " scope '" + c.scope + "'");
    int64_t id = NewRequest(task, c.run, "capture_approval");
    int before = changes_.load();
    ASSERT_OK(svc_->Approve(id, c.scope));
    EXPECT_EQ(Stored(id).Status, "answered");
    EXPECT_EQ(Stored(id).ResponseCommentID, 0) << "an approval stores no comment";
    EXPECT_EQ(changes_.load(), before + 1);
    EXPECT_FALSE(svc_->HasRunGrant(c.run));
    // Checks the effect as well as the flag: without a grant the next capture approval of the same
    // run has to wait for a person.
    ASSERT_OK_AND_ASSIGN(auto next, svc_->Create(task, c.run, "capture_approval", "c", ""));
    EXPECT_EQ(next.Status, "pending");
  }
}

TEST_F(RequestTest, DecidedRequestsRefuseEveryAnswer) {
  int64_t task = NewTask();
  struct Op {
    std::string name;
    std::function<base::Status(int64_t)> run;
  };
  const std::vector<Op> ops = {
      {"respond",
       [&](int64_t id) -> base::Status {
         // Drops the comment of a successful reply, so that the three operations share one
         // signature and one loop can run them.
         TRY(svc_->Respond(id, "again", ""));
         return {};
       }},
      {"approve", [&](int64_t id) { return svc_->Approve(id, "run"); }},
      {"deny", [&](int64_t id) { return svc_->Deny(id); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto missing = op.run(999);
    ASSERT_FALSE(missing);
    ExpectRefusal(missing.error(), ErrorKind::NotFound, "request not found", "request");

    for (std::string status : {"answered", "denied", "canceled", "expired"}) {
      SCOPED_TRACE(status);
      // The request belongs to run 5 so that "approve" with scope "run" would have something to
      // grant. The grant check below then shows that the pending test comes before the grant.
      int64_t id = NewRequest(task, 5);
      ASSERT_OK(store_->SetHumanRequestStatus(id, status));
      int before = changes_.load();
      auto st = op.run(id);
      ASSERT_FALSE(st);
      ExpectRefusal(st.error(), ErrorKind::Conflict, "request is not pending");
      EXPECT_EQ(Stored(id).Status, status);
      EXPECT_EQ(changes_.load(), before);
      EXPECT_FALSE(svc_->HasRunGrant(5));
    }
  }
  // Read once at the end, it covers the replies tried against all four decided states.
  auto comments = store_->CommentsForTask(task);
  ASSERT_OK(comments);
  EXPECT_TRUE(comments->empty()) << "a refused reply stored a comment";
}

TEST_F(RequestTest, RespondStoresAndLinksTheAnswer) {
  int64_t task = NewTask();
  int64_t id = NewRequest(task, 4);
  ASSERT_OK_AND_ASSIGN(auto c, svc_->Respond(id, "use 8080", "yes"));
  EXPECT_EQ(c.Body, "**Result:** yes\n\nuse 8080");
  EXPECT_EQ(c.Author, "user");
  EXPECT_EQ(c.TaskID, task);
  domain::HumanRequest r = Stored(id);
  EXPECT_EQ(r.Status, "answered");
  EXPECT_EQ(r.ResponseCommentID, c.ID);
  // One reply writes a comment, a status and a link, yet the callback is told once.
  EXPECT_EQ(changes_.load(), 1);
  // Nobody waited: the next run gets it as a new comment.
  ASSERT_OK_AND_ASSIGN(auto stored, store_->GetComment(c.ID));
  EXPECT_EQ(stored.ConsumedByRun, 0);

  int64_t plain = NewRequest(task, 4);
  ASSERT_OK_AND_ASSIGN(auto p, svc_->Respond(plain, "just this", ""));
  EXPECT_EQ(p.Body, "just this");
}

TEST_F(RequestTest, RespondToALiveRequestConsumesTheComment) {
  int64_t task = NewTask();
  struct Case {
    int64_t run, wantConsumed;
  };
  // With the live flag up, the waiting caller gets the reply itself, so the comment is marked
  // consumed and the next run does not receive it again. A request of run 9 records 9; one without
  // a run records -1, because 0 would read as not consumed.
  for (const Case& c : {Case{9, 9}, Case{0, -1}}) {
    int64_t id = NewRequest(task, c.run);
    // Raised by hand: no wait is running, and the reply goes by the flag alone.
    ASSERT_OK(store_->SetHumanRequestLive(id, true));
    ASSERT_OK_AND_ASSIGN(auto comment, svc_->Respond(id, "go", ""));
    ASSERT_OK_AND_ASSIGN(auto stored, store_->GetComment(comment.ID));
    EXPECT_EQ(stored.ConsumedByRun, c.wantConsumed) << "run " << c.run;
  }
}

TEST_F(RequestTest, RespondMovesATaskAwaitingTheHuman) {
  struct Case {
    std::string status;
    std::string session;  // of the latest run; "-" for no run at all
    std::string want;
    bool reset;
  };
  // Only a task in "awaiting_human" moves. It becomes "resumable" when its latest run has a
  // session to go back to, and "queued" when that session is empty or there is no run. In the
  // other states the reply is stored and the request answered, but the task stays where it was.
  const std::vector<Case> cases = {
      {"awaiting_human", "sess-1", "resumable", true},
      {"awaiting_human", "", "queued", true},
      {"awaiting_human", "-", "queued", true},
      {"queued", "sess-1", "queued", false},
      {"paused", "sess-1", "paused", false},
      {"backlog", "", "backlog", false},
      {"done", "sess-1", "done", false},
      {"failed", "", "failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " session '" + c.session + "'");
    int64_t task = NewTask(c.status);
    int64_t run = 0;
    if (c.session != "-") {
      run = MustCreateRun(task);
      ASSERT_OK(store_->FinishRun(run, "succeeded", 0, 0, "", "", ""));
      if (!c.session.empty()) {
        ASSERT_OK(store_->SetRunSessionID(run, c.session));
      }
    }
    int64_t id = NewRequest(task, run);
    ASSERT_OK(svc_->Respond(id, "answer", ""));
    ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
    EXPECT_EQ(t.Status, c.want);
    // A move records the latest run's id as the point from which attempts are counted afresh,
    // which is 0 when the task has no run. An unmoved task keeps 0.
    EXPECT_EQ(t.AttemptResetRunID, c.reset ? run : 0);
    EXPECT_EQ(Stored(id).Status, "answered");
  }
}

TEST_F(RequestTest, StoreFailuresOfEachAnswer) {
  int64_t task = NewTask("awaiting_human");

  // A comment that cannot be stored is the whole failure: nothing changes.
  FailingAddComment comments(*store_);
  // The wrapper takes the third place, that of the comments; the requests wrapper further down
  // takes the second.
  RequestService noComments(*store_, *store_, comments, *store_, *store_);
  int told = 0;
  noComments.SetOnChange([&] { ++told; });
  int64_t id = NewRequest(task);
  auto reply = noComments.Respond(id, "b", "r");
  ASSERT_FALSE(reply);
  ExpectRefusal(reply.error(), ErrorKind::Other, "add comment: disk is full");
  // The comment is written before the request or the task is touched, so its failure leaves both
  // as they were and the callback silent.
  EXPECT_EQ(Stored(id).Status, "pending");
  EXPECT_EQ(told, 0);
  ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
  EXPECT_EQ(t.Status, "awaiting_human");

  // A failed status write fails approve and deny, but a grant given stays;
  // a granted capture approval then comes back pending without an error.
  FaultyRequests requests(*store_);
  requests.failSetStatus = true;
  RequestService svc(*store_, requests, *store_, *store_, *store_);
  svc.SetOnChange([&] { ++told; });
  int64_t q = NewRequest(task, 21);
  // Both calls run, in this order, while the list is being built and before the loop body checks
  // either. The denial therefore meets a request that is still pending after the failed approval.
  for (auto st : {svc.Approve(q, "run"), svc.Deny(q)}) {
    ASSERT_FALSE(st);
    ExpectRefusal(st.error(), ErrorKind::Other, "set request status: database is locked");
  }
  EXPECT_EQ(Stored(q).Status, "pending");
  EXPECT_EQ(told, 0);
  EXPECT_TRUE(svc.HasRunGrant(21));
  size_t notesBefore = Notes().size();
  // Inserting the request works, and only the automatic answer fails. The request then stays
  // pending, and neither the callback nor a notification announces it.
  ASSERT_OK_AND_ASSIGN(auto cap, svc.Create(task, 21, "capture_approval", "c", ""));
  EXPECT_EQ(cap.Status, "pending");
  EXPECT_EQ(Stored(cap.ID).Status, "pending");
  EXPECT_EQ(told, 0);
  EXPECT_EQ(Notes().size(), notesBefore);
}

TEST_F(RequestTest, Deny) {
  int64_t task = NewTask("awaiting_human");
  int64_t id = NewRequest(task);
  ASSERT_OK(svc_->Deny(id));
  EXPECT_EQ(Stored(id).Status, "denied");
  EXPECT_EQ(changes_.load(), 1);
  ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
  // A reply would have queued this task, as it has no run to resume. A denial leaves it waiting.
  EXPECT_EQ(t.Status, "awaiting_human") << "a denial moved the task";
}

TEST_F(RequestTest, CancelTaskRequests) {
  int64_t task = NewTask();
  int64_t other = NewTask();
  int64_t a = NewRequest(task);
  int64_t b = NewRequest(task);
  int64_t answered = NewRequest(task);
  ASSERT_OK(store_->SetHumanRequestStatus(answered, "answered"));
  int64_t elsewhere = NewRequest(other);

  // Called through the interface, to show that the service can be handed to code that knows
  // nothing but the canceler.
  RequestCanceler& canceler = *svc_;
  ASSERT_OK(canceler.CancelTaskRequests(task));
  EXPECT_EQ(Stored(a).Status, "canceled");
  EXPECT_EQ(Stored(b).Status, "canceled");
  EXPECT_EQ(Stored(answered).Status, "answered");
  EXPECT_EQ(Stored(elsewhere).Status, "pending");
  // Two requests were canceled by one call, which tells the callback once.
  EXPECT_EQ(changes_.load(), 1);

  // A closed store makes the next cancel fail, and a failed cancel must not report a change. This
  // comes last because the store is of no use afterwards.
  ASSERT_OK(store_->Close());
  auto st = svc_->CancelTaskRequests(other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "database is closed");
  EXPECT_EQ(changes_.load(), 1);
}

TEST_F(RequestTest, GetAndList) {
  int64_t task = NewTask();
  int64_t a = NewRequest(task);
  int64_t b = NewRequest(task);
  ASSERT_OK(store_->SetHumanRequestStatus(a, "denied"));
  ASSERT_OK_AND_ASSIGN(auto got, svc_->Get(b));
  EXPECT_EQ(got.ID, b);
  auto missing = svc_->Get(999);
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), ErrorKind::NotFound, "request not found", "request");

  ASSERT_OK_AND_ASSIGN(auto pending, svc_->List("pending"));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].ID, b);
  ASSERT_OK_AND_ASSIGN(auto all, svc_->List(""));
  EXPECT_EQ(all.size(), 2u);
}

// A callback that calls back into the service would deadlock if it ran
// under the service's lock.
TEST_F(RequestTest, CallbackRunsOutsideTheLock) {
  int64_t task = NewTask();
  std::atomic<int> reentered{0};
  // The callback replaces itself and then still uses its own captures, so it relies on the service
  // invoking a copy and not the stored function.
  svc_->SetOnChange([&] {
    (void)svc_->HasRunGrant(1);
    svc_->SetOnChange([&] { reentered.fetch_add(1); });
    reentered.fetch_add(1);
  });
  // Shared with the worker, so that the promise still exists if the thread has to be left behind.
  auto done = std::make_shared<std::promise<bool>>();
  auto finished = done->get_future();
  std::thread worker([&, done] {
    auto r = svc_->Create(task, 0, "question", "t", "");
    done->set_value(r.has_value());
  });
  // A plain join would hang for good on a deadlock, so the wait is timed. The thread is detached
  // on failure because destroying a joinable std::thread ends the process.
  if (finished.wait_for(testutil::kPatience) != std::future_status::ready) {
    worker.detach();
    FAIL() << "the callback deadlocked against the service's lock";
  }
  worker.join();
  EXPECT_TRUE(finished.get());
  // The create told the first callback alone; the one installed during that call is not told of
  // the same change.
  EXPECT_EQ(reentered.load(), 1);
  // The callback installed from inside the first one is the one told now.
  ASSERT_OK(svc_->CancelTaskRequests(task));
  EXPECT_EQ(reentered.load(), 2);
  // An empty function switches the callback off, and the cancel below must still succeed.
  svc_->SetOnChange({});
  ASSERT_OK(svc_->CancelTaskRequests(task));
  EXPECT_EQ(reentered.load(), 2);
}

// ---------------------------------------------------------------------------
// The long wait.

TEST_F(RequestTest, AwaitEndsWithinATickOfTheAnswer) {
  int64_t task = NewTask();
  int64_t older = NewRequest(task);
  // Puts a second between the two creation times, so that the requests have a definite order in
  // time.
  clock_.Advance(seconds(1));
  int64_t id = NewRequest(task, 6);
  svc_->Tick = milliseconds(20);
  base::CancelSource source;
  base::CancelToken ctx = source.Token();

  auto waiting = std::async(std::launch::async, [&] { return svc_->AwaitResponse(ctx, id, 0); });
  CancelOnExit guard{source};
  // The reply must not come before the flag is up: it would count as a reply nobody waited for,
  // and its comment would be left for the next run.
  ASSERT_TRUE(LiveBecomes(id, true)) << "the wait never raised the live flag";
  // The request someone waits on is listed before older ones.
  ASSERT_OK_AND_ASSIGN(auto listed, svc_->List("pending"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID, id);
  EXPECT_EQ(listed[1].ID, older);
  // The result has two lines on purpose: the whole text comes back in Reply, while Result holds
  // the first line only.
  ASSERT_OK(svc_->Respond(id, "the body", "approve\nignored"));

  // The wait itself would last the setting's ten minutes: only the answer
  // ends it before this deadline.
  ASSERT_EQ(waiting.wait_for(testutil::kPatience), std::future_status::ready)
      << "the answer did not end the wait";
  ASSERT_OK_AND_ASSIGN(auto out, waiting.get());
  EXPECT_FALSE(out.TimedOut);
  EXPECT_EQ(out.Request.Status, "answered");
  EXPECT_EQ(out.Reply, "**Result:** approve\nignored\n\nthe body");
  EXPECT_EQ(out.Result, "approve");
  EXPECT_FALSE(Stored(id).Live);
  // The reply went to the waiting run, not to the next one.
  ASSERT_OK_AND_ASSIGN(auto c, store_->GetComment(out.Request.ResponseCommentID));
  EXPECT_EQ(c.ConsumedByRun, 6);
}

TEST_F(RequestTest, AwaitOnADecidedRequestAnswersAtOnce) {
  int64_t task = NewTask();
  int64_t denied = NewRequest(task);
  ASSERT_OK(store_->SetHumanRequestStatus(denied, "denied"));
  int64_t approved = NewRequest(task);
  ASSERT_OK(store_->SetHumanRequestStatus(approved, "answered"));
  int64_t replied = NewRequest(task);
  ASSERT_OK(svc_->Respond(replied, "fine", "ok"));
  // A flag left up must stay up: the decided path does not touch it, and a
  // wait that began would lower it on its way out.
  for (int64_t id : {denied, approved, replied}) ASSERT_OK(store_->SetHumanRequestLive(id, true));
  // A call that slept for even one tick would hold the test up for 30 seconds.
  svc_->Tick = seconds(30);

  struct Case {
    int64_t id;
    std::string status, reply, result;
  };
  // An approval or a denial has no comment, so Reply and Result are empty; only the request that
  // was replied to brings both.
  const std::vector<Case> cases = {
      {denied, "denied", "", ""},
      {approved, "answered", "", ""},
      {replied, "answered", "**Result:** ok\n\nfine", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + c.reply);
    ASSERT_OK_AND_ASSIGN(auto out, svc_->AwaitResponse(ctx_, c.id, 60));
    EXPECT_FALSE(out.TimedOut);
    EXPECT_EQ(out.Request.Status, c.status);
    EXPECT_EQ(out.Reply, c.reply);
    EXPECT_EQ(out.Result, c.result);
    EXPECT_TRUE(Stored(c.id).Live);
  }

  auto missing = svc_->AwaitResponse(ctx_, 999, 60);
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), ErrorKind::NotFound, "request not found", "request");
}

// With a tick far longer than the test, only the cancellation can wake it.
TEST_F(RequestTest, CancellationEndsTheWaitAtOnce) {
  int64_t id = NewRequest(NewTask());
  svc_->Tick = seconds(60);
  base::CancelSource source;
  base::CancelToken ctx = source.Token();

  auto waiting = std::async(std::launch::async, [&] { return svc_->AwaitResponse(ctx, id, 0); });
  CancelOnExit guard{source};
  ASSERT_TRUE(LiveBecomes(id, true));
  source.Cancel(base::MakeError("client gone", ErrorKind::Cancelled));

  ASSERT_EQ(waiting.wait_for(testutil::kPatience), std::future_status::ready)
      << "the cancellation did not wake the wait";
  ASSERT_OK_AND_ASSIGN(auto out, waiting.get());
  // TimedOut covers an ended context as well as a deadline. In both cases the request stays
  // pending and can still be answered later.
  EXPECT_TRUE(out.TimedOut);
  EXPECT_EQ(out.Request.Status, "pending");
  EXPECT_EQ(Stored(id).Status, "pending");
  EXPECT_FALSE(Stored(id).Live);

  // A context already ended gives the same outcome without waiting.
  ASSERT_OK_AND_ASSIGN(auto again, svc_->AwaitResponse(ctx, id, 0));
  EXPECT_TRUE(again.TimedOut);
  EXPECT_FALSE(Stored(id).Live);
}

TEST_F(RequestTest, AwaitEndsWhenTheCallerNoLongerWantsIt) {
  int64_t id = NewRequest(NewTask());
  std::atomic<int> asked{0};
  // Starts true and is only ever lowered, so a single reading with the flag down is remembered.
  std::atomic<bool> sawLive{true};
  // It returns (the wait itself would last ten minutes) once asked four times.
  ASSERT_OK_AND_ASSIGN(auto out, svc_->AwaitResponse(ctx_, id, 0, [&] {
    if (!Stored(id).Live) sawLive = false;
    // fetch_add returns the old value: the first three calls see 0, 1 and 2 and say yes, the
    // fourth sees 3 and says no, which gives the count of 4 below.
    return asked.fetch_add(1) < 3;
  }));
  EXPECT_EQ(asked.load(), 4) << "asked at every tick until it said no";
  EXPECT_TRUE(sawLive.load()) << "the live flag was down while waiting";
  EXPECT_TRUE(out.TimedOut);
  EXPECT_EQ(out.Request.Status, "pending");
  EXPECT_FALSE(Stored(id).Live);
}

TEST_F(RequestTest, AwaitFailsWithAReadFailingMidWait) {
  int64_t id = NewRequest(NewTask());
  FaultyRequests requests(*store_);
  requests.goodReads = 3;  // the first read and two ticks
  RequestService svc(*store_, requests, *store_, *store_, *store_);
  svc.Tick = milliseconds(5);
  auto out = svc.AwaitResponse(ctx_, id, 0);
  ASSERT_FALSE(out);
  ExpectRefusal(out.error(), ErrorKind::Other, "get human request: disk I/O error");
  // Three good reads bring the counter to 0; only a refused one takes it below.
  EXPECT_LT(requests.goodReads.load(), 0);
  // The flag must come down on the error path too, or later replies would be marked consumed with
  // nobody there to receive them. It is read from the real store because the wrapper now fails its
  // reads.
  EXPECT_FALSE(Stored(id).Live);
  EXPECT_EQ(Stored(id).Status, "pending");
}

// The only waits that run to their deadline, on a clock moved by hand: one
// cut down by the caller and raised to the 5 s floor, one capped by the
// setting's 10 s. Each is still asleep a tick before its deadline and ends on
// it; the floor's ends first, and neither runs to what was asked for (900 s).
TEST_F(RequestTest, AwaitRunsOutAtTheClampedDeadline) {
  int64_t task = NewTask();
  int64_t shortened = NewRequest(task);
  int64_t capped = NewRequest(task);
  ASSERT_OK(store_->SetSetting(std::string(kHumanRequestWaitSetting), "10"));
  testutil::ManualClock time;
  RequestService svc(*store_, *store_, *store_, *store_, *store_, time);
  // The clock below moves in steps of one second, so the steps match the ticks only while this
  // default holds.
  ASSERT_EQ(svc.Tick, seconds(1));
  // The thread may start after this lambda has returned, so its parameters are copied. The service
  // is captured by reference and outlives both futures.
  auto await = [&](int64_t id, int64_t waitSec) {
    return std::async(std::launch::async,
                      [&svc, this, id, waitSec] { return svc.AwaitResponse(ctx_, id, waitSec); });
  };
  auto byCaller = await(shortened, 2);
  auto bySetting = await(capped, 900);
  // Declared after both futures and so destroyed before them: if an assertion fails, the clock is
  // dealt with before their destructors block on waits that only the clock can end.
  testutil::AdvanceOnExit guard{time};

  // Pointers, since a future cannot be copied. The request for 2 s is raised to 5, and the one for
  // 900 s is capped at 10.
  std::vector<std::pair<decltype(byCaller)*, int>> ends = {{&byCaller, 5}, {&bySetting, 10}};
  ASSERT_TRUE(testutil::EndsAtSteps(time, seconds(1), 10, ends));
  for (auto [wait, id] : {std::pair{&byCaller, shortened}, std::pair{&bySetting, capped}}) {
    SCOPED_TRACE(id);
    ASSERT_OK_AND_ASSIGN(auto out, wait->get());
    EXPECT_TRUE(out.TimedOut);
    EXPECT_EQ(out.Request.Status, "pending");
    EXPECT_FALSE(Stored(id).Live);
  }
}

}  // namespace
}  // namespace quorlane::service
