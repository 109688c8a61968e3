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

std::string Server::Impl::statusText(const std::shared_ptr<const scheduler::StatusInfo>& s) {
  auto count = st_.PendingRequestCount();
  const int64_t pending = count ? *count : 0;
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lk(statusMu_);
    if (statusEncoded_ && statusOf_ == s && statusPending_ == pending) text = statusEncoded_;
  }
  if (!text) {
    std::string out;
    out.reserve(64 * (s->Forecast.size() + 16));
    base::json::Writer w(out);
    w.BeginObject();
    scheduler::WriteJsonMembers(w, *s);
    w.Key("pending_request_count");
    w.Int(pending);
    w.EndObject();
    text = std::make_shared<const std::string>(std::move(out));
    std::lock_guard lk(statusMu_);
    statusOf_ = s;
    statusPending_ = pending;
    statusEncoded_ = text;
  }
  return *text;
}

void Server::Impl::broadcastStatus() {
  hub_->BroadcastEncoded("status", statusText());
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
    hub_->BroadcastEncoded("status", status ? statusText(status) : statusText());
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
