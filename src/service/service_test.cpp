/*
 * Exercises the task and comment services against a real store that each fixture test sets up,
 * with hand-written doubles standing in for the scheduler gate, the worktree cleaner and the
 * request canceler. Most tests walk a table of cases: they make a task and its runs directly in
 * the store, call a service method, then check the result, the stored rows and what the doubles
 * recorded. Wrappers around the store make chosen calls fail, which separates writes whose loss is
 * tolerated from writes whose failure is returned. Clean-ups run on other threads, so their record
 * is read through a wait.
 */
#include "service/service.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/detach.hpp"
#include "log/log.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::service {
namespace {

using base::ErrorKind;

// ---------------------------------------------------------------------------
// Doubles of the engine.

class FakeGate final : public SchedulerGate {
 public:
  // Records the call and answers false. The complete and dismiss test relies on this list staying
  // empty to show that the service does not stop a task itself.
  bool CancelTask(int64_t taskID) override {
    cancelled.push_back(taskID);
    return false;
  }
  bool IsInflight(int64_t taskID) override { return inflight.contains(taskID); }
  base::Status RunNow(int64_t taskID) override {
    // Recorded before the error is considered, so a refused call counts too. RunNowIsTheSchedulers
    // expects the id twice, once for the refusal and once for the success.
    runNow.push_back(taskID);
    if (runNowError) return std::unexpected(*runNowError);
    return {};
  }

  // Tests set this by hand to mark tasks as held by the scheduler, independently of the status in
  // the store. It outlives a table case, so loops clear it before each one.
  std::set<int64_t> inflight;
  std::optional<base::Error> runNowError;
  std::vector<int64_t> cancelled;
  std::vector<int64_t> runNow;
};

struct CleanupCall {
  std::string Worktree;
  std::string Repo;
  int64_t RunID = 0;
  std::string Branch;
  // Taken from the token's CanCancel() at the moment of the call. As a compared field, it makes a
  // match with CleanupOf, which holds false, also prove that the clean-up got a token that cannot
  // be cancelled.
  bool CtxCancellable = false;
  bool operator==(const CleanupCall&) const = default;
};

// Clean-ups arrive on threads of their own; the test waits for them.
class RecordingCleaner final : public WorktreeCleaner {
 public:
  void CheckpointAndRemove(const base::CancelToken& ctx, const std::string& worktreePath,
                           const std::string& repoPath, int64_t runID,
                           const std::string& branch) override {
    // The call comes from a clean-up thread while the test thread may be reading the same vector
    // in WaitFor, so both sides take this mutex.
    std::lock_guard lock(mu_);
    calls_.push_back({worktreePath, repoPath, runID, branch, ctx.CanCancel()});
    cv_.notify_all();
  }

  // The calls once there are at least n of them, or what came within 5 s.
  std::vector<CleanupCall> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping, so calls that came in earlier are not missed and
    // WaitFor(0) returns at once. On a time-out the result is simply shorter than n, which is why
    // callers assert the size before they index or take back().
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
    // A copy made while the lock is still held, so the caller can inspect it while later clean-ups
    // append to the original.
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CleanupCall> calls_;
};

class RecordingCanceler final : public RequestCanceler {
 public:
  base::Status CancelTaskRequests(int64_t taskID) override {
    // Noted ahead of the failure check, so a test can see that the cancel was attempted even when
    // it failed.
    calls.push_back(taskID);
    if (fail) return base::Fail("cancel requests: database is locked");
    return {};
  }
  std::vector<int64_t> calls;
  bool fail = false;
};

// The real store with chosen calls failing, for the best-effort paths.
class FaultyTasks final : public domain::TaskRepository {
 public:
  // Keeps a reference, not a copy. The wrapped store must outlive this object, and tests can read
  // the store directly to see what really got written.
  explicit FaultyTasks(domain::TaskRepository& inner) : in_(inner) {}

  base::Result<domain::Task> CreateTask(const std::string& title, const std::string& prompt,
                                        const std::string& repoPath, const std::string& size,
                                        const std::string& model,
                                        const std::string& status) override {
    return in_.CreateTask(title, prompt, repoPath, size, model, status);
  }
  base::Status DeleteTask(int64_t id) override { return in_.DeleteTask(id); }
  base::Result<domain::Task> GetTask(int64_t id) override { return in_.GetTask(id); }
  base::Result<std::vector<domain::Task>> ListTasks() override { return in_.ListTasks(); }
  base::Result<std::vector<domain::Task>> QueuedTasksByOrder() override {
    return in_.QueuedTasksByOrder();
  }
  base::Status ReorderTasks(const std::vector<int64_t>& ids) override {
    return in_.ReorderTasks(ids);
  }
  base::Result<int64_t> ResetTaskAttempts(int64_t id) override {
    // Fails before forwarding, so the store keeps its old reset mark. The text matters: the log
    // test expects this exact cause at the end of its WARN line.
    if (failReset) return base::Fail("reset attempts: disk I/O error");
    return in_.ResetTaskAttempts(id);
  }
  base::Status SetTaskStatus(int64_t id, std::string_view status) override {
    // Also returns before the store is touched, so after a failed write StatusOf still gives the
    // earlier status.
    if (failSetStatus) return base::Fail("set status: disk I/O error");
    return in_.SetTaskStatus(id, status);
  }
  base::Result<std::map<std::string, int64_t>> TaskCountsByStatus() override {
    return in_.TaskCountsByStatus();
  }
  base::Result<std::vector<domain::Task>> TasksByStatus(std::string_view status) override {
    return in_.TasksByStatus(status);
  }
  base::Result<domain::Task> UpdateTask(int64_t id, const std::string& title,
                                        const std::string& prompt, const std::string& repoPath,
                                        const std::string& size,
                                        const std::string& model) override {
    return in_.UpdateTask(id, title, prompt, repoPath, size, model);
  }

  // Both switches are read at call time. A test can flip them between two calls on a service that
  // was already built around this object.
  bool failReset = false;
  bool failSetStatus = false;

 private:
  domain::TaskRepository& in_;
};

// The real store whose latest-run read fails.
class BrokenLatestRun final : public domain::RunRepository {
 public:
  explicit BrokenLatestRun(domain::RunRepository& inner) : in_(inner) {}

