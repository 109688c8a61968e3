// What the server sends on its event streams when something changed: the
// task list, the runs, the status record and the pending requests.

#include "base/json_writer.hpp"
#include "domain/domain.hpp"
#include "server/impl.hpp"

namespace quorlane::server {

using internal::listJSON;

void Server::Impl::broadcastTasks() {
  // The list holds every task's full text: not read and encoded for nobody.
  if (hub_->Clients() == 0) return;
  auto text = tasksText();
  if (!text) return;
  hub_->BroadcastEncoded("task", **text);
}

void Server::Impl::broadcastRuns() {
  auto runs = st_.ListRuns(0, 50);
  if (!runs) return;
  hub_->Broadcast("run", listJSON(*runs));
}

std::shared_ptr<const internal::SharedText> Server::Impl::statusText(
    const std::shared_ptr<const scheduler::StatusInfo>& s) {
  auto count = st_.PendingRequestCount();
  return keptStatus_.Text(s, count ? *count : 0);
}

void Server::Impl::broadcastStatus() {
  hub_->BroadcastEncoded("status", *statusText());
}

void Server::Impl::tell(unsigned what, const std::shared_ptr<const scheduler::StatusInfo>& status) {
  if (auto& pending = RequestRecord::OfThisThread().tells) {
    *pending |= what;
    return;
  }
  if (what & kTellRun) broadcastRuns();
  if (what & kTellRequest) broadcastRequests();
  if (what & kTellTask) broadcastTasks();
  if (what & kTellStatus)
    hub_->BroadcastEncoded("status", *(status ? statusText(status) : statusText()));
}

void Server::Impl::broadcastRequests() {
  auto pending = st_.ListHumanRequests(domain::kRequestPending);
  if (!pending) return;
  hub_->Broadcast("request", listJSON(*pending));
}

void Server::Impl::onSchedulerEvent(std::string_view event,
                                    const scheduler::BroadcastPayload& payload) {
  if (event == scheduler::kEventRunUpdate || event == scheduler::kEventRunComplete) {
    // The status plans over the whole queue: read it once for both uses.
    auto status = sched_.CurrentStatus();
    tell(kTellRun | kTellTask | kTellStatus, status);
    if (caff_) {
      caff_->SetAutomatic(status->RunningCount);
      hub_->Broadcast("caffeinate", caffeinate::ToJson(caff_->Status()));
    }
    return;
  }
  if (event == scheduler::kEventUsage) {
    if (const auto* snap = std::get_if<domain::UsageSnapshot>(&payload)) {
      hub_->Broadcast("usage", domain::ToJson(*snap));
    }
    tell(kTellStatus);
  }
}

}  // namespace quorlane::server
