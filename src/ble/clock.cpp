#include <condition_variable>
#include <mutex>
#include <thread>

#include "ble/internal.hpp"

namespace quorlane::ble {
namespace internal {

void Workers::Go(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  auto done = [this] {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    std::thread([fn = std::move(fn), done]() mutable {
      fn();
      // What fn holds goes before Wait may return.
      fn = nullptr;
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here rather than not at all.
    fn();
    done();
  }
}

void Workers::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

bool runTicker(const Clock& clock, std::chrono::nanoseconds period, const base::CancelToken& cancel,
               const std::function<bool()>& tick) {
  auto next = clock.Now() + period;
  bool pending = false;
  for (;;) {
    if (pending) {
      if (cancel.Cancelled()) return true;
    } else {
      if (!clock.SleepUntil(next, cancel)) return true;
      next += period;
    }
    pending = false;
    if (!tick()) return false;
    // Ticks that fell due meanwhile fold into one, which fires at once.
    const auto now = clock.Now();
    if (next <= now) {
      pending = true;
      while (next <= now) next += period;
    }
  }
}

}  // namespace internal
}  // namespace quorlane::ble
