/*
 * Runs work on detached threads and counts it in one atomic, raised before the thread is made so
 * that no caller misses work just handed over.
 */
#include "base/detach.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

namespace quorlane::base {
namespace {

std::atomic<size_t> running{0};

}  // namespace

void Detach(std::function<void()> fn) {
  running.fetch_add(1);
  auto body = [f = std::move(fn)] {
    f();
    running.fetch_sub(1);
  };
  try {
    // The thread gets a copy of body, so the original can still run below if no thread could be
    // made.
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  }
}

size_t DetachedRunning() {
  return running.load();
}

}  // namespace quorlane::base
