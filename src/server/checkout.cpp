// Checking a task's branches out into the developer's own clones.

#include "checkout/checkout.hpp"

#include <algorithm>
#include <string>

#include "server/impl.hpp"

namespace quorlane::server {
namespace {

using internal::listJSON;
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
  auto rows = st_.ListTaskPRs(*id);
  if (!rows) return writeError(x.res, 500, rows.error().message);
  // The live configuration: the base folder may have changed since start.
  const auto results = checkout::Task(x.ctx, sched_.Config().BaseCodeDir, *rows);
  // Best effort: the clones have switched whether or not this is stored.
  if (std::ranges::any_of(results, onBranch))
    log::BestEffort(logger_, st_.SetSetting(kCheckedOutTaskSetting, std::to_string(*id)),
                    "checkout: task {}: failed to store the checked-out task", *id);
  writeJSON(x.res, 200, listJSON(results));
}

}  // namespace quorlane::server