  base::Result<domain::Run> CreateRun(int64_t taskID, const std::string& worktreePath,
                                      const std::string& branch, const std::string& repoPath,
                                      const std::string& windowID, int64_t attempt) override {
    return in_.CreateRun(taskID, worktreePath, branch, repoPath, windowID, attempt);
  }
  base::Status FinishRun(int64_t id, std::string_view status, double costUSD, int64_t numTurns,
                         const std::string& prURL, const std::string& errMsg,
                         const std::string& resultText) override {
    return in_.FinishRun(id, status, costUSD, numTurns, prURL, errMsg, resultText);
  }
  base::Result<domain::Run> GetRun(int64_t id) override { return in_.GetRun(id); }
  // The one call that does not reach the store. A run that is really there becomes unreadable, so
  // a test can tell "could not read" from "has no run" only by what the service makes of it.
  base::Result<std::optional<domain::Run>> LatestRunForTask(int64_t) override {
    return base::Fail("latest run: database is locked");
  }
  base::Result<std::vector<domain::Run>> ListRuns(int64_t taskID, int64_t limit) override {
    return in_.ListRuns(taskID, limit);
  }
  base::Result<std::vector<domain::Run>> ResumableRuns() override { return in_.ResumableRuns(); }
  base::Result<std::vector<domain::Run>> RunsByStatus(std::vector<std::string> s) override {
    return in_.RunsByStatus(std::move(s));
  }
  base::Status SetRunAgentRepo(int64_t id, const std::string& v) override {
    return in_.SetRunAgentRepo(id, v);
  }
  base::Status SetRunAgentWorkedIn(int64_t id, const std::string& v) override {
    return in_.SetRunAgentWorkedIn(id, v);
  }
  base::Status SetRunBranch(int64_t id, const std::string& v) override {
    return in_.SetRunBranch(id, v);
  }
  base::Status SetRunPID(int64_t id, int64_t pid) override { return in_.SetRunPID(id, pid); }
  base::Status SetRunRateLimitResetAt(int64_t id, const std::string& v) override {
    return in_.SetRunRateLimitResetAt(id, v);
  }
  base::Status SetRunSessionID(int64_t id, const std::string& v) override {
    return in_.SetRunSessionID(id, v);
  }
  base::Status SetRunStatus(int64_t id, std::string_view v) override {
    return in_.SetRunStatus(id, v);
  }
  base::Result<domain::WindowAggregate> WindowAggregate(const std::string& w) override {
    return in_.WindowAggregate(w);
  }

 private:
  domain::RunRepository& in_;
};

// ---------------------------------------------------------------------------
// What a refusal must look like: kind, text and the matching detail record.

struct Refusal {
  ErrorKind Kind = ErrorKind::Other;
  std::string Text;
  // Left empty for the other kinds. ExpectRefusal compares it only in the validation branch.
  std::string Field;  // validation only
};

Refusal Invalid(std::string field, std::string text) {
  return {ErrorKind::Validation, std::move(text), std::move(field)};
}
Refusal Missing() {
  return {ErrorKind::NotFound, "task not found", ""};
}
Refusal Conflicting(std::string text) {
  return {ErrorKind::Conflict, std::move(text), ""};
}

// Checks message and kind first, then the detail record that belongs to the kind. The id is used
// only for NotFound, where it must equal the id that was asked for; the entity is fixed as "task",
// so refusals about other entities cannot go through here.
void ExpectRefusal(const base::Error& err, const Refusal& want, int64_t id = 0) {
  EXPECT_EQ(err.message, want.Text);
  EXPECT_EQ(err.kind, want.Kind) << err.message;
  switch (want.Kind) {
    case ErrorKind::Validation: {
      const auto* d = err.As<ValidationError>();
      // A fatal check, because the next lines dereference the record. It returns from this helper
      // only, so the calling test carries on after a failure.
      ASSERT_NE(d, nullptr) << err.message;
      EXPECT_EQ(d->Field, want.Field);
      EXPECT_EQ(d->Message, want.Text);
      break;
    }
    case ErrorKind::NotFound: {
      const auto* d = err.As<NotFoundError>();
      ASSERT_NE(d, nullptr) << err.message;
      EXPECT_EQ(d->Entity, "task");
      EXPECT_EQ(d->ID, id);
      break;
    }
    case ErrorKind::Conflict: {
      const auto* d = err.As<ConflictError>();
      ASSERT_NE(d, nullptr) << err.message;
      EXPECT_EQ(d->Message, want.Text);
      break;
    }
    default:
      // Errors passed up from the store or the gate carry no typed record, so a non-null detail
      // here means the service wrapped something it should have passed on unchanged.
      EXPECT_EQ(err.detail, nullptr) << "a store error carries no service record";
  }
}

// ---------------------------------------------------------------------------
// The services over a fresh store.

class ServiceTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // store_ without checking it.
    ASSERT_TRUE(store_);
    // The one store serves as both the task and the run repository. Tests that need a failure
    // build their own service and swap in a wrapper for just one of these arguments.
    tasks_ = std::make_unique<TaskService>(*store_, *store_, cleaner_, gate_, &requests_);
    comments_ = std::make_unique<CommentService>(*store_, *store_, *store_, gate_);
  }

  // A task in any status; statuses the store does not create are set after.
  int64_t NewTask(const std::string& status, const std::string& title = "t") {
    // The test writes through the store, so it can reach statuses that the service refuses to set,
    // such as "running" or "awaiting_human". NewTask("failed") creates a queued task and then
    // overwrites its status.
    bool creatable = status == "queued" || status == "backlog";
    auto t = store_->CreateTask(title, "p", "/repo", "medium", "", creatable ? status : "queued");
    EXPECT_OK(t);
    // A helper that returns a value cannot use the fatal assertions, so it records the failure and
    // returns id 0 instead of dereferencing an error.
    if (!t) return 0;
    if (!creatable) {
      EXPECT_OK(store_->SetTaskStatus(t->ID, status));
    }
    return t->ID;
  }

  // A run of the task ended (or still going) in status, with the session
  // given; the worktree is "/wt/<task id>" unless told otherwise.
  int64_t NewRun(int64_t taskID, const std::string& status, const std::string& session,
                 std::optional<std::string> worktree = std::nullopt) {
    // An empty string and no value differ here: "" is stored as a run without a worktree, while
    // nullopt gives the default path. For task 7 the default is "/wt/7", with "/src/repo-7" as its
    // repository.
    std::string wt = worktree.value_or("/wt/" + std::to_string(taskID));
    auto r =
        store_->CreateRun(taskID, wt, "quorlane/x", "/src/repo-" + std::to_string(taskID), "", 1);
    EXPECT_OK(r);
    if (!r) return 0;
    // An empty session is left unwritten, which is how the tables describe a run that has nothing
    // to resume.
    if (!session.empty()) {
      EXPECT_OK(store_->SetRunSessionID(r->ID, session));
    }
    // A run still going only has its status set. Other statuses go through FinishRun, the store's
    // way of ending a run, with neutral values for cost, turns and texts.
    if (status == "running" || status == "starting" || status == "resuming") {
      EXPECT_OK(store_->SetRunStatus(r->ID, status));
    } else {
      EXPECT_OK(store_->FinishRun(r->ID, status, 0, 0, "", "", ""));
    }
    return r->ID;
  }

  // Reads the row afresh, so tests compare what was persisted and not the object a service
  // returned. On a failed read it gives an empty task, and the comparisons that follow fail as
  // well.
  domain::Task Stored(int64_t id) {
    auto t = store_->GetTask(id);
    EXPECT_OK(t);
    return t ? *t : domain::Task{};
  }
  std::string StatusOf(int64_t id) { return Stored(id).Status; }

  // Every clean-up started so far, once the detached ones have all returned.
  std::vector<CleanupCall> SettledCleanups() {
    // Showing that no clean-up happened needs this wait: looking at the record straight after the
    // call could miss a detached thread that has not reported yet. The count covers detached work
    // in the whole process, not just this fixture's.
    EXPECT_TRUE(testutil::Eventually([] { return base::DetachedRunning() == 0; },
                                     "the detached clean-ups to return"));
    // Zero calls are always reached, so this is an immediate snapshot under the lock and not a
    // second wait.
    return cleaner_->WaitFor(0);
  }

  // Must stay in step with the defaults in NewRun: the same worktree and repository patterns and
  // the same branch. It does not fit a run that was given a worktree of its own.
  CleanupCall CleanupOf(int64_t taskID, int64_t runID) {
    return {"/wt/" + std::to_string(taskID), "/src/repo-" + std::to_string(taskID), runID,
            "quorlane/x", false};
  }

  // The doubles are declared ahead of the services that were handed them. Members are destroyed in
  // reverse order, so the services go first and do not outlive what they refer to.
  FakeGate gate_;
  // Shared ownership lets a detached clean-up keep the cleaner alive by itself, even when the
  // service that started it has been destroyed.
  std::shared_ptr<RecordingCleaner> cleaner_ = std::make_shared<RecordingCleaner>();
  RecordingCanceler requests_;
  std::unique_ptr<TaskService> tasks_;
  std::unique_ptr<CommentService> comments_;
};

