#pragma once

// The rules behind the API: what a user may do to a task and what each action
// changes. The services reach storage only through the repository interfaces
// and the engine only through the small interfaces below; they take no lock
// around storage, and only the request service keeps state (its grants).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/wait_clock.hpp"
#include "domain/domain.hpp"

namespace quorlane::log {
class Logger;
}

namespace quorlane::service {

// ---------------------------------------------------------------------------
// Refusals. Each is a base::Error whose kind is Validation, NotFound or
// Conflict and whose detail is one of the records below; the HTTP layer
// answers them 400, 404 and 409. A store error of kind NotFound carries no
// such detail and is not one of them.

struct ValidationError : base::ErrorDetail {
  std::string Field;
  std::string Message;
};
struct NotFoundError : base::ErrorDetail {
  std::string Entity;  // "task", "request", "capture", "run"
  int64_t ID = 0;      // never shown
};
struct ConflictError : base::ErrorDetail {
  std::string Message;
};

// Message is the error's text.
base::Error Validation(std::string field, std::string message);
// The text is "<entity> not found".
base::Error NotFound(std::string entity, int64_t id);
base::Error Conflict(std::string message);

// ---------------------------------------------------------------------------
// What the services need of the engine.

class SchedulerGate {
 public:
  virtual ~SchedulerGate() = default;
  // Cancels the task's run as the user's cancel; false when none is in flight.
  virtual bool CancelTask(int64_t taskID) = 0;
  virtual bool IsInflight(int64_t taskID) = 0;
  // Launches the task now; the refusal texts are the scheduler's.
  virtual base::Status RunNow(int64_t taskID) = 0;
};

class WorktreeCleaner {
 public:
  virtual ~WorktreeCleaner() = default;
  // Checkpoints and removes a run's workspace; reports nothing. branch is
  // the run's, the only one a checkpoint may go on ("": one named for the
  // task).
  virtual void CheckpointAndRemove(const base::CancelToken& ctx, const std::string& worktreePath,
                                   const std::string& repoPath, int64_t runID,
                                   const std::string& branch) = 0;
};

class RequestCanceler {
 public:
  virtual ~RequestCanceler() = default;
  // Every pending human request of the task becomes "canceled".
  virtual base::Status CancelTaskRequests(int64_t taskID) = 0;
};

// The statuses a task is picked up from; moving a task into one resets its
// attempt counter.
inline constexpr std::string_view kSchedulableStatuses[] = {"queued", "resumable"};
bool IsSchedulable(std::string_view status);

// Whether a user may move a task from current to target, the first rule that
// refuses: current "running"; target "pr_created"; target "running"; a target
// outside queued, backlog, paused, done, dismissed, failed, resumable
// ("unknown target status \"x\"", quoted as JSON quotes). The error's kind is
// Conflict.
base::Status ValidateStatusTransition(std::string_view current, std::string_view target);

struct CreateTaskInput {
  std::string Title;
  std::string Prompt;
  std::string RepoPath;
  std::string Model;
  std::string Status;  // "", "queued" or "backlog"
};

struct UpdateTaskInput {
  std::string Title;
  std::string Prompt;
  std::string Model;
  std::optional<std::string> RepoPath;  // none keeps the stored path
};

// The task actions. A task counts as running when its stored status is
// "running" or the scheduler holds it in flight. Workspace clean-ups run on
// a thread of their own with copies of what they need and a context nothing
// cancels; nobody waits for them, so the cleaner must be safe to call after
// the service and the store are gone.
class TaskService {
 public:
  // tasks and runs must outlive the service; requests may be null. logger
  // (null logs nothing) takes the lost best-effort writes.
  TaskService(domain::TaskRepository& tasks, domain::RunRepository& runs,
              std::shared_ptr<WorktreeCleaner> cleaner, SchedulerGate& sched,
              RequestCanceler* requests, std::shared_ptr<log::Logger> logger = nullptr);

  // Validation "title is required" / "status must be 'queued' or
  // 'backlog'" (the title first); the store's error as it is.
  base::Result<domain::Task> CreateTask(const CreateTaskInput& in);
  // NotFound "task"; the store's error. Stored with size "medium"; resets the
  // attempt counter and reads the task again (the first record when the
  // reset fails).
  base::Result<domain::Task> UpdateTask(int64_t id, const UpdateTaskInput& in);
  // NotFound "task"; Conflict "cannot delete a running task"; the store's.
  base::Status DeleteTask(int64_t id);
  // Validation "ordered_ids is required" / "duplicate id in ordered_ids";
  // the store's ("reorder: some task ids not found").
  base::Status ReorderTasks(const std::vector<int64_t>& ids);
  // NotFound "task"; Conflict "can only pause queued or resumable tasks".
  base::Status PauseTask(int64_t id);
  // The new status ("resumable" or "queued"); NotFound "task"; Conflict
  // "can only resume paused tasks".
  base::Result<std::string> ResumeTask(int64_t id);
  // NotFound "task"; Conflict "cannot complete a running task".
  base::Status CompleteTask(int64_t id);
  // NotFound "task"; Conflict "cannot dismiss a running task".
  base::Status DismissTask(int64_t id);
  // The status actually set. Validation "status is required"; NotFound
  // "task"; Conflict "cannot change status of a running task", the
  // transition rule's texts, "no session to resume — use queued".
  base::Result<std::string> SetTaskStatus(int64_t id, const std::string& target);
  // The scheduler's RunNow, unchanged.
  base::Status RunNow(int64_t id);

