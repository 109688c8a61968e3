// The human-request endpoints: questions, demo requests and capture
// approvals, their answers and the wait on one.

#include "base/text.hpp"
#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::serviceError;
using internal::writeError;
using internal::writeJSON;
using internal::writeStatus;

// The await's wait when the query gives none that is usable.
constexpr int64_t kDefaultAwaitSec = 55;

}  // namespace

// Reads the id from the path. When it returns none the 400 is already written, so a caller must
// return without answering again.
std::optional<int64_t> Server::Impl::requestID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid request id");
  return id;
}

// Checks only the shape of the body; whether the kind is known and the task exists is left to the
// service, whose error becomes the reply.
void Server::Impl::handleCreateRequest(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  int64_t taskID = 0;
  int64_t runID = 0;
  std::string kind, title, text;
  // A field of the wrong type fails here, while an absent one keeps the default above: no run_id
  // means run 0.
  if (!b->Int("task_id", taskID) || !b->Int("run_id", runID) || !b->Text("kind", kind) ||
      !b->Text("title", title) || !b->Text("body", text)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  auto created = requestSvc_->Create(taskID, runID, kind, title, text);
  if (!created) return serviceError(x.res, created.error());
  writeJSON(x.res, 201, domain::ToJson(*created));
}

void Server::Impl::handleListRequests(Exchange& x) {
  // The value is empty when the query has no status, and that lists requests of every status.
  auto list = requestSvc_->List(x.req.get_param_value("status"));
  if (!list) return writeError(x.res, 500, list.error().message);
  writeJSON(x.res, 200, listJSON(*list));
}

void Server::Impl::handleGetRequest(Exchange& x) {
  auto id = requestID(x);
  if (!id) return;
  auto req = requestSvc_->Get(*id);
  if (!req) return serviceError(x.res, req.error());
  writeJSON(x.res, 200, domain::ToJson(*req));
}

// The id, the lookup and the decided check come before streamJSON, since after it the status can
// no longer change.
void Server::Impl::handleAwaitRequest(Exchange& x) {
  auto id = requestID(x);
  if (!id) return;
  int64_t waitSec = base::ParseInt64(x.req.get_param_value("timeout_sec")).value_or(0);
  // Absent, unreadable, zero and negative values all end up at 55. A small positive one such as 2
  // passes through for the service to adjust.
  if (waitSec <= 0) waitSec = kDefaultAwaitSec;
  // Refusals and a request already decided are answered with their own
  // status; only a real wait commits to 200 first.
  auto req = requestSvc_->Get(*id);
  if (!req) return serviceError(x.res, req.error());
  if (req->Status != domain::kRequestPending) return writeJSON(x.res, 200, domain::ToJson(*req));
  // The callable copies the id and the wait and takes nothing from x, so it does not depend on the
  // exchange. It holds the service as a plain pointer, so the service must outlive the wait.
  streamJSON(x.res, [svc = requestSvc_.get(), id = *id, waitSec](
                        const base::CancelToken& ctx, const service::StillWanted& wanted) {
    auto outcome = svc->AwaitResponse(ctx, id, waitSec, wanted);
    if (!outcome) {
      // The status line is out already; the body still says what failed.
      base::json::Value v = base::json::Value::object();
      v["error"] = outcome.error().message;
      return base::json::EncodeBody(v);
    }
    // A wait that ran out also comes this way, with the request still pending; the client tells
    // the two apart by its status.
    return base::json::EncodeBody(domain::ToJson(outcome->Request));
  });
}

// Both fields may be absent: {"body":"just text"} leaves result empty.
void Server::Impl::handleRespondRequest(Exchange& x) {
  auto id = requestID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  std::string text, result;
  if (!b->Text("body", text) || !b->Text("result", result)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  auto comment = requestSvc_->Respond(*id, text, result);
  if (!comment) return serviceError(x.res, comment.error());
  writeJSON(x.res, 200, domain::ToJson(*comment));
}

void Server::Impl::handleApproveRequest(Exchange& x) {
  auto id = requestID(x);
  if (!id) return;
  // A missing or unreadable body approves this request only.
  std::string scope;
  // Decoded directly rather than through body(x), which would answer a bad body itself. Clearing
  // covers a scope of the wrong type, such as 7.
  if (auto b = internal::Body::Decode(x.req.body); !b || !b->Text("scope", scope)) scope.clear();
  if (auto done = requestSvc_->Approve(*id, scope); !done) {
    return serviceError(x.res, done.error());
  }
  writeStatus(x.res, 200, "approved");
}

void Server::Impl::handleDenyRequest(Exchange& x) {
  auto id = requestID(x);
  if (!id) return;
  if (auto done = requestSvc_->Deny(*id); !done) return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "denied");
}

void Server::Impl::handleMCP(Exchange& x) {
  auto query = [&](const char* key) {
    // A missing or unreadable task or run becomes 0.
    return base::ParseInt64(x.req.get_param_value(key)).value_or(0);
  };
  auto reply = mcpSvc_->Handle(x.req.method, x.req.body, query("task"), query("run"));
  // Without Now the answer needs a wait, and Later produces its body through the same streaming as
  // the await route.
  if (!reply.Now) return streamJSON(x.res, std::move(reply.Later));
  x.res.status = reply.Now->Status;
  // A reply without a body, such as the 204 to a notification, sets no content type.
  if (!reply.Now->Body.empty()) x.res.set_content(reply.Now->Body, reply.Now->ContentType);
}

}  // namespace quorlane::server