// ---------------------------------------------------------------------------
// The rules that need no store.

TEST(ServiceErrors, MakersCarryKindTextAndRecord) {
  auto v = Validation("title", "title is required");
  ExpectRefusal(v, Invalid("title", "title is required"));
  auto n = NotFound("task", 42);
  ExpectRefusal(n, Missing(), 42);
  auto c = Conflict("can only resume paused tasks");
  ExpectRefusal(c, Conflicting("can only resume paused tasks"));
  EXPECT_EQ(NotFound("capture", 1).message, "capture not found");
  // One kind's record is not another's.
  EXPECT_EQ(v.As<ConflictError>(), nullptr);
  // As must answer null for a record of another type. The null checks in ExpectRefusal would prove
  // little if it returned whatever detail is present.
  EXPECT_EQ(c.As<ValidationError>(), nullptr);
}

TEST(ValidateStatusTransition, RulesInOrder) {
  struct Case {
    std::string current, target, want;  // want "" = allowed
  };
  // The order of the rules shows where two could apply: from "running" even the target "bogus"
  // gets the running text, not the unknown-target one. Targets match by exact case, so "Queued" is
  // unknown, and quotes and line breaks in the target come back escaped inside the message.
  const std::vector<Case> cases = {
      // A running task refuses first, whatever the target.
      {"running", "queued", "cannot change status of a running task"},
      {"running", "pr_created", "cannot change status of a running task"},
      {"running", "bogus", "cannot change status of a running task"},
      // Then the engine's own statuses, pr_created before running.
      {"queued", "pr_created", "pr_created is set by the runner, not by users"},
      {"done", "running", "running is set by the scheduler, not by users"},
      {"queued", "awaiting_human", "unknown target status \"awaiting_human\""},
      {"queued", "", "unknown target status \"\""},
      {"queued", "Queued", "unknown target status \"Queued\""},
      {"queued", "a\"b\n", "unknown target status \"a\\\"b\\n\""},
      // No table of pairs: the seven targets are open from anywhere else.
      {"awaiting_human", "queued", ""},
      {"pr_created", "backlog", ""},
      {"failed", "paused", ""},
      {"backlog", "done", ""},
      {"done", "dismissed", ""},
      {"dismissed", "failed", ""},
      {"paused", "resumable", ""},
      {"queued", "queued", ""},
      {"", "queued", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.target);
    auto st = ValidateStatusTransition(c.current, c.target);
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      // Fatal, because the error may be read only when the result holds no value.
      ASSERT_FALSE(st);
      ExpectRefusal(st.error(), Conflicting(c.want));
    }
  }
}

TEST(ServiceRules, SchedulableAndResumable) {
  // Walks the domain's own list of statuses, so a status added there is checked here too and is
  // expected not to be schedulable until this line says otherwise.
  for (std::string_view s : domain::kTaskStatuses)
    EXPECT_EQ(IsSchedulable(s), s == "queued" || s == "resumable") << s;

  struct Case {
    std::string status, session;
    bool want;
  };
  // Both conditions are needed: an interrupted kind of ending and a session to continue. A
  // succeeded run with session "s1" is refused for its status, a timed-out run with no session for
  // the missing session.
  const std::vector<Case> cases = {
      {"errored", "s1", true},    {"timed_out", "s1", true},  {"rate_limited", "s1", true},
      {"succeeded", "s1", false}, {"abandoned", "s1", false}, {"running", "s1", false},
      {"timed_out", "", false},   {"errored", "", false},
  };
  for (const auto& c : cases) {
    domain::Run r;
    r.Status = c.status;
    r.SessionID = c.session;
    EXPECT_EQ(IsResumable(r), c.want) << c.status << " session '" << c.session << "'";
  }
}

// ---------------------------------------------------------------------------
// Create, update, delete, reorder.

TEST_F(ServiceTest, CreateTask) {
  struct Case {
    std::string name;
    CreateTaskInput in;
    std::optional<std::string> wantStatus;
    std::optional<Refusal> refused;
  };
  // "title first" breaks two rules at once, an empty title and the status "paused", and expects
  // the title's refusal. That fixes the order of the checks. An empty status is not an error and
  // becomes "queued".
  const std::vector<Case> cases = {
      {"default status", {"a", "do a", "/r", "claude-x", ""}, "queued", {}},
      {"queued", {"b", "", "", "", "queued"}, "queued", {}},
      {"backlog", {"c", "", "", "", "backlog"}, "backlog", {}},
      {"paused refused",
       {"d", "", "", "", "paused"},
       {},
       Invalid("status", "status must be 'queued' or 'backlog'")},
      {"running refused",
       {"e", "", "", "", "running"},
       {},
       Invalid("status", "status must be 'queued' or 'backlog'")},
      {"title first", {"", "", "", "", "paused"}, {}, Invalid("title", "title is required")},
      {"no title", {"", "p", "/r", "", ""}, {}, Invalid("title", "title is required")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the cases of this loop, so a refused create is judged against the
    // count just before it and not against zero.
    auto before = store_->ListTasks();
    ASSERT_OK(before);
    auto got = tasks_->CreateTask(c.in);
    if (c.refused) {
      ASSERT_FALSE(got);
      ExpectRefusal(got.error(), *c.refused);
      auto after = store_->ListTasks();
      ASSERT_OK(after);
      EXPECT_EQ(after->size(), before->size()) << "a refused create wrote a task";
      continue;
    }
    ASSERT_OK(got);
    domain::Task t = Stored(got->ID);
    EXPECT_EQ(got->Status, *c.wantStatus);
    EXPECT_EQ(t.Status, *c.wantStatus);
    EXPECT_EQ(t.Title, c.in.Title);
    EXPECT_EQ(t.Prompt, c.in.Prompt);
    EXPECT_EQ(t.RepoPath, c.in.RepoPath);
    EXPECT_EQ(t.Model, c.in.Model);
    // The input has no size, so the service must supply this value itself.
    EXPECT_EQ(t.Size, "medium");
  }
}

TEST_F(ServiceTest, CreateTaskPassesStoreErrorOn) {
  // Closing the store makes the next write fail for real, without a wrapper.
  ASSERT_OK(store_->Close());
  auto got = tasks_->CreateTask({"a", "", "", "", ""});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message.empty());
  // The wanted text is the error's own message, as the store's wording is not fixed here. What
  // this call really tests is the kind Other and the absence of a detail record.
  ExpectRefusal(got.error(), {ErrorKind::Other, got.error().message, ""});
}

