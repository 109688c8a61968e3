/*
 * Takes a user's comment on a task and lines the task up for another run. AddComment refuses an
 * empty body, an unknown task and a task at work, stores the comment, and then moves the task to
 * resumable or queued by its latest run. The comment is stored first, so a failed store leaves the
 * task's status and attempts as they were.
 */
#include <string>

#include "log/log.hpp"
#include "service/service.hpp"

namespace quorlane::service {

CommentService::CommentService(domain::TaskRepository& tasks, domain::CommentRepository& comments,
                               domain::RunRepository& runs, SchedulerGate& sched,
                               std::shared_ptr<log::Logger> logger)
    : tasks_(tasks), comments_(comments), runs_(runs), sched_(sched), logger_(std::move(logger)) {}

base::Result<AddCommentResult> CommentService::AddComment(int64_t taskID, const std::string& body) {
  if (body.empty()) return std::unexpected(Validation("body", "body is required"));
  auto task = tasks_.GetTask(taskID);
  if (!task) return std::unexpected(NotFound("task", taskID));
  // Both are asked: a task the scheduler holds is refused even when its stored status is not
  // running.
  if (task->Status == domain::kTaskRunning || sched_.IsInflight(taskID))
    return std::unexpected(Conflict("cannot comment on a running task"));

  AddCommentResult out;
  out.Comment = TRY(comments_.AddComment(taskID, body, std::string(domain::kAuthorUser)));
  // A backlog task keeps the comment for whenever it is queued.
  if (task->Status == domain::kTaskBacklog) return out;

  auto latest = runs_.LatestRunForTask(taskID);
  // A failed lookup, no run at all or a run that cannot be resumed leads to queued.
  bool resumable = latest && *latest && IsResumable(**latest);
  out.MovedTo = std::string(resumable ? domain::kTaskResumable : domain::kTaskQueued);
  // The comment is stored either way; the move is best effort.
  log::BestEffort(logger_, tasks_.SetTaskStatus(taskID, out.MovedTo),
                  "task {}: failed to move to {} after a comment", taskID, out.MovedTo);
  log::BestEffort(logger_, tasks_.ResetTaskAttempts(taskID), "task {}: failed to reset attempts",
                  taskID);
  return out;
}

base::Result<std::vector<domain::Comment>> CommentService::ListComments(int64_t taskID) {
  return comments_.CommentsForTask(taskID);
}

}  // namespace quorlane::service
