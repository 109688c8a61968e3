#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "service/service.hpp"

namespace quorlane::service {
namespace {

constexpr std::string_view kResultMarker = "**Result:** ";

bool knownKind(std::string_view kind) {
  return std::find(domain::kRequestKinds.begin(), domain::kRequestKinds.end(), kind) !=
         domain::kRequestKinds.end();
}

bool pending(const domain::HumanRequest& r) {
  return r.Status == domain::kRequestPending;
}

// Keeps a request's live flag up while a wait holds it and lowers it on every
// way out. Both writes are best effort: a stale flag only misorders a list.
class LiveFlag {
 public:
  LiveFlag(domain::HumanRequestRepository& requests, int64_t id,
           const std::shared_ptr<log::Logger>& logger)
      : requests_(requests), id_(id), logger_(logger) {
    log::BestEffort(logger_, requests_.SetHumanRequestLive(id_, true),
                    "request {}: failed to raise its live flag", id_);
  }
  ~LiveFlag() {
    log::BestEffort(logger_, requests_.SetHumanRequestLive(id_, false),
                    "request {}: failed to lower its live flag", id_);
  }
  LiveFlag(const LiveFlag&) = delete;
  LiveFlag& operator=(const LiveFlag&) = delete;

 private:
  domain::HumanRequestRepository& requests_;
  int64_t id_;
  const std::shared_ptr<log::Logger>& logger_;
};

}  // namespace

int64_t ClampWait(int64_t requested, int64_t configured) {
  int64_t base = std::max(configured, kMinWaitSec);
  if (requested > 0 && requested <= base) return std::max(requested, kMinWaitSec);
  return base;
}

std::string AnswerCommentText(std::string_view body, std::string_view result) {
  if (result.empty()) return std::string(body);
  std::string text(kResultMarker);
  text += result;
  text += "\n\n";
  text += body;
  return text;
}

std::string ParseResultMarker(std::string_view text) {
  if (!text.starts_with(kResultMarker)) return {};
  std::string_view rest = text.substr(kResultMarker.size());
  rest = rest.substr(0, rest.find('\n'));
  return std::string(base::TrimSpace(rest));
}

RequestService::RequestService(domain::TaskRepository& tasks,
                               domain::HumanRequestRepository& requests,
                               domain::CommentRepository& comments, domain::RunRepository& runs,
                               domain::SettingsRepository& settings, const base::WaitClock& clock,
                               std::shared_ptr<log::Logger> logger)
    : tasks_(tasks),
      requests_(requests),
      comments_(comments),
      runs_(runs),
      settings_(settings),
      clock_(&clock),
      logger_(std::move(logger)) {}

void RequestService::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

void RequestService::notifyChange() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onChange_;
  }
  // Outside the lock: the callback may call back into the service.
  if (fn) fn();
}

bool RequestService::HasRunGrant(int64_t runID) {
  if (runID == 0) return false;
  std::lock_guard lock(mu_);
  return runGrants_.contains(runID);
}

base::Result<domain::HumanRequest> RequestService::Create(int64_t taskID, int64_t runID,
                                                          std::string_view kind,
                                                          const std::string& title,
                                                          const std::string& body) {
  if (!knownKind(kind))
    return std::unexpected(Validation("kind", "kind must be question, demo, or capture_approval"));
  if (!tasks_.GetTask(taskID)) return std::unexpected(NotFound("task", taskID));

  bool capture = kind == domain::kRequestCaptureApproval;
  bool granted = capture && HasRunGrant(runID);
  auto req = TRY(requests_.CreateHumanRequest(taskID, runID, kind, title, body));

  if (granted) {
    // The developer already approved captures for this run: nobody is asked.
    // The answer is the row as stored, with the store's answered_at.
    if (requests_.SetHumanRequestStatus(req.ID, domain::kRequestAnswered)) {
      req.Status = std::string(domain::kRequestAnswered);
      if (auto stored = requests_.GetHumanRequest(req.ID)) req = std::move(*stored);
    }
    return req;
  }

  notifyChange();
  if (capture) {
    (void)notify::CaptureApproval(taskID, req.ID, req.Title, "");
  } else {
    (void)notify::RequestCreated(taskID, req.ID, req.Title);
  }
  return req;
}

base::Result<domain::HumanRequest> RequestService::Get(int64_t id) {
  auto req = requests_.GetHumanRequest(id);
  if (!req) return std::unexpected(NotFound("request", id));
  return req;
}

base::Result<std::vector<domain::HumanRequest>> RequestService::List(std::string_view status) {
  return requests_.ListHumanRequests(status);
}