TEST_F(ServiceTest, UpdateTask) {
  struct Case {
    std::string name;
    UpdateTaskInput in;
    std::string wantRepo;
  };
  // The optional repository path has three meanings: nullopt keeps "/repo", "" clears it, and
  // another value replaces it. The title has no such distinction, so an empty one is written as it
  // is, although CreateTask would refuse it.
  const std::vector<Case> cases = {
      {"no repo path keeps it", {"new", "p2", "m2", std::nullopt}, "/repo"},
      {"empty repo path is agent mode", {"new", "p2", "m2", ""}, ""},
      {"other repo path", {"new", "p2", "", "/other"}, "/other"},
      {"missing title empties it", {"", "", "", std::nullopt}, "/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at size "large" so that "medium" afterwards proves the update writes the size and
    // does not merely leave it alone.
    auto made = store_->CreateTask("old", "p", "/repo", "large", "m1", "queued");
    ASSERT_OK(made);
    // Gives the task a run for the attempt reset to refer to. The reset marks the task with its
    // latest run's id, and without a run the mark would stay 0 and show nothing.
    int64_t runID = NewRun(made->ID, "errored", "");
    // A task the scheduler holds is still edited.
    gate_.inflight = {made->ID};

    auto got = tasks_->UpdateTask(made->ID, c.in);
    ASSERT_OK(got);
    EXPECT_EQ(got->Title, c.in.Title);
    EXPECT_EQ(got->Prompt, c.in.Prompt);
    EXPECT_EQ(got->Model, c.in.Model);
    EXPECT_EQ(got->RepoPath, c.wantRepo);
    EXPECT_EQ(got->Size, "medium");
    EXPECT_EQ(got->Status, "queued");
    // The record returned is read after the attempt reset.
    EXPECT_EQ(got->AttemptResetRunID, runID);
    domain::Task t = Stored(made->ID);
    EXPECT_EQ(t.RepoPath, c.wantRepo);
    EXPECT_EQ(t.Size, "medium");
    EXPECT_EQ(t.AttemptResetRunID, runID);
  }
}

TEST_F(ServiceTest, UpdateTaskRefusalsAndFailedReset) {
  auto missing = tasks_->UpdateTask(999, {"x", "", "", std::nullopt});
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), Missing(), 999);

  FaultyTasks faulty(*store_);
  // The edit itself goes through the wrapper to the store; just the reset after it fails. The
  // update must still count as made.
  faulty.failReset = true;
  TaskService svc(faulty, *store_, cleaner_, gate_, &requests_);
  int64_t id = NewTask("queued");
  NewRun(id, "errored", "");
  auto got = svc.UpdateTask(id, {"renamed", "", "", std::nullopt});
  ASSERT_OK(got);
  EXPECT_EQ(got->Title, "renamed");
  // The task does have a run, so 0 here means the reset was lost, in contrast to UpdateTask above,
  // where the mark equals the run's id.
  EXPECT_EQ(got->AttemptResetRunID, 0);
  EXPECT_EQ(Stored(id).Title, "renamed");
}

TEST_F(ServiceTest, DeleteTask) {
  int64_t idle = NewTask("failed");
  int64_t idleRun = NewRun(idle, "errored", "s1");
  int64_t stored = NewTask("running");
  NewRun(stored, "running", "s2");
  // In the store this task is merely queued; only the gate knows that it has been taken up. The
  // delete must ask both, or it would remove a task in the moment before its status turns to
  // running.
  int64_t inflight = NewTask("queued");
  NewRun(inflight, "starting", "");
  gate_.inflight = {inflight};

  for (int64_t id : {stored, inflight}) {
    auto st = tasks_->DeleteTask(id);
    ASSERT_FALSE(st);
    ExpectRefusal(st.error(), Conflicting("cannot delete a running task"));
    EXPECT_OK(store_->GetTask(id)) << "a refused delete removed task " << id;
  }
  auto missing = tasks_->DeleteTask(999);
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), Missing(), 999);
  // Checked before the allowed delete, while the record must still be empty. Later, WaitFor(1) can
  // then expect exactly one entry.
  EXPECT_TRUE(SettledCleanups().empty()) << "a refusal started a clean-up";

  ASSERT_OK(tasks_->DeleteTask(idle));
  EXPECT_FALSE(store_->GetTask(idle));
  auto runs = store_->ListRuns(idle, -1);
  ASSERT_OK(runs);
  EXPECT_TRUE(runs->empty());
  // The task and its runs are already gone from the store at this point, so the run's id and paths
  // must have been read before the delete removed them.
  EXPECT_EQ(cleaner_->WaitFor(1), std::vector<CleanupCall>{CleanupOf(idle, idleRun)});
}

TEST_F(ServiceTest, ReorderTasks) {
  int64_t a = NewTask("queued", "a");
  int64_t b = NewTask("queued", "b");
  int64_t c = NewTask("backlog", "c");
  // Reads the order back through the store's own listing. With the tasks made in the order a, b,
  // c, that is also the starting order.
  auto titles = [&] {
    std::vector<std::string> out;
    auto all = store_->ListTasks();
    EXPECT_OK(all);
    if (all)
      for (const auto& t : *all) out.push_back(t.Title);
    return out;
  };

  struct Case {
    std::string name;
    std::vector<int64_t> ids;
    std::optional<Refusal> refused;
  };
  // The first two are refused by the service with a validation record. The unknown id gets through
  // to the store, whose error comes back as kind Other. That refusal must be whole: the valid b in
  // {b, 999} may not move either.
  const std::vector<Case> refusals = {
      {"empty", {}, Invalid("ordered_ids", "ordered_ids is required")},
      {"twice", {a, b, a}, Invalid("ordered_ids", "duplicate id in ordered_ids")},
      {"unknown id", {b, 999}, Refusal{ErrorKind::Other, "reorder: some task ids not found", ""}},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto st = tasks_->ReorderTasks(r.ids);
    ASSERT_FALSE(st);
    ExpectRefusal(st.error(), *r.refused);
    EXPECT_EQ(titles(), (std::vector<std::string>{"a", "b", "c"}));
  }

  // A partial list permutes just the places its ids already hold. From a, b, c the ids {c, a} own
  // places one and three, so c takes the first, a the third, and the unlisted b stays in the
  // middle.
  ASSERT_OK(tasks_->ReorderTasks({c, a}));
  EXPECT_EQ(titles(), (std::vector<std::string>{"c", "b", "a"}));
}

