// The task and comment endpoints: each decodes its body, calls the task or
// comment service (the list itself comes from the kept task list), maps the
// service's errors to the answers callers rely on; the events of a change
// go out after the handler, as its route says (dispatch.cpp).

#include <algorithm>
#include <string>

#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
using internal::serviceError;
using internal::writeError;
using internal::writeJSON;
using internal::writeJSONBody;
using internal::writeStatus;

}  // namespace

// Reads the task id from the path for the handlers that act on one task. On a bad id the 400 is
// already written, so a caller that gets nullopt must return without answering again.
std::optional<int64_t> Server::Impl::taskID(Exchange& x) {
  auto id = internal::pathID(x.id);
  if (!id) writeError(x.res, 400, "invalid task id");
  return id;
}

// Works like taskID: an empty result means the 400 has been answered. Handlers that need both call
// taskID first, so a request with a bad id and a bad body is told "invalid task id".
std::optional<internal::Body> Server::Impl::body(Exchange& x) {
  auto b = internal::Body::Decode(x.req.body);
  if (!b) writeError(x.res, 400, "invalid JSON");
  return b;
}

// tasksText gives the list already encoded, so it goes out through writeJSONBody, moved, instead
// of being built as a value and encoded by writeJSON.
void Server::Impl::handleListTasks(Exchange& x) {
  auto text = tasksText();
  if (!text) return writeError(x.res, 500, text.error().message);
  writeJSONBody(x.res, 200, std::move(*text));
}

void Server::Impl::handleCreateTask(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  service::CreateTaskInput in;
  std::string size;  // read and not used: every task is "medium"
  // The chain stops at the first field that cannot be read, and the service is not called with a
  // half-read input. Because size is in the chain, a value Text refuses, such as a number, still
  // gives 400 although the text itself is dropped.
  if (!b->TakeText("title", in.Title) || !b->TakeText("prompt", in.Prompt) ||
      !b->Text("repo_path", in.RepoPath) || !b->Text("size", size) || !b->Text("model", in.Model) ||
      !b->Text("status", in.Status)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  auto task = taskSvc_->CreateTask(in);
  // Which status a refused task gets is left to serviceError; only the body's own faults are
  // answered here.
  if (!task) return serviceError(x.res, task.error());
  writeJSON(x.res, 201, domain::ToJson(std::move(*task)));
}

void Server::Impl::handleTaskStats(Exchange& x) {
  auto stats = st_.TaskStatsMap();
  if (!stats) return writeError(x.res, 500, stats.error().message);
  // Keys in byte order of their text, as any map of the wire form.
  std::vector<std::pair<std::string, const domain::TaskStats*>> keyed;
  keyed.reserve(stats->size());
  // The pairs point into stats instead of copying its values, so stats must stay alive and
  // unchanged until the loop below has encoded them.
  for (const auto& [id, s] : *stats) keyed.emplace_back(std::to_string(id), &s);
  // The keys compare as text, not as numbers: ids 2, 9 and 10 come out as "10", "2", "9".
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  base::json::Value out = base::json::Value::object();
  for (const auto& [key, s] : keyed) out[key] = domain::ToJson(*s);
  writeJSON(x.res, 200, out);
}

void Server::Impl::handleReorderTasks(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  std::vector<int64_t> ids;
  if (!b->IntList("ordered_ids", ids)) return writeError(x.res, 400, "invalid JSON");
  if (auto done = taskSvc_->ReorderTasks(ids); !done) {
    // The case is told by the wording of the error: a message containing "not found" becomes a 400
    // that carries it, and other errors go through serviceError. Rewording that message in the
    // service would change the status callers see.
    if (done.error().message.find("not found") != std::string::npos) {
      return writeError(x.res, 400, done.error().message);
    }
    return serviceError(x.res, done.error());
  }
  writeStatus(x.res, 200, "reordered");
}

void Server::Impl::handleUpdateTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  service::UpdateTaskInput in;
  std::string size;
  if (!b->TakeText("title", in.Title) || !b->TakeText("prompt", in.Prompt) ||
      !b->OptionalText("repo_path", in.RepoPath) || !b->Text("size", size) ||
      !b->Text("model", in.Model)) {
    return writeError(x.res, 400, "invalid JSON");
  }
  auto task = taskSvc_->UpdateTask(*id, in);
  // Each error of the update is answered as 404 with its message; unlike in handleCreateTask,
  // serviceError has no part in it.
  if (!task) return writeError(x.res, 404, task.error().message);
  writeJSON(x.res, 200, domain::ToJson(std::move(*task)));
}

void Server::Impl::handleDeleteTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  if (auto done = taskSvc_->DeleteTask(*id); !done) return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "deleted");
}

void Server::Impl::handlePauseTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  if (auto done = taskSvc_->PauseTask(*id); !done) return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "paused");
}

void Server::Impl::handleResumeTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto status = taskSvc_->ResumeTask(*id);
  if (!status) return serviceError(x.res, status.error());
  // The status comes from the service, since the caller cannot know beforehand which one a resumed
  // task gets; handlePauseTask, by contrast, answers a fixed word.
  writeStatus(x.res, 200, *status);
}

void Server::Impl::handleCompleteTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  if (auto done = taskSvc_->CompleteTask(*id); !done) return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "done");
}

void Server::Impl::handleDismissTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  if (auto done = taskSvc_->DismissTask(*id); !done) return serviceError(x.res, done.error());
  writeStatus(x.res, 200, "dismissed");
}

void Server::Impl::handleSetTaskStatus(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  std::string target;
  if (!b->Text("status", target)) return writeError(x.res, 400, "invalid JSON");
  // The target is passed on unchecked, so the service decides which statuses it takes. The answer
  // carries the value the service returned, not the text of the request.
  auto set = taskSvc_->SetTaskStatus(*id, target);
  if (!set) return serviceError(x.res, set.error());
  writeStatus(x.res, 200, *set);
}

void Server::Impl::handleRefreshTaskPRs(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  // The request's own context goes along, so the refresh is tied to the request that asked for it.
  auto rows = prober_->RefreshTask(x.ctx, *id);
  if (!rows) return writeError(x.res, 500, rows.error().message);
  writeJSON(x.res, 200, listJSON(*rows));
}

void Server::Impl::handleListComments(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto comments = commentSvc_->ListComments(*id);
  if (!comments) return writeError(x.res, 500, comments.error().message);
  writeJSON(x.res, 200, listJSON(*comments));
}

void Server::Impl::handleAddComment(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto b = body(x);
  if (!b) return;
  std::string text;
  if (!b->Text("body", text)) return writeError(x.res, 400, "invalid JSON");
  auto added = commentSvc_->AddComment(*id, text);
  if (!added) return serviceError(x.res, added.error());
  // Only the comment is sent; the service's result is a wider structure that holds it as a member.
  writeJSON(x.res, 201, domain::ToJson(added->Comment));
}

void Server::Impl::handleRunNow(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  // A refused launch is answered as 409 whatever its reason, with the service's message telling
  // the reasons apart.
  if (auto done = taskSvc_->RunNow(*id); !done) return writeError(x.res, 409, done.error().message);
  writeStatus(x.res, 200, "launched");
}

}  // namespace quorlane::server