base::Result<domain::Comment> RequestService::Respond(int64_t id, const std::string& body,
                                                      const std::string& result) {
  auto req = TRY(Get(id));
  if (!pending(req)) return std::unexpected(Conflict("request is not pending"));

  auto comment = TRY(comments_.AddComment(req.TaskID, AnswerCommentText(body, result),
                                          std::string(domain::kAuthorUser)));
  // The reply stands once stored; what follows is best effort.
  log::BestEffort(logger_, requests_.SetHumanRequestResponse(id, comment.ID),
                  "request {}: failed to store its reply, comment {}", id, comment.ID);
  // A waiting agent receives the reply in its tool result; a later run must
  // not be handed it again as a new comment.
  if (req.Live)
    log::BestEffort(logger_, comments_.MarkCommentConsumed(comment.ID, req.RunID),
                    "request {}: failed to mark comment {} consumed by run {}", id, comment.ID,
                    req.RunID);

  auto task = tasks_.GetTask(req.TaskID);
  if (task && task->Status == domain::kTaskAwaitingHuman) {
    auto latest = runs_.LatestRunForTask(req.TaskID);
    bool session = latest && *latest && !(*latest)->SessionID.empty();
    const std::string_view next = session ? domain::kTaskResumable : domain::kTaskQueued;
    log::BestEffort(logger_, tasks_.SetTaskStatus(req.TaskID, next),
                    "request {}: task {}: failed to move to {} after the reply", id, req.TaskID,
                    next);
    log::BestEffort(logger_, tasks_.ResetTaskAttempts(req.TaskID),
                    "task {}: failed to reset attempts", req.TaskID);
  }

  notifyChange();
  return comment;
}

base::Status RequestService::Approve(int64_t id, const std::string& scope) {
  auto req = TRY(Get(id));
  if (!pending(req)) return std::unexpected(Conflict("request is not pending"));
  if (scope == "run" && req.RunID != 0) {
    std::lock_guard lock(mu_);
    runGrants_.insert(req.RunID);
  }
  TRY(requests_.SetHumanRequestStatus(id, domain::kRequestAnswered));
  notifyChange();
  return {};
}

base::Status RequestService::Deny(int64_t id) {
  auto req = TRY(Get(id));
  if (!pending(req)) return std::unexpected(Conflict("request is not pending"));
  TRY(requests_.SetHumanRequestStatus(id, domain::kRequestDenied));
  notifyChange();
  return {};
}

base::Status RequestService::CancelTaskRequests(int64_t taskID) {
  TRY(requests_.CancelTaskRequests(taskID));
  notifyChange();
  return {};
}

int64_t RequestService::HumanRequestWaitSec() {
  auto text = settings_.GetSetting(std::string(kHumanRequestWaitSetting));
  if (!text) return kDefaultHumanRequestWaitSec;
  auto n = base::ParseInt64(base::TrimSpace(*text));
  if (!n || *n <= 0) return kDefaultHumanRequestWaitSec;
  return *n;
}

base::Result<AwaitOutcome> RequestService::outcome(const domain::HumanRequest& req, bool timedOut) {
  AwaitOutcome out;
  out.Request = req;
  out.TimedOut = timedOut;
  if (req.Status == domain::kRequestAnswered && req.ResponseCommentID != 0) {
    // An approval has no comment; a comment that cannot be read leaves the
    // reply empty rather than failing an answered wait.
    if (auto c = comments_.GetComment(req.ResponseCommentID)) {
      out.Reply = c->Body;
      out.Result = ParseResultMarker(c->Body);
    }
  }
  return out;
}

base::Result<AwaitOutcome> RequestService::AwaitResponse(const base::CancelToken& ctx, int64_t id,
                                                         int64_t waitSec,
                                                         const StillWanted& stillWanted) {
  auto req = TRY(Get(id));
  if (!pending(req)) return outcome(req, false);

  const auto deadline =
      clock_->Now() + std::chrono::seconds(ClampWait(waitSec, HumanRequestWaitSec()));
  LiveFlag live(requests_, id, logger_);

  // A wait that ends without an answer reads the request once more, so an
  // answer that raced the end is still reported.
  auto stop = [&]() -> base::Result<AwaitOutcome> {
    auto last = TRY(requests_.GetHumanRequest(id));
    return outcome(last, pending(last));
  };

  for (;;) {
    auto wake = std::min(clock_->Now() + Tick, deadline);
    // The token's deadline is on the steady clock, the wait's own outside tests.
    if (auto d = ctx.Deadline()) wake = std::min(wake, *d);
    // The caller's cancellation cuts the sleep short.
    if (!clock_->SleepUntil(wake, ctx) || ctx.Cancelled() || clock_->Now() >= deadline)
      return stop();

    auto current = TRY(requests_.GetHumanRequest(id));
    if (!pending(current)) return outcome(current, false);
    // The client went away: end as a cancellation does.
    if (stillWanted && !stillWanted()) return outcome(current, true);
  }
}

}  // namespace quorlane::service