// ---------------------------------------------------------------------------
// Pause and resume.

TEST_F(ServiceTest, PauseTask) {
  struct Case {
    std::string status;
    bool inflight;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"queued", false, true},
      {"resumable", false, true},
      // The in-flight set is not asked here.
      {"queued", true, true},
      {"paused", false, false},
      {"backlog", false, false},
      {"running", false, false},
      {"done", false, false},
      {"failed", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.inflight ? " in flight" : ""));
    // A new task for each case, since an allowed pause changes the status the next case would
    // start from.
    int64_t id = NewTask(c.status);
    gate_.inflight.clear();
    if (c.inflight) gate_.inflight.insert(id);
    auto st = tasks_->PauseTask(id);
    if (c.allowed) {
      ASSERT_OK(st);
      EXPECT_EQ(StatusOf(id), "paused");
    } else {
      ASSERT_FALSE(st);
      ExpectRefusal(st.error(), Conflicting("can only pause queued or resumable tasks"));
      // A refusal must leave the stored status as it was, so the check has to come before the
      // write.
      EXPECT_EQ(StatusOf(id), c.status);
    }
  }
  auto missing = tasks_->PauseTask(999);
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), Missing(), 999);
}

TEST_F(ServiceTest, ResumeTaskPicksStatusFromLatestRun) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> runs;  // status, session; oldest first
    std::string want;
  };
  // The last case has an older run that could be resumed and a newer one that succeeded. It
  // expects "queued", so the search may not fall back to an earlier run.
  const std::vector<Case> cases = {
      {"never ran", {}, "queued"},
      {"timed out with session", {{"timed_out", "s"}}, "resumable"},
      {"errored with session", {{"errored", "s"}}, "resumable"},
      {"rate limited with session", {{"rate_limited", "s"}}, "resumable"},
      {"timed out without session", {{"timed_out", ""}}, "queued"},
      {"succeeded", {{"succeeded", "s"}}, "queued"},
      {"only the latest run counts", {{"timed_out", "s"}, {"succeeded", "s"}}, "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = NewTask("paused");
    // Remains 0 when the task never ran, which is also the reset mark expected then. Otherwise it
    // ends as the id of the newest run, as the runs are made oldest first.
    int64_t last = 0;
    for (const auto& [status, session] : c.runs) last = NewRun(id, status, session);
    auto got = tasks_->ResumeTask(id);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
    domain::Task t = Stored(id);
    EXPECT_EQ(t.Status, c.want);
    EXPECT_EQ(t.AttemptResetRunID, last);
  }
}

TEST_F(ServiceTest, ResumeTaskRefusalsAndFailures) {
  for (std::string status : {"queued", "backlog", "resumable", "done"}) {
    int64_t id = NewTask(status);
    auto got = tasks_->ResumeTask(id);
    ASSERT_FALSE(got) << status;
    ExpectRefusal(got.error(), Conflicting("can only resume paused tasks"));
    EXPECT_EQ(StatusOf(id), status);
  }
  auto missing = tasks_->ResumeTask(999);
  ASSERT_FALSE(missing);
  ExpectRefusal(missing.error(), Missing(), 999);

  // A latest run that cannot be read counts as none.
  BrokenLatestRun broken(*store_);
  TaskService blind(*store_, broken, cleaner_, gate_, &requests_);
  // With a readable history this task would become "resumable", since its run timed out and has a
  // session. "queued" therefore shows that the failed read was treated as no run, and that it did
  // not fail the resume.
  int64_t resumable = NewTask("paused");
  NewRun(resumable, "timed_out", "s");
  auto got = blind.ResumeTask(resumable);
  ASSERT_OK(got);
  EXPECT_EQ(*got, "queued");

  // The attempt reset is best effort; the status write is not.
  FaultyTasks faulty(*store_);
  TaskService svc(faulty, *store_, cleaner_, gate_, &requests_);
  int64_t id = NewTask("paused");
  faulty.failReset = true;
  auto reset = svc.ResumeTask(id);
  ASSERT_OK(reset);
  EXPECT_EQ(*reset, "queued");
  // The resume just made moved the task to "queued", so it is put back, or the next call would be
  // refused for its status. This goes to the real store and not through the wrapper.
  ASSERT_OK(store_->SetTaskStatus(id, "paused"));
  // failReset is still on as well, yet the error expected below is the one from the status write.
  // That is the failure which decides the result.
  faulty.failSetStatus = true;
  auto set = svc.ResumeTask(id);
  ASSERT_FALSE(set);
  ExpectRefusal(set.error(), {ErrorKind::Other, "set status: disk I/O error", ""});
}

// ---------------------------------------------------------------------------
// Complete and dismiss.

TEST_F(ServiceTest, CompleteAndDismiss) {
  enum Op { kComplete, kDismiss };
  struct Case {
    std::string name;
    Op op;
    std::string status;
    bool inflight;
    std::optional<std::string> refusal;
  };
  // A running task is caught in two ways: by its stored status, and by the gate while the store
  // still says "queued". Both give the same text, which names the action asked for.
  const std::vector<Case> cases = {
      {"complete backlog", kComplete, "backlog", false, {}},
      {"complete failed", kComplete, "failed", false, {}},
      {"complete awaiting human", kComplete, "awaiting_human", false, {}},
      {"dismiss pr created", kDismiss, "pr_created", false, {}},
      {"dismiss done", kDismiss, "done", false, {}},
      {"complete stored running", kComplete, "running", false, "cannot complete a running task"},
      {"complete in flight", kComplete, "queued", true, "cannot complete a running task"},
      {"dismiss stored running", kDismiss, "running", false, "cannot dismiss a running task"},
      {"dismiss in flight", kDismiss, "queued", true, "cannot dismiss a running task"},
  };
  // The cleaner's record is not cleared between cases, so the test keeps a running total. A
  // refusal must leave the total unchanged and an allowed action must raise it by one.
  size_t cleanups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = NewTask(c.status);
    int64_t runID = NewRun(id, c.status == "running" ? "running" : "succeeded", "s");
    gate_.inflight.clear();
    if (c.inflight) gate_.inflight.insert(id);
    requests_.calls.clear();

    auto st = c.op == kComplete ? tasks_->CompleteTask(id) : tasks_->DismissTask(id);
    if (c.refusal) {
      ASSERT_FALSE(st);
      ExpectRefusal(st.error(), Conflicting(*c.refusal));
      EXPECT_EQ(StatusOf(id), c.status);
      // Cancelling the open requests is part of closing a task, so a refused action may not do it
      // either.
      EXPECT_TRUE(requests_.calls.empty());
      EXPECT_EQ(SettledCleanups().size(), cleanups) << "a refusal started a clean-up";
      continue;
    }
    ASSERT_OK(st);
    EXPECT_EQ(StatusOf(id), c.op == kComplete ? "done" : "dismissed");
    EXPECT_EQ(requests_.calls, std::vector<int64_t>{id});
    // Waits for this case's own clean-up before going on. That makes back() the right entry: the
    // clean-ups of earlier cases have already been recorded, and the size check rules out an extra
    // one.
    auto calls = cleaner_->WaitFor(++cleanups);
    ASSERT_EQ(calls.size(), cleanups);
    EXPECT_EQ(calls.back(), CleanupOf(id, runID));
  }
  // The service refuses a running task; it never stops one.
  EXPECT_TRUE(gate_.cancelled.empty());
}