 private:
  bool running(const domain::Task& t);
  std::optional<domain::Run> latestRun(int64_t taskID);
  void cleanUp(const std::optional<domain::Run>& latest);
  void cancelRequests(int64_t taskID);
  base::Status finish(int64_t id, std::string_view target, std::string_view refusal);

  domain::TaskRepository& tasks_;
  domain::RunRepository& runs_;
  std::shared_ptr<WorktreeCleaner> cleaner_;
  SchedulerGate& sched_;
  RequestCanceler* requests_;
  std::shared_ptr<log::Logger> logger_;
};

struct AddCommentResult {
  domain::Comment Comment;
  std::string MovedTo;  // "" when the task stayed where it was
};

class CommentService {
 public:
  // logger (null logs nothing) takes the lost best-effort writes.
  CommentService(domain::TaskRepository& tasks, domain::CommentRepository& comments,
                 domain::RunRepository& runs, SchedulerGate& sched,
                 std::shared_ptr<log::Logger> logger = nullptr);

  // Validation "body is required"; NotFound "task"; Conflict "cannot
  // comment on a running task"; the store's error from adding the comment.
  // The follow-up status change and attempt reset are best effort.
  base::Result<AddCommentResult> AddComment(int64_t taskID, const std::string& body);
  // Oldest first; a task id without a task gives an empty list.
  base::Result<std::vector<domain::Comment>> ListComments(int64_t taskID);

 private:
  domain::TaskRepository& tasks_;
  domain::CommentRepository& comments_;
  domain::RunRepository& runs_;
  SchedulerGate& sched_;
  std::shared_ptr<log::Logger> logger_;
};

// Whether the run can be resumed: it has a session and ended "errored",
// "timed_out" or "rate_limited".
bool IsResumable(const domain::Run& run);

// ---------------------------------------------------------------------------
// Human requests: questions, demo requests and capture approvals the agent
// (or any client) raises for the developer, their answers and the long wait
// an agent's tool call blocks on.

// Every wait lasts at least this long.
inline constexpr int64_t kMinWaitSec = 5;
// The wait when the setting human_request_wait_sec is unset or unusable.
inline constexpr int64_t kDefaultHumanRequestWaitSec = 600;
inline constexpr std::string_view kHumanRequestWaitSetting = "human_request_wait_sec";

// The effective wait: the configured seconds (at least kMinWaitSec), or the
// requested ones (at least kMinWaitSec) when they are positive and not
// longer. A caller can shorten the wait, never lengthen it.
int64_t ClampWait(int64_t requested, int64_t configured);

// The text of an answer comment: "**Result:** <result>\n\n<body>" when a
// result is given, else the body alone.
std::string AnswerCommentText(std::string_view body, std::string_view result);

// The result of an answer comment: when text begins with "**Result:** ",
// the rest of its first line, trimmed; else "".
std::string ParseResultMarker(std::string_view text);

struct AwaitOutcome {
  domain::HumanRequest Request;  // as last read
  std::string Reply;             // the answer comment's whole text, or ""
  std::string Result;            // its result marker, or ""
  bool TimedOut = false;         // the wait ended with the request still pending
};

// Asked at every tick of a wait; false ends it like a cancellation (the
// client went away).
using StillWanted = std::function<bool()>;

// One per daemon. Takes no lock around store calls; mu_ guards only the
// change callback and the grants, and the callback is called outside it.
class RequestService final : public RequestCanceler {
 public:
  // The repositories and the clock must outlive the service. A wait's
  // deadline and ticks go by the clock; logger (null logs nothing) takes
  // the lost best-effort writes.
  RequestService(domain::TaskRepository& tasks, domain::HumanRequestRepository& requests,
                 domain::CommentRepository& comments, domain::RunRepository& runs,
                 domain::SettingsRepository& settings,
                 const base::WaitClock& clock = base::SteadyWaitClock(),
                 std::shared_ptr<log::Logger> logger = nullptr);

  // Told after every change of the request set, except a capture approval
  // answered through a grant. Replaces the one before; empty removes it.
  void SetOnChange(std::function<void()> fn);

