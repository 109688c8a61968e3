#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.hpp"

namespace quorlane::base {

namespace internal {
struct CancelState;
}

// The read side of a cancellation: whether work should stop, why, and by
// when. Copies share one state. A default token is never cancelled.
class CancelToken {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  CancelToken() = default;

  // A token cancelled with the cause "cancelled" (kind Cancelled) when stop is
  // requested, for callers that hold a std::stop_token. A stop token that can
  // never stop gives a default token.
  static CancelToken FromStopToken(std::stop_token stop);

  // True once cancelled, or once the deadline has passed; the first call that
  // sees the deadline passed cancels the token with "deadline exceeded" (kind
  // Timeout), which runs its callbacks and requests its stop.
  bool Cancelled() const;
  // The cause given to the first Cancel (or the deadline's); none while the
  // token is not cancelled. It never changes once set.
  std::optional<Error> Cause() const;
  // None when there is no deadline.
  std::optional<TimePoint> Deadline() const;
  // False when nothing can ever cancel this token: a waiter needs no wake-up.
  bool CanCancel() const { return state_ != nullptr; }
  // For code that takes a std::stop_token: stop is requested when this token
  // is cancelled. The deadline by itself requests nothing until Cancelled or
  // Cause has seen it pass; a token that cannot cancel gives one that cannot
  // stop.
  std::stop_token StopToken() const;

 private:
  friend class CancelSource;
  friend class CancelCallback;
  explicit CancelToken(std::shared_ptr<internal::CancelState> state) : state_(std::move(state)) {}

  std::shared_ptr<internal::CancelState> state_;
};

// The write side: cancels its tokens with a cause, such as a suspension
// (kind Suspended) or a user's cancel (kind Cancelled). Copies share one state.
class CancelSource {
 public:
  using TimePoint = CancelToken::TimePoint;

  // With a deadline, the tokens count as cancelled once it has passed.
  explicit CancelSource(std::optional<TimePoint> deadline = std::nullopt);

  // Cancels with cause and runs the registered callbacks on this thread before
  // it returns. True when this call cancelled; false when the token already
  // was, and the first cause stays.
  bool Cancel(Error cause);
  CancelToken Token() const { return CancelToken(state_); }

 private:
  std::shared_ptr<internal::CancelState> state_;
};

// Runs fn once when token is cancelled: at once, on this thread, when it
// already is; otherwise on the thread that cancels it, so fn must be short and
// touch only what is safe from any thread (writing an eventfd, say). The
// destructor unregisters fn and, when fn is running on another thread, waits
// for it to return. A token that cannot cancel registers nothing.
class CancelCallback {
 public:
  CancelCallback(const CancelToken& token, std::function<void()> fn);
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

// A source of its own that is also cancelled, with the parent's cause, when
// parent is: the scope of one step inside a longer piece of work (a scan
// under the daemon's shutdown, a request under its time limit). With a
// deadline its tokens also count as cancelled once it has passed.
class LinkedCancel {
 public:
  explicit LinkedCancel(const CancelToken& parent,
                        std::optional<CancelSource::TimePoint> deadline = std::nullopt);
  LinkedCancel(const LinkedCancel&) = delete;
  LinkedCancel& operator=(const LinkedCancel&) = delete;

  CancelToken Token() const { return source_.Token(); }
  // As CancelSource::Cancel.
  bool Cancel(Error cause) { return source_.Cancel(std::move(cause)); }

 private:
  CancelSource source_;
  CancelCallback link_;
};

}  // namespace quorlane::base