TEST_F(ServiceTest, CompleteSurvivesCancelerFailureAndAbsence) {
  requests_.fail = true;
  // This task has no run and so no worktree. The test concerns the request cancel alone and starts
  // no clean-up.
  int64_t id = NewTask("queued");
  ASSERT_OK(tasks_->CompleteTask(id));
  EXPECT_EQ(StatusOf(id), "done");
  // The cancel was tried and failed, yet the task is done. Its failure is not returned to the
  // caller.
  EXPECT_EQ(requests_.calls, std::vector<int64_t>{id});

  // The canceler is passed by pointer and may be null, in which case the action goes through
  // without that step.
  TaskService noRequests(*store_, *store_, cleaner_, gate_, nullptr);
  int64_t other = NewTask("failed");
  ASSERT_OK(noRequests.DismissTask(other));
  EXPECT_EQ(StatusOf(other), "dismissed");

  // Both methods share a signature, so one loop covers them. The call needs the raw pointer from
  // get(), because unique_ptr has no operator for pointers to members.
  for (auto op : {&TaskService::CompleteTask, &TaskService::DismissTask}) {
    auto missing = (tasks_.get()->*op)(999);
    ASSERT_FALSE(missing);
    ExpectRefusal(missing.error(), Missing(), 999);
  }

  FaultyTasks faulty(*store_);
  faulty.failSetStatus = true;
  TaskService svc(faulty, *store_, cleaner_, gate_, &requests_);
  // Unlike the request cancel, the status write decides the outcome, and the store's error comes
  // back unchanged.
  auto st = svc.CompleteTask(NewTask("queued"));
  ASSERT_FALSE(st);
  ExpectRefusal(st.error(), {ErrorKind::Other, "set status: disk I/O error", ""});
}

// ---------------------------------------------------------------------------
// Worktree clean-ups.

TEST_F(ServiceTest, CleanupTakesTheLatestRunsWorkspace) {
  // Only the latest run counts: an older workspace is not touched.
  int64_t noWorktree = NewTask("failed");
  NewRun(noWorktree, "errored", "s", "/wt/older");
  // The empty string is the point here: the latest run has no worktree, while the older one does.
  // No clean-up may start for "/wt/older".
  NewRun(noWorktree, "errored", "s", "");
  int64_t neverRan = NewTask("queued");
  ASSERT_OK(tasks_->CompleteTask(noWorktree));
  ASSERT_OK(tasks_->DeleteTask(neverRan));
  // The manual status change is a third way into the clean-up, next to the complete and delete
  // above. All three tasks lack a latest worktree, so one check below covers the three calls.
  ASSERT_OK(tasks_->SetTaskStatus(NewTask("paused"), "dismissed"));
  EXPECT_TRUE(SettledCleanups().empty());

  // The clean-up owns what it needs: the service may be gone before it runs.
  int64_t id = NewTask("failed");
  NewRun(id, "errored", "s", "/wt/first");
  // Uses the default paths, so CleanupOf fits this run. If the service took the older run, the
  // worktree would be "/wt/first" and the run's id would differ.
  int64_t latest = NewRun(id, "errored", "s");
  {
    // Destroyed at the end of this block, possibly while the clean-up is still under way. The work
    // must therefore hold its own copies of the paths and its own share of the cleaner, not a
    // pointer to the service.
    TaskService shortLived(*store_, *store_, cleaner_, gate_, &requests_);
    ASSERT_OK(shortLived.DismissTask(id));
  }
  auto calls = cleaner_->WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], CleanupOf(id, latest));
  EXPECT_FALSE(calls[0].CtxCancellable) << "the clean-up must not be cancellable";
}

// ---------------------------------------------------------------------------
// The manual status change.

TEST_F(ServiceTest, SetTaskStatus) {
  struct Case {
    std::string name;
    std::string status;  // of the task; "" = no task
    bool inflight;
    std::vector<std::pair<std::string, std::string>> runs;  // status, session; oldest first
    std::string target;
    std::optional<std::string> want;  // the status set
    std::optional<Refusal> refused;
    bool cleanup = false;  // clean-up and request cancel
  };
  // The refusals fix the order of checks: empty target, missing task, running or in flight,
  // transition rule, session. Asking for "resumable" needs only a session on the latest run, so
  // even a succeeded run will do, unlike in ResumeTask. Leaving the backlog for "queued" likewise
  // turns into "resumable" if there is a session, whereas paused to "queued" stays "queued" even
  // after a time-out with session "s".
  const std::vector<Case> cases = {
      {"empty target before not found",
       "",
       false,
       {},
       "",
       {},
       Invalid("status", "status is required")},
      {"not found", "", false, {}, "queued", {}, Missing()},
      {"stored running",
       "running",
       false,
       {{"running", "s"}},
       "queued",
       {},
       Conflicting("cannot change status of a running task")},
      {"in flight before the transition rule",
       "queued",
       true,
       {},
       "bogus",
       {},
       Conflicting("cannot change status of a running task")},
      {"to running",
       "done",
       false,
       {},
       "running",
       {},
       Conflicting("running is set by the scheduler, not by users")},
      {"to pr_created",
       "done",
       false,
       {},
       "pr_created",
       {},
       Conflicting("pr_created is set by the runner, not by users")},
      {"to awaiting_human",
       "queued",
       false,
       {},
       "awaiting_human",
       {},
       Conflicting("unknown target status \"awaiting_human\"")},
      {"resumable never ran",
       "failed",
       false,
       {},
       "resumable",
       {},
       Conflicting("no session to resume — use queued")},
      {"resumable without session",
       "failed",
       false,
       {{"errored", ""}},
       "resumable",
       {},
       Conflicting("no session to resume — use queued")},
      {"resumable latest run without session",
       "failed",
       false,
       {{"errored", "s"}, {"errored", ""}},
       "resumable",
       {},
       Conflicting("no session to resume — use queued")},
      {"resumable with session",
       "failed",
       false,
       {{"succeeded", "s"}},
       "resumable",
       "resumable",
       {}},
      {"backlog to queued with session",
       "backlog",
       false,
       {{"succeeded", "s"}},
       "queued",
       "resumable",
       {}},
      {"backlog to queued without session",
       "backlog",
       false,
       {{"errored", ""}},
       "queued",
       "queued",
       {}},
      {"paused to queued keeps queued",
       "paused",
       false,
       {{"timed_out", "s"}},
       "queued",
       "queued",
       {}},
      {"to backlog", "queued", false, {{"errored", "s"}}, "backlog", "backlog", {}},
      {"to failed", "awaiting_human", false, {{"errored", "s"}}, "failed", "failed", {}},
      {"to paused", "pr_created", false, {{"succeeded", "s"}}, "paused", "paused", {}},
      {"to done", "failed", false, {{"errored", "s"}}, "done", "done", {}, true},
      {"to dismissed", "backlog", false, {{"succeeded", ""}}, "dismissed", "dismissed", {}, true},
  };
  size_t cleanups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for a task that does not exist when the case gives no status. It works as long as the
    // tests create far fewer tasks than that.
    int64_t id = 999;
    int64_t last = 0;
    if (!c.status.empty()) {
      id = NewTask(c.status);
      for (const auto& [status, session] : c.runs) last = NewRun(id, status, session);
    }
    gate_.inflight.clear();
    if (c.inflight) gate_.inflight.insert(id);
    requests_.calls.clear();

    auto got = tasks_->SetTaskStatus(id, c.target);
    if (c.refused) {
      ASSERT_FALSE(got);
      ExpectRefusal(got.error(), *c.refused, id);
      if (!c.status.empty()) {
        EXPECT_EQ(StatusOf(id), c.status);
      }
      EXPECT_TRUE(requests_.calls.empty());
      // A refusal is checked against the total so far, after the detached work has settled, so a
      // late clean-up cannot slip into the next case.
      EXPECT_EQ(SettledCleanups().size(), cleanups);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, *c.want);
    domain::Task t = Stored(id);
    EXPECT_EQ(t.Status, *c.want);
    // Attempts restart only when the task can be picked up again.
    EXPECT_EQ(t.AttemptResetRunID, IsSchedulable(*c.want) ? last : 0);
    if (c.cleanup) {
      EXPECT_EQ(requests_.calls, std::vector<int64_t>{id});
      // Just the moves to "done" and "dismissed" get here; they do the same follow-up work as
      // CompleteTask and DismissTask. Waiting in the same iteration keeps the newest entry at the
      // back.
      auto calls = cleaner_->WaitFor(++cleanups);
      ASSERT_EQ(calls.size(), cleanups);
      EXPECT_EQ(calls.back(), CleanupOf(id, last));
    } else {
      EXPECT_TRUE(requests_.calls.empty());
      // Other moves must leave the workspace and the open requests alone, since the task may still
      // need them. "to failed", for example, has a run with a worktree and yet starts no clean-up.
      EXPECT_EQ(SettledCleanups().size(), cleanups);
    }
  }
}

