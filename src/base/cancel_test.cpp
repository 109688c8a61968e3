/*
 * Exercises cancellation from both ends: a source, a stop token or a deadline cancels, and the
 * tests read the outcome through tokens, callbacks and linked scopes. Callbacks run inside the
 * call that cancels, so plain bools can be checked right after it. One test cancels from a second
 * thread and joins it before it reads what the callback wrote. Deadlines lie one millisecond in
 * the past or an hour ahead, so nothing has to sleep.
 */
#include "base/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

TEST(Cancel, FirstCauseStays) {
  CancelSource source;
  CancelToken token = source.Token();
  EXPECT_TRUE(token.CanCancel());
  EXPECT_FALSE(token.Cancelled());
  EXPECT_FALSE(token.Cause().has_value());
  EXPECT_FALSE(token.StopToken().stop_requested());

  EXPECT_TRUE(source.Cancel(MakeError("task suspended", ErrorKind::Suspended)));
  EXPECT_FALSE(source.Cancel(MakeError("cancelled by the user", ErrorKind::Cancelled)));
  // One token was taken before the cancel and one after it; both must read the same shared state.
  for (const CancelToken& t : {token, source.Token()}) {
    EXPECT_TRUE(t.Cancelled());
    ASSERT_TRUE(t.Cause().has_value());
    EXPECT_EQ(t.Cause()->message, "task suspended");
    EXPECT_TRUE(t.Cause()->Is(ErrorKind::Suspended));
    EXPECT_TRUE(t.StopToken().stop_requested());
  }
}

TEST(Cancel, DefaultTokenNeverCancels) {
  CancelToken token;
  EXPECT_FALSE(token.CanCancel());
  EXPECT_FALSE(token.Cancelled());
  EXPECT_FALSE(token.Cause().has_value());
  EXPECT_FALSE(token.Deadline().has_value());
  EXPECT_FALSE(token.StopToken().stop_possible());
  EXPECT_FALSE(CancelToken::FromStopToken(std::stop_token{}).CanCancel());
}

TEST(Cancel, DeadlineBecomesTheCause) {
  const auto past = SteadyClock::now() - 1ms;
  CancelSource late(past);
  CancelToken token = late.Token();
  EXPECT_EQ(token.Deadline(), past);
  bool woke = false;
  // Nothing has called Cancelled or Cause yet, and reading the deadline does not cancel.
  // Registering the callback must itself notice that the deadline has passed, or woke would stay
  // false.
  CancelCallback wake(token, [&] { woke = true; });
  EXPECT_TRUE(woke);
  EXPECT_TRUE(token.StopToken().stop_requested());
  ASSERT_TRUE(token.Cause().has_value());
  EXPECT_EQ(token.Cause()->message, "deadline exceeded");
  EXPECT_TRUE(token.Cause()->Is(ErrorKind::Timeout));
  // The deadline is already recorded as the cause, so an explicit cancel that comes later loses
  // and changes nothing.
  EXPECT_FALSE(late.Cancel(MakeError("too late", ErrorKind::Cancelled)));
  EXPECT_EQ(token.Cause()->message, "deadline exceeded");

  CancelSource early(SteadyClock::now() + 1h);
  EXPECT_FALSE(early.Token().Cancelled());
  EXPECT_TRUE(early.Token().Deadline().has_value());
  // A deadline still ahead does not get in the way of an explicit cancel: the cause is the one
  // given here, not a timeout.
  EXPECT_TRUE(early.Cancel(MakeError("cancelled", ErrorKind::Cancelled)));
  EXPECT_TRUE(early.Token().Cause()->Is(ErrorKind::Cancelled));
}

TEST(Cancel, CallbacksRunOnceOnTheCancellingThreadAndSeeTheCause) {
  CancelSource source;
  std::atomic<int> calls{0};
  std::thread::id ranOn;
  std::string seen;
  CancelCallback cb(source.Token(), [&] {
    ++calls;
    ranOn = std::this_thread::get_id();
    // Reads the cause from inside the cancelling call, so Cancel must store the cause before it
    // runs callbacks and must not hold a lock that Cause needs.
    seen = source.Token().Cause()->message;
  });
  int removedCalls = 0;
  {
    // Destroyed at the end of this scope, before the cancel, so its count must stay 0.
    CancelCallback removed(source.Token(), [&] { ++removedCalls; });
  }

  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    EXPECT_TRUE(source.Cancel(MakeError("task suspended", ErrorKind::Suspended)));
    EXPECT_FALSE(source.Cancel(MakeError("again", ErrorKind::Cancelled)));
  });
  // The join orders the other thread's writes before the reads below; ranOn, seen and canceller
  // are plain variables and need it.
  t.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ranOn, canceller);
  EXPECT_EQ(seen, "task suspended");
  EXPECT_EQ(removedCalls, 0);

  // Registered after the fact: at once, here.
  std::thread::id lateRanOn;
  CancelCallback late(source.Token(), [&] { lateRanOn = std::this_thread::get_id(); });
  EXPECT_EQ(lateRanOn, std::this_thread::get_id());
}

TEST(Cancel, FromStopToken) {
  std::stop_source stop;
  CancelToken token = CancelToken::FromStopToken(stop.get_token());
  EXPECT_TRUE(token.CanCancel());
  EXPECT_FALSE(token.Cancelled());
  bool woke = false;
  CancelCallback wake(token, [&] { woke = true; });
  stop.request_stop();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(token.Cancelled());
  EXPECT_EQ(token.Cause()->message, "cancelled");
  EXPECT_TRUE(token.Cause()->Is(ErrorKind::Cancelled));

  // The source has already stopped, so the new token must come out cancelled at once.
  EXPECT_TRUE(CancelToken::FromStopToken(stop.get_token()).Cancelled());

  // A token gone before its stop source stops must not be reached by it.
  std::stop_source outlives;
  { CancelToken gone = CancelToken::FromStopToken(outlives.get_token()); }
  outlives.request_stop();
}

TEST(Cancel, LinkedCancelFollowsItsParentOnly) {
  CancelSource parent;
  LinkedCancel step(parent.Token());
  EXPECT_TRUE(step.Cancel(MakeError("scan ended")));
  EXPECT_TRUE(step.Token().Cancelled());
  EXPECT_FALSE(parent.Token().Cancelled()) << "a step's end reached its parent";

  // Links to the same parent again, which the end of step has left uncancelled.
  LinkedCancel other(parent.Token());
  parent.Cancel(MakeError("shutting down", ErrorKind::Suspended));
  ASSERT_TRUE(other.Token().Cancelled());
  EXPECT_EQ(other.Token().Cause()->message, "shutting down");
  EXPECT_EQ(other.Token().Cause()->kind, ErrorKind::Suspended);
  // Made after the parent ended: cancelled from the start.
  LinkedCancel late(parent.Token());
  EXPECT_TRUE(late.Token().Cancelled());

  // A default parent can never cancel, so only the deadline can end this scope.
  LinkedCancel bounded(CancelToken{}, SteadyClock::now() - 1ms);
  EXPECT_TRUE(bounded.Token().Cancelled());
  EXPECT_EQ(bounded.Token().Cause()->kind, ErrorKind::Timeout);
}

}  // namespace
}  // namespace quorlane::base
