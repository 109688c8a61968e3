/*
 * Checks the time formats against fixed texts, round trips through parser and formatter, the zero
 * time, and the local offset. LocalTimeFollowsTZ changes the TZ variable of the whole process and
 * puts it back at the end.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace quorlane::base {
namespace {

using namespace std::chrono;

TEST(Time, StampAndDay) {
  auto t = sys_days{2025y / March / 1} + 14h + 5min + 9s;
  EXPECT_EQ(FormatStamp(SysSeconds{t}), "2025-03-01T14:05:09Z");
  EXPECT_EQ(FormatDay(SysSeconds{t}), "2025-03-01");
  EXPECT_EQ(FormatStamp(Clock::time_point{t} + 999ms), "2025-03-01T14:05:09Z");
  // The current time cannot be compared with a fixed text, so only the length of the stamp is
  // checked.
  EXPECT_EQ(NowStamp().size(), 20u);
}

// The output is the normal form, not always the input: zeros at the end of a fraction go, and
// +00:00 comes back as Z.
TEST(Time, ParseAndFormatRFC3339) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: must not parse
  } cases[] = {
      {"2025-03-01T14:05:09Z", "2025-03-01T14:05:09Z"},
      {"2025-03-01T14:05:09.500Z", "2025-03-01T14:05:09.5Z"},
      {"2025-03-01T14:05:09.123456789+02:00", "2025-03-01T14:05:09.123456789+02:00"},
      {"2025-03-01T14:05:09-07:30", "2025-03-01T14:05:09-07:30"},
      {"2025-03-01T14:05:09+00:00", "2025-03-01T14:05:09Z"},
      {"2025-02-30T14:05:09Z", nullptr},
      {"2025-03-01 14:05:09Z", nullptr},
      {"2025-03-01T14:05:09", nullptr},
      {"2025-03-01T14:05:09.Z", nullptr},
      {"2025-03-01T14:05:09Zjunk", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(t.has_value()) << c.in;
      continue;
    }
    // ASSERT leaves the test here, so the empty optional is not dereferenced below.
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(*t), c.out) << c.in;
  }
  // The offset changes the text, not the moment.
  EXPECT_TRUE(ParseRFC3339("2025-03-01T16:05:09+02:00")
                  ->SameInstant(*ParseRFC3339("2025-03-01T14:05:09Z")));
  EXPECT_TRUE(
      ParseRFC3339("2025-03-01T14:05:09Z")->Before(*ParseRFC3339("2025-03-01T14:05:09.1Z")));
}

TEST(Time, ZeroTime) {
  EXPECT_TRUE(Time::Zero().IsZero());
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(Time::Zero()), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseRFC3339("2025-03-01T14:05:09Z")->IsZero());
}

TEST(Time, LocalTimeFollowsTZ) {
  const char* old = ::getenv("TZ");
  // Copied into a string, because the setenv calls below may invalidate the pointer getenv
  // returned.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  const auto t = sys_days{2025y / March / 1} + 14h + 5min + 9s + 500ms;
  struct Case {
    const char* tz;
    std::string want;
  };
  // Etc/GMT names have their sign reversed, so Etc/GMT-2 lies two hours east, +02:00. The last
  // zone covers a negative offset with a half hour.
  for (const Case& c :
       {Case{"UTC", "2025-03-01T14:05:09.5Z"}, Case{"Etc/GMT-2", "2025-03-01T16:05:09.5+02:00"},
        Case{"America/St_Johns", "2025-03-01T10:35:09.5-03:30"}}) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(FormatRFC3339Nano(LocalTime(t)), c.want) << c.tz;
  }
  // A variable that was unset is removed again, since an empty TZ is not the same as none.
  if (saved)
    ::setenv("TZ", saved->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quorlane::base
