// Checking a task's branches out into the developer's own clones.

#include "checkout/checkout.hpp"

#include <string>

#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::writeError;
using internal::writeJSON;

constexpr const char* kCheckedOutTaskSetting = "checked_out_task_id";

bool onBranch(const checkout::Result& r) {
  return r.Status == checkout::kStatusCheckedOut || r.Status == checkout::kStatusAlready;
}

}  // namespace

void Server::Impl::registerCheckoutRoutes() {
  add("POST", "/api/tasks/{id}/checkout", &Impl::handleCheckoutTask);
}

// The task is not looked up: an id without one has no rows and gets [].
void Server::Impl::handleCheckoutTask(Exchange& x) {
  auto id = taskID(x);
  if (!id) return;
  auto rows = st.ListTaskPRs(*id);
  if (!rows) return writeError(x.res, 500, rows.error().message);
  // The live configuration: the base folder may have changed since start.
  const auto results = checkout::Task(x.ctx, sched.Config().BaseCodeDir, *rows);
  base::json::Value list = base::json::Value::array();
  bool remembered = false;
  for (const auto& r : results) {
    if (!remembered && onBranch(r)) {
      // Best effort: the clones have switched whether or not this is stored.
      (void)st.SetSetting(kCheckedOutTaskSetting, std::to_string(*id));
      remembered = true;
    }
    list.push_back(checkout::ToJson(r));
  }
  writeJSON(x.res, 200, list);
}

}  // namespace quorlane::server