TEST_F(ServiceTest, SetTaskStatusFailures) {
  FaultyTasks faulty(*store_);
  TaskService svc(faulty, *store_, cleaner_, gate_, &requests_);

  // The reset is best effort.
  faulty.failReset = true;
  int64_t id = NewTask("failed");
  auto got = svc.SetTaskStatus(id, "queued");
  ASSERT_OK(got);
  EXPECT_EQ(*got, "queued");
  EXPECT_EQ(StatusOf(id), "queued");

  // The status write is not.
  faulty.failSetStatus = true;
  // "paused" is an allowed target from "queued", so no rule refuses this call and the error can
  // come only from the failing write.
  auto set = svc.SetTaskStatus(id, "paused");
  ASSERT_FALSE(set);
  ExpectRefusal(set.error(), {ErrorKind::Other, "set status: disk I/O error", ""});

  // A failed latest-run read counts as no run: no session to leave the
  // backlog with, none to resume.
  BrokenLatestRun broken(*store_);
  TaskService blind(*store_, broken, cleaner_, gate_, &requests_);
  int64_t backlog = NewTask("backlog");
  // The run has a session, so a readable history would turn the move to "queued" into "resumable".
  // Expecting plain "queued" shows that the lost read hides the session.
  NewRun(backlog, "timed_out", "s");
  auto queued = blind.SetTaskStatus(backlog, "queued");
  ASSERT_OK(queued);
  EXPECT_EQ(*queued, "queued");
  // The task is already "queued" after the call above. The target itself is allowed from there, so
  // the refusal comes from the session check alone.
  auto resumable = blind.SetTaskStatus(backlog, "resumable");
  ASSERT_FALSE(resumable);
  ExpectRefusal(resumable.error(), Conflicting("no session to resume — use queued"));
}

