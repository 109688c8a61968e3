/*
 * Holds a detached function at a gate to check that it runs on another thread and is counted until
 * it returns.
 */
#include "base/detach.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

TEST(Detach, CountsWorkUntilItReturns) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<std::thread::id> ranOn;
  const size_t before = DetachedRunning();
  Detach([gate, &ranOn] {
    ranOn.set_value(std::this_thread::get_id());
    gate.wait();
  });
  EXPECT_NE(ranOn.get_future().get(), std::this_thread::get_id());
  // ranOn is set and the gate still shut, so the function must be running now.
  EXPECT_EQ(DetachedRunning(), before + 1);
  release.set_value();
  // The count drops shortly after the release, on the other thread, so it is polled.
  EXPECT_TRUE(
      testutil::Eventually([&] { return DetachedRunning() == before; }, "the work to return"));
}

}  // namespace
}  // namespace quorlane::base
