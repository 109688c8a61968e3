/*
 * Checks the driver's typed errors from the outside: the exact text and kind each maker produces,
 * the record it carries, and how the two predicates treat wrapping. A table drives the text and
 * kind checks, with reset times built by a small helper from a UTC stamp, an offset and a zone
 * name. The remaining tests read records back by type and compare wrapped, unwrapped and
 * record-less errors.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "base/time.hpp"
#include "claude/claude.hpp"
#include "support/testutil.hpp"

namespace quorlane::claude {
namespace {

using namespace std::chrono;

// The stamp fixes the instant and `offset` only says how to show it, so "22:00:00Z" with -5 * 3600
// stays the same instant but prints as 17:00.
ResetTime resetAt(const char* stamp, int offset, const char* zone) {
  auto t = base::ParseRFC3339(stamp);
  EXPECT_TRUE(t.has_value()) << stamp;
  return ResetTime{base::Time{t->seconds, 0, offset}, zone};
}

TEST(TypedErrors, TextsAndKinds) {
  // The reset rows cover a named zone, a zone that is already numeric, an empty zone derived from
  // the offset (04:05 less 2:30 is 01:35 -0230), and no reset at all.
  struct Case {
    base::Error err;
    const char* text;
    base::ErrorKind kind;
  } cases[] = {
      {MakeRateLimited("You've hit your limit", resetAt("2025-01-15T22:00:00Z", -5 * 3600, "EST")),
       "claude rate limited: You've hit your limit (resets at 17:00 EST)",
       base::ErrorKind::RateLimited},
      {MakeRateLimited("limit", resetAt("2025-01-15T04:05:00Z", 19800, "+0530")),
       "claude rate limited: limit (resets at 09:35 +0530)", base::ErrorKind::RateLimited},
      {MakeRateLimited("limit", resetAt("2025-01-15T04:05:00Z", -9000, "")),
       "claude rate limited: limit (resets at 01:35 -0230)", base::ErrorKind::RateLimited},
      {MakeRateLimited("usage limit reached", ResetTime{}),
       "claude rate limited: usage limit reached", base::ErrorKind::RateLimited},
      {MakeIdleLoop(5), "claude killed after 5 consecutive idle cycles", base::ErrorKind::Other},
      {MakeTimeout(minutes{75}), "claude timed out after 1h15m0s", base::ErrorKind::Timeout},
      {MakeTimeout(seconds{90}), "claude timed out after 1m30s", base::ErrorKind::Timeout},
      {MakeSessionNotFound("s-42"), "claude has no conversation for session id s-42",
       base::ErrorKind::Other},
      {MakeToolDenied("", 1),
       "claude stopped after an auto-denied tool call: tool use was auto-denied by the permission "
       "layer",
       base::ErrorKind::Other},
      {MakeToolDenied("no rm", 0), "claude stopped after an auto-denied tool call: no rm",
       base::ErrorKind::Other},
      {MakeToolDenied("no rm", 3), "claude stopped after 3 auto-denied tool calls: no rm",
       base::ErrorKind::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message, c.text);
    EXPECT_TRUE(c.err.Is(c.kind)) << c.text;
    // A freshly made error must not count as wrapped.
    EXPECT_FALSE(c.err.wrapped) << c.text;
  }
}

TEST(TypedErrors, CarryTheirRecords) {
  auto limited = MakeRateLimited("m", resetAt("2025-01-15T22:00:00Z", -5 * 3600, "EST"));
  // Fatal on purpose: the lines below dereference the same lookup.
  ASSERT_NE(limited.As<ErrRateLimited>(), nullptr);
  // The record holds the UTC instant, not the 17:00 shown in the text.
  EXPECT_EQ(base::FormatStamp(limited.As<ErrRateLimited>()->ResetAt.seconds),
            "2025-01-15T22:00:00Z");
  EXPECT_EQ(limited.As<ErrRateLimited>()->ResetZone, "EST");
  EXPECT_EQ(limited.As<ErrRateLimited>()->Message, "m");
  EXPECT_TRUE(MakeRateLimited("m", ResetTime{}).As<ErrRateLimited>()->ResetAt.IsZero());

  // Wrapping keeps the record for the callers that branch on it.
  auto idle = MakeIdleLoop(5).Wrap("run 3");
  ASSERT_NE(idle.As<ErrIdleLoop>(), nullptr);
  EXPECT_EQ(idle.As<ErrIdleLoop>()->Cycles, 5);
  EXPECT_EQ(MakeTimeout(seconds{90}).As<ErrTimeout>()->Duration, seconds{90});
  EXPECT_EQ(MakeSessionNotFound("s").As<ErrSessionNotFound>()->SessionID, "s");
  auto denied = MakeToolDenied("", 2);
  ASSERT_NE(denied.As<ErrToolDenied>(), nullptr);
  // The default wording must not leak into the record.
  EXPECT_EQ(denied.As<ErrToolDenied>()->Message, "");
  EXPECT_EQ(denied.As<ErrToolDenied>()->Denials, 2);
  // Lookup goes by record type, so another error's record is not found.
  EXPECT_EQ(denied.As<ErrIdleLoop>(), nullptr);
}

TEST(IsToolDenied, OnlyTheErrorAsReturned) {
  EXPECT_TRUE(IsToolDenied(MakeToolDenied("x", 1)));
  EXPECT_FALSE(IsToolDenied(MakeToolDenied("x", 1).Wrap("invoke")));
  // Same text but no record: the predicate must not match on wording.
  EXPECT_FALSE(IsToolDenied(base::MakeError(MakeToolDenied("x", 1).message)));
  EXPECT_FALSE(IsToolDenied(MakeSessionNotFound("s")));
}

TEST(IsSessionNotFound, ThroughAnyWrapping) {
  EXPECT_TRUE(IsSessionNotFound(MakeSessionNotFound("s")));
  EXPECT_TRUE(IsSessionNotFound(MakeSessionNotFound("s").Wrap("invoke")));
  // Two layers, to show that the search doesn't stop after the first.
  EXPECT_TRUE(IsSessionNotFound(MakeSessionNotFound("s").Wrap("invoke").Wrap("run 7")));
  EXPECT_FALSE(IsSessionNotFound(base::MakeError(MakeSessionNotFound("s").message)));
  EXPECT_FALSE(IsSessionNotFound(MakeToolDenied("x", 1)));
}

}  // namespace
}  // namespace quorlane::claude