  // Validation (field "kind") "kind must be question, demo, or
  // capture_approval"; NotFound "task"; the store's error. A capture
  // approval for a granted run comes back "answered", as stored (its
  // answered_at set), with no callback and no notification; otherwise the
  // callback and then the notification.
  base::Result<domain::HumanRequest> Create(int64_t taskID, int64_t runID, std::string_view kind,
                                            const std::string& title, const std::string& body);
  // NotFound "request" for any read failure.
  base::Result<domain::HumanRequest> Get(int64_t id);
  // "" lists all; live first, then oldest first.
  base::Result<std::vector<domain::HumanRequest>> List(std::string_view status);
  // The stored answer comment. NotFound "request"; Conflict "request is not
  // pending"; the store's error from adding the comment. What follows the
  // comment (the link, consumed-by-run, the task's move out of
  // awaiting_human) is best effort.
  base::Result<domain::Comment> Respond(int64_t id, const std::string& body,
                                        const std::string& result);
  // Scope "run" also grants the request's run (not run 0). NotFound
  // "request"; Conflict "request is not pending"; the store's error.
  base::Status Approve(int64_t id, const std::string& scope);
  // NotFound "request"; Conflict "request is not pending"; the store's error.
  base::Status Deny(int64_t id);
  // Every pending request of the task becomes "canceled"; the store's error.
  base::Status CancelTaskRequests(int64_t taskID) override;
  // Always false for run 0.
  bool HasRunGrant(int64_t runID);

  // Waits until the request is no longer pending, ClampWait(waitSec,
  // HumanRequestWaitSec()) passes, ctx ends or stillWanted says no, reading
  // the request at every Tick. A request that is not pending answers at
  // once without touching its live flag; otherwise the flag is up for the
  // wait and down on every way out. NotFound "request" when the first read
  // fails; a later read's failure is returned as it is. Running out,
  // cancellation and a client gone all give the outcome with TimedOut set
  // when the request is still pending.
  base::Result<AwaitOutcome> AwaitResponse(const base::CancelToken& ctx, int64_t id,
                                           int64_t waitSec, const StillWanted& stillWanted = {});
  // The setting human_request_wait_sec, read at each call: a positive
  // base-10 integer (blanks trimmed), else kDefaultHumanRequestWaitSec.
  int64_t HumanRequestWaitSec();

  // How often a wait reads the request (and asks stillWanted).
  std::chrono::nanoseconds Tick = std::chrono::seconds{1};

 private:
  void notifyChange();
  base::Result<AwaitOutcome> outcome(const domain::HumanRequest& req, bool timedOut);

  domain::TaskRepository& tasks_;
  domain::HumanRequestRepository& requests_;
  domain::CommentRepository& comments_;
  domain::RunRepository& runs_;
  domain::SettingsRepository& settings_;
  const base::WaitClock* clock_;
  std::shared_ptr<log::Logger> logger_;

  std::mutex mu_;
  std::function<void()> onChange_;
  std::set<int64_t> runGrants_;
};

// ---------------------------------------------------------------------------
// Captures: screenshot and video sessions about a task, recorded by a client
// that reports its file, transcript and duration. Keyframes are whatever
// images lie in the capture's folder, found at every read.

class CaptureService {
 public:
  // The repositories must outlive the service; dataDir is the data folder;
  // logger (null logs nothing) takes a capture folder that could not be made.
  CaptureService(domain::TaskRepository& tasks, domain::CaptureRepository& captures,
                 std::string dataDir, std::shared_ptr<log::Logger> logger = nullptr);

  // The new capture, "processing". Validation (field "initiator") "initiator
  // must be human or agent", then (field "mode") "mode must be screenshot or
  // video", both case-sensitive; then NotFound "task"; then the store's
  // error. The task's capture folder is made on the way (best effort). The
  // request id is stored as given.
  base::Result<domain::Capture> Create(int64_t taskID, int64_t requestID,
                                       const std::string& initiator, const std::string& targetDesc,
                                       const std::string& mode);
  // With its keyframes; NotFound "capture" for any read failure.
  base::Result<domain::Capture> Get(int64_t id);
  // Newest first, each with its keyframes; a task id of 0 or less lists
  // every task's captures.
  base::Result<std::vector<domain::Capture>> List(int64_t taskID);
  // "ready" with the video path as given, the transcript and the duration.
  // NotFound "capture"; the store's error.
  base::Status Finish(int64_t id, const std::string& videoPath, const std::string& transcript,
                      double durationSec);
  // Replaces the notes in any status. NotFound "capture"; the store's error.
  base::Status SetNotes(int64_t id, const std::string& notes);
  // Sets "failed"; the store's error.
  base::Status Fail(int64_t id);

  // The absolute captures folder of the data folder: every video lies in it.
  std::string CapturesRoot() const;
  // Whether a video path is acceptable: not blank, strictly inside
  // CapturesRoot once its folder's links are resolved, and naming a regular
  // file (not a link, a folder or anything else).
  bool AcceptableVideoPath(const std::string& videoPath) const;

 private:
  std::string taskDir(int64_t taskID) const;
  void fillKeyframes(domain::Capture& c) const;

  domain::TaskRepository& tasks_;
  domain::CaptureRepository& captures_;
  std::string dataDir_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace quorlane::service
