/*
 * Guards and carries out the changes users make to tasks; the task repository holds their status.
 * A typical call loads the task, checks the request against its present state, looks up the newest
 * run where the outcome depends on it, and only then writes. Ending or deleting a task also starts
 * a detached clean-up of that run's worktree, and ending one cancels its requests after the write.
 * Refusals go back as validation, conflict or not-found errors, while side work such as cancelling
 * requests does not fail the call.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "base/detach.hpp"
#include "base/text.hpp"
#include "log/log.hpp"
#include "service/service.hpp"

namespace quorlane::service {
namespace {

// The targets a user may pick by hand; the others belong to the engine.
constexpr std::string_view kUserTargets[] = {
    domain::kTaskQueued,    domain::kTaskBacklog, domain::kTaskPaused,    domain::kTaskDone,
    domain::kTaskDismissed, domain::kTaskFailed,  domain::kTaskResumable,
};

// The run outcomes a session can be picked up again from.
constexpr std::string_view kResumableRunStatuses[] = {domain::kRunErrored, domain::kRunTimedOut,
                                                      domain::kRunRateLimited};

template <class Range>
bool contains(const Range& r, std::string_view s) {
  return std::find(std::begin(r), std::end(r), s) != std::end(r);
}

// Weaker than IsResumable: a run that left a session id counts here whatever its status.
bool hasSession(const std::optional<domain::Run>& run) {
  return run && !run->SessionID.empty();
}

}  // namespace

bool IsSchedulable(std::string_view status) {
  return contains(kSchedulableStatuses, status);
}

// Needs both a session id and one of the listed outcomes, so a run that timed out without a
// session does not qualify.
bool IsResumable(const domain::Run& run) {
  return !run.SessionID.empty() && contains(kResumableRunStatuses, run.Status);
}

// The current status is tested first, so a running task gets the same refusal whatever the target.
// The two targets with their own messages come next, and the rest must be in kUserTargets.
base::Status ValidateStatusTransition(std::string_view current, std::string_view target) {
  if (current == domain::kTaskRunning)
    return std::unexpected(Conflict("cannot change status of a running task"));
  if (target == domain::kTaskPRCreated)
    return std::unexpected(Conflict("pr_created is set by the runner, not by users"));
  if (target == domain::kTaskRunning)
    return std::unexpected(Conflict("running is set by the scheduler, not by users"));
  if (contains(kUserTargets, target)) return {};
  return std::unexpected(Conflict("unknown target status " + base::QuoteText(target)));
}

// cleaner and requests may be null: cleanUp and cancelRequests then do nothing.
TaskService::TaskService(domain::TaskRepository& tasks, domain::RunRepository& runs,
                         std::shared_ptr<WorktreeCleaner> cleaner, SchedulerGate& sched,
                         RequestCanceler* requests, std::shared_ptr<log::Logger> logger)
    : tasks_(tasks),
      runs_(runs),
      cleaner_(std::move(cleaner)),
      sched_(sched),
      requests_(requests),
      logger_(std::move(logger)) {}

// The stored status alone is not enough: the scheduler may hold a task in flight whose loaded row
// does not say running.
bool TaskService::running(const domain::Task& t) {
  return t.Status == domain::kTaskRunning || sched_.IsInflight(t.ID);
}

// A failed lookup reads as no run: cleanUp then has nothing to remove, and ResumeTask falls back
// to queued.
std::optional<domain::Run> TaskService::latestRun(int64_t taskID) {
  auto run = runs_.LatestRunForTask(taskID);
  if (!run) return std::nullopt;
  return *run;
}

void TaskService::cleanUp(const std::optional<domain::Run>& latest) {
  if (!latest || latest->WorktreePath.empty() || !cleaner_) return;
  // The clean-up outlives the request and maybe the service: it owns copies.
  // An agent-mode run's branch is one of the agent's: none is the task's.
  base::Detach([cleaner = cleaner_, worktree = latest->WorktreePath, repo = latest->RepoPath,
                runID = latest->ID, branch = latest->RepoPath.empty() ? "" : latest->Branch] {
    // The fresh token ties the removal to no request, so a cancelled request does not stop it.
    cleaner->CheckpointAndRemove(base::CancelToken{}, worktree, repo, runID, branch);
  });
}

void TaskService::cancelRequests(int64_t taskID) {
  if (requests_ == nullptr) return;
  // Leftover requests do no harm to the task's new state.
  log::BestEffort(logger_, requests_->CancelTaskRequests(taskID),
                  "task {}: failed to cancel its requests", taskID);
}

base::Result<domain::Task> TaskService::CreateTask(const CreateTaskInput& in) {
  if (in.Title.empty()) return std::unexpected(Validation("title", "title is required"));
  // An empty status is let through and handed to the repository as it is.
  if (!in.Status.empty() && in.Status != domain::kTaskQueued && in.Status != domain::kTaskBacklog)
    return std::unexpected(Validation("status", "status must be 'queued' or 'backlog'"));
  return tasks_.CreateTask(in.Title, in.Prompt, in.RepoPath, std::string(domain::kSizeMedium),
                           in.Model, in.Status);
}

base::Result<domain::Task> TaskService::UpdateTask(int64_t id, const UpdateTaskInput& in) {
  auto current = tasks_.GetTask(id);
  if (!current) return std::unexpected(NotFound("task", id));
  // An absent path keeps the stored one; a path that is present but empty replaces it.
  std::string repoPath = in.RepoPath.value_or(current->RepoPath);
  auto updated = TRY(tasks_.UpdateTask(id, in.Title, in.Prompt, repoPath,
                                       std::string(domain::kSizeMedium), in.Model));
  // An edited task deserves a fresh set of attempts.
  if (!tasks_.ResetTaskAttempts(id)) return updated;
  // Read again so the caller sees the task as it is after the reset. Had the reset failed, the
  // edit would still stand and be returned as a success.
  return tasks_.GetTask(id);
}

base::Status TaskService::DeleteTask(int64_t id) {
  auto task = tasks_.GetTask(id);
  if (!task) return std::unexpected(NotFound("task", id));
  if (running(*task)) return std::unexpected(Conflict("cannot delete a running task"));
  // The run is looked up while the task still exists, because the clean-up needs its worktree,
  // repository and branch.
  cleanUp(latestRun(id));
  return tasks_.DeleteTask(id);
}

base::Status TaskService::ReorderTasks(const std::vector<int64_t>& ids) {
  if (ids.empty()) return std::unexpected(Validation("ordered_ids", "ordered_ids is required"));
  // A set drops repeats, so {3, 5, 3} gives 2 against 3 ids and is refused.
  if (std::set<int64_t>(ids.begin(), ids.end()).size() != ids.size())
    return std::unexpected(Validation("ordered_ids", "duplicate id in ordered_ids"));
  return tasks_.ReorderTasks(ids);
}

base::Status TaskService::PauseTask(int64_t id) {
  auto task = tasks_.GetTask(id);
  if (!task) return std::unexpected(NotFound("task", id));
  if (!IsSchedulable(task->Status))
    return std::unexpected(Conflict("can only pause queued or resumable tasks"));
  return tasks_.SetTaskStatus(id, domain::kTaskPaused);
}

base::Result<std::string> TaskService::ResumeTask(int64_t id) {
  auto task = tasks_.GetTask(id);
  if (!task) return std::unexpected(NotFound("task", id));
  if (task->Status != domain::kTaskPaused)
    return std::unexpected(Conflict("can only resume paused tasks"));
  auto latest = latestRun(id);
  // The newest run decides: one that can be picked up again makes the task resumable, anything
  // else sends it back to queued. The chosen status is returned so the caller knows which it was.
  std::string next(latest && IsResumable(*latest) ? domain::kTaskResumable : domain::kTaskQueued);
  TRY(tasks_.SetTaskStatus(id, next));
  // The new status is already stored, so a failed reset must not turn the call into an error.
  log::BestEffort(logger_, tasks_.ResetTaskAttempts(id), "task {}: failed to reset attempts", id);
  return next;
}

base::Status TaskService::CompleteTask(int64_t id) {
  return finish(id, domain::kTaskDone, "cannot complete a running task");
}

base::Status TaskService::DismissTask(int64_t id) {
  return finish(id, domain::kTaskDismissed, "cannot dismiss a running task");
}

// Shared path of CompleteTask and DismissTask, which differ only in the status written and the
// refusal text.
base::Status TaskService::finish(int64_t id, std::string_view target, std::string_view refusal) {
  auto task = tasks_.GetTask(id);
  if (!task) return std::unexpected(NotFound("task", id));
  if (running(*task)) return std::unexpected(Conflict(std::string(refusal)));
  cleanUp(latestRun(id));
  auto set = tasks_.SetTaskStatus(id, target);
  // After the write: the status record sent on the requests' change must no
  // longer plan the task.
  cancelRequests(id);
  // The write's result is held until the requests are cancelled, so a failed write still reaches
  // the caller.
  return set;
}

// Returns the status really written, which can differ from target: a backlog task sent to queued
// becomes resumable if its newest run has a session.
base::Result<std::string> TaskService::SetTaskStatus(int64_t id, const std::string& target) {
  if (target.empty()) return std::unexpected(Validation("status", "status is required"));
  auto task = tasks_.GetTask(id);
  if (!task) return std::unexpected(NotFound("task", id));
  if (running(*task)) return std::unexpected(Conflict("cannot change status of a running task"));
  TRY(ValidateStatusTransition(task->Status, target));

  auto latest = latestRun(id);
  // Only a session is asked for here, not a resumable outcome as in ResumeTask, so a user can
  // resume by hand after other endings too.
  if (target == domain::kTaskResumable && !hasSession(latest))
    return std::unexpected(Conflict("no session to resume — use queued"));
  const bool finished = target == domain::kTaskDone || target == domain::kTaskDismissed;
  if (finished) cleanUp(latest);
  // Leaving the backlog picks up the session the task already has.
  std::string next = target;
  if (task->Status == domain::kTaskBacklog && target == domain::kTaskQueued && hasSession(latest))
    next = std::string(domain::kTaskResumable);

  auto set = tasks_.SetTaskStatus(id, next);
  // After the write, as in finish.
  if (finished) cancelRequests(id);
  TRY(std::move(set));
  // Tests next, not target, since next is what was stored. Only a task the scheduler may pick up
  // gets fresh attempts.
  if (IsSchedulable(next))
    log::BestEffort(logger_, tasks_.ResetTaskAttempts(id), "task {}: failed to reset attempts", id);
  return next;
}

base::Status TaskService::RunNow(int64_t id) {
  return sched_.RunNow(id);
}

}  // namespace quorlane::service
