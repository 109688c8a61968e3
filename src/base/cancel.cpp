#include "base/cancel.hpp"

#include <atomic>
#include <mutex>

namespace quorlane::base {
namespace internal {

struct CancelState {
  explicit CancelState(std::optional<CancelToken::TimePoint> until) : deadline(until) {}

  // True when this call set the cause. The callbacks run after the lock is
  // released: they may read the cause themselves.
  bool cancel(Error cause) {
    {
      std::lock_guard lock(mu);
      if (cancelled.load(std::memory_order_relaxed)) return false;
      this->cause = std::move(cause);
      cancelled.store(true, std::memory_order_release);
    }
    stop.request_stop();
    return true;
  }

  bool isCancelled() {
    if (cancelled.load(std::memory_order_acquire)) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline)
      cancel(MakeError("deadline exceeded", ErrorKind::Timeout));
    return cancelled.load(std::memory_order_acquire);
  }

  // Forwards a std::stop_token's stop into this state.
  struct Bridge {
    CancelState* state;
    void operator()() const { state->cancel(MakeError("cancelled", ErrorKind::Cancelled)); }
  };

  const std::optional<CancelToken::TimePoint> deadline;
  std::mutex mu;
  std::optional<Error> cause;  // guarded by mu; set once
  std::atomic<bool> cancelled{false};
  std::stop_source stop;
  // Declared last so it is gone before the rest: its destructor waits for a
  // bridge call running on another thread.
  std::optional<std::stop_callback<Bridge>> bridge;
};

}  // namespace internal

CancelToken CancelToken::FromStopToken(std::stop_token stop) {
  if (!stop.stop_possible()) return {};
  auto state = std::make_shared<internal::CancelState>(std::nullopt);
  // Runs the bridge at once when stop was already requested.
  state->bridge.emplace(std::move(stop), internal::CancelState::Bridge{state.get()});
  return CancelToken(std::move(state));
}

bool CancelToken::Cancelled() const {
  return state_ && state_->isCancelled();
}

std::optional<Error> CancelToken::Cause() const {
  if (!Cancelled()) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<CancelToken::TimePoint> CancelToken::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token CancelToken::StopToken() const {
  if (!state_) return {};
  return state_->stop.get_token();
}

CancelSource::CancelSource(std::optional<TimePoint> deadline)
    : state_(std::make_shared<internal::CancelState>(deadline)) {}

bool CancelSource::Cancel(Error cause) {
  return state_->cancel(std::move(cause));
}

CancelCallback::CancelCallback(const CancelToken& token, std::function<void()> fn) {
  if (!token.state_) return;
  (void)token.Cancelled();  // a deadline that has passed cancels now, so fn runs at once
  callback_.emplace(token.state_->stop.get_token(), std::move(fn));
}

LinkedCancel::LinkedCancel(const CancelToken& parent,
                           std::optional<CancelSource::TimePoint> deadline)
    : source_(deadline), link_(parent, [s = source_, parent]() mutable {
        auto cause = parent.Cause();
        s.Cancel(cause ? *cause : MakeError("cancelled", ErrorKind::Cancelled));
      }) {}

}  // namespace quorlane::base
