/*
 * Checks how a failed Result travels up through TRY and what an Error keeps when it is wrapped.
 * The small helpers fail with distinct messages and kinds, so a check can tell which step ended
 * the chain. The last test builds errors directly and reads back their message, kind and typed
 * detail.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

Result<int> length(std::string_view s) {
  if (s.empty()) return Fail("empty", ErrorKind::Validation);
  return int(s.size());
}
// The limit of 3 lets an input pass length and still fail here: "abc" gives 3 and then 6, while
// "abcd" gives 4 and is refused.
Result<int> doubled(int n) {
  if (n > 3) return Fail("too long", ErrorKind::Conflict);
  return 2 * n;
}
Result<int> doubledLength(std::string_view s) {
  return TRY(doubled(TRY(length(s))));
}
Status nonEmpty(std::string_view s) {
  // The value is dropped; TRY is here for its early return, which carries the error from a
  // Result<int> into a Status.
  TRY(length(s));
  return {};
}

TEST(Try, YieldsTheValueOrReturnsTheErrorUnchanged) {
  struct Case {
    std::string_view in;
    int want;                // when no error
    std::string_view error;  // "" for success
    ErrorKind kind;
  };
  const Case cases[] = {
      {"abc", 6, "", ErrorKind::Other},
      {"", 0, "empty", ErrorKind::Validation},       // the inner TRY returns
      {"abcd", 0, "too long", ErrorKind::Conflict},  // the outer one does
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = doubledLength(c.in);
    auto st = nonEmpty(c.in);
    // "abcd" passes here although doubledLength refuses it, since nonEmpty never calls doubled.
    EXPECT_EQ(st.has_value(), !c.in.empty());
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(*r, c.want);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_TRUE(r.error().Is(c.kind));
  }
}

TEST(Try, LeavesANamedResultIntact) {
  auto twice = [](Result<std::string>& r) -> Result<std::string> {
    std::string a = TRY(r);
    // The second read of the same r would not give "abc" again if the first TRY had moved the
    // string out.
    std::string b = TRY(r);
    return a + b;
  };
  Result<std::string> good = std::string("abc");
  ASSERT_OK_AND_ASSIGN(std::string both, twice(good));
  EXPECT_EQ(both, "abcabc");
  EXPECT_EQ(good.value(), "abc");

  Result<std::string> bad = Fail("gone", ErrorKind::NotFound);
  auto out = twice(bad);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "gone");
  EXPECT_EQ(bad.error().message, "gone");
}

struct Denials : ErrorDetail {
  explicit Denials(int n) : count(n) {}
  int count;
};
struct Other : ErrorDetail {};

TEST(Error, WrapKeepsKindAndDetailAndMarksTheWrapping) {
  Error e = MakeError("stopped", ErrorKind::Conflict, std::make_shared<Denials>(3));
  EXPECT_FALSE(e.wrapped);
  ASSERT_NE(e.As<Denials>(), nullptr);
  EXPECT_EQ(e.As<Denials>()->count, 3);
  EXPECT_EQ(e.As<Other>(), nullptr) << "a detail of another type reads as none";
  EXPECT_EQ(MakeError("plain").As<Denials>(), nullptr);

  Error w = e.Wrap("run").Wrap("task 7");
  // Each Wrap puts its text in front, so the one applied last is read first.
  EXPECT_EQ(w.message, "task 7: run: stopped");
  EXPECT_TRUE(w.Is(ErrorKind::Conflict));
  EXPECT_TRUE(w.wrapped);
  ASSERT_NE(w.As<Denials>(), nullptr);
  EXPECT_EQ(w.As<Denials>()->count, 3);
}

}  // namespace
}  // namespace quorlane::base
