// The run endpoints: lists, the raw log's tail, its display events, the
// resume line and cancellation.

#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::serviceError;
using internal::writeError;
using internal::writeJSON;

}  // namespace

std::optional<int64_t> Server::Impl::runID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid run id");
  return id;
}

void Server::Impl::handleListRuns(Exchange& x) {
  auto q =
      service::ParseRunListQuery(x.req.get_param_value("task_id"), x.req.get_param_value("limit"));
  if (!q) return serviceError(x.res, q.error());
  auto runs = runSvc->ListRuns(q->TaskID, q->Limit);
  if (!runs) return writeError(x.res, 500, runs.error().message);
  base::json::Value list = base::json::Value::array();
  for (const auto& r : *runs) list.push_back(domain::ToJson(r));
  writeJSON(x.res, 200, list);
}

void Server::Impl::handleRunLog(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto tail = runSvc->ReadLogTail(x.ctx, *id);
  if (!tail) return serviceError(x.res, tail.error());
  x.res.status = 200;
  x.res.set_content(std::move(tail->Bytes), std::string(tail->ContentType));
}

void Server::Impl::handleRunEvents(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto events = runSvc->ReadLogEvents(x.ctx, *id);
  if (!events) return writeError(x.res, 500, events.error().message);
  base::json::Value list = base::json::Value::array();
  for (const auto& e : *events) list.push_back(service::ToJson(e));
  writeJSON(x.res, 200, list);
}

void Server::Impl::handleRunResume(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto resume = runSvc->ResumeInfo(x.ctx, *id);
  if (!resume) return serviceError(x.res, resume.error());
  writeJSON(x.res, 200, service::ToJson(*resume));
}

void Server::Impl::handleCancelRun(Exchange& x) {
  auto id = runID(x);
  if (!id) return;
  auto outcome = runSvc->CancelRun(x.ctx, *id);
  if (!outcome) return serviceError(x.res, outcome.error());
  if (*outcome == service::CancelOutcome::Cancelled) broadcastRuns();
  broadcastTasks();
  broadcastStatus();
  base::json::Value v = base::json::Value::object();
  v["status"] = std::string(service::CancelOutcomeText(*outcome));
  writeJSON(x.res, 200, v);
}

}  // namespace quorlane::server