// Each lost best-effort write leaves one WARN line naming the write, its row
// and the cause; the action itself goes on as before.
TEST_F(ServiceTest, LostBestEffortWritesAreLogged) {
  testutil::TempDir dir;
  const std::string logPath = dir.File("quorlane.log");
  auto logger = log::New(logPath, false);
  FaultyTasks faulty(*store_);
  // Both services share one logger and one faulty store, so the lines they write land in the same
  // file and can be counted together.
  TaskService tasks(faulty, *store_, cleaner_, gate_, &requests_, logger);
  CommentService comments(faulty, *store_, *store_, gate_, logger);
  struct Case {
    std::string name;
    std::string status;  // the task's before the action
    bool failReset = false, failSetStatus = false, failCancelRequests = false;
    std::function<bool(int64_t)> act;  // whether the action was made
    std::vector<std::string> lines;    // "{}" is the task's id
  };
  // The functions capture the services by reference and run while those are still in scope. The
  // comment case loses two writes in one action and expects two lines, the move before the reset,
  // which fixes the order in which the writes are tried.
  const Case cases[] = {
      {"resume: the attempt reset",
       "paused",
       true,
       false,
       false,
       [&](int64_t id) { return tasks.ResumeTask(id).has_value(); },
       {"task {}: failed to reset attempts: reset attempts: disk I/O error"}},
      {"a move to the queue: the attempt reset",
       "failed",
       true,
       false,
       false,
       [&](int64_t id) { return tasks.SetTaskStatus(id, "queued").has_value(); },
       {"task {}: failed to reset attempts: reset attempts: disk I/O error"}},
      {"complete: the request cancel",
       "paused",
       false,
       false,
       true,
       [&](int64_t id) { return tasks.CompleteTask(id).has_value(); },
       {"task {}: failed to cancel its requests: cancel requests: database is locked"}},
      {"a comment: the move and the reset",
       "done",
       true,
       true,
       false,
       [&](int64_t id) { return comments.AddComment(id, "again").has_value(); },
       {"task {}: failed to move to queued after a comment: set status: disk I/O error",
        "task {}: failed to reset attempts: reset attempts: disk I/O error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = NewTask(c.status);
    faulty.failReset = c.failReset;
    faulty.failSetStatus = c.failSetStatus;
    requests_.fail = c.failCancelRequests;
    // The log file grows over the cases, so the new lines are those after this count. Before the
    // last case there are three lines from the first three; its own two are then at index 3 and 4.
    const size_t before = testutil::ReadLines(logPath).size();
    EXPECT_TRUE(c.act(id));
    const auto lines = testutil::ReadLines(logPath);
    // An exact count: a missing line and a surplus one both fail. It is fatal because the loop
    // below indexes the new lines.
    ASSERT_EQ(lines.size(), before + c.lines.size()) << testutil::ReadFile(logPath);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      // The templates are not constants known at compile time, so they need fmt::runtime. With id
      // 4 the first case wants "[WARN] task 4: failed to reset attempts: reset attempts: disk I/O
      // error". Only the end of the line is compared, so whatever the logger puts before the level
      // does not matter.
      const std::string want = "[WARN] " + fmt::format(fmt::runtime(c.lines[i]), id);
      EXPECT_TRUE(lines[before + i].ends_with(want)) << lines[before + i] << "\nwant " << want;
    }
  }
  requests_.fail = false;
}

TEST_F(ServiceTest, RunNowIsTheSchedulers) {
  // A status that cannot be run, chosen to show that the service adds no check of its own: even
  // here the request reaches the gate, and the gate's answer is passed on word for word.
  int64_t id = NewTask("done");
  gate_.runNowError = base::MakeError("task status is done, must be queued or resumable");
  auto st = tasks_->RunNow(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "task status is done, must be queued or resumable");
  EXPECT_EQ(StatusOf(id), "done");

  gate_.runNowError.reset();
  // The stored task is still "done", yet the call succeeds once the gate agrees. The decision lies
  // entirely with the gate.
  EXPECT_OK(tasks_->RunNow(id));
  EXPECT_EQ(gate_.runNow, (std::vector<int64_t>{id, id}));
}

// ---------------------------------------------------------------------------
// Comments.

TEST_F(ServiceTest, AddComment) {
  struct Case {
    std::string name;
    std::string status;  // "" = no task
    bool inflight;
    std::vector<std::pair<std::string, std::string>> runs;
    std::string body;
    // No value means a refusal, while "" means that the comment was added and the task stayed
    // where it was, as in the backlog case.
    std::optional<std::string> movedTo;  // set when the comment is added
    std::optional<Refusal> refused;
  };
  // The new status follows the latest run by the rule of IsResumable: a timed-out run with a
  // session gives "resumable", a succeeded one gives "queued" even though it has a session. The
  // body is tested for emptiness only, so white space passes and is stored untrimmed.
  const std::vector<Case> cases = {
      {"empty body before not found", "", false, {}, "", {}, Invalid("body", "body is required")},
      {"not found", "", false, {}, "hi", {}, Missing()},
      {"stored running",
       "running",
       false,
       {{"running", "s"}},
       "hi",
       {},
       Conflicting("cannot comment on a running task")},
      {"in flight", "queued", true, {}, "hi", {}, Conflicting("cannot comment on a running task")},
      {"done after success", "done", false, {{"succeeded", "s"}}, "again", "queued", {}},
      {"paused after time-out", "paused", false, {{"timed_out", "s"}}, "go on", "resumable", {}},
      {"failed without session", "failed", false, {{"errored", ""}}, "retry", "queued", {}},
      {"awaiting human never ran", "awaiting_human", false, {}, "answer", "queued", {}},
      {"pr created", "pr_created", false, {{"succeeded", "s"}}, "fix", "queued", {}},
      {"white space is a body",
       "dismissed",
       false,
       {{"rate_limited", "s"}},
       "  \n",
       "resumable",
       {}},
      {"backlog stays", "backlog", false, {{"timed_out", "s"}}, "later", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t id = 999;
    int64_t last = 0;
    if (!c.status.empty()) {
      id = NewTask(c.status);
      for (const auto& [status, session] : c.runs) last = NewRun(id, status, session);
    }
    gate_.inflight.clear();
    if (c.inflight) gate_.inflight.insert(id);

    auto got = comments_->AddComment(id, c.body);
    // Read before the outcome is looked at, as both branches need it. For an id without a task the
    // store gives an empty list and not an error.
    auto stored = store_->CommentsForTask(id);
    ASSERT_OK(stored);
    if (c.refused) {
      ASSERT_FALSE(got);
      ExpectRefusal(got.error(), *c.refused, id);
      EXPECT_TRUE(stored->empty()) << "a refused comment was stored";
      if (!c.status.empty()) {
        EXPECT_EQ(StatusOf(id), c.status);
      }
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->MovedTo, *c.movedTo);
    EXPECT_EQ(got->Comment.TaskID, id);
    EXPECT_EQ(got->Comment.Body, c.body);
    EXPECT_EQ(got->Comment.Author, "user");
    ASSERT_EQ(stored->size(), 1u);
    // The comment handed back must be the stored row itself, with the id the store gave it.
    EXPECT_EQ(stored->front().ID, got->Comment.ID);
    domain::Task t = Stored(id);
    // An empty MovedTo expects the old status and a reset mark of 0, so a comment on a backlog
    // task restarts no attempts even though that task has a run.
    bool moved = !c.movedTo->empty();
    EXPECT_EQ(t.Status, moved ? *c.movedTo : c.status);
    EXPECT_EQ(t.AttemptResetRunID, moved ? last : 0);
  }
}

TEST_F(ServiceTest, AddCommentFollowUpIsBestEffort) {
  FaultyTasks faulty(*store_);
  faulty.failSetStatus = true;
  faulty.failReset = true;
  CommentService svc(faulty, *store_, *store_, gate_);
  int64_t id = NewTask("done");
  auto got = svc.AddComment(id, "once more");
  ASSERT_OK(got);
  // MovedTo names the status chosen, not the one stored: the write failed, so the task itself is
  // still "done" on the next line. The comment was saved first and the failed follow-up does not
  // undo it.
  EXPECT_EQ(got->MovedTo, "queued");
  EXPECT_EQ(StatusOf(id), "done");
  auto stored = store_->CommentsForTask(id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->size(), 1u);

  // A latest run that cannot be read counts as none.
  BrokenLatestRun broken(*store_);
  // The third repository is the one asked for the latest run, so the wrapper goes there and the
  // comments still reach the real store.
  CommentService blind(*store_, *store_, broken, gate_);
  int64_t other = NewTask("paused");
  NewRun(other, "timed_out", "s");
  auto moved = blind.AddComment(other, "go");
  ASSERT_OK(moved);
  // The timed-out run with session "s" would have given "resumable". The unreadable run makes it a
  // plain move to the queue, and here the move is really written.
  EXPECT_EQ(moved->MovedTo, "queued");
  EXPECT_EQ(StatusOf(other), "queued");
}

TEST_F(ServiceTest, ListComments) {
  int64_t id = NewTask("backlog");
  ASSERT_OK(comments_->AddComment(id, "first"));
  // Written through the store because the service signs its own comments as "user". The listing
  // must mix both authors in the order of writing.
  ASSERT_OK(store_->AddComment(id, "from the agent", "agent"));
  ASSERT_OK(comments_->AddComment(id, "third"));

  auto got = comments_->ListComments(id);
  ASSERT_OK(got);
  std::vector<std::string> bodies;
  for (const auto& c : *got) bodies.push_back(c.Body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "from the agent", "third"}));

  // Listing does not check that the task exists. An unknown id gives an empty list, whereas
  // AddComment answers the same id with a not-found refusal.
  auto none = comments_->ListComments(999);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quorlane::service
