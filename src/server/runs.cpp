// The run endpoints: lists, the raw log's tail, its display events, the
// resume line and cancellation.

#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::serviceError;
using internal::writeError;
using internal::writeJSON;
using internal::writeStatus;

}  // namespace

// When the id does not parse, the 400 answer is already written by the time this returns none, so
// a caller has only to return.
std::optional<int64_t> Server::Impl::runID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid run id");
  return id;
}

void Server::Impl::handleListRuns(Exchange& x) {
  auto q =
      service::ParseRunListQuery(x.req.get_param_value("task_id"), x.req.get_param_value("limit"));
  // A bad task_id ends here: "?task_id=abc" answers 400 "invalid task_id", while "?limit=abc"
  // passes and lists as if no limit were given.
  if (!q) return serviceError(x.res, q.error());
  auto runs = runSvc_->ListRuns(q->TaskID, q->Limit);
  if (!runs) return writeError(x.res, 500, runs.error().message);
  writeJSON(x.res, 200, listJSON(*runs));
}

void Server::Impl::handleRunLog(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto tail = runSvc_->ReadLogTail(*id);
  // A run without a log file is an error here, answered 404 "log not found"; handleRunEvents
  // answers the same run with 200 and an empty list.
  if (!tail) return serviceError(x.res, tail.error());
  x.res.status = 200;
  // The log holds what the agent wrote: never read as anything but its type.
  x.res.set_header("X-Content-Type-Options", "nosniff");
  // The bytes are moved out, so tail->Bytes must not be read after this line.
  x.res.set_content(std::move(tail->Bytes), std::string(tail->ContentType));
}

void Server::Impl::handleRunEvents(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto events = runSvc_->ReadLogEvents(*id);
  if (!events) return writeError(x.res, 500, events.error().message);
  writeJSON(x.res, 200, listJSON(*events));
}

void Server::Impl::handleRunResume(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto resume = runSvc_->ResumeInfo(*id);
  if (!resume) return serviceError(x.res, resume.error());
  writeJSON(x.res, 200, service::ToJson(*resume));
}

void Server::Impl::handleCancelRun(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto outcome = runSvc_->CancelRun(*id);
  if (!outcome) return serviceError(x.res, outcome.error());
  // The text comes from the outcome: a running run that no worker holds answers
  // {"status":"cancelled"}.
  writeStatus(x.res, 200, service::CancelOutcomeText(*outcome));
}

}  // namespace quorlane::server
